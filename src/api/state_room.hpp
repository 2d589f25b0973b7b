// The refusal of a change that would make the mirrored state larger than a peer takes: the
// box must never hold what its standby cannot mirror.
#pragma once
#include <cstddef>
#include <optional>

#include "api/http/messages.hpp"
#include "app/state.hpp"

namespace vestrel::api {

// 413 {"error":"the mirrored state would pass 8 MiB, ..."} when `growth` more bytes of state
// would not fit; none when they would.
std::optional<Response> refuse_growth(const AppState& state, std::size_t growth);

// What a change read from a request body adds at most: the body's own bytes (every text of the
// state arrives in it, unescaped no longer than escaped) and the keys a stored record writes.
inline std::size_t growth_of(const Request& req) { return req.body.size() + 16 * 1024; }

}  // namespace vestrel::api
