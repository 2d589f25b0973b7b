// Setup codes and rotated API tokens, both drawn from the state's one random source.
#include "auth/secrets.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

#include "auth/log_target.hpp"
#include "auth/state.hpp"
#include "util/log.hpp"

namespace vestrel::auth {

namespace {

// Wipes a draw once it has been turned into text, so the raw bytes do not linger on the stack.
template <std::size_t N>
struct Draw {
  std::array<unsigned char, N> bytes{};
  ~Draw() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Sets version and variant in place, then appends 32 hex digits without hyphens. Byte 6 keeps its
// low four bits and byte 8 its low six: 0xFF becomes 0x4F and 0xBF.
void uuid_v4_simple(std::string& out, std::span<unsigned char, 16> b) {
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
}

}  // namespace

RandomSource system_random() {
  return [](std::span<unsigned char> out) {
    // An empty span succeeds without a draw.
    return out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
  };
}

std::optional<std::string> make_setup_code(const RandomSource& random) {
  Draw<kSetupCodeBytes> d;
  // The test of `random` itself comes first because calling an empty std::function throws.
  if (!random || !random(d.bytes)) return std::nullopt;
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size()));
}

std::optional<std::string> make_api_token(const RandomSource& random) {
  // One draw serves both UUIDs, 16 bytes each, so a failure cannot leave half a token.
  Draw<32> d;
  if (!random || !random(d.bytes)) return std::nullopt;
  std::string token;
  token.reserve(64);
  uuid_v4_simple(token, std::span<unsigned char, 16>(d.bytes.data(), 16));
  uuid_v4_simple(token, std::span<unsigned char, 16>(d.bytes.data() + 16, 16));
  return token;
}

// draw_setup_code stores the code in `auth` before it is logged here, so the code shown is the one
// setup_code_matches compares with. A failed draw stores none, and then nothing matches.
void arm_setup_code(AuthState& auth) {
  if (auth.mode() != AuthMode::UsersFile || auth.user_count() != 0) return;
  auto code = auth.draw_setup_code();
  if (!code) {
    log::error(kTarget, "first-user setup code could not be made; setup stays closed until a restart");
    return;
  }
  log::warn(kTarget, "first-user setup needs this one-time code as setup_code in POST /auth/setup", {{"code", *code}});
}

}  // namespace vestrel::auth
