// GET /tally: what the vision mixer has on program and preview, in the router's terms.
#pragma once
#include "api/http/messages.hpp"
#include "app/state.hpp"

namespace vestrel::api {

// {"direct": {source: {"preview", "program"}}, "outputs": {destination: {...}}}, keys sorted.
Response get_tally(const AppState& state, const Request& req);

}  // namespace vestrel::api
