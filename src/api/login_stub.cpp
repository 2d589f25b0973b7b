// TEMPORARY stand-in for src/api/login.cpp; compiles to nothing once src/api/login.hpp exists.
#if !__has_include("api/login.hpp")
#include "api/login_stub.hpp"

#include "config.hpp"

namespace vestrel::api {

// Fills a LoginReq from the JSON fields "user" and "pass", and answers login and logout. login
// looks at no credentials: it replies 400 without a configuration or outside users_file mode, else
// 401.
json::Status json_read(json::Reader& r, LoginReq& out) {
  return r.record("LoginReq", out, json::field("user", &LoginReq::user), json::field("pass", &LoginReq::pass));
}

Response login(const AppState& state, const Request&, const LoginReq&) {
  if (!state.config || state.config->auth_mode != auth::AuthMode::UsersFile)
    return Response::text(400, "login is only available in users_file auth mode");
  return Response::text(401, "invalid credentials");
}

Response logout(const AppState&, const Request&) {
  nlohmann::json body = {{"ok", true}};
  Response r = Response::json(200, body);
  // Max-Age=0 makes the browser drop its session cookie at once.
  r.headers.set("set-cookie", "session=; HttpOnly; SameSite=Lax; Path=/; Max-Age=0");
  return r;
}

}  // namespace vestrel::api
#endif
