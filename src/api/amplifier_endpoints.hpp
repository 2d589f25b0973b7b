// The amplifier endpoints: list, create and delete amplifier outputs, keeping the store, its
// file and the engine's running outputs in step.
#pragma once
#include <optional>
#include <string>

#include "router/amplifiers.hpp"
#include "api/http/messages.hpp"
#include "api/store_saves.hpp"
#include "app/state.hpp"
#include "util/json.hpp"

namespace vestrel::api {

// POST /amplifiers: "source" and "name" with the keys of the parameters beside them. Object
// form only.
struct AmpAddReq {
  std::string source;  // a source reference; blank only for a mix
  std::optional<std::string> name;
  AmpParams params;
};
json::Status json_read(json::Reader& r, AmpAddReq& out);

// DELETE /amplifiers.
struct AmpNameReq {
  std::string name;
};
json::Status json_read(json::Reader& r, AmpNameReq& out);

// Saves the amplifier list when a path is configured (a failure is logged) and publishes
// amplifiers_changed.
boost::asio::awaitable<Saved> persist_amplifiers(const AppState& state);

Response list_amplifiers(const AppState& state, const Request& req);
boost::asio::awaitable<Response> add_amplifier(const AppState& state, const Request& req, AmpAddReq body);
boost::asio::awaitable<Response> remove_amplifier(const AppState& state, const Request& req, AmpNameReq body);

}  // namespace vestrel::api
