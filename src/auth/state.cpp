// Authentication state: the users map, the users file in both directions and the guarded
// user changes that keep at least one user and one admin.
#include "auth/state.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "auth/log_target.hpp"
#include "util/log.hpp"
#include "auth/password.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"

namespace vestrel::auth {

namespace {

// A cost-12 hash of a text nobody logs in with. An unknown user name is checked against it
// so that its refusal takes as long as a wrong password of a known user.
constexpr std::string_view kDummyHash = "$2b$12$tcPLRS7debnnliymFRVc9OLmk5TBNjl3RDq05T.8BydAeT17G3s/u";

// The same test that verify_password makes before it runs bcrypt. A stored hash that fails it
// would be refused at once, so verify_credentials checks the dummy hash instead.
bool looks_like_bcrypt(std::string_view hash) { return hash.size() == 60 && hash.starts_with("$2"); }

// Reads the map without locking; the guarded changes call it with users_mutex_ already held.
std::size_t admin_count(const Users& users) {
  return static_cast<std::size_t>(
      std::count_if(users.begin(), users.end(), [](const auto& kv) { return kv.second.role == Role::Admin; }));
}

// Always gives one piece more than there are separators, empty ones included: "a::h" gives "a",
// "", "h", and empty text gives one empty piece. The pieces are views into `text`, which must
// outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

UserGuardError UserGuardError::of(Kind k) {
  switch (k) {
    case Kind::NoSuchUser: return {k, "no_such_user"};
    case Kind::LastUser: return {k, "last_user"};
    case Kind::LastAdmin: return {k, "last_admin"};
    case Kind::SelfTarget: return {k, "self_target"};
    case Kind::WrongMode: return {k, "wrong_mode"};
    case Kind::AlreadyInitialized: return {k, "already_initialized"};
    // Write shares the fallback text below; the guarded changes use UserGuardError::write instead,
    // to carry the real error.
    case Kind::Write: break;
  }
  return {Kind::Write, "users file write failed"};
}

std::shared_ptr<AuthState> AuthState::create(AuthMode mode, std::optional<std::string> api_token, Users users,
                                             std::string session_secret, Clocks clocks, RandomSource random) {
  return std::make_shared<AuthState>(Private{}, mode, std::move(api_token), std::move(users), std::move(session_secret),
                                     std::move(clocks), std::move(random));
}

AuthState::AuthState(Private, AuthMode mode, std::optional<std::string> api_token, Users users,
                     std::string session_secret, Clocks clocks, RandomSource random)
    : mode_(mode),
      api_token_(std::move(api_token)),
      users_(std::move(users)),
      signer_(session_secret),
      session_secret_set_(!session_secret.empty()),
      clocks_(std::move(clocks)),
      random_(random ? std::move(random) : system_random()),
      lockouts_(clocks_.monotonic) {
  // Callers may leave the wall clock empty; sessions call it without a test, so it must be filled
  // in here.
  if (!clocks_.wall) clocks_.wall = util::now_unix;
}

AuthState::~AuthState() = default;

// --- users --------------------------------------------------------------------------------

std::optional<Role> AuthState::role_of(std::string_view user) const {
  std::shared_lock lock(users_mutex_);
  auto it = users_.find(user);
  if (it == users_.end()) return std::nullopt;
  return it->second.role;
}

bool AuthState::has_user(std::string_view user) const {
  std::shared_lock lock(users_mutex_);
  return users_.find(user) != users_.end();
}

std::size_t AuthState::user_count() const {
  std::shared_lock lock(users_mutex_);
  return users_.size();
}

std::vector<std::pair<std::string, Role>> AuthState::users_with_roles() const {
  std::vector<std::pair<std::string, Role>> out;
  {
    std::shared_lock lock(users_mutex_);
    out.reserve(users_.size());
    for (const auto& [name, rec] : users_) out.emplace_back(name, rec.role);
  }
  // Sorted by name on the copy, after the lock is released, so changes of users need not wait for
  // the sort.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

Users AuthState::parse_users(std::string_view text) {
  Users users;
  // The line each user came from, for the warning about a name given twice. A skipped line
  // is told by its number only: its text may hold a password typed in by mistake.
  std::map<std::string, std::size_t, std::less<>> first_line;
  std::size_t number = 0;
  auto skipped = [&](const char* why) {
    log::warn(kTarget, "users file line skipped", {{"line", number}, {"reason", why}});
  };
  for (std::string_view raw : split(text, '\n')) {
    ++number;
    std::string_view line = util::trim(raw);  // also takes the CR of a CR LF line end
    if (line.empty() || line.front() == '#') continue;
    // bcrypt's alphabet has no ':', so a well-formed line splits into exactly two or three pieces.
    auto pieces = split(line, ':');
    for (auto& p : pieces) p = util::trim(p);
    std::string_view name, hash;
    // The default serves the two-piece form, name:hash, whose user is an admin. A role that is
    // given but unknown falls to viewer instead.
    Role role = Role::Admin;
    if (pieces.size() == 2) {
      name = pieces[0];
      hash = pieces[1];
    } else if (pieces.size() == 3) {
      name = pieces[0];
      hash = pieces[2];
      // Tested before the role is parsed, so a line that is skipped anyway does not also warn
      // about its role.
      if (name.empty() || hash.empty()) {
        skipped("empty user name or hash");
        continue;
      }
      if (auto r = parse_role_lenient(pieces[1])) {
        role = *r;
      } else {
        role = Role::Viewer;
        log::warn(kTarget, "unknown role in users file — failing closed to viewer",
                  {{"user", name}, {"role", pieces[1]}});
      }
    } else {
      skipped("not name:hash or name:role:hash");
      continue;
    }
    if (name.empty() || hash.empty()) {
      skipped("empty user name or hash");
      continue;
    }
    // Kept as written, so that the file written back loses nothing; but that user's every
    // sign-in fails, which the operator should hear of once rather than guess from 401s.
    if (!is_bcrypt_hash(hash)) {
      log::warn(kTarget, "users file line has no bcrypt hash; that user cannot sign in",
                {{"line", number}, {"user", name}});
    }
    if (auto [it, fresh] = first_line.try_emplace(std::string(name), number); !fresh) {
      log::warn(kTarget, "users file names a user twice; the later line stands",
                {{"line", number}, {"user", name}, {"first_line", it->second}});
      it->second = number;
    }
    users.insert_or_assign(std::string(name), UserRecord{std::string(hash), role});
  }
  return users;
}

// Writes the three-piece form for every user, so a name:hash line comes back as name:admin:hash.
// Comments and blank lines are not kept in the map and so are not written back.
std::string AuthState::format_users(const Users& users) {
  std::vector<std::string> lines;
  lines.reserve(users.size());
  for (const auto& [name, rec] : users) lines.push_back(fmt::format("{}:{}:{}", name, role_name(rec.role), rec.hash));
  // Sorting makes the text depend on the users alone, not on the map's iteration order.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

std::filesystem::path AuthState::users_temp_path(const std::filesystem::path& users_file, long pid, std::uint64_t seq) {
  return util::with_extension(users_file, fmt::format("tmp{}.{}", pid, seq));
}

// The caller holds users_mutex_ exclusively, so the file is written from a map that cannot change
// and writes from this state do not overlap. The price is that readers wait for the disk.
std::expected<void, std::string> AuthState::persist_locked(const Users& users) const {
  // With no users file the change lives in memory only and counts as a success.
  if (!users_path_) return {};
  // Shared by all states in the process, so two of them do not draw the same number for a
  // temporary file.
  static std::atomic<std::uint64_t> seq{0};
  util::AtomicWriteOptions opts;
  opts.create_parent = false;
  // The file holds password hashes, so only its owner may read or write it.
  opts.mode = 0600;
  return util::atomic_write(*users_path_, format_users(users), "tmp", seq, opts);
}

std::expected<std::string, std::string> AuthState::hash_password(std::string_view password, unsigned cost) {
  return auth::hash_password(password, cost);
}

bool AuthState::verify_credentials(std::string_view user, std::string_view password) const {
  std::shared_lock lock(users_mutex_);
  auto it = users_.find(user);
  if (it == users_.end() || !looks_like_bcrypt(it->second.hash)) {
    // The dummy check needs nothing from the map, so the lock is given up before the slow bcrypt
    // run.
    lock.unlock();
    (void)verify_password(password, kDummyHash);
    return false;
  }
  // The hash is passed as a view into the map's record, so the shared lock must last until bcrypt
  // is done.
  return verify_password(password, it->second.hash);
}

// --- setup code -------------------------------------------------------------------------------

std::optional<std::string> AuthState::draw_setup_code() {
  // Drawn before the lock is taken, so readers do not wait for the random source. A failed draw
  // also overwrites an earlier code, which then no longer matches.
  auto code = make_setup_code(random_);
  std::unique_lock lock(users_mutex_);
  setup_code_ = code;
  return code;
}

bool AuthState::setup_code_matches(std::string_view code) const {
  std::shared_lock lock(users_mutex_);
  // With no code armed nothing matches, not even an empty text. The lengths must agree before the
  // fixed-length comparison below.
  if (!setup_code_ || setup_code_->size() != code.size()) return false;
  return CRYPTO_memcmp(setup_code_->data(), code.data(), code.size()) == 0;
}

// --- guarded changes ------------------------------------------------------------------------

std::expected<void, UserGuardError> AuthState::create_first_user_guarded(std::string_view user, std::string hash) {
  using K = UserGuardError::Kind;
  if (mode_ != AuthMode::UsersFile) return std::unexpected(UserGuardError::of(K::WrongMode));
  std::unique_lock lock(users_mutex_);
  // Tested under the exclusive lock that also covers the insertion: of two setups at once, one
  // creates the admin and the other gets AlreadyInitialized.
  if (!users_.empty()) return std::unexpected(UserGuardError::of(K::AlreadyInitialized));
  auto it = users_.emplace(std::string(user), UserRecord{std::move(hash), Role::Admin}).first;
  if (auto w = persist_locked(users_); !w) {
    // The map must not keep a user the file does not have; with it empty again, setup can be
    // retried.
    users_.erase(it);
    return std::unexpected(UserGuardError::write(std::move(w.error())));
  }
  // Spent only after the write has succeeded, so a failed write leaves the code usable for another
  // try.
  setup_code_.reset();
  return {};
}

// Creates the user or replaces both hash and role. The map is changed first and written after; a
// failed write puts back the old record, or removes the new one, before the lock is released, so
// no reader sees the unsaved state.
std::expected<Upserted, UserGuardError> AuthState::upsert_user_guarded(std::string_view user, std::string hash,
                                                                        Role role) {
  std::unique_lock lock(users_mutex_);
  auto it = users_.find(user);
  std::optional<UserRecord> previous;
  if (it != users_.end()) {
    // Only a demotion can lose the last admin: with one admin, giving that user a new hash and the
    // admin role passes, while the operator role is refused.
    if (it->second.role == Role::Admin && role != Role::Admin && admin_count(users_) < 2) {
      return std::unexpected(UserGuardError::of(UserGuardError::Kind::LastAdmin));
    }
    previous = it->second;
    it->second = UserRecord{std::move(hash), role};
  } else {
    it = users_.emplace(std::string(user), UserRecord{std::move(hash), role}).first;
  }
  if (auto w = persist_locked(users_); !w) {
    if (previous) {
      it->second = std::move(*previous);
    } else {
      users_.erase(it);
    }
    return std::unexpected(UserGuardError::write(std::move(w.error())));
  }
  return previous ? Upserted::Replaced : Upserted::Created;
}

std::expected<void, UserGuardError> AuthState::set_role_guarded(std::string_view user, Role role) {
  using K = UserGuardError::Kind;
  std::unique_lock lock(users_mutex_);
  auto it = users_.find(user);
  if (it == users_.end()) return std::unexpected(UserGuardError::of(K::NoSuchUser));
  // An unchanged role succeeds without a file write, and it comes before the admin test, so
  // setting the only admin to admin is no error.
  if (it->second.role == role) return {};
  if (it->second.role == Role::Admin && admin_count(users_) < 2) return std::unexpected(UserGuardError::of(K::LastAdmin));
  Role previous = it->second.role;
  it->second.role = role;
  if (auto w = persist_locked(users_); !w) {
    it->second.role = previous;
    return std::unexpected(UserGuardError::write(std::move(w.error())));
  }
  return {};
}

std::expected<void, UserGuardError> AuthState::remove_user_guarded(std::string_view user,
                                                                   std::optional<std::string_view> caller) {
  using K = UserGuardError::Kind;
  std::unique_lock lock(users_mutex_);
  // Comes before the lookup, so a caller naming itself gets SelfTarget whatever the map holds.
  // Without a caller this test is left out.
  if (caller && *caller == user) return std::unexpected(UserGuardError::of(K::SelfTarget));
  auto it = users_.find(user);
  if (it == users_.end()) return std::unexpected(UserGuardError::of(K::NoSuchUser));
  // Comes before the admin test, so a sole user who is also the sole admin is reported as
  // last_user.
  if (users_.size() == 1) return std::unexpected(UserGuardError::of(K::LastUser));
  if (it->second.role == Role::Admin && admin_count(users_) < 2) return std::unexpected(UserGuardError::of(K::LastAdmin));
  // The extracted node keeps name and record intact, so a failed write can put the same entry back
  // without copying; the lock is still held, so the name cannot have been taken meanwhile.
  auto node = users_.extract(it);
  if (auto w = persist_locked(users_); !w) {
    users_.insert(std::move(node));
    return std::unexpected(UserGuardError::write(std::move(w.error())));
  }
  return {};
}

// --- API token --------------------------------------------------------------------------------

void AuthState::set_api_token(std::string token) {
  // Waits for comparisons running in token_is_valid, which read the old string in place. Once this
  // returns, the old token no longer matches.
  std::unique_lock lock(api_token_mutex_);
  api_token_ = std::move(token);
}

}  // namespace vestrel::auth
