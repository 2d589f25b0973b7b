// The receiver endpoints. They read the engine's receiver list and talk to monitors; they keep
// nothing, lock nothing and publish nothing.
#include "api/receiver_endpoints.hpp"

#include "api/http/errors.hpp"
#include "api/http/extract.hpp"
#include "api/routing_endpoints.hpp"
#include "ndi/backend.hpp"
#include "network/studio_monitor.hpp"
#include "router/routing.hpp"
#include "util/serial.hpp"

namespace vestrel::api {

namespace {

// Lists the engine's receivers, asks one to connect to a source, and reads or sets the audio of
// the monitor behind one. Listing and connecting go through the NDI backend, a connect in a turn
// keyed by the receiver's uuid. The audio requests first turn the uuid into an address from the
// backend's receiver list and then talk to the monitor at that host. A uuid missing from that list
// ends an audio request with 404 before anything is sent. The port below serves audio requests
// that name none.
constexpr std::uint16_t kMonitorPort = 80;

// A receiver without a current source gets an explicit null, so each object has the same five
// members.
nlohmann::json receiver_json(const ndi::ReceiverInfo& r) {
  nlohmann::json o;
  o["address"] = r.address;
  o["can_connect"] = r.can_connect;
  o["current_source"] = r.current_source ? nlohmann::json(*r.current_source) : nlohmann::json(nullptr);
  o["name"] = r.name;
  o["uuid"] = r.uuid;
  return o;
}

}  // namespace

json::Status json_read(json::Reader& r, ConnectReq& out) {
  return r.record("ConnectReq", out, json::field("receiver_uuid", &ConnectReq::receiver_uuid),
                  json::field("source", &ConnectReq::source));
}

std::expected<void, std::string> query_read(std::string_view query, ReceiverAudioQuery& out) {
  return read_query_record(query, out, query_field("receiver_uuid", &ReceiverAudioQuery::receiver_uuid),
                           query_field("port", &ReceiverAudioQuery::port));
}

json::Status json_read(json::Reader& r, ReceiverAudioReq& out) {
  return r.record("ReceiverAudioReq", out, json::field("receiver_uuid", &ReceiverAudioReq::receiver_uuid),
                  json::field("mute", &ReceiverAudioReq::mute),
                  json::field("audio_output", &ReceiverAudioReq::audio_output),
                  json::field("gain", &ReceiverAudioReq::gain), json::field("fullscreen", &ReceiverAudioReq::fullscreen),
                  json::field("port", &ReceiverAudioReq::port));
}

std::optional<std::string> receiver_address(const AppState& state, std::string_view uuid) {
  for (auto& r : state.backend->receivers())
    if (r.uuid == uuid) return std::move(r.address);
  return std::nullopt;
}

Response list_receivers(const AppState& state, const Request&) {
  auto list = nlohmann::json::array();
  for (const auto& r : state.backend->receivers()) list.push_back(receiver_json(r));
  return Response::json(200, list);
}

boost::asio::awaitable<Response> connect(const AppState& state, const Request&, ConnectReq body) {
  // A receiver id is only ever compared with the receivers found: one that names none is the
  // engine's to refuse, in its own words, whatever characters it holds.
  if (auto bad = refuse_names({{"source", body.source}})) co_return std::move(*bad);
  // An empty source goes to the engine as it is. Otherwise an id becomes its NDI name, and a
  // reference the engine has no name for is passed on unchanged.
  std::string source = body.source.empty() ? std::string{} : resolve_source(*state.backend, body.source);
  // Asking a receiver to connect goes out to the device: in its own turn, off the I/O threads.
  auto st = co_await util::engine_turns().run(body.receiver_uuid,
                                              [&] { return state.backend->directed_connect(body.receiver_uuid, source); });
  if (!st) co_return ndi_err(st.error());
  nlohmann::ordered_json o;
  o["ok"] = true;
  // The resolved name goes back, so a client that sent an id learns the NDI name used.
  o["source"] = source;
  co_return Response::json(200, o);
}

boost::asio::awaitable<Response> get_receiver_audio(const AppState& state, const Request&, ReceiverAudioQuery query) {
  auto address = receiver_address(state, query.receiver_uuid);
  if (!address) co_return Response::text(404, "unknown receiver");
  // The host comes from the receiver's address, the port from the query or, without one, port 80.
  auto audio = co_await studio_monitor::fetch_audio(std::string(routing::address_host(*address)), query.port.value_or(kMonitorPort));
  co_return Response::json(200, studio_monitor::audio_to_json(audio));
}

boost::asio::awaitable<Response> set_receiver_audio(const AppState& state, const Request&, ReceiverAudioReq body) {
  auto address = receiver_address(state, body.receiver_uuid);
  if (!address) co_return Response::text(404, "unknown receiver");
  // The braces fill the settings by position: audio output, mute, gain, fullscreen. The request
  // record declares mute first, so its order must not be copied here.
  auto applied = co_await studio_monitor::apply_audio(std::string(routing::address_host(*address)), body.port.value_or(kMonitorPort),
                                                      {body.audio_output, body.mute, body.gain, body.fullscreen});
  if (!applied) {
    const auto& e = applied.error();
    // A monitor that cannot be reached gives 503, any other failure 502, both with the error's own
    // message as the body.
    co_return Response::text(e.kind == studio_monitor::SmError::Kind::Unreachable ? 503 : 502, e.message());
  }
  co_return Response::json(200, nlohmann::json{{"ok", true}});
}

}  // namespace vestrel::api
