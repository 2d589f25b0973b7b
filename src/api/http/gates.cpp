// Role gates.
#include "api/http/gates.hpp"

namespace vestrel::api {

namespace {
std::optional<Response> require(const Request& req, auth::Role need) {
  if (!req.caller) return unauthorized();
  // The comparison relies on the order in which `auth::Role` declares its values, so reordering
  // them changes who passes. A role equal to `need` goes on; line order matters too, since
  // `caller` may be empty.
  if (req.caller->role < need) return forbidden(need);
  return std::nullopt;
}
}  // namespace

Response forbidden(auth::Role need) {
  nlohmann::ordered_json body;
  body["error"] = "forbidden";
  body["need"] = std::string(auth::role_name(need));
  return Response::json(403, body);
}

std::optional<Response> require_operator(const Request& req) { return require(req, auth::Role::Operator); }

std::optional<Response> require_admin(const Request& req) { return require(req, auth::Role::Admin); }

}  // namespace vestrel::api
