// The /auth endpoints after login: first-user setup with its one-time code, the caller's view
// of what it may manage, user administration and API token rotation.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/http/messages.hpp"
#include "auth/mode.hpp"
#include "app/state.hpp"
#include "util/json.hpp"

namespace vestrel::auth {
// Exactly "viewer", "operator" or "admin": a request names a role in lower case.
json::Status json_read(json::Reader& r, Role& out);
}  // namespace vestrel::auth

namespace vestrel::api {

struct SetupReq {
  std::string user;
  std::string password;
  std::optional<std::string> setup_code;
};
json::Status json_read(json::Reader& r, SetupReq& out);

struct UserUpsertReq {
  std::string user;
  std::optional<std::string> password;  // absent, null or empty: no password
  std::optional<auth::Role> role;
};
json::Status json_read(json::Reader& r, UserUpsertReq& out);

struct UserDelReq {
  std::string user;
};
json::Status json_read(json::Reader& r, UserDelReq& out);

inline constexpr std::string_view kUserNameRule =
    "user must be non-empty and contain no ':', '|', leading '#', or whitespace";

// Nothing for an acceptable (already trimmed) new user name, else the rule text.
std::optional<std::string_view> validate_new_user(std::string_view name);

// [{"role":...,"user":...}, ...] in byte order of the names.
nlohmann::json users_json(const AppState& state);

Response setup_status(const AppState& state, Request& req);
boost::asio::awaitable<Response> setup_first_user(const AppState& state, const Request& req, SetupReq body);

Response auth_admin_state(const AppState& state, Request& req);
boost::asio::awaitable<Response> auth_admin_upsert_user(const AppState& state, const Request& req, UserUpsertReq body);
boost::asio::awaitable<Response> auth_admin_delete_user(const AppState& state, const Request& req, UserDelReq body);

Response rotate_api_token(const AppState& state, Request& req);

}  // namespace vestrel::api
