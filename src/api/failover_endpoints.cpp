// The source-failover endpoints. A creation or input change goes store, engine, save, event;
// an engine refusal puts the store back. A refused input change has already stopped the old
// channel in the engine, so the channel is started again on its former inputs: the output
// stays on the network. A deletion goes engine first, its not-found counting as agreement.
// Creations, input changes and deletions take their turns from the store change to the
// engine's answer, so that a refused change's roll-back never meets another's.
#include "api/failover_endpoints.hpp"

#include "api/http/extract.hpp"

#include "api/http/errors.hpp"
#include "api/log_target.hpp"
#include "api/routing_endpoints.hpp"
#include "config/config.hpp"
#include "util/log.hpp"
#include "util/serial.hpp"
#include "router/source_failover.hpp"
#include "util/text.hpp"

namespace vestrel::api {

namespace asio = boost::asio;

namespace {

// The reply is read from the engine's running failovers, not from the store, so the list shows
// what the engine reports once the change is done.
Response failover_list(const AppState& state) {
  return Response::json(200, source_failover::fo_infos_to_value(state.backend->failovers()));
}

Response no_input() { return error_reply(400, "at least one input is required"); }

// A request lists at most this many inputs (blanks and repeats included); the channel keeps
// the first Failovers::kMaxInputs distinct ones. Each listed input is one lookup in the
// source list, so the list is bounded before any is resolved.
constexpr std::size_t kMaxListedInputs = 16;

// An empty result means the request may go on. The count is tested first, so the check of the
// input names never walks more than 16 of them: 16 pass, 17 are answered 400.
std::optional<Response> refuse_request(std::string_view name, const std::vector<std::string>& inputs) {
  if (inputs.size() > kMaxListedInputs)
    return error_reply(400, "too many inputs (max " + std::to_string(kMaxListedInputs) + ")");
  if (auto bad = refuse_names({{"name", name}})) return bad;
  return refuse_name_list("inputs", inputs);
}

// Undoes the store half of a creation that the engine refused. It must run while the creation
// still holds its turn, or the entry erased could belong to a later request.
void remove_stored(const AppState& state, std::string_view name) {
  state.failovers->write([&](Failovers& f) { erase_first_named(f.entries, name); });
}

// Compares names exactly against the engine's present list. The roll-back of an input change uses
// it to tell a channel that stopped from one that survived the refusal.
bool engine_runs(ndi::NdiBackend& engine, std::string_view name) {
  for (const auto& f : engine.failovers())
    if (f.name == name) return true;
  return false;
}

}  // namespace

json::Status json_read(json::Reader& r, FoAddReq& out) {
  return r.record("FoAddReq", out, json::field("name", &FoAddReq::name), json::field("inputs", &FoAddReq::inputs));
}

json::Status json_read(json::Reader& r, FoSetReq& out) {
  return r.record("FoSetReq", out, json::field("name", &FoSetReq::name), json::field("inputs", &FoSetReq::inputs));
}

json::Status json_read(json::Reader& r, FoNameReq& out) {
  return r.record("FoNameReq", out, json::field("name", &FoNameReq::name));
}

json::Status json_read(json::Reader& r, FoConfigReq& out) {
  return r.record("FoConfigReq", out, json::field("dead_ms", &FoConfigReq::dead_ms),
                  json::field("debounce_ms", &FoConfigReq::debounce_ms));
}

// Trimming serves only the blank test; the name itself is stored untrimmed. Three references of
// which one resolves to blank give two names, and an empty result is left to the callers to
// refuse.
std::vector<std::string> resolve_inputs(const AppState& state, const std::vector<std::string>& refs) {
  std::vector<std::string> out;
  out.reserve(refs.size());
  for (const auto& ref : refs) {
    std::string name = resolve_source(*state.backend, ref);
    if (!util::trim(name).empty()) out.push_back(std::move(name));
  }
  return out;
}

// The event goes out even when the save failed, because the running outputs have changed by then.
// The failure travels back in the result and reaches the client through saved_reply.
asio::awaitable<Saved> persist_failovers(const AppState& state) {
  auto saved = co_await save_store(*state.failovers, state.config->failovers_path, "failed to persist failovers");
  state.events.send(Event::of(Event::Kind::FailoversChanged));
  co_return saved;
}

Response list_failovers(const AppState& state, const Request&) { return failover_list(state); }

// A missing name is passed on as an empty string, both to the name check and to the store's add.
// From there on the code uses the name in the entry that the store returned.
asio::awaitable<Response> add_failover(const AppState& state, const Request&, FoAddReq body) {
  if (auto bad = refuse_request(body.name.value_or(""), body.inputs)) co_return std::move(*bad);
  const auto inputs = resolve_inputs(state, body.inputs);
  if (inputs.empty()) co_return no_input();
  auto turn = co_await output_changes<Failovers>().lock();
  auto added = change_output(
      state, *state.failovers, [&](Failovers& f) { return f.add(body.name.value_or(""), inputs); },
      [](const FailoverEntry& e) { return e.name; }, [](const FailoversError& e) { return fo_err(e); });
  if (!added) co_return std::move(added.error());
  // The lambda borrows locals of this coroutine, which is sound because the coroutine stays
  // suspended, with its frame alive, until the run has finished.
  auto st = co_await util::engine_turns().run(added->name, [&]() -> ndi::NdiResult<> {
    auto made = state.backend->failover_create(added->name, added->inputs);
    // Rolled back inside the engine's turn, before the refusal is reported, so the reply is never
    // sent while the refused entry is still stored.
    if (!made) remove_stored(state, added->name);
    return made;
  });
  if (!st) co_return ndi_err(st.error());
  // Store and engine agree from here on, so the next change need not wait for the file to be
  // written.
  turn.release();
  auto saved = co_await persist_failovers(state);
  co_return saved_reply(saved, failover_list(state));
}

asio::awaitable<Response> patch_failover(const AppState& state, const Request&, FoSetReq body) {
  if (auto bad = refuse_request(body.name, body.inputs)) co_return std::move(*bad);
  const auto inputs = resolve_inputs(state, body.inputs);
  if (inputs.empty()) co_return no_input();
  auto turn = co_await output_changes<Failovers>().lock();
  // Filled in the same write that replaces the inputs, so no other write can slip between the copy
  // and the change. It stays empty when no entry has that name.
  std::optional<std::vector<std::string>> former;
  auto changed = state.failovers->write([&](Failovers& f) {
    if (auto it = find_named(f.entries, body.name); it != f.entries.end()) former = it->inputs;
    return f.set_inputs(body.name, inputs);
  });
  if (!changed) co_return fo_err(changed.error());
  ndi::NdiBackend& engine = *state.backend;
  auto st = co_await util::engine_turns().run(changed->name, [&]() -> ndi::NdiResult<> {
    auto set = engine.failover_set_inputs(changed->name, changed->inputs);
    if (!set && former) {
      state.failovers->write([&](Failovers& f) { (void)f.set_inputs(body.name, *former); });
      // Create the channel again only if the engine no longer lists it; one that is still listed
      // is left alone.
      if (!engine_runs(engine, changed->name)) {
        if (auto back = engine.failover_create(changed->name, *former); !back)
          log::error(kTarget, "failed to restore failover channel",
                     {{"output", changed->name}, {"error", back.error().message()}});
      }
    }
    // The client gets the engine's first refusal even when the former channel was restored; a
    // failed restoration appears only in the log.
    return set;
  });
  if (!st) co_return ndi_err(st.error());
  turn.release();
  auto saved = co_await persist_failovers(state);
  co_return saved_reply(saved, failover_list(state));
}

asio::awaitable<Response> remove_failover(const AppState& state, const Request&, FoNameReq body) {
  if (auto bad = refuse_names({{"name", body.name}})) co_return std::move(*bad);
  auto turn = co_await output_changes<Failovers>().lock();
  // The store entry goes in the same engine turn as the channel. A refusal returns before the save
  // and the event, so neither happens for a deletion that did not take place.
  auto refused = co_await util::engine_turns().run(body.name, [&] {
    return remove_engine_first(*state.failovers, body.name, "failover",
                               [&](std::string_view name) { return state.backend->failover_remove(name); });
  });
  if (refused) co_return std::move(*refused);
  turn.release();
  auto saved = co_await persist_failovers(state);
  co_return saved_reply(saved, failover_list(state));
}

Response get_failover_config(const AppState& state, const Request&) {
  const auto [dead, debounce] = state.backend->failover_timing();
  return Response::json(200, nlohmann::json{{"dead_ms", dead}, {"debounce_ms", debounce}});
}

asio::awaitable<Response> put_failover_config(const AppState& state, const Request&, FoConfigReq body) {
  // Bounded once, up front, so that the engine, the file and the reply all carry the same values,
  // which may differ from those the client sent.
  const FailoverConfig timing = FailoverConfig{body.dead_ms, body.debounce_ms}.bounded();
  state.backend->set_failover_timing(timing.dead_ms, timing.debounce_ms);
  // Starts out as success, and stays so when no path is configured: the timing then lives in the
  // engine alone.
  Saved saved;
  if (const auto& path = state.config->failover_config_path) {
    auto turn = co_await save_turns<FailoverConfig>().lock();
    auto st = co_await util::offload([&] { return timing.save(*path); });
    // A failed save does not take the timing back from the engine. It is logged and passed to the
    // reply, and the event below is still sent.
    if (!st) {
      log_save_failure("failed to persist failover timing", st.error().message(), *path);
      saved = std::unexpected(st.error().message());
    }
  }
  state.events.send(Event::of(Event::Kind::FailoversChanged));
  co_return saved_reply(saved, Response::json(200, nlohmann::json{{"dead_ms", timing.dead_ms}, {"debounce_ms", timing.debounce_ms}}));
}

}  // namespace vestrel::api
