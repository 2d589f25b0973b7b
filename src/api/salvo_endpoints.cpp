// The salvo endpoints. Saving, capturing and deleting touch only the salvo store and its file;
// a recall applies the routes one by one through the crosspoint operation, as single changes
// do, announcing each applied route and reporting each failed one without stopping.
#include "api/salvo_endpoints.hpp"

#include <fmt/format.h>

#include "api/http/errors.hpp"
#include "api/http/extract.hpp"
#include "api/pair_endpoints.hpp"
#include "api/state_room.hpp"
#include "util/text_limit.hpp"
#include "config/config.hpp"
#include "ha/failover_manager.hpp"
#include "api/routing_endpoints.hpp"
#include "router/routing.hpp"
#include "router/salvos.hpp"
#include "util/serial.hpp"
#include "util/quoted.hpp"
#include "util/text.hpp"

namespace vestrel::api {

namespace asio = boost::asio;

namespace {

// Each handler that takes a name checks it first, then works on the shared salvo store under its
// read or write lock. Saving and capturing end the same way: growth check, upsert, change count,
// save, and a reply built here from the store as it stands after the save. Recall instead copies
// the routes out of the store, lets go of the lock and drives the engine from that copy.
Response salvo_list(const AppState& state) {
  return Response::json(200, state.salvos->read([](const Salvos& s) { return salvos::salvos_to_value(s.salvos); }));
}

}  // namespace

json::Status json_read(json::Reader& r, SalvoRouteReq& out) {
  return r.record("SalvoRouteReq", out, json::field("dest", &SalvoRouteReq::dest),
                  json::defaulted("source", &SalvoRouteReq::source));
}

// A body without "routes" is accepted and gives an empty list.
json::Status json_read(json::Reader& r, SalvoPutReq& out) {
  return r.record("SalvoPutReq", out, json::field("name", &SalvoPutReq::name),
                  json::defaulted("routes", &SalvoPutReq::routes));
}

json::Status json_read(json::Reader& r, SalvoNameReq& out) {
  return r.record("SalvoNameReq", out, json::field("name", &SalvoNameReq::name));
}

// The pair is told before the save starts, so a failed write does not keep the change from it.
asio::awaitable<Saved> persist_salvos(const AppState& state) {
  // Salvos announce nothing to the event stream's clients; the pair learns of them directly.
  if (state.failover) state.failover->note_salvos_changed();
  co_return co_await save_store(*state.salvos, state.config->salvos_path, "failed to persist salvos");
}

Response list_salvos(const AppState& state, const Request&) { return salvo_list(state); }

asio::awaitable<Response> put_salvo(const AppState& state, const Request& req, SalvoPutReq body) {
  if (auto bad = refuse_names({{"name", body.name}})) co_return std::move(*bad);
  // Every route is checked before anything is stored, so a bad one leaves the store untouched. A
  // fault in the second route's source is answered as "routes[1].source: ...".
  for (std::size_t i = 0; i < body.routes.size(); ++i) {
    const auto& r = body.routes[i];
    for (auto [member, text] : {std::pair{"dest", std::string_view(r.dest)}, std::pair{"source", std::string_view(r.source)}})
      if (auto fault = util::name_fault(text))
        co_return error_reply(400, fmt::format("routes[{}].{}: {}", i, member, *fault));
  }
  // The room is asked for before the write. A body of 2,000 bytes asks for 18,384, its own size
  // plus 16 KiB.
  if (auto full = refuse_growth(state, growth_of(req))) co_return std::move(*full);
  std::vector<SalvoRoute> routes;
  routes.reserve(body.routes.size());
  for (auto& r : body.routes) routes.push_back({std::move(r.dest), std::move(r.source)});
  auto upserted = state.salvos->write([&](Salvos& s) { return s.upsert(body.name, std::move(routes)); });
  if (!upserted) co_return salvo_err(upserted.error());
  count_as_change(state, vestrel::peer::ChangeRecorder::Entry::Salvo, util::trim(body.name));
  // The upsert already stands in memory here; a failed save does not undo it.
  auto saved = co_await persist_salvos(state);
  co_return saved_reply(saved, salvo_list(state));
}

asio::awaitable<Response> delete_salvo(const AppState& state, const Request&, SalvoNameReq body) {
  if (auto bad = refuse_names({{"name", body.name}})) co_return std::move(*bad);
  Saved saved;
  // When nothing is removed, `saved` keeps its default success and the file is not written.
  if (state.salvos->write([&](Salvos& s) { return s.remove(body.name); })) saved = co_await persist_salvos(state);
  count_as_change(state, vestrel::peer::ChangeRecorder::Entry::Salvo, util::trim(body.name));
  co_return saved_reply(saved, salvo_list(state));
}

asio::awaitable<Response> recall_salvo(const AppState& state, const Request&, SalvoNameReq body) {
  if (auto bad = refuse_names({{"name", body.name}})) co_return std::move(*bad);
  const std::string_view wanted = util::trim(body.name);
  // The routes are copied out so that the store's lock is not held across the co_await below. An
  // empty optional means no such salvo, while a salvo with no routes still counts as found.
  auto routes = state.salvos->read([&](const Salvos& s) -> std::optional<std::vector<SalvoRoute>> {
    for (const auto& salvo : s.salvos)
      if (salvo.name == wanted) return salvo.routes;
    return std::nullopt;
  });
  if (!routes) co_return ndi_err(ndi::NdiError::not_found("salvo " + util::quoted(body.name)));

  // One snapshot of the sources serves the whole recall.
  const auto sources = state.backend->list_sources();
  std::vector<std::string> applying;
  std::vector<std::string> outputs;
  applying.reserve(routes->size());
  outputs.reserve(routes->size());
  for (const auto& route : *routes) {
    // A blank source becomes the empty string, which clears the output. Without this test, a
    // source of spaces would come back from the lookup unchanged and be routed as a name.
    applying.push_back(util::trim(route.source).empty() ? std::string() : resolve_source_in(sources, route.source));
    outputs.push_back(route.dest);
  }
  // The routes in stored order, each in its output's turn, one after the other away from the
  // I/O threads, each announced as it is applied.
  const auto results = co_await util::engine_turns().run_in_order(std::move(outputs), [&](std::size_t i) {
    const auto& dest = (*routes)[i].dest;
    const std::string& source = applying[i];
    return routing::route_crosspoint(*state.backend, *state.destinations, dest, source, [&] {
      state.events.send(Event::routed(dest, source.empty() ? std::nullopt : std::optional<std::string>(source)));
    });
  });
  std::size_t applied = 0;
  auto errors = nlohmann::json::array();
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& st = results[i];
    if (!st) {
      const auto& dest = (*routes)[i].dest;
      errors.push_back(applying[i].empty() ? fmt::format("{}: {}", dest, st.error().message())
                                           : fmt::format("{} <- {}: {}", dest, applying[i], st.error().message()));
      continue;
    }
    ++applied;
  }
  const bool ok = errors.empty();
  // Of three routes, one failure gives 207 with applied 2, and three failures give 502. With no
  // results there are no errors, so the status is 200.
  const unsigned status = ok ? 200 : applied > 0 ? 207 : 502;
  co_return Response::json(status, nlohmann::json{{"applied", applied}, {"errors", std::move(errors)}, {"ok", ok}});
}

asio::awaitable<Response> store_salvo(const AppState& state, const Request&, SalvoNameReq body) {
  if (auto bad = refuse_names({{"name", body.name}})) co_return std::move(*bad);
  // The current sources are looked up under the destinations' read lock, so they are matched
  // against the same list that supplies the names.
  auto routes = state.destinations->read([&](const Destinations& d) {
    const auto current = routing::current_sources(*state.backend, d);
    std::vector<SalvoRoute> out;
    for (auto& name : d.names()) {
      auto it = current.find(name);
      // A destination with no known source is stored with an empty one, so recalling the salvo
      // clears it.
      std::string source = it != current.end() && it->second ? *it->second : std::string();
      out.push_back({std::move(name), std::move(source)});
    }
    return out;
  });
  // The routes come from the router and not from the body, so the growth is summed here. A 4-byte
  // name and two routes of 5 and 10 bytes give 4 + 64 + 2 * 47 = 162.
  std::size_t growth = body.name.size() + 64;
  for (const auto& r : routes) growth += r.dest.size() + r.source.size() + 32;
  if (auto full = refuse_growth(state, growth)) co_return std::move(*full);
  auto upserted = state.salvos->write([&](Salvos& s) { return s.upsert(body.name, std::move(routes)); });
  if (!upserted) co_return salvo_err(upserted.error());
  count_as_change(state, vestrel::peer::ChangeRecorder::Entry::Salvo, util::trim(body.name));
  auto saved = co_await persist_salvos(state);
  co_return saved_reply(saved, salvo_list(state));
}

}  // namespace vestrel::api
