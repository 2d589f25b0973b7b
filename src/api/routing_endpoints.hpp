// The routing endpoints: crosspoints and output modes (/route...), the source and destination
// lists, and adding, renaming, reordering and deleting destinations, with their request records.
#pragma once
#include <algorithm>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "router/amplifiers.hpp"
#include "api/http/errors.hpp"
#include "api/http/messages.hpp"
#include "api/store_saves.hpp"
#include "router/destinations.hpp"
#include "router/output_names.hpp"
#include "router/source_failover.hpp"
#include "ndi/backend.hpp"
#include "app/state.hpp"
#include "util/json.hpp"
#include "util/locked.hpp"
#include "util/quoted.hpp"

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
// The same rule in a snapshot of the source list taken once for several references.
std::string resolve_source_in(const std::vector<ndi::SourceInfo>& sources, std::string_view ref);

// 400 for the first mix input whose source breaks the name rule ("<member>[i].source: ...").
std::optional<Response> refuse_mix_sources(std::string_view member, const std::vector<MixInput>& inputs);

// Every destination of the store in store order, merged with what the engine reports.
nlohmann::json ordered_destinations(const AppState& state);

// The amplifier and failover lists are looked up by exact output name.
template <class Entries>
auto find_named(Entries& entries, std::string_view name) {
  return std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
}
template <class Entries>
void erase_first_named(Entries& entries, std::string_view name) {
  if (auto it = find_named(entries, name); it != entries.end()) entries.erase(it);
}

// Removes an amplifier or failover output: the engine goes first, its not-found counting as
// agreement (a stored entry whose channel is gone can still be removed), then the store's
// entry. A refusal when the store has no such entry (404 "not found: {what} \"name\"") or
// the engine fails otherwise; nothing once removed.
template <class Store, class EngineRemove>
std::optional<Response> remove_engine_first(util::RwLocked<Store>& store, std::string_view name, std::string_view what,
                                            EngineRemove&& engine_remove) {
  const bool stored = store.read([&](const Store& s) { return find_named(s.entries, name) != s.entries.end(); });
  if (!stored) return ndi_err(ndi::NdiError::not_found(std::string(what) + " " + util::quoted(name)));
  if (auto st = engine_remove(name); !st && st.error().kind != ndi::NdiError::Kind::NotFound) return ndi_err(st.error());
  store.write([&](Store& s) { erase_first_named(s.entries, name); });
  return std::nullopt;
}

// ---- one NDI name per output ---------------------------------------------------------------

// 409 with the name and the output that publishes it.
Response name_err(const OutputNameError& error);

// Every creation and rename of an output takes its turn here, so that two of them never both
// find one name free.
std::mutex& output_name_turn();

// What the outputs of the two other stores publish, each store copied under its own lock.
OutputNames names_outside(const AppState& state, OutputKind kind);

template <class Store>
constexpr OutputKind output_kind_of() {
  if constexpr (std::is_same_v<Store, Destinations>) return OutputKind::Destination;
  else if constexpr (std::is_same_v<Store, Amplifiers>) return OutputKind::Amplifier;
  else return OutputKind::Failover;
}

// Adds or renames one output so that no NDI name of this box is published twice. `change`
// runs on a copy of the store under its write lock (the store's own rules first: their error
// is answered by `store_err`); the copy takes the store's place only when the output it names
// (`owner(result)`) publishes no name that another output publishes, and otherwise the reply
// is `name_err`: the store never holds the refused entry, not even for a moment.
template <class Store, class Change, class Owner, class StoreErr>
auto change_output(const AppState& state, util::RwLocked<Store>& store, Change&& change, Owner&& owner,
                   StoreErr&& store_err) {
  using Value = typename std::invoke_result_t<Change&, Store&>::value_type;
  std::lock_guard turn(output_name_turn());
  OutputNames others = names_outside(state, output_kind_of<Store>());
  return store.write([&](Store& s) -> std::expected<Value, Response> {
    Store changed = s;
    auto done = change(changed);
    if (!done) return std::unexpected(store_err(done.error()));
    const std::string name = owner(*done);
    others.add(changed, name);
    if (auto clash = others.clash(others.of(changed, name))) return std::unexpected(name_err(*clash));
    s = std::move(changed);
    return std::move(*done);
  });
}

// Saves the destination list when a path is configured (a failure is logged) and publishes
// destinations_changed.
boost::asio::awaitable<Saved> persist_destinations(const AppState& state);

// ---- handlers -----------------------------------------------------------------------------

boost::asio::awaitable<Response> route(const AppState& state, const Request& req, RouteReq body);
boost::asio::awaitable<Response> route_clear(const AppState& state, const Request& req, DestReq body);
boost::asio::awaitable<Response> route_audio(const AppState& state, const Request& req, RouteReq body);
boost::asio::awaitable<Response> route_mode(const AppState& state, const Request& req, ModeReq body);

Response list_sources(const AppState& state, const Request& req);
Response list_destinations(const AppState& state, const Request& req);

boost::asio::awaitable<Response> add_destination(const AppState& state, const Request& req, DestAddReq body);
boost::asio::awaitable<Response> add_directed_connect_destination(const AppState& state, const DestAddReq& body);
boost::asio::awaitable<Response> patch_destination(const AppState& state, const Request& req, DestPatchReq body);
boost::asio::awaitable<Response> remove_destination(const AppState& state, const Request& req, DestReq body);

}  // namespace vestrel::api
