// The control-surface endpoint.
#include "api/companion_endpoints.hpp"

#include "control/companion.hpp"

namespace vestrel::api {

Response companion_state(const AppState& state, const Request& req) {
  nlohmann::json doc = companion::state_snapshot(state);
  const auto version = doc["version"].get<std::uint64_t>();
  const std::string etag = "\"" + std::to_string(version) + "\"";
  // The document is built and hashed either way; a match only spares the body.
  if (auto inm = req.headers.get("if-none-match"); inm && companion::if_none_match(*inm, version)) {
    Response r = Response::empty(304);
    r.headers.set("etag", etag);
    return r;
  }
  Response r = Response::json(200, doc);
  r.headers.set("etag", etag);
  return r;
}

}  // namespace vestrel::api
