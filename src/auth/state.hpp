// The one authentication authority of the process: mode, session secret, API token, the named
// users with their roles and bcrypt hashes, the users file and the login lockouts.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "auth/lockouts.hpp"
#include "auth/mode.hpp"
#include "auth/secrets.hpp"
#include "util/clock.hpp"

namespace vestrel::auth {

// Sessions read the wall clock, lockouts the monotonic one.
using util::Clocks;

struct UserRecord {
  std::string hash;  // bcrypt, modular-crypt form
  Role role = Role::Viewer;
  bool operator==(const UserRecord&) const = default;
};

using Users = std::unordered_map<std::string, UserRecord, TextHash, TextEq>;

// Why a guarded user change was refused, or the users file write that stopped it (the change
// is then undone in memory). Guard variants carry their short code as text.
struct UserGuardError {
  enum class Kind { NoSuchUser, LastUser, LastAdmin, SelfTarget, WrongMode, AlreadyInitialized, Write };
  Kind kind = Kind::Write;
  std::string text;  // the code ("no_such_user", ...) or, for Write, the operating system's text

  static UserGuardError of(Kind k);
  static UserGuardError write(std::string text) { return {Kind::Write, std::move(text)}; }
  bool is_write() const { return kind == Kind::Write; }
  const std::string& message() const { return text; }
  bool operator==(const UserGuardError&) const = default;
};

// Whether an upsert added a new user or replaced an existing record.
enum class Upserted { Created, Replaced };

inline constexpr std::chrono::seconds kSessionTtl{43200};

// The Set-Cookie values of a sign-in and of a sign-out.
std::string session_cookie_text(std::string_view token, bool secure);
inline constexpr std::string_view kClearSessionCookie = "session=; HttpOnly; SameSite=Lax; Path=/; Max-Age=0";

// The trimmed value of the first cookie of that name in a Cookie header value (a view into it).
std::optional<std::string_view> parse_cookie(std::string_view header, std::string_view name);

// The credential of an `authorization` value that begins with exactly "Bearer " or "bearer ",
// trimmed; nothing when there is no such prefix or nothing after it.
std::optional<std::string_view> bearer_credential(std::string_view authorization);

// URL-safe Base64 without padding; decoding refuses padding, foreign characters and
// non-zero leftover bits.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

// HMAC-SHA256 under a fixed key, with the padded key states computed once.
class HmacSha256 {
 public:
  explicit HmacSha256(std::string_view key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  // Safe to call from many threads at once; nothing only when OpenSSL fails.
  std::optional<std::array<unsigned char, 32>> mac(std::string_view data) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class AuthState {
  struct Private {};

 public:
  // Never fails. `users_path` starts empty; start-up sets it with `set_users_path`.
  // An empty `random` stands for the system's random source.
  static std::shared_ptr<AuthState> create(AuthMode mode, std::optional<std::string> api_token, Users users,
                                           std::string session_secret, Clocks clocks = {}, RandomSource random = {});
  AuthState(Private, AuthMode mode, std::optional<std::string> api_token, Users users, std::string session_secret,
            Clocks clocks, RandomSource random);
  ~AuthState();
  AuthState(const AuthState&) = delete;
  AuthState& operator=(const AuthState&) = delete;

  // Only before the state is shared: it is read without a lock.
  void set_users_path(std::optional<std::filesystem::path> path) { users_path_ = std::move(path); }
  const std::optional<std::filesystem::path>& users_path() const { return users_path_; }

  AuthMode mode() const { return mode_; }
  std::chrono::seconds session_ttl() const { return kSessionTtl; }
  Lockouts& lockouts() { return lockouts_; }

  // --- users ------------------------------------------------------------------------------
  std::optional<Role> role_of(std::string_view user) const;
  bool has_user(std::string_view user) const;
  std::size_t user_count() const;
  // Sorted by name in byte order; the lock is held only for the copy.
  std::vector<std::pair<std::string, Role>> users_with_roles() const;

  // Reads the users file text; lines that do not fit are skipped, an unknown role text gives
  // viewer with a WARN line.
  static Users parse_users(std::string_view text);
  // The written form: "name:role:hash" lines sorted in byte order, each ending in a line feed.
  static std::string format_users(const Users& users);
  // The temporary file of one write: the extension replaced by (or the name extended with)
  // "tmp", the process id, "." and the sequence number.
  static std::filesystem::path users_temp_path(const std::filesystem::path& users_file, long pid, std::uint64_t seq);

  // bcrypt at `cost` (4 to 31) with a fresh salt; every production caller passes 12.
  static std::expected<std::string, std::string> hash_password(std::string_view password, unsigned cost);
  // True when the user exists and the password matches; an unknown user costs a bcrypt check
  // at cost 12 too, so the answer time does not tell which names exist.
  bool verify_credentials(std::string_view user, std::string_view password) const;

  // --- first-user setup code ----------------------------------------------------------------
  // Draws a fresh code and keeps it (memory only); nothing, and no code, when the draw fails.
  std::optional<std::string> draw_setup_code();
  // Whether `code` is the current setup code, compared in constant time. There is none before
  // one was drawn, after a failed draw, and once the first user exists.
  bool setup_code_matches(std::string_view code) const;

  // Guarded changes: each holds the users write lock from its first check to the end of the
  // file write and leaves the map as it was when it fails.
  std::expected<void, UserGuardError> create_first_user_guarded(std::string_view user, std::string hash);
  std::expected<Upserted, UserGuardError> upsert_user_guarded(std::string_view user, std::string hash, Role role);
  std::expected<void, UserGuardError> set_role_guarded(std::string_view user, Role role);
  std::expected<void, UserGuardError> remove_user_guarded(std::string_view user, std::optional<std::string_view> caller);

  // Writes the users file from `users`; the caller holds the users write lock. Without a
  // users path nothing is written.
  std::expected<void, std::string> persist_locked(const Users& users) const;

  // --- credentials ------------------------------------------------------------------------
  void set_api_token(std::string token);
  // Bytes from the state's random source (setup code, rotated token); false when it fails.
  bool random_bytes(std::span<unsigned char> out) const { return random_(out); }

  std::string issue_session(std::string_view user) const;
  bool verify_session(std::string_view token) const;
  std::optional<std::string> session_subject(std::string_view token) const;
  // One presented credential under the current mode.
  bool token_is_valid(std::string_view credential) const;
  // Whether a request with these `authorization` and `cookie` header values carries an
  // accepted credential: a bearer credential first, then the "session" cookie.
  bool authorize(std::optional<std::string_view> authorization, std::optional<std::string_view> cookie) const;

 private:
  // The decoded "name|expiry" text of a token whose signature matches and which has not
  // expired, with the position of its last "|".
  std::optional<std::pair<std::string, std::size_t>> open_session(std::string_view token) const;

  const AuthMode mode_;
  mutable std::shared_mutex api_token_mutex_;
  std::optional<std::string> api_token_;
  mutable std::shared_mutex users_mutex_;
  Users users_;
  std::optional<std::string> setup_code_;  // guarded by users_mutex_: void from the first user on
  std::optional<std::filesystem::path> users_path_;
  HmacSha256 signer_;
  bool session_secret_set_;  // without a secret every token would be forgeable: none verifies
  Clocks clocks_;
  RandomSource random_;
  Lockouts lockouts_;
};

}  // namespace vestrel::auth
