// The routing endpoints. Every change follows one order: the store is changed under its write
// lock, the engine is told, and only once it agrees is the store saved and the change
// announced; an engine refusal puts the store back and announces nothing.
#include "api/routing_endpoints.hpp"

#include <unordered_map>

#include <fmt/format.h>

#include "api/http/errors.hpp"
#include "api/http/extract.hpp"
#include "api/log_target.hpp"
#include "api/state_room.hpp"
#include "config/config.hpp"
#include "network/studio_monitor.hpp"
#include "router/nicknames.hpp"
#include "router/routing.hpp"
#include "util/log.hpp"
#include "util/quoted.hpp"
#include "util/serial.hpp"
#include "util/text.hpp"
#include "util/text_limit.hpp"

namespace vestrel::api {

namespace {

namespace asio = boost::asio;

using ndi::OutputMode;

// Carries out the requests that switch sources, set output modes and manage destinations. Two
// places hold the state: the destination store with its names and order, and the engine with the
// live outputs. A handler checks the names in the body, resolves source ids to NDI names, and
// makes engine changes in a turn keyed by the output's name, so that work on one output stays in
// order. Management changes also save the store and answer with the whole destination list.
// Directed connect destinations are added, renamed and removed in the store alone, without an
// engine call.
nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// Nothing left after trimming counts as blank, so a source made of spaces means no source.
bool is_blank(std::string_view text) { return util::trim(text).empty(); }

// A destination's result is its clean name.
std::string same_name(const std::string& name) { return name; }

// What the engine reports a destination carries, once a mode change went through.
std::optional<std::string> routed_source(ndi::NdiBackend& engine, std::string_view dest) {
  for (auto& d : engine.destinations())
    if (d.name == dest) return std::move(d.source);
  // A destination the engine does not report gives the same answer as one that carries nothing.
  return std::nullopt;
}

// Also the body of the management replies, so a client sees the list after its change without
// asking again.
Response destination_list(const AppState& state) { return Response::json(200, ordered_destinations(state)); }

// Gives the variant as a number, 0 for rename and 1 for reorder, which the reader of DestPatchReq
// branches on. index is written only when the value was read successfully.
json::Status read_patch_op(json::Reader& r, std::size_t& index) {
  enum class Op { Rename, Reorder } op{};
  static constexpr auto kOps = util::name_table<Op>({{"rename", Op::Rename}, {"reorder", Op::Reorder}});
  auto st = r.enumeration(op, kOps);
  if (st) index = op == Op::Rename ? 0 : 1;
  return st;
}

}  // namespace

// ---- request records ----------------------------------------------------------------------

json::Status json_read(json::Reader& r, RouteReq& out) {
  // One record serves both route and route_audio; of the two, only route_audio uses map and extra.
  return r.record("RouteReq", out, json::field("dest", &RouteReq::dest), json::field("source", &RouteReq::source),
                  json::defaulted("map", &RouteReq::map), json::defaulted("extra", &RouteReq::extra));
}

json::Status json_read(json::Reader& r, DestReq& out) {
  return r.record("DestReq", out, json::field("dest", &DestReq::dest));
}

json::Status json_read(json::Reader& r, ModeReq& out) {
  return r.record("ModeReq", out, json::field("dest", &ModeReq::dest), json::field("mode", &ModeReq::mode),
                  json::defaulted("source", &ModeReq::source), json::defaulted("map", &ModeReq::map));
}

json::Status json_read(json::Reader& r, DestAddReq& out) {
  return r.record("DestAddReq", out, json::defaulted("name", &DestAddReq::name), json::field("kind", &DestAddReq::kind),
                  json::field("receiver_uuid", &DestAddReq::receiver_uuid),
                  json::field("receiver_name", &DestAddReq::receiver_name), json::field("address", &DestAddReq::address));
}

// Reads the object twice. A second reader looks for op while r stays in front of the object, and r
// then reads the fields of the variant found. A body with to, op and from in that order is
// therefore read like one that starts with op.
json::Status json_read(json::Reader& r, DestPatchReq& out) {
  auto p = r.peek_ws();
  if (!p) return std::unexpected(r.peek_error(json::Category::Eof, "EOF while parsing a value"));
  // A request body: the variant comes from an object only.
  if (*p != '{') return std::unexpected(r.invalid_type("internally tagged enum DestPatchReq"));

  // "op" may come after the variant's fields: find it first, then read the object again as
  // the variant it names (where "op" is one more key that the variant skips).
  json::Reader scan(r.text(), r.tracking());
  // The second reader starts at the beginning of the text, so it is moved on by as many steps as r
  // has taken. Both then stand at the same opening brace.
  for (std::size_t i = r.index(); i > 0; --i) scan.eat();
  std::optional<std::size_t> variant;
  if (auto st = scan.begin_container(); !st) return st;
  // The opening brace was checked above, so it is consumed without another look.
  scan.eat();
  bool first = true;
  for (;;) {
    auto key = scan.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    const bool is_op = **key == "op";
    // A second op is refused before its value is read, even if it repeats the first. Other
    // repeated keys pass the scan and are left to the reading of the variant.
    if (is_op && variant) return std::unexpected(scan.data_error("duplicate field `op`"));
    if (auto st = scan.object_colon(); !st) return st;
    scan.push_key(**key);
    std::size_t v = 0;
    // Values of other keys are only stepped over here; their types are checked when the variant is
    // read.
    auto st = is_op ? read_patch_op(scan, v) : scan.skip();
    // The key is popped before the status is looked at, so push and pop stay paired when reading
    // the value fails.
    scan.pop();
    if (!st) return st;
    if (is_op) variant = v;
  }
  scan.end_container();
  if (auto st = scan.end_object(); !st) return st;
  // This check waits until the object has been scanned to its end, so a syntax error inside it is
  // reported ahead of a missing op.
  if (!variant) return std::unexpected(scan.data_error("missing field `op`"));
  if (*variant == 0) {
    DestPatchReq::Rename v;
    auto st = r.record("DestPatchReq::Rename", v, json::field("from", &DestPatchReq::Rename::from),
                       json::field("to", &DestPatchReq::Rename::to));
    // out changes only after the whole variant was read; a failed read leaves it as it was.
    if (st) out.op = std::move(v);
    return st;
  }
  DestPatchReq::Reorder v;
  auto st = r.record("DestPatchReq::Reorder", v, json::field("order", &DestPatchReq::Reorder::order));
  if (st) out.op = std::move(v);
  return st;
}

// ---- shared routines ----------------------------------------------------------------------

std::optional<Response> refuse_mix_sources(std::string_view member, const std::vector<MixInput>& inputs) {
  // The first faulty input ends the check, and its index, counted from zero, goes into the
  // message: a fault in the third entry of extra is reported under extra[2].source.
  for (std::size_t i = 0; i < inputs.size(); ++i)
    if (auto fault = util::name_fault(inputs[i].source))
      return error_reply(400, fmt::format("{}[{}].source: {}", member, i, *fault));
  return std::nullopt;
}

// Works on a list the caller already has, so route_audio resolves its main source and its extras
// against the same sources. Text that matches no id is returned unchanged, which is how an NDI
// name passes through.
std::string resolve_source_in(const std::vector<ndi::SourceInfo>& sources, std::string_view ref) {
  for (const auto& s : sources)
    if (s.id == ref) return s.name;
  return std::string(ref);
}

// Asks the engine for the name and falls back to the given text, so a source the engine does not
// know reaches the later call under the text the client sent.
std::string resolve_source(ndi::NdiBackend& engine, std::string_view ref) {
  return engine.source_name(ref).value_or(std::string(ref));
}

// Walks the store's entries, not the engine's reports. The list therefore follows the order set by
// a reorder, and it still shows a destination the engine does not report.
nlohmann::json ordered_destinations(const AppState& state) {
  ndi::NdiBackend& engine = *state.backend;
  return state.destinations->read([&](const Destinations& store) {
    auto current = routing::current_sources(engine, store);
    const auto reports = engine.destinations();
    // The keys are views into reports and the values point at its elements, so reports must stay
    // unchanged until the loop is done. If two reports share a name, try_emplace keeps the first.
    std::unordered_map<std::string_view, const ndi::DestInfo*> by_name;
    by_name.reserve(reports.size());
    for (const auto& d : reports) by_name.try_emplace(d.name, &d);

    auto list = nlohmann::json::array();
    for (const auto& e : store.entries) {
      std::optional<std::string> source;
      if (auto it = current.find(e.name); it != current.end()) source = it->second;
      nlohmann::json o;
      o["current_source"] = text_or_null(source);
      o["dest"] = e.name;
      if (e.kind.is_directed_connect()) {
        // No engine report is consulted for this kind: the count is a fixed 0, a target is added,
        // and the audio and output mode members are left out.
        o["connections"] = 0;
        o["kind"] = "directed_connect";
        o["target"] = {{"address", e.kind.target.address}, {"name", e.kind.target.name}};
      } else {
        auto it = by_name.find(e.name);
        // Without a report the entry keeps its shape: 0 connections, an empty mix and map, a null
        // audio source and follow mode.
        const ndi::DestInfo* info = it != by_name.end() ? it->second : nullptr;
        o["connections"] = info ? info->connections : 0u;
        o["current_audio_extra"] = ndi::mix_inputs_to_value(info ? info->audio_extra : std::vector<MixInput>{});
        o["current_audio_map"] = ndi::patches_to_value(info ? info->audio_map : std::vector<ChannelPatch>{});
        o["current_audio_source"] = text_or_null(info ? info->audio_source : std::nullopt);
        o["kind"] = "ndi";
        o["output_mode"] = std::string(ndi::output_mode_name(info ? info->output_mode : OutputMode::Follow));
      }
      list.push_back(std::move(o));
    }
    return list;
  });
}

Response name_err(const OutputNameError& error) { return error_reply(error.http_status(), error.message()); }

// One mutex for the whole process, built at the first call. C++ guarantees a single construction
// even when several threads make that call at once.
std::mutex& output_name_turn() {
  static std::mutex turn;
  return turn;
}

// Gathers the names held by outputs of the other kinds, starting from this box's node id. Asked
// for Amplifier, it reads the destinations and the failovers and leaves the amplifiers out.
OutputNames names_outside(const AppState& state, OutputKind kind) {
  OutputNames names(state.config->node_id);
  // A state assembled without one of the stores (a router serving part of the groups) has
  // no outputs of that kind.
  auto add = [&](OutputKind of, const auto& store) {
    // Each store is read on its own, one after another, so the result is not a single snapshot of
    // them all.
    if (of != kind && store) store->read([&](const auto& s) { names.add(s); });
  };
  add(OutputKind::Destination, state.destinations);
  add(OutputKind::Amplifier, state.amplifiers);
  add(OutputKind::Failover, state.failovers);
  return names;
}

// The event is sent whether or not the save succeeded, because the store in memory has already
// changed. The outcome of the save goes back to the caller for its reply.
boost::asio::awaitable<Saved> persist_destinations(const AppState& state) {
  auto saved = co_await save_store(*state.destinations, state.config->destinations_path, "failed to persist destinations");
  state.events.send(Event::of(Event::Kind::DestinationsChanged));
  co_return saved;
}

// ---- crosspoints --------------------------------------------------------------------------

// A crosspoint is switched at once on the request's own thread while its output has nothing in
// flight and the engine can make it without blocking; anything else is made, and announced, in
// the output's turn away from the I/O threads, behind what that output has in flight. Either
// way the event says what the engine did at that point.

asio::awaitable<Response> route(const AppState& state, const Request&, RouteReq body) {
  if (auto bad = refuse_names({{"dest", body.dest}, {"source", body.source}})) co_return std::move(*bad);
  std::string source = resolve_source(*state.backend, body.source);
  // The callback refers to body and source by reference. Both live in this coroutine's frame,
  // which stays in place while the change is awaited, so they may be moved from only afterwards.
  auto st = co_await routing::change_crosspoint(*state.backend, *state.destinations, body.dest, source,
                                                [&] { state.events.send(Event::routed(body.dest, source)); });
  if (!st) co_return ndi_err(st.error());
  co_return Response::json(200, nlohmann::json{{"current_source", std::move(source)}, {"dest", std::move(body.dest)}});
}

asio::awaitable<Response> route_clear(const AppState& state, const Request&, DestReq body) {
  if (auto bad = refuse_names({{"dest", body.dest}})) co_return std::move(*bad);
  // An empty source name stands for no source here; the event says the same with nullopt and the
  // reply with null.
  auto st = co_await routing::change_crosspoint(*state.backend, *state.destinations, body.dest, "",
                                                [&] { state.events.send(Event::routed(body.dest, std::nullopt)); });
  if (!st) co_return ndi_err(st.error());
  co_return Response::json(200, nlohmann::json{{"current_source", nullptr}, {"dest", std::move(body.dest)}});
}

asio::awaitable<Response> route_audio(const AppState& state, const Request&, RouteReq body) {
  if (auto bad = refuse_names({{"dest", body.dest}, {"source", body.source}})) co_return std::move(*bad);
  if (auto bad = refuse_mix_sources("extra", body.extra)) co_return std::move(*bad);
  ndi::NdiBackend& engine = *state.backend;
  const auto sources = engine.list_sources();
  std::optional<std::string> audio_source;
  std::vector<ChannelPatch> map;
  // A blank source asks for a return to following: audio_source stays empty, which selects Follow
  // below, and neither the map nor the extra inputs of the body reach the engine.
  if (!is_blank(body.source)) {
    audio_source = resolve_source_in(sources, body.source);
    map = std::move(body.map);
  }
  std::vector<MixInput> extra;
  for (auto& input : body.extra) {
    // Blank extra inputs are dropped, not refused: A, blank, B reaches the engine as A, B.
    if (is_blank(input.source)) continue;
    input.source = resolve_source_in(sources, input.source);
    extra.push_back(std::move(input));
  }
  // Announces a successful change only, and passes the result through so that both paths below can
  // return it. The source is read back from the engine because the body names an audio source, not
  // the one the destination carries.
  auto announce = [&](ndi::NdiResult<> changed) {
    if (changed) state.events.send(Event::routed(body.dest, routed_source(engine, body.dest)));
    return changed;
  };
  // Back to following on an output that follows already is quick; a breakaway builds a pump.
  auto now = [&]() -> std::optional<ndi::NdiResult<>> {
    // An empty result means the change was not settled here and is left to the callable for the
    // turn. That is so for each breakaway, and for a return to following that follow_now could not
    // settle at once.
    if (audio_source) return std::nullopt;
    auto changed = engine.follow_now(body.dest);
    if (!changed) return std::nullopt;
    return announce(std::move(*changed));
  };
  auto st = co_await util::engine_turns().run_now_or_in_turn(body.dest, now, [&]() -> ndi::NdiResult<> {
    return announce(audio_source ? engine.set_output_mode(body.dest, OutputMode::Breakaway, audio_source, map, extra)
                                 : engine.set_output_mode(body.dest, OutputMode::Follow, std::nullopt, {}, {}));
  });
  if (!st) co_return ndi_err(st.error());
  co_return Response::json(200, nlohmann::json{{"current_audio_source", text_or_null(audio_source)},
                                               {"dest", std::move(body.dest)}});
}

asio::awaitable<Response> route_mode(const AppState& state, const Request&, ModeReq body) {
  if (auto bad = refuse_names({{"dest", body.dest}, {"source", body.source}})) co_return std::move(*bad);
  ndi::NdiBackend& engine = *state.backend;
  std::optional<std::string> audio_source;
  std::vector<ChannelPatch> map;
  // Source and map count for breakaway only; in another mode they stay empty even if the body
  // fills them. A breakaway with a blank source still passes its map on.
  if (body.mode == OutputMode::Breakaway) {
    if (!is_blank(body.source)) audio_source = resolve_source(engine, body.source);
    map = std::move(body.map);
  }
  // No attempt is made to change the mode at once, as route_audio does for following: each mode
  // change waits for the output's turn.
  auto st = co_await util::engine_turns().run(body.dest, [&]() -> ndi::NdiResult<> {
    // The empty braces are the extra inputs, which a mode request has no member for.
    auto changed = engine.set_output_mode(body.dest, body.mode, audio_source, map, {});
    if (changed) state.events.send(Event::routed(body.dest, routed_source(engine, body.dest)));
    return changed;
  });
  if (!st) co_return ndi_err(st.error());
  co_return Response::json(200, nlohmann::json{{"dest", std::move(body.dest)},
                                               {"output_mode", std::string(ndi::output_mode_name(body.mode))}});
}

// ---- listing ------------------------------------------------------------------------------

Response list_sources(const AppState& state, const Request&) {
  auto list = state.nicknames->read([&](const Nicknames& nicknames) {
    auto out = nlohmann::json::array();
    for (auto& s : state.backend->list_sources()) {
      // The nickname is looked up before the id is moved into the object below; the other way
      // round, the lookup would use a moved-from string.
      auto nickname = nicknames.get(s.id);
      out.push_back({{"address", std::move(s.address)},
                     {"groups", std::move(s.groups)},
                     {"id", std::move(s.id)},
                     {"name", std::move(s.name)},
                     {"nickname", text_or_null(nickname)}});
    }
    return out;
  });
  return Response::json(200, list);
}

Response list_destinations(const AppState& state, const Request&) { return destination_list(state); }

// ---- destination management ---------------------------------------------------------------

asio::awaitable<Response> add_destination(const AppState& state, const Request& req, DestAddReq body) {
  // Absent members are checked as empty strings. The address is not in this list because the
  // directed connect path checks it after its own host rule.
  if (auto bad = refuse_names({{"name", body.name},
                               {"kind", body.kind.value_or("")},
                               {"receiver_uuid", body.receiver_uuid.value_or("")},
                               {"receiver_name", body.receiver_name.value_or("")}}))
    co_return std::move(*bad);
  if (auto full = refuse_growth(state, growth_of(req))) co_return std::move(*full);
  if (body.kind && *body.kind == "directed_connect") co_return co_await add_directed_connect_destination(state, body);
  // A missing or empty kind means ndi.
  if (body.kind && !body.kind->empty() && *body.kind != "ndi")
    co_return error_reply(400, "unknown destination kind " + util::quoted(*body.kind));

  // Suggesting and adding under one holding, so two nameless requests never get one name.
  auto added = change_output(
      state, *state.destinations,
      [&](Destinations& d) { return d.add(is_blank(body.name) ? d.suggest_next() : body.name); }, same_name,
      [](const DestinationsError& e) { return dest_err(e); });
  if (!added) co_return std::move(added.error());
  // The engine gets the name the store returned, which may be a suggested one and not the text of
  // the body.
  if (auto st = co_await util::engine_turns().run(*added, [&] { return state.backend->add_destination(*added); });
      !st) {
    // The engine refused, so the entry is taken out again. Nothing was saved or announced for it
    // yet, so there is nothing more to undo.
    state.destinations->write([&](Destinations& d) { d.remove(*added); });
    co_return ndi_err(st.error());
  }
  auto saved = co_await persist_destinations(state);
  state.events.send(Event::of(Event::Kind::DestinationsChanged));
  co_return saved_reply(saved, destination_list(state));
}

asio::awaitable<Response> add_directed_connect_destination(const AppState& state, const DestAddReq& body) {
  DestTarget target;
  // A uuid that is not empty takes precedence: name and address then come from the receiver found,
  // not from the body.
  if (body.receiver_uuid && !body.receiver_uuid->empty()) {
    bool found = false;
    for (auto& r : state.backend->receivers()) {
      if (r.uuid == *body.receiver_uuid) {
        target = {std::move(r.name), std::move(r.address)};
        found = true;
        break;
      }
    }
    if (!found) co_return error_reply(404, "receiver not currently discovered");
  } else {
    // Both are views into the body until target copies them; an absent member counts as blank.
    const std::string_view name = body.receiver_name ? util::trim(*body.receiver_name) : std::string_view{};
    const std::string_view address = body.address ? util::trim(*body.address) : std::string_view{};
    if (name.empty() || address.empty())
      co_return error_reply(400, "directed_connect needs receiver_uuid, or receiver_name + address");
    target = {std::string(name), std::string(address)};
  }
  // The target's host goes into the requests to its monitor: it must not be able to shape them.
  if (!studio_monitor::valid_host(routing::address_host(target.address)))
    co_return dest_err(DestinationsError::invalid("target address is not a valid host or host:port"));
  // The host's own rule answers first; the rest of an address given in the body then meets the
  // rule of every name.
  if (body.address) {
    if (auto bad = refuse_names({{"address", *body.address, true}})) co_return std::move(*bad);
  }
  // Without a name of its own, the destination is called after the receiver.
  const std::string name = is_blank(body.name) ? target.name : body.name;
  // No engine call follows, so unlike an NDI destination this entry never has to be taken back.
  auto added = state.destinations->write([&](Destinations& d) { return d.add_directed_connect(name, target); });
  if (!added) co_return dest_err(added.error());
  auto saved = co_await persist_destinations(state);
  co_return saved_reply(saved, destination_list(state));
}

namespace {

// A name the store does not hold gives false, so rename and remove treat it like an NDI
// destination.
bool is_directed(const AppState& state, std::string_view name) {
  return state.destinations->read([&](const Destinations& d) {
    auto kind = d.kind(name);
    return kind && kind->is_directed_connect();
  });
}

// Renames the store entry first. For an NDI destination the engine then gets a new output under
// the new name and gives up the old one, since the output is not renamed in place.
asio::awaitable<Response> rename_destination(const AppState& state, const DestPatchReq::Rename& op) {
  // A routing destination's new name is the NDI name of its new output: one no other output publishes.
  auto rename = [&] {
    return change_output(
        state, *state.destinations, [&](Destinations& d) { return d.rename(op.from, op.to); }, same_name,
        [](const DestinationsError& e) { return dest_err(e); });
  };
  if (is_directed(state, op.from)) {
    if (auto renamed = rename(); !renamed) co_return std::move(renamed.error());
    auto saved = co_await persist_destinations(state);
    co_return saved_reply(saved, destination_list(state));
  }

  ndi::NdiBackend& engine = *state.backend;
  auto renamed = rename();
  if (!renamed) co_return std::move(renamed.error());
  const std::string& to = *renamed;
  // to is the name as the store took it, which can equal the old one even if the text sent
  // differs. Going on would add and then remove an output under one and the same name.
  if (to == op.from) co_return destination_list(state);

  // The turns of both outputs: the source carried is the last one the old output took, and
  // nothing reaches the new one before it carries that source.
  std::vector<std::string> outputs(2);
  outputs[0] = op.from;
  outputs[1] = to;
  auto moved = co_await util::engine_turns().run_holding(std::move(outputs), [&]() -> ndi::NdiResult<> {
    // Read before the old output is removed, because afterwards the engine may have no report of
    // it.
    const auto carried = routed_source(engine, op.from);
    // The new output comes first: if the engine refuses it, the old one is still running and only
    // the store has to be put back.
    if (auto st = engine.add_destination(to); !st) return st;
    // A failed removal is logged and does not fail the rename, since the new output already
    // exists.
    if (auto st = engine.remove_destination(op.from); !st) {
      log::warn(kTarget, "rename: old sender teardown failed; it may linger until restart",
                {{"from", op.from}, {"to", to}, {"error", st.error().message()}});
    }
    // Only the source moves: the new output starts in follow mode without audio settings.
    if (carried) (void)engine.route(to, *carried);
    return {};
  });
  if (!moved) {
    // Gives the entry its old name again; the new one was not saved yet.
    state.destinations->write([&](Destinations& d) { (void)d.rename(to, op.from); });
    co_return ndi_err(moved.error());
  }
  auto saved = co_await persist_destinations(state);
  co_return saved_reply(saved, destination_list(state));
}

asio::awaitable<Response> reorder_destinations(const AppState& state, const DestPatchReq::Reorder& op) {
  // The order lives in the store alone, so no engine call and no turn is needed.
  auto st = state.destinations->write([&](Destinations& d) { return d.reorder(op.order); });
  if (!st) co_return dest_err(st.error());
  auto saved = co_await persist_destinations(state);
  co_return saved_reply(saved, destination_list(state));
}

}  // namespace

asio::awaitable<Response> patch_destination(const AppState& state, const Request& req, DestPatchReq body) {
  if (auto* rename = std::get_if<DestPatchReq::Rename>(&body.op)) {
    if (auto bad = refuse_names({{"from", rename->from}, {"to", rename->to}})) co_return std::move(*bad);
    // A rename has to pass the growth check just as an addition does; a reorder does not.
    if (auto full = refuse_growth(state, growth_of(req))) co_return std::move(*full);
  } else if (auto bad = refuse_name_list("order", std::get<DestPatchReq::Reorder>(body.op).order)) {
    co_return std::move(*bad);
  }
  // Both helpers take op by reference into body, which stays in this coroutine's frame while they
  // are awaited.
  if (auto* rename = std::get_if<DestPatchReq::Rename>(&body.op)) co_return co_await rename_destination(state, *rename);
  co_return co_await reorder_destinations(state, std::get<DestPatchReq::Reorder>(body.op));
}

asio::awaitable<Response> remove_destination(const AppState& state, const Request&, DestReq body) {
  if (auto bad = refuse_names({{"dest", body.dest}})) co_return std::move(*bad);
  if (is_directed(state, body.dest)) {
    bool removed = state.destinations->write([&](Destinations& d) { return d.remove(body.dest); });
    // Another request may have removed the entry since is_directed looked, so the result of the
    // removal decides between success and not found.
    if (!removed) co_return ndi_err(ndi::NdiError::not_found("destination " + util::quoted(body.dest)));
  } else {
    // The engine goes first: a destination it cannot tear down stays in the store.
    if (auto st = co_await util::engine_turns().run(body.dest, [&] { return state.backend->remove_destination(body.dest); });
        !st)
      co_return ndi_err(st.error());
    // The result is not needed: if the entry is already gone, the store is as it should be.
    state.destinations->write([&](Destinations& d) { d.remove(body.dest); });
  }
  auto saved = co_await persist_destinations(state);
  state.events.send(Event::of(Event::Kind::DestinationsChanged));
  co_return saved_reply(saved, destination_list(state));
}

}  // namespace vestrel::api
