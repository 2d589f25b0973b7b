// The preview endpoints over the engine's preview receiver; they keep no state of their own.
#include "api/preview_endpoints.hpp"

#include <cmath>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/http/errors.hpp"
#include "api/http/extract.hpp"
#include "api/routing_endpoints.hpp"
#include "api/ws_endpoints.hpp"
#include "util/log.hpp"
#include "util/serial.hpp"

namespace vestrel::api {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

json::Status json_read(json::Reader& r, PreviewReq& out) {
  return r.record("PreviewReq", out, json::field("source", &PreviewReq::source));
}

// Keys without a value are still written, as null, so a reader finds the same set of keys in each
// answer.
nlohmann::json preview_stats_json(const ndi::PreviewStats& s) {
  nlohmann::json o = nlohmann::json::object();
  o["audio_channels"] = s.audio_channels;
  o["audio_frames_dropped"] = s.audio_frames_dropped;
  o["audio_frames_total"] = s.audio_frames_total;
  o["audio_queue_depth"] = s.audio_queue_depth;
  o["audio_sample_rate"] = s.audio_sample_rate;
  o["connected"] = s.connected;
  o["format"] = s.format;
  // JSON has no NaN or infinity, so a rate that is not finite is given as null.
  o["fps"] = std::isfinite(s.fps) ? nlohmann::json(s.fps) : nlohmann::json();
  o["frames_dropped"] = s.frames_dropped;
  o["frames_total"] = s.frames_total;
  o["has_video"] = s.has_video;
  o["height"] = s.height;
  o["metadata_frames_dropped"] = s.metadata_frames_dropped;
  o["metadata_frames_total"] = s.metadata_frames_total;
  o["metadata_queue_depth"] = s.metadata_queue_depth;
  o["progressive"] = s.progressive;
  o["queue_depth"] = s.queue_depth;
  o["source"] = s.source ? nlohmann::json(*s.source) : nlohmann::json();
  o["width"] = s.width;
  return o;
}

// Reads the engine directly, outside the preview's turn, so it does not wait for a selection or
// stop still in the queue. With nothing selected the answer is 200 with a null source.
Response get_preview(const AppState& state, const Request&) {
  auto source = state.backend->preview_source();
  nlohmann::json o = nlohmann::json::object();
  o["source"] = source ? nlohmann::json(*source) : nlohmann::json();
  return Response::json(200, o);
}

// The preview's own turn: selections and stops are applied and announced in the order they came,
// away from the I/O threads (a selection opens a receiver, a stop waits out its capture).
constexpr std::string_view kPreviewTurn = "preview";

// The name is checked and resolved before the turn, and that resolved name goes to the engine, the
// event and the answer alike. The lambda holds references to this coroutine's locals, which stay
// alive because the turn is awaited here.
asio::awaitable<Response> set_preview(const AppState& state, const Request&, PreviewReq body) {
  if (auto bad = refuse_names({{"source", body.source}})) co_return std::move(*bad);
  std::string name = resolve_source(*state.backend, body.source);
  auto st = co_await util::engine_turns().run(kPreviewTurn, [&]() -> ndi::NdiResult<> {
    ndi::NdiBackend& engine = *state.backend;
    // Read inside the turn, so it reflects the selections queued ahead: with A shown and B then C
    // requested, a failing C goes back to B, not to A.
    const auto previous = engine.preview_source();
    auto selected = engine.preview_select(name);
    if (selected) {
      // Sent while the turn is still held, so events leave in the order the engine took the
      // selections.
      state.events.send(Event::preview_changed(name));
      return selected;
    }
    // The engine keeps a refused selection and retries it; the refusal must change nothing,
    // so the preview goes back to what it showed (or stops), and no event is due.
    if (previous) {
      log::warn("vestrel::api", "NDI preview receiver cannot be created; went back to the previous source",
                {{"source", name}, {"previous", *previous}, {"error", selected.error().message()}});
      if (auto back = engine.preview_select(*previous); !back)
        log::warn("vestrel::api", "preview: previous source could not be selected again",
                  {{"source", *previous}, {"error", back.error().message()}});
    } else {
      log::warn("vestrel::api", "NDI preview receiver cannot be created; the preview is stopped",
                {{"source", name}, {"error", selected.error().message()}});
      engine.preview_stop();
    }
    // The caller gets the error of its own selection, whether or not going back worked; a failure
    // to go back is only logged.
    return selected;
  });
  if (!st) co_return ndi_err(st.error());
  nlohmann::json o = nlohmann::json::object();
  o["source"] = std::move(name);
  co_return Response::json(200, o);
}

// Shares the turn with set_preview, so a stop cannot fall between a refused selection and its
// return to the previous source. The event goes out even if nothing was being shown.
asio::awaitable<Response> clear_preview(const AppState& state, const Request&) {
  co_await util::engine_turns().run(kPreviewTurn, [&] {
    state.backend->preview_stop();
    state.events.send(Event::preview_changed(std::nullopt));
  });
  co_return Response::json(200, nlohmann::json{{"ok", true}});
}

Response preview_stats(const AppState& state, const Request&) {
  auto stats = state.backend->preview_stats();
  if (!stats) return Response::text(204, "");
  return Response::json(200, preview_stats_json(*stats));
}

Response preview_jpg(const AppState& state, const Request&) {
  auto jpeg = state.backend->preview_jpeg();
  if (!jpeg) return Response::text(204, "");
  Response r;
  r.status = 200;
  r.headers.set("content-type", "image/jpeg");
  r.body.assign(reinterpret_cast<const char*>(jpeg->data()), jpeg->size());
  return r;
}

namespace preview_mjpg_detail {

// Builds one multipart section. The boundary word must match the one in the response's content
// type, or clients cannot split the stream.
std::string next_part(const std::vector<std::uint8_t>& jpeg) {
  std::string part;
  // The fixed text takes 60 bytes and the length's digits at most 20, so 96 spare bytes avoid a
  // second allocation: a 50000-byte picture makes a part of 50065 bytes within the 50096 reserved.
  part.reserve(jpeg.size() + 96);
  part += "--ndiframe\r\nContent-Type: image/jpeg\r\nContent-Length: ";
  part += std::to_string(jpeg.size());
  part += "\r\n\r\n";
  part.append(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
  part += "\r\n";
  return part;
}

}  // namespace preview_mjpg_detail

namespace {

// The endless MJPEG body: every 66 ms one look at the engine's latest picture. The server ends
// it when the client goes away or at shutdown.
class MjpegBody final : public BodySource {
 public:
  explicit MjpegBody(AppState state) : state_(std::move(state)) {}
  std::optional<std::uint64_t> size() const override { return std::nullopt; }
  bool endless() const override { return true; }

  // The view returned points into part_, so it is valid only until the next call or the end of
  // this object. There is no end-of-body result: the loop is left only with a picture or by an
  // exception, such as a cancelled wait.
  asio::awaitable<std::optional<std::string_view>> next() override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      // Waiting before looking paces the stream even when a picture is ready. The interval starts
      // at each call, so a slow client lowers the rate, and an unchanged picture is sent again.
      timer.expires_after(preview_mjpg_detail::kLookInterval);
      co_await timer.async_wait(asio::use_awaitable);
      auto jpeg = state_.backend->preview_jpeg();
      if (!jpeg) continue;
      part_ = preview_mjpg_detail::next_part(*jpeg);
      co_return std::string_view(part_);
    }
  }

 private:
  AppState state_;
  std::string part_;
};

// What the client sends is discarded; reading serves to notice that the connection has ended,
// which then ends the write side too.
asio::awaitable<void> audio_read_side(WebSocket& ws) {
  for (;;) {
    auto message = co_await ws.read();
    if (!message) co_return;
  }
}

// Sends the format as text before the first chunk for which one is known, and again whenever it
// differs from the last one announced, so a client can interpret the binary messages that follow.
// While the engine reports no format, chunks go out unannounced.
asio::awaitable<void> audio_write_side(WebSocket& ws, const AppState& state, util::Receiver<ndi::AudioChunk>& audio) {
  std::optional<ndi::AudioFormat> announced;
  for (;;) {
    auto got = co_await audio.recv();
    if (std::holds_alternative<util::Closed>(got)) co_return;
    auto* chunk = std::get_if<ndi::AudioChunk>(&got);
    if (!chunk || !*chunk) continue;  // lagged: go on with the oldest chunk still held
    if (auto format = state.backend->preview_audio_format(); format && format != announced) {
      announced = format;
      nlohmann::ordered_json msg;
      msg["channels"] = format->channels;
      msg["sample_rate"] = format->sample_rate;
      const bool sent = co_await ws.send_text(msg.dump());
      if (!sent) co_return;
    }
    // The span does not own the samples: they are held through got, which outlives the awaited
    // send.
    const bool sent = co_await ws.send_binary(std::span<const std::uint8_t>((*chunk)->data(), (*chunk)->size()));
    if (!sent) co_return;
  }
}

}  // namespace

Response preview_mjpg(const AppState& state, const Request&) {
  return Response::streamed(200, std::string(preview_mjpg_detail::kContentType), std::make_shared<MjpegBody>(state));
}

Response preview_audio_ws(const AppState& state, Request& req) {
  if (auto refusal = check_ws_handshake(state, req)) return std::move(*refusal);
  // The state is captured by value because the session goes on after this function has returned.
  return ws_upgrade(req, [state](WebSocket& ws) -> asio::awaitable<void> {
    co_await preview_audio_loop(ws, state, state.backend->preview_audio());
  });
}

asio::awaitable<void> preview_audio_loop(WebSocket& ws, AppState state, util::Receiver<ndi::AudioChunk> audio) {
  // The first side to return cancels the other, and both have finished before this resumes. That
  // keeps the references to ws, state and audio valid and leaves no send of this loop running at
  // the close.
  co_await (audio_read_side(ws) || audio_write_side(ws, state, audio));
  ws.close();
}

}  // namespace vestrel::api
