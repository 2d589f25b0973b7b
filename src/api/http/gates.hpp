// The role gates in front of the operator and admin route groups, and the reply with which a
// gate refuses a caller whose role is too low.
#pragma once
#include <optional>

#include "api/http/auth_mw.hpp"
#include "api/http/messages.hpp"
#include "auth/mode.hpp"

namespace vestrel::api {

// 403 {"error":"forbidden","need":<role>}, the two members in this order.
Response forbidden(auth::Role need);

// Each gate reads only the request's `Caller`: without one it answers 401 "unauthorized"; with
// a role below the gate's it answers `forbidden`; otherwise it answers nothing and the request
// goes on unchanged (body unread, `Caller` attached). The router runs them after the
// authentication middleware and before the body is read.
std::optional<Response> require_operator(const Request& req);
std::optional<Response> require_admin(const Request& req);

}  // namespace vestrel::api
