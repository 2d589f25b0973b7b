// bcrypt over libxcrypt, salted from OpenSSL's random source.
#include "auth/password.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

namespace vestrel::auth {

// Makes and checks bcrypt hashes through crypt_rn, and holds the pool meant for that slow work.
// Hashing and checking both refuse a NUL byte, since crypt_rn takes a C string, and both wipe
// their copy of the password before they look at the result. Neither enters the pool itself; that
// is left to the caller.
std::expected<std::string, std::string> hash_password(std::string_view password, unsigned cost) {
  if (password.find('\0') != std::string_view::npos) return std::unexpected("password contains a NUL byte");
  if (cost < 4 || cost > 31) return std::unexpected("bcrypt cost must lie between 4 and 31");
  unsigned char rnd[16];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return std::unexpected("no random salt available from the system");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", cost, reinterpret_cast<const char*>(rnd), sizeof rnd, setting, sizeof setting)) {
    return std::unexpected("bcrypt salt generation failed");
  }
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(pw.data(), pw.size());
  if (!out || out[0] == '*') return std::unexpected("bcrypt hashing failed");
  return std::string(out);
}

std::optional<std::string> password_refusal(std::string_view password) {
  if (password.size() < kMinPasswordBytes) return std::string("password too short (min 8)");
  if (password.find('\0') != std::string_view::npos) return std::string("password contains a NUL byte");
  return std::nullopt;
}

bool is_bcrypt_hash(std::string_view hash) {
  // The fixed places, as in "$2b$12$": '$' at 0, 3 and 6, the variant letter at 2, the cost digits
  // at 4 and 5. The 53 characters after them make 7 + 53 = 60.
  if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$') return false;
  if (std::string_view("abxy").find(hash[2]) == std::string_view::npos) return false;
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return false;
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return false;
  return std::all_of(hash.begin() + 7, hash.end(), [](char c) {
    return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

bool verify_password(std::string_view password, std::string_view hash) {
  if (password.find('\0') != std::string_view::npos) return false;
  if (hash.size() != 60 || !hash.starts_with("$2")) return false;
  // crypt_data is tens of kilobytes, so it lives on the heap rather than on a thread's stack.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string pw(password);
  std::string setting(hash);
  // The stored hash serves as the setting: bcrypt reads variant, cost and salt from its front, so
  // a right password reproduces all 60 characters.
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(pw.data(), pw.size());
  if (!out || out[0] == '*' || std::strlen(out) != hash.size()) return false;
  return CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
}

// hardware_concurrency may return 0 when the count is unknown; the lower bound then gives 2. With
// 16 processors the result is 8.
unsigned password_threads() { return std::max(2u, std::thread::hardware_concurrency() / 2); }

util::TurnPool& password_pool() {
  static util::TurnPool pool("bcrypt", password_threads(), kPasswordQueue, kPasswordPatience);
  return pool;
}

}  // namespace vestrel::auth
