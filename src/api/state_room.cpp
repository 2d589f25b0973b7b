// The mirrored state's room, asked before a change that adds to it.
#include "api/state_room.hpp"

#include "api/http/errors.hpp"
#include "ha/mirror.hpp"

namespace vestrel::api {

std::optional<Response> refuse_growth(const AppState& state, std::size_t growth) {
  if (auto full = peer::state_room(state, growth)) return error_reply(413, *full);
  return std::nullopt;
}

}  // namespace vestrel::api
