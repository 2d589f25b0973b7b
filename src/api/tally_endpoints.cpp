// The tally endpoint.
#include "api/tally_endpoints.hpp"

#include "tally/model.hpp"

namespace vestrel::api {

// Builds the JSON under the tally's read lock, so the reply shows one consistent state.
Response get_tally(const AppState& state, const Request&) {
  return Response::json(200, state.tally->read([](const TallyState& t) { return to_json(t); }));
}

}  // namespace vestrel::api
