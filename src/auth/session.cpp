// Stateless session tokens ("base64url(name|expiry).hex(hmac)"), the API token check, the
// decision whether a request carries an accepted credential, and the cookie texts.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "auth/state.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vestrel::auth {

namespace {

// Issues and checks signed session tokens and decides whether a request's header or cookie is
// accepted. authorize extracts a credential and hands it to token_is_valid, which compares it with
// the API token or, in users-file mode, passes it to open_session. That one checks the signature
// before it decodes the payload, so the parsing after it sees only text signed with this state's
// key. No session is stored on the server: a token stands until its expiry or until the key
// changes.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::size_t kBlock = 64;  // SHA-256 block size

// Returns -1 for everything outside the URL-safe alphabet, including '=', '+' and '/', so padded
// or standard Base64 is refused by the decoder.
int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

}  // namespace

// --- base64url ------------------------------------------------------------------------------

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // The exact unpadded length: 1 byte gives 2 characters, 2 give 3, 3 give 4, and 16 give 66 / 3 =
  // 22.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One byte fills two characters, the second padded with four zero bits: "M" (0x4D) gives the
  // values 19 and 16, "TQ".
  if (rest == 1) {
    unsigned v = at(i) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
  } else if (rest == 2) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // A remainder of one character carries 6 bits, too few for a byte, so no encoder output has that
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    int v = b64_value(c);
    if (v < 0) return std::nullopt;
    // Bits already written out stay in `acc` and are shifted off its top in time; that does no
    // harm, as at most the low 12 bits are still read.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The bits left over after the last whole byte must be zero, so each byte string has one
  // encoding only.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// --- HMAC-SHA256 ------------------------------------------------------------------------------

// The two padded-key digest states are kept after the key is absorbed; each MAC copies them
// into a per-thread context, which saves the key set-up and the allocations of a one-shot call.
struct HmacSha256::Impl {
  EVP_MD* md = nullptr;
  MdCtx inner;
  MdCtx outer;
  // Stays false if any step of the set-up fails; mac() then returns nothing instead of a MAC from
  // a half-built state.
  bool ok = false;

  ~Impl() { EVP_MD_free(md); }
};

HmacSha256::HmacSha256(std::string_view key) : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  im.md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!im.md) return;
  unsigned char k[kBlock] = {};
  // HMAC's key rule: a key over 64 bytes is replaced by its 32-byte digest, a shorter one is used
  // as it is, and zeros fill the rest of the block.
  if (key.size() > kBlock) {
    unsigned len = 0;
    if (EVP_Digest(key.data(), key.size(), k, &len, im.md, nullptr) != 1) return;
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  unsigned char ipad[kBlock], opad[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) {
    ipad[i] = static_cast<unsigned char>(k[i] ^ 0x36);
    opad[i] = static_cast<unsigned char>(k[i] ^ 0x5c);
  }
  im.inner.reset(EVP_MD_CTX_new());
  im.outer.reset(EVP_MD_CTX_new());
  im.ok = im.inner && im.outer && EVP_DigestInit_ex(im.inner.get(), im.md, nullptr) == 1 &&
          EVP_DigestUpdate(im.inner.get(), ipad, kBlock) == 1 && EVP_DigestInit_ex(im.outer.get(), im.md, nullptr) == 1 &&
          EVP_DigestUpdate(im.outer.get(), opad, kBlock) == 1;
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
}

// Defined here because Impl is complete only in this file, and destroying it needs the complete
// type.
HmacSha256::~HmacSha256() = default;

std::optional<std::array<unsigned char, 32>> HmacSha256::mac(std::string_view data) const {
  const Impl& im = *impl_;
  if (!im.ok) return std::nullopt;
  // One context per thread lets threads compute MACs with the same signer at once: the kept states
  // are only read, and each copy overwrites what the last call left in `work`.
  thread_local MdCtx work(EVP_MD_CTX_new());
  if (!work) return std::nullopt;
  std::array<unsigned char, 32> inner{}, out{};
  unsigned len = 0;
  if (EVP_MD_CTX_copy_ex(work.get(), im.inner.get()) != 1 || EVP_DigestUpdate(work.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(work.get(), inner.data(), &len) != 1 || len != 32) {
    return std::nullopt;
  }
  // The second pass of HMAC: the outer state absorbs the 32-byte inner digest, not the data.
  if (EVP_MD_CTX_copy_ex(work.get(), im.outer.get()) != 1 || EVP_DigestUpdate(work.get(), inner.data(), 32) != 1 ||
      EVP_DigestFinal_ex(work.get(), out.data(), &len) != 1 || len != 32) {
    return std::nullopt;
  }
  return out;
}

// --- session tokens ---------------------------------------------------------------------------

std::string AuthState::issue_session(std::string_view user) const {
  std::uint64_t expiry = clocks_.wall() + static_cast<std::uint64_t>(kSessionTtl.count());
  // The MAC below covers this encoded text rather than the raw "name|expiry", which is what lets
  // open_session check it before decoding.
  std::string payload = base64url_encode(fmt::format("{}|{}", user, expiry));
  std::string token = payload;
  token += '.';
  // A MAC that cannot be computed leaves the signature empty: such a token never verifies.
  if (auto sig = signer_.mac(payload)) {
    static constexpr char hex[] = "0123456789abcdef";
    for (unsigned char b : *sig) {
      token += hex[b >> 4];
      token += hex[b & 15];
    }
  }
  return token;
}

// Returns the decoded "name|expiry" and the index of its last '|', or nothing if any check fails.
std::optional<std::pair<std::string, std::size_t>> AuthState::open_session(std::string_view token) const {
  // Without a secret the signer is keyed with an empty string, which anyone could do, so no token
  // is accepted.
  if (!session_secret_set_) return std::nullopt;
  std::size_t dot = token.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(0, dot);
  std::string_view sig_hex = token.substr(dot + 1);
  // Only 64 digits can decode to the 32 bytes of a SHA-256 MAC.
  if (sig_hex.size() != 64) return std::nullopt;
  unsigned char sig[32];
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = util::hex_value(static_cast<char>(sig_hex[2 * i]));
    int lo = util::hex_value(static_cast<char>(sig_hex[2 * i + 1]));
    if (hi < 0 || lo < 0) return std::nullopt;
    sig[i] = static_cast<unsigned char>((hi << 4) | lo);
  }
  auto expected = signer_.mac(payload);
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
  // how much of a guessed signature was right.
  if (!expected || CRYPTO_memcmp(sig, expected->data(), 32) != 0) return std::nullopt;
  auto text = base64url_decode(payload);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  // The last bar is the separator, so a name may hold one itself: "a|b|1700" splits at index 3
  // into "a|b" and "1700".
  std::size_t bar = text->rfind('|');
  if (bar == std::string::npos) return std::nullopt;
  std::string_view digits = std::string_view(*text).substr(bar + 1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t expiry = 0;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), expiry);
  // from_chars reports overflow here: 99999999999999999999 does not fit in 64 bits and is refused
  // instead of wrapping.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  // The expiry second itself is already too late: with expiry 1700 the token holds at 1699 and
  // fails at 1700.
  if (!(clocks_.wall() < expiry)) return std::nullopt;
  return std::pair{std::move(*text), bar};
}

bool AuthState::verify_session(std::string_view token) const { return open_session(token).has_value(); }

std::optional<std::string> AuthState::session_subject(std::string_view token) const {
  auto opened = open_session(token);
  if (!opened) return std::nullopt;
  // Cuts the text at the bar, which leaves just the user name.
  opened->first.resize(opened->second);
  return std::move(opened->first);
}

// --- credentials ------------------------------------------------------------------------------

bool AuthState::token_is_valid(std::string_view credential) const {
  switch (mode_) {
    case AuthMode::None: return true;
    case AuthMode::Token: {
      // Shared, since set_api_token may replace the string while requests are being checked; the
      // lock lasts through the comparison.
      std::shared_lock lock(api_token_mutex_);
      // An empty token would let an empty credential (a bare "session=" cookie) in.
      if (!api_token_ || api_token_->empty() || api_token_->size() != credential.size()) return false;
      return CRYPTO_memcmp(api_token_->data(), credential.data(), credential.size()) == 0;
    }
    case AuthMode::UsersFile: return verify_session(credential);
  }
  return false;
}

std::optional<std::string_view> bearer_credential(std::string_view authorization) {
  // Just these two spellings pass, and both are 7 characters long, which the substr below relies
  // on. The result is a view into the caller's header text.
  if (!authorization.starts_with("Bearer ") && !authorization.starts_with("bearer ")) return std::nullopt;
  std::string_view rest = util::trim(authorization.substr(7));
  if (rest.empty()) return std::nullopt;
  return rest;
}

bool AuthState::authorize(std::optional<std::string_view> authorization, std::optional<std::string_view> cookie) const {
  if (mode_ == AuthMode::None) return true;
  // A header that is malformed or refused does not end the check; the cookie still gets its turn.
  if (authorization) {
    if (auto cred = bearer_credential(*authorization); cred && token_is_valid(*cred)) return true;
  }
  if (cookie) {
    if (auto value = parse_cookie(*cookie, "session")) return token_is_valid(*value);
  }
  return false;
}

// --- cookies ----------------------------------------------------------------------------------

std::optional<std::string_view> parse_cookie(std::string_view header, std::string_view name) {
  std::size_t start = 0;
  // `<=` lets a header ending in ';' yield one last empty piece, for which substr at size() is
  // still valid.
  while (start <= header.size()) {
    std::size_t semi = header.find(';', start);
    std::string_view piece = header.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    std::size_t eq = piece.find('=');
    // The first cookie of that name wins, and its value is cut at the first '=' only: "a=1;
    // session=x=y" gives "x=y" for "session".
    if (eq != std::string_view::npos && util::trim(piece.substr(0, eq)) == name) return util::trim(piece.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return std::nullopt;
}

std::string session_cookie_text(std::string_view token, bool secure) {
  std::string out = fmt::format("session={}; HttpOnly; SameSite=Lax; Path=/; Max-Age={}", token, kSessionTtl.count());
  if (secure) out += "; Secure";
  return out;
}

}  // namespace vestrel::auth
