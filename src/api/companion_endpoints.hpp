// GET /companion/state: the numbered router document for control surfaces, with its content
// version as the entity tag, so that a poll that changes nothing is answered 304.
#pragma once
#include "api/http/messages.hpp"
#include "app/state.hpp"

namespace vestrel::api {

Response companion_state(const AppState& state, const Request& req);

}  // namespace vestrel::api
