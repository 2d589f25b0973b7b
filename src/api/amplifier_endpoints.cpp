// The amplifier endpoints. A creation goes store, engine, save, event; a refused one takes the
// entry out of the store and out of the engine again, so that no listed output lacks a stored
// definition. A deletion goes engine first, and the engine's not-found counts as agreement.
// Creations and deletions take their turns from the store change to the engine's answer.
#include "api/amplifier_endpoints.hpp"

#include "api/http/extract.hpp"
#include "api/log_target.hpp"
#include "api/state_room.hpp"

#include "api/http/errors.hpp"
#include "api/routing_endpoints.hpp"
#include "config/config.hpp"
#include "util/log.hpp"
#include "util/serial.hpp"
#include "util/text.hpp"

namespace vestrel::api {

namespace asio = boost::asio;

namespace {

// A blank reference stands for no source; any other is resolved as given.
std::string resolve_unless_blank(ndi::NdiBackend& engine, const std::string& ref) {
  return util::trim(ref).empty() ? std::string() : resolve_source(engine, ref);
}

Response amplifier_list(const AppState& state) {
  return Response::json(200, amplifiers::amp_infos_to_value(state.backend->amplifiers()));
}

void remove_stored(const AppState& state, std::string_view name) {
  state.amplifiers->write([&](Amplifiers& a) { erase_first_named(a.entries, name); });
}

}  // namespace

json::Status json_read(json::Reader& r, AmpAddReq& out) {
  return read_flat_params(r, "AmpAddReq", out, &AmpAddReq::params, json::field("source", &AmpAddReq::source),
                          json::field("name", &AmpAddReq::name));
}

json::Status json_read(json::Reader& r, AmpNameReq& out) {
  return r.record("AmpNameReq", out, json::field("name", &AmpNameReq::name));
}

asio::awaitable<Saved> persist_amplifiers(const AppState& state) {
  auto saved = co_await save_store(*state.amplifiers, state.config->amplifiers_path, "failed to persist amplifiers");
  state.events.send(Event::of(Event::Kind::AmplifiersChanged));
  co_return saved;
}

Response list_amplifiers(const AppState& state, const Request&) { return amplifier_list(state); }

asio::awaitable<Response> add_amplifier(const AppState& state, const Request& req, AmpAddReq body) {
  // The output's groups are one NDI group list, commas and all.
  if (auto bad = refuse_names({{"source", body.source},
                               {"name", body.name.value_or("")},
                               {"aux_source", body.params.aux_source},
                               {"groups", body.params.groups},
                               {"node", body.params.node.value_or("")}}))
    co_return std::move(*bad);
  if (auto bad = refuse_mix_sources("mix_inputs", body.params.mix_inputs)) co_return std::move(*bad);
  if (auto full = refuse_growth(state, growth_of(req))) co_return std::move(*full);
  ndi::NdiBackend& engine = *state.backend;
  const std::string source = resolve_unless_blank(engine, body.source);
  if (source.empty() && body.params.kind != AmpKind::Mix) co_return error_reply(400, "source is required");
  body.params.aux_source = resolve_unless_blank(engine, body.params.aux_source);
  for (auto& input : body.params.mix_inputs) input.source = resolve_unless_blank(engine, input.source);

  auto turn = co_await output_changes<Amplifiers>().lock();
  auto added = change_output(
      state, *state.amplifiers,
      [&](Amplifiers& a) {
        return a.add_with(source, body.name ? std::optional<std::string_view>(*body.name) : std::nullopt,
                          std::move(body.params));
      },
      [](const AmpEntry& e) { return e.name; }, [](const AmplifiersError& e) { return amp_err(e); });
  if (!added) co_return std::move(added.error());
  // The engine builds the channel (receivers, senders, threads) in the output's turn, away
  // from the I/O threads.
  auto st = co_await util::engine_turns().run(added->name, [&]() -> ndi::NdiResult<> {
    auto built = engine.add_amplifier(*added);
    if (built) return built;
    remove_stored(state, added->name);
    // The engine keeps a refused entry in its list; it must not outlive the store's.
    if (auto forgot = engine.remove_amplifier(added->name); !forgot && forgot.error().kind != ndi::NdiError::Kind::NotFound)
      log::error(kTarget, "failed to forget refused amplifier", {{"output", added->name}, {"error", forgot.error().message()}});
    return built;
  });
  if (!st) co_return ndi_err(st.error());
  turn.release();
  auto saved = co_await persist_amplifiers(state);
  co_return saved_reply(saved, amplifier_list(state));
}

asio::awaitable<Response> remove_amplifier(const AppState& state, const Request&, AmpNameReq body) {
  if (auto bad = refuse_names({{"name", body.name}})) co_return std::move(*bad);
  auto turn = co_await output_changes<Amplifiers>().lock();
  auto refused = co_await util::engine_turns().run(body.name, [&] {
    return remove_engine_first(*state.amplifiers, body.name, "amplifier",
                               [&](std::string_view name) { return state.backend->remove_amplifier(name); });
  });
  if (refused) co_return std::move(*refused);
  turn.release();
  auto saved = co_await persist_amplifiers(state);
  co_return saved_reply(saved, amplifier_list(state));
}

}  // namespace vestrel::api
