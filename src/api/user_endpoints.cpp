// First-user setup, user administration and API token rotation. Every change goes through the
// guarded changes of the authentication state; these handlers only check their input, pick the
// reply and announce a success with `settings_changed`. None writes a log line: bodies hold
// passwords and replies hold tokens.
#include "api/user_endpoints.hpp"

#include <expected>

#include <nlohmann/json.hpp>

#include "api/http/auth_mw.hpp"
#include "api/http/errors.hpp"
#include "api/auth_endpoints.hpp"
#include "auth/state.hpp"
#include "auth/password.hpp"
#include "util/text.hpp"
#include "util/offload.hpp"
#include "util/utf8.hpp"

namespace vestrel::auth {

json::Status json_read(json::Reader& r, Role& out) {
  return r.enumeration(out, kRoleNames);
}

}  // namespace vestrel::auth

namespace vestrel::api {

namespace asio = boost::asio;
using auth::AuthMode;
using auth::Role;
using auth::UserGuardError;

namespace {

constexpr std::string_view kRotateNote =
    "Copy now — shown once. This replaces the token for the RUNNING process only; a restart reverts to "
    "VESTREL_API_TOKEN. To make it permanent (and stop the old env token from re-arming on restart), set "
    "VESTREL_API_TOKEN to this value and restart.";

Response code_reply(unsigned status, std::string_view code) { return error_reply(status, code); }
Response wrong_mode() { return code_reply(403, "wrong_mode"); }

// The refusal of a new password, or nothing.
std::optional<Response> password_refusal(std::string_view password) {
  if (auto refused = auth::password_refusal(password)) return error_reply(400, *refused);
  return std::nullopt;
}

// bcrypt at cost 12 takes a good part of a second of processor time: it runs on the password
// pool, never on an I/O thread. Nothing when the pool had no turn for it.
asio::awaitable<std::optional<std::expected<std::string, std::string>>> hash_new_password(std::string password) {
  co_return co_await auth::password_pool().run(
      [&] { return auth::AuthState::hash_password(password, auth::kBcryptCost); });
}

Response busy() { return error_reply(503, "busy"); }

// A guarded change holds the users lock through the users file's write and its flush to
// disk: it runs on the offload pool.
template <class Change>
auto guarded(Change change) {
  return util::offload(std::move(change));
}

unsigned guard_status(UserGuardError::Kind k) {
  using K = UserGuardError::Kind;
  switch (k) {
    case K::NoSuchUser: return 404;
    case K::AlreadyInitialized: return 409;
    case K::LastUser:
    case K::LastAdmin:
    case K::SelfTarget:
    case K::WrongMode: return 403;
    case K::Write: break;
  }
  return 500;
}

// The guard's code, or the users file's write error as it stands.
Response guard_reply(const UserGuardError& e) { return error_reply(guard_status(e.kind), e.message()); }

void announce(const AppState& state) { state.events.send(Event::of(Event::Kind::SettingsChanged)); }

Response users_reply(const AppState& state, unsigned status) {
  return Response::json(status, nlohmann::json{{"users", users_json(state)}});
}

}  // namespace

json::Status json_read(json::Reader& r, SetupReq& out) {
  return r.record("SetupReq", out, json::field("user", &SetupReq::user), json::field("password", &SetupReq::password),
                  json::field("setup_code", &SetupReq::setup_code));
}

json::Status json_read(json::Reader& r, UserUpsertReq& out) {
  return r.record("UserUpsertReq", out, json::field("user", &UserUpsertReq::user),
                  json::field("password", &UserUpsertReq::password), json::field("role", &UserUpsertReq::role));
}

json::Status json_read(json::Reader& r, UserDelReq& out) {
  return r.record("UserDelReq", out, json::field("user", &UserDelReq::user));
}

std::optional<std::string_view> validate_new_user(std::string_view name) {
  if (name.empty() || name.front() == '#' || name.find_first_of(":|") != std::string_view::npos ||
      !util::is_valid_utf8(name) || util::has_whitespace_or_control(name)) {
    return kUserNameRule;
  }
  return std::nullopt;
}

nlohmann::json users_json(const AppState& state) {
  nlohmann::json list = nlohmann::json::array();
  for (auto& [name, role] : state.auth->users_with_roles()) list.push_back({{"role", role}, {"user", std::move(name)}});
  return list;
}

// --- first-user setup -----------------------------------------------------------------------------

Response setup_status(const AppState& state, Request&) {
  const auth::AuthState& auth = *state.auth;
  bool needs = auth.mode() == AuthMode::UsersFile && auth.user_count() == 0;
  return Response::json(200, nlohmann::json{{"needs_setup", needs}});
}

asio::awaitable<Response> setup_first_user(const AppState& state, const Request&, SetupReq body) {
  auth::AuthState& auth = *state.auth;
  if (auth.mode() != AuthMode::UsersFile) co_return wrong_mode();
  if (auth.user_count() != 0) co_return code_reply(409, "already_initialized");
  // Before any bcrypt run: a guess costs the box nothing and changes nothing.
  if (!body.setup_code || !auth.setup_code_matches(*body.setup_code)) co_return code_reply(403, "invalid_setup_code");
  std::string name(util::trim(body.user));
  if (auto rule = validate_new_user(name)) co_return error_reply(400, *rule);
  if (auto refused = password_refusal(body.password)) co_return std::move(*refused);
  auto hash = co_await hash_new_password(std::move(body.password));
  if (!hash) co_return busy();
  if (!*hash) co_return error_reply(500, "hash failed: " + hash->error());
  auto made = co_await guarded([&] { return auth.create_first_user_guarded(name, std::move(**hash)); });
  if (!made) co_return guard_reply(made.error());
  announce(state);
  Response r = Response::json(200, nlohmann::ordered_json{{"ok", true}, {"user", name}});
  r.headers.add("set-cookie", session_cookie(state, auth.issue_session(name)));
  co_return r;
}

// --- user administration ---------------------------------------------------------------------------

Response auth_admin_state(const AppState& state, Request& req) {
  const auth::AuthState& auth = *state.auth;
  const AuthMode mode = auth.mode();
  std::optional<std::string> self;
  Role role = Role::Admin;
  if (mode == AuthMode::UsersFile) {
    self = caller_subject(state, req.headers);
    std::optional<Role> found = self ? auth.role_of(*self) : std::nullopt;
    role = found.value_or(Role::Viewer);
  }
  const bool can_manage = mode == AuthMode::UsersFile && role == Role::Admin;
  nlohmann::json reply{
      {"can_manage_users", can_manage},
      {"can_rotate_token", mode == AuthMode::Token && role == Role::Admin},
      {"mode", std::string(auth::mode_name(mode))},
      {"role", role},
      {"self", self ? nlohmann::json(*self) : nlohmann::json(nullptr)},
      {"users", can_manage ? users_json(state) : nlohmann::json::array()},
  };
  return Response::json(200, reply);
}

asio::awaitable<Response> auth_admin_upsert_user(const AppState& state, const Request&, UserUpsertReq body) {
  auth::AuthState& auth = *state.auth;
  if (auth.mode() != AuthMode::UsersFile) co_return wrong_mode();
  std::string name(util::trim(body.user));
  if (auto rule = validate_new_user(name)) co_return error_reply(400, *rule);
  const Role role = body.role ? *body.role : auth.role_of(name).value_or(Role::Operator);

  if (body.password && !body.password->empty()) {
    if (auto refused = password_refusal(*body.password)) co_return std::move(*refused);
    auto hash = co_await hash_new_password(std::move(*body.password));
    if (!hash) co_return busy();
    if (!*hash) co_return error_reply(500, "hash failed: " + hash->error());
    auto done = co_await guarded([&] { return auth.upsert_user_guarded(name, std::move(**hash), role); });
    if (!done) co_return guard_reply(done.error());
    announce(state);
    co_return users_reply(state, *done == auth::Upserted::Created ? 201 : 200);
  }

  if (!auth.has_user(name)) co_return error_reply(400, "password is required for a new user (min 8)");
  auto done = co_await guarded([&] { return auth.set_role_guarded(name, role); });
  if (!done) co_return guard_reply(done.error());
  announce(state);
  co_return users_reply(state, 200);
}

asio::awaitable<Response> auth_admin_delete_user(const AppState& state, const Request& req, UserDelReq body) {
  auth::AuthState& auth = *state.auth;
  if (auth.mode() != AuthMode::UsersFile) co_return wrong_mode();
  std::optional<std::string> caller = caller_subject(state, req.headers);
  // No name rule here: a user from a hand-written file must always be removable.
  std::string_view name = util::trim(body.user);
  auto done = co_await guarded([&] { return auth.remove_user_guarded(name, caller); });
  if (!done) co_return guard_reply(done.error());
  announce(state);
  co_return users_reply(state, 200);
}

// --- API token rotation ------------------------------------------------------------------------

Response rotate_api_token(const AppState& state, Request&) {
  auth::AuthState& auth = *state.auth;
  if (auth.mode() != AuthMode::Token) return wrong_mode();
  auto token = auth::make_api_token([&auth](std::span<unsigned char> out) { return auth.random_bytes(out); });
  // The token in force stays: a client must never be locked out by a half-made one.
  if (!token) return error_reply(500, "token generation failed");
  auth.set_api_token(*token);
  announce(state);
  return Response::json(200, nlohmann::json{{"note", kRotateNote}, {"rotated", true}, {"token", std::move(*token)}});
}

}  // namespace vestrel::api
