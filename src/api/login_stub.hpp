// TEMPORARY stand-in for src/api/login.hpp (the sign-in endpoints) until it lands; the router
// includes the real header as soon as it exists.
#pragma once
#if !__has_include("api/login.hpp")
#include <string>

#include "api/http.hpp"
#include "state.hpp"
#include "util/json.hpp"

namespace vestrel::api {

struct LoginReq {
  std::string user;
  std::string pass;
};
json::Status json_read(json::Reader& r, LoginReq& out);

// Token and none modes: 400 "login is only available in users_file auth mode"; users_file
// mode: 401 "invalid credentials" (no users are known to the stand-in).
Response login(const AppState& state, const Request& req, const LoginReq& body);
// 200 {"ok":true} with the clearing session cookie.
Response logout(const AppState& state, const Request& req);

}  // namespace vestrel::api
#endif
