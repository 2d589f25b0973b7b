// The OBS collector over a Beast websocket client.
#include "tally/obs/client.hpp"


#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <set>

#include "ndi/backend.hpp"
#include "util/fanout.hpp"
#include "util/log.hpp"
#include "util/memory.hpp"
#include "util/offload.hpp"

namespace vestrel::obs {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using Ws = websocket::stream<beast::tcp_stream>;

namespace {

constexpr const char* kTarget = "vestrel::obs";
constexpr auto kConnectLimit = 5s;
// Bounds every wait for OBS after the upgrade: a server that stops answering ends the session.
constexpr auto kAnswerLimit = 10s;
constexpr std::size_t kMaxMessage = 8 * 1024 * 1024;
// A message this long is read off the I/O threads: a scene's item list may run to megabytes
// (100,000 items: 65 ms a read, at every poll), and the requests on the server's threads must
// not wait for it.
constexpr std::size_t kReadAway = 64 * 1024;

// The thread that reads the long messages: a pool of its own, not the store saves', which a
// scene list read every second would hold up. Never torn down, like the stream pool.
asio::thread_pool& reading_pool() {
  static auto& pool = util::lasting_pool(1, "vestrel-obs");
  return pool;
}

struct Opened {
  std::unique_ptr<Ws> ws;
  std::string error;
  bool timed_out = false;
};

asio::awaitable<Opened> open(std::string addr, util::WaitClock& clock) {
  auto conn = co_await tally::connect_tcp(addr, clock, kConnectLimit);
  if (std::holds_alternative<tally::ConnectTimedOut>(conn)) co_return Opened{nullptr, {}, true};
  if (auto* error = std::get_if<std::string>(&conn)) co_return Opened{nullptr, *error, false};
  auto ws = std::make_unique<Ws>(beast::tcp_stream(std::move(std::get<asio::ip::tcp::socket>(conn))));
  ws->read_message_max(kMaxMessage);
  auto [ec] = co_await ws->async_handshake(addr, "/", asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Opened{nullptr, ec.message(), false};
  co_return Opened{std::move(ws), {}, false};
}

// Nothing when the connection failed; `too_big` tells a message over the size limit, which
// ends the connection too.
asio::awaitable<std::optional<Frame>> read_frame(Ws& ws, bool& too_big) {
  // Read straight into the frame's text: a long message is held once, not twice, and, as it
  // may be megabytes, mapped on its own so that it leaves nothing in the threads' heaps.
  util::BigString payload;
  auto buf = asio::dynamic_buffer(payload);
  auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
  too_big = ec == websocket::error::message_too_big;
  if (ec == websocket::error::closed) {
    Frame f{Frame::Kind::Close, {}, std::nullopt, std::string(ws.reason().reason.c_str())};
    if (ws.reason().code != websocket::close_code::none) f.code = static_cast<std::uint16_t>(ws.reason().code);
    co_return f;
  }
  if (ec) co_return std::nullopt;
  co_return Frame{ws.got_text() ? Frame::Kind::Text : Frame::Kind::Binary, std::move(payload), std::nullopt, {}};
}

asio::awaitable<bool> send_text(Ws& ws, const std::string& text) {
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace

struct Connection::Impl {
  std::unique_ptr<Ws> ws;
  SessionCodec codec;
  util::WaitClock& clock;
  std::string addr;
  std::set<std::string> cut_scenes;  // scenes reported over the item limit on this connection

  // Feeds frames to the codec until it leaves `phase`, within the answer limit; the codec ends
  // the session when the limit passes or the connection fails.
  asio::awaitable<void> drive(SessionCodec::Phase phase, std::optional<nlohmann::json>* response = nullptr) {
    const auto deadline = clock.now() + kAnswerLimit;
    while (codec.phase() == phase) {
      const auto left = deadline - clock.now();
      std::optional<std::optional<Frame>> got;
      bool too_big = false;
      if (left > util::WaitClock::duration::zero()) got = co_await util::within(clock, left, read_frame(*ws, too_big));
      if (too_big) {
        // Otherwise the collector would only reconnect, again and again, without a word.
        log::warn(kTarget, "obs sent a message over the size limit; reconnecting",
                  {{"addr", addr}, {"limit_bytes", kMaxMessage}});
        codec.fault();
        break;
      }
      if (!got || !*got) {
        codec.fail();
        break;
      }
      const Frame& frame = **got;
      // The codec is this session's alone, and the session waits while it reads elsewhere.
      // (An if, not a conditional: g++ 12 destroys the result of a co_await in one twice.)
      SessionCodec::Out out;
      if (frame.payload.size() < kReadAway) {
        out = codec.on_frame(frame);
      } else {
        out = co_await util::offload(reading_pool(), [&] { return codec.on_frame(frame); });
      }
      if (out.response && response) *response = std::move(out.response);
      if (out.send) {
        const bool sent = co_await send_text(*ws, *out.send);
        if (!sent) codec.fail();
      }
    }
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

asio::awaitable<std::optional<nlohmann::json>> request(Connection& c, std::string_view type,
                                                       std::optional<nlohmann::json> data) {
  auto& impl = c.impl();
  if (impl.codec.phase() != SessionCodec::Phase::Ready) co_return std::nullopt;
  const bool sent = co_await send_text(*impl.ws, impl.codec.request(type, data));
  if (!sent) {
    impl.codec.fail();
    co_return std::nullopt;
  }
  std::optional<nlohmann::json> response;
  co_await impl.drive(SessionCodec::Phase::Awaiting, &response);
  co_return response;
}

asio::awaitable<std::optional<std::vector<std::string>>> scene_ndi_sources(Connection& c, std::string scene) {
  // Built apart: g++ 12 cannot keep an initializer list alive across a co_await.
  nlohmann::json which = nlohmann::json::object();
  which["sceneName"] = scene;
  auto list = co_await request(c, kGetSceneItemList, std::move(which));
  if (!list) co_return std::nullopt;
  // The answer keeps the first NDI items only; the codec counted them all.
  auto items = ndi_items(*list);
  if (!items) co_return std::nullopt;
  if (const std::size_t held = c.impl().codec.scene_ndi_items(); held > kMaxSceneNdiItems) {
    if (c.impl().cut_scenes.insert(scene).second) {
      log::warn(kTarget, "obs tally: scene holds more NDI items than are read; the rest are left out",
                {{"addr", c.impl().addr}, {"scene", scene}, {"items", held}, {"limit", kMaxSceneNdiItems}});
    }
  }
  std::vector<std::string> names;
  for (const auto& input : *items) {
    nlohmann::json named = nlohmann::json::object();
    named["inputName"] = input;
    auto settings = co_await request(c, kGetInputSettings, std::move(named));
    if (!settings) co_return std::nullopt;
    if (auto name = ndi_source_name(*settings)) names.push_back(std::move(*name));
  }
  co_return names;
}

asio::awaitable<std::optional<TallyState>> poll_once(Connection& c, ndi::NdiBackend& engine) {
  auto program_scene = co_await request(c, kGetCurrentProgramScene);
  if (!program_scene) co_return std::nullopt;
  auto program_name = text_member(*program_scene, "currentProgramSceneName");
  if (!program_name) co_return std::nullopt;
  auto program = co_await scene_ndi_sources(c, *program_name);
  if (!program) co_return std::nullopt;
  auto studio = co_await request(c, kGetStudioModeEnabled);
  if (!studio) co_return std::nullopt;
  const bool studio_mode = studio->is_object() && studio->contains("studioModeEnabled") &&
                           (*studio)["studioModeEnabled"].is_boolean() && (*studio)["studioModeEnabled"].get<bool>();
  std::vector<std::string> preview;
  if (studio_mode) {
    auto preview_scene = co_await request(c, kGetCurrentPreviewScene);
    if (!preview_scene) co_return std::nullopt;
    if (auto preview_name = text_member(*preview_scene, "currentPreviewSceneName")) {
      auto names = co_await scene_ndi_sources(c, *preview_name);
      if (!names) co_return std::nullopt;
      preview = std::move(*names);
    }
  }
  const auto names = tally::engine_names(engine);
  co_return tally::build_scene_tally(*program, preview, names.sources, names.destinations);
}

asio::awaitable<SessionEnd> session(const std::string& addr, const std::string& password, const tally::CollectorHandles& h) {
  SessionEnd end;
  auto opened = co_await util::within(*h.clock, kConnectLimit, open(addr, *h.clock));
  if (!opened || opened->timed_out) {
    log::warn(kTarget, "obs connect timed out", {{"addr", addr}});
    co_return end;
  }
  if (!opened->ws) {
    log::warn(kTarget, "obs connect failed", {{"addr", addr}, {"error", opened->error}});
    co_return end;
  }
  Connection c(std::make_unique<Connection::Impl>(Connection::Impl{std::move(opened->ws), SessionCodec(password), *h.clock, addr}));
  const auto& codec = c.impl().codec;
  co_await c.impl().drive(SessionCodec::Phase::Hello);
  co_await c.impl().drive(SessionCodec::Phase::Identifying);
  end.identified = codec.identified();
  while (end.identified) {
    auto state = co_await poll_once(c, *h.backend);
    if (!state) break;
    h.store(std::move(*state));
    end.polled = true;
    co_await h.clock->sleep(1s);
  }
  end.faulted = codec.faulted();
  co_return end;
}

asio::awaitable<void> run_obs_collector(std::string addr, std::string password, tally::CollectorHandles h) {
  tally::Backoff backoff;
  for (;;) {
    const SessionEnd end = co_await session(addr, password, h);
    if (co_await tally::cancelled()) co_return;
    h.clear();
    // Only a session that gave tally and then lost OBS starts again at once: one that never
    // got that far, or that OBS ended with a message past a limit, would fail alike the next
    // time, and waits longer each time.
    if (end.polled && !end.faulted) {
      backoff.reset();
      co_await h.clock->sleep(1s);
      continue;
    }
    if (!end.identified) log::warn(kTarget, "obs tally: connect/handshake failed; backing off", {{"addr", addr}});
    co_await h.clock->sleep(backoff.next());
  }
}

}  // namespace vestrel::obs
