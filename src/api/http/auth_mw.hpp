// The authentication layer in front of every signed-in, operator and admin route: it refuses a
// request without an accepted credential and attaches the caller's identity and role.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "api/http/messages.hpp"
#include "app/state.hpp"

namespace vestrel::api {

// 401 with the plain text "unauthorized".
Response unauthorized();

// The refusal, or nothing after `req.caller` has been set.
std::optional<Response> auth_mw(const AppState& state, Request& req);

// The user named by the request's session token (a bearer token first, then the "session"
// cookie), whatever the mode; nothing when no valid session token is present.
std::optional<std::string> caller_subject(const AppState& state, const Headers& headers);

// The first field of that name when its value holds only tab and visible ASCII; a value with
// any other byte counts as absent.
std::optional<std::string_view> visible_header(const Headers& headers, std::string_view name);

}  // namespace vestrel::api
