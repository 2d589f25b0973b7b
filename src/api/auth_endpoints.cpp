// Sign-in and sign-out. Neither writes a log line: the body holds a password and the reply a
// session token.
#include "api/auth_endpoints.hpp"

#include <nlohmann/json.hpp>

#include "api/http/auth_mw.hpp"
#include "auth/password.hpp"
#include "auth/state.hpp"
#include "config/config.hpp"
#include "util/text.hpp"
#include "util/offload.hpp"
#include "util/utf8.hpp"

namespace vestrel::api {

namespace {

std::optional<std::string> ip_text(std::string_view text) {
  text = util::trim(text);
  if (text.empty()) return std::nullopt;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return addr.to_string();
}

Response ok() { return Response::json(200, nlohmann::json{{"ok", true}}); }

}  // namespace

json::Status json_read(json::Reader& r, LoginReq& out) {
  return r.record("LoginReq", out, json::field("user", &LoginReq::user), json::field("pass", &LoginReq::pass));
}

std::string session_cookie(const AppState& state, std::string_view token) {
  return auth::session_cookie_text(token, state.config && state.config->cookie_secure);
}

std::string lockout_key(const Headers& headers, const boost::asio::ip::address& peer, bool trust_proxy) {
  if (trust_proxy) {
    // Only the entry that our proxy appended is its own observation; the entries before it
    // are whatever the client chose to send.
    if (auto xff = visible_header(headers, "x-forwarded-for")) {
      std::size_t comma = xff->rfind(',');
      if (auto key = ip_text(comma == std::string_view::npos ? *xff : xff->substr(comma + 1))) return *key;
    }
    if (auto real = visible_header(headers, "x-real-ip")) {
      if (auto key = ip_text(*real)) return *key;
    }
  }
  return peer.to_string();
}

boost::asio::awaitable<Response> login(const AppState& state, const Request& req, LoginReq body) {
  auth::AuthState& auth = *state.auth;
  auth::Lockouts& lockouts = auth.lockouts();
  std::string key = lockout_key(req.headers, req.remote.ip, state.config && state.config->trust_proxy);
  static constexpr std::string_view kLocked = "too many attempts; locked out";
  if (lockouts.is_locked(key)) co_return Response::text(429, std::string(kLocked));
  if (auth.mode() != auth::AuthMode::UsersFile) {
    co_return Response::text(400, "login is only available in users_file auth mode");
  }
  // Counted before the password check, so concurrent guesses cannot all pass the lock test.
  if (!lockouts.begin_attempt(key)) co_return Response::text(429, std::string(kLocked));
  // bcrypt runs on the password pool: a burst of logins leaves the I/O threads free.
  const bool valid =
      co_await util::offload(auth::password_pool(), [&] { return auth.verify_credentials(body.user, body.pass); });
  if (!valid) co_return Response::text(401, "invalid credentials");
  lockouts.clear(key);
  Response r = ok();
  r.headers.add("set-cookie", session_cookie(state, auth.issue_session(body.user)));
  co_return r;
}

Response logout(const AppState& state, const Request& req) {
  Response r = ok();
  r.headers.add("set-cookie", std::string(auth::kClearSessionCookie));
  return r;
}

}  // namespace vestrel::api
