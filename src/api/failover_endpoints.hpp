// The source-failover endpoints: list, create, re-input and delete failover outputs, and read
// and set the failover timing, keeping the stores, their files and the engine in step.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/http/messages.hpp"
#include "api/store_saves.hpp"
#include "app/state.hpp"
#include "util/json.hpp"

namespace vestrel::api {

// POST /failovers.
struct FoAddReq {
  std::optional<std::string> name;
  std::vector<std::string> inputs;  // source references
};
json::Status json_read(json::Reader& r, FoAddReq& out);

// PATCH /failovers.
struct FoSetReq {
  std::string name;
  std::vector<std::string> inputs;
};
json::Status json_read(json::Reader& r, FoSetReq& out);

// DELETE /failovers.
struct FoNameReq {
  std::string name;
};
json::Status json_read(json::Reader& r, FoNameReq& out);

// PUT /failovers/config.
struct FoConfigReq {
  std::uint64_t dead_ms = 0;
  std::uint64_t debounce_ms = 0;
};
json::Status json_read(json::Reader& r, FoConfigReq& out);

// Each reference resolved in a fresh snapshot of the discovered sources; blank results
// dropped, the others kept as they are and in order (repeats too: the store drops them).
std::vector<std::string> resolve_inputs(const AppState& state, const std::vector<std::string>& refs);

// Saves the failover list when a path is configured (a failure is logged) and publishes
// failovers_changed.
boost::asio::awaitable<Saved> persist_failovers(const AppState& state);

Response list_failovers(const AppState& state, const Request& req);
boost::asio::awaitable<Response> add_failover(const AppState& state, const Request& req, FoAddReq body);
boost::asio::awaitable<Response> patch_failover(const AppState& state, const Request& req, FoSetReq body);
boost::asio::awaitable<Response> remove_failover(const AppState& state, const Request& req, FoNameReq body);
Response get_failover_config(const AppState& state, const Request& req);
boost::asio::awaitable<Response> put_failover_config(const AppState& state, const Request& req, FoConfigReq body);

}  // namespace vestrel::api
