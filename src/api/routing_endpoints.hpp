// The routing endpoints: crosspoints and output modes (/route...), the source and destination
// lists, and adding, renaming, reordering and deleting destinations, with their request records.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "router/amplifiers.hpp"
#include "api/http/messages.hpp"
#include "router/destinations.hpp"
#include "ndi/backend.hpp"
#include "app/state.hpp"
#include "util/json.hpp"

namespace vestrel::api {

// ---- request records ----------------------------------------------------------------------

// POST /route and POST /route/audio. "map" and "extra" matter to /route/audio only.
struct RouteReq {
  std::string dest;
  std::string source;  // a source reference; empty clears
  std::vector<ChannelPatch> map;
  std::vector<MixInput> extra;
};
json::Status json_read(json::Reader& r, RouteReq& out);

// POST /route/clear and DELETE /destinations.
struct DestReq {
  std::string dest;
};
json::Status json_read(json::Reader& r, DestReq& out);

// POST /route/mode. "source" and "map" matter to breakaway only.
struct ModeReq {
  std::string dest;
  ndi::OutputMode mode = ndi::OutputMode::Follow;
  std::string source;
  std::vector<ChannelPatch> map;
};
json::Status json_read(json::Reader& r, ModeReq& out);

// POST /destinations.
struct DestAddReq {
  std::string name;
  std::optional<std::string> kind;  // absent, empty or "ndi": a routing destination
  std::optional<std::string> receiver_uuid;
  std::optional<std::string> receiver_name;
  std::optional<std::string> address;
};
json::Status json_read(json::Reader& r, DestAddReq& out);

// PATCH /destinations: an object whose "op" names the variant, anywhere among its members, or
// an array whose first element is the "op" and the rest the variant's fields in order.
struct DestPatchReq {
  struct Rename {
    std::string from;
    std::string to;
  };
  struct Reorder {
    std::vector<std::string> order;
  };
  std::variant<Rename, Reorder> op;
};
json::Status json_read(json::Reader& r, DestPatchReq& out);

// ---- shared routines ----------------------------------------------------------------------

// The NDI name a source reference stands for: the name of the discovered source whose id is
// exactly `ref`, else `ref` itself (never trimmed, never a nickname).
std::string resolve_source(ndi::NdiBackend& engine, std::string_view ref);

// Every destination of the store in store order, merged with what the engine reports.
nlohmann::json ordered_destinations(const AppState& state);

// Saves the destination list when a path is configured (a failure is logged, never returned)
// and publishes destinations_changed.
void persist_destinations(const AppState& state);

// ---- handlers -----------------------------------------------------------------------------

Response route(const AppState& state, const Request& req, RouteReq body);
Response route_clear(const AppState& state, const Request& req, DestReq body);
Response route_audio(const AppState& state, const Request& req, RouteReq body);
Response route_mode(const AppState& state, const Request& req, ModeReq body);

Response list_sources(const AppState& state, const Request& req);
Response list_destinations(const AppState& state, const Request& req);

Response add_destination(const AppState& state, const Request& req, DestAddReq body);
Response add_directed_connect_destination(const AppState& state, const DestAddReq& body);
Response patch_destination(const AppState& state, const Request& req, DestPatchReq body);
Response remove_destination(const AppState& state, const Request& req, DestReq body);

}  // namespace vestrel::api
