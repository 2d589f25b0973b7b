// The /ws event stream.
#include "api/ws_endpoints.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/http/auth_mw.hpp"
#include "api/http/ws_frames.hpp"
#include "auth/state.hpp"
#include "config/config.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vestrel::api {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

struct EventTexts::Frames {
  struct Entry {
    std::uint64_t number = UINT64_MAX;
    std::shared_ptr<const std::string> frame;
  };
  std::mutex mutex;
  // As many as a writer may fall behind: a client that asks for an older one has lagged past it.
  std::array<Entry, kEventWatchWindow> ring;
  std::atomic<std::uint64_t> written{0};

  std::vector<std::shared_ptr<const std::string>> of(const util::Batch<Event>& batch) {
    std::vector<std::shared_ptr<const std::string>> out;
    out.reserve(batch.values.size());
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < batch.values.size(); ++i) {
      const std::uint64_t number = batch.first + i;
      auto& e = ring[number % ring.size()];
      if (e.number != number || !e.frame) {
        e.number = number;
        e.frame = std::make_shared<const std::string>(server_frame(kTextFrame, batch.values[i]->to_json()));
        written.fetch_add(1, std::memory_order_relaxed);
      }
      out.push_back(e.frame);
    }
    return out;
  }
};

// The writer of the /ws clients of one strand: one wake-up per batch of events for all of
// them, each client's share written at once in one gathered write. A client whose socket did
// not take everything leaves the writer's sweeps until its queue is written, then is written
// what came meanwhile; one that never reads costs nothing more and lags alone, as the channel
// lags a slow subscriber (its oldest events are lost to it). Everything runs on the strand.
class EventShard {
 public:
  struct Client {
    WebSocket* ws = nullptr;
    EventReceiver* events = nullptr;
    asio::steady_timer* wake = nullptr;  // cancelled to end the client's loop
    bool ended = false;                  // writing failed or the channel closed
    bool owed = false;                   // its queue went out while the writer paused
    bool swept = false;                  // among the clients each sweep writes
  };

  EventShard(EventReceiver watcher, std::shared_ptr<EventTexts::Frames> frames)
      : watcher_(std::move(watcher)), frames_(std::move(frames)) {}

  // It may have missed events between its subscription and now: those go first. Once its
  // socket has taken a write it had to wait for, it is written what it missed at once, or, while
  // the writer pauses between busy sweeps, with the others when the pause ends.
  void add(Client& c) {
    clients_.push_back(&c);
    sweep_in(c);
    c.ws->on_drained([this, &c] {
      sweep_in(c);
      if (!pausing_) {
        catch_up(c);
        return;
      }
      c.owed = true;
      owed_ = true;
    });
    catch_up(c);
  }
  void remove(Client& c) {
    c.ws->on_drained(nullptr);
    std::erase(clients_, &c);
    if (c.swept) std::erase(swept_, &c);
  }
  bool ended() const { return ended_.load(); }

  static asio::awaitable<void> run(std::shared_ptr<EventShard> self) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex);
    auto last_began = Clock::now();
    for (;;) {
      auto got = co_await self->watcher_.recv_all(kEventCapacity);
      if (got.closed) break;
      if (got.values.empty()) continue;
      const auto began = Clock::now();
      const auto since_last = began - last_began;
      last_began = began;
      self->sweep(got);
      // Events came faster than the sweep: those that come meanwhile wait for the next sweep and
      // go out together, so that the fan-out keeps to a small share of its thread however fast
      // events come. The pause ends before the channel, at the rate events came, is half full:
      // a client that falls behind the writer is written alone, and one that falls behind the
      // channel loses events.
      const auto took = Clock::now() - began;
      if (took > kBusySweep && self->watcher_.ready()) {
        const auto half_full = since_last * (kEventCapacity / 2) / got.values.size();
        pause.expires_after(std::min<Clock::duration>({took * kPauseFactor, kMaxPause, half_full}));
        self->pausing_ = true;
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        self->pausing_ = false;
        self->pay_owed();
      }
    }
    self->ended_ = true;
    for (Client* c : self->clients_) finish(*c);
  }

 private:
  static constexpr auto kBusySweep = std::chrono::microseconds(20);
  // Each write to a socket costs about the same whatever it carries (most of it the kernel's, and
  // on one machine the reader's wake-up): under load the pause soon reaches its longest, and a
  // client is written about once in it with everything that came meanwhile.
  static constexpr int kPauseFactor = 32;
  static constexpr auto kMaxPause = std::chrono::milliseconds(5);

  void sweep_in(Client& c) {
    if (c.swept) return;
    c.swept = true;
    swept_.push_back(&c);
  }

  void sweep(const util::Batch<Event>& got) {
    const auto frames = frames_->of(got);
    const std::uint64_t end = got.first + got.values.size();
    // The whole batch as one buffer, for the clients that take all of it (most): one piece of
    // memory for the socket to copy instead of one per frame. Joined for the first of them.
    std::shared_ptr<const std::string> joined;
    auto whole = [&] {
      if (!joined) joined = joined_frames(frames);
      return std::span(&joined, 1);
    };
    for (std::size_t i = 0; i < swept_.size();) {
      Client& c = *swept_[i];
      // Still writing (or done): it leaves the sweeps, and is written what it missed once its
      // queue is out.
      if (c.ended || c.ws->writing()) {
        c.swept = false;
        swept_[i] = swept_.back();
        swept_.pop_back();
        continue;
      }
      ++i;
      std::uint64_t at = c.events->position();
      if (at >= end) continue;
      // The writer itself fell past its window: a client it was writing loses what the writer
      // lost, and goes on with the writer.
      if (got.missed > 0 && at < got.first && at >= got.first - got.missed) {
        c.events->skip_to(got.first);
        at = got.first;
      }
      if (at < got.first) {
        catch_up(c);  // it fell behind the writer (or started behind it): it reads the channel itself
        continue;
      }
      if (at == got.first && frames.size() > 1) {
        c.ws->write_now(whole());
      } else {
        c.ws->write_now(std::span(frames).subspan(static_cast<std::size_t>(at - got.first)));
      }
      c.events->skip_to(end);
      if (c.ws->failed()) finish(c);
    }
  }

  void pay_owed() {
    if (!owed_) return;
    owed_ = false;
    for (Client* c : swept_) {
      if (!c->owed) continue;
      c->owed = false;
      catch_up(*c);
    }
  }

  // Everything the channel holds for the client, in one write, as long as its socket takes it.
  void catch_up(Client& c) {
    while (!c.ended) {
      if (c.ws->failed()) {
        finish(c);
        return;
      }
      if (c.ws->writing()) return;
      // Lagged: the batch goes on with the oldest event the channel still holds; nothing is said.
      auto got = c.events->try_recv_all(kEventCapacity);
      if (got.closed) {
        finish(c);
        return;
      }
      if (got.values.empty()) return;
      c.ws->write_now(frames_->of(got));
    }
  }

  static void finish(Client& c) {
    c.ended = true;
    c.wake->cancel();
  }

  EventReceiver watcher_;
  std::shared_ptr<EventTexts::Frames> frames_;
  std::vector<Client*> clients_;  // every client of the strand
  std::vector<Client*> swept_;    // the ones not writing: each sweep writes them their share
  bool pausing_ = false;
  bool owed_ = false;
  std::atomic<bool> ended_{false};
};

EventTexts::EventTexts() : frames_(std::make_shared<Frames>()) {}
EventTexts::~EventTexts() = default;

std::shared_ptr<const std::string> EventTexts::text(const Event& event) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < ring_.size(); ++i) {
    auto& e = ring_[(next_ + ring_.size() - 1 - i) % ring_.size()];
    if (!e.text) break;
    if (e.event == event) return e.text;
  }
  auto text = std::make_shared<const std::string>(event.to_json());
  frames_->written.fetch_add(1, std::memory_order_relaxed);
  ring_[next_] = {event, text};
  next_ = (next_ + 1) % ring_.size();
  return text;
}

std::uint64_t EventTexts::written() const { return frames_->written.load(std::memory_order_relaxed); }

std::shared_ptr<EventShard> EventTexts::shard(const asio::any_io_executor& ex, const EventSender& events) {
  std::lock_guard lock(shards_mutex_);
  for (auto& [on, shard] : shards_) {
    if (on != ex) continue;
    if (shard->ended()) {
      shard = std::make_shared<EventShard>(events.watch(), frames_);
      asio::co_spawn(ex, EventShard::run(shard), asio::detached);
    }
    return shard;
  }
  auto shard = std::make_shared<EventShard>(events.watch(), frames_);
  asio::co_spawn(ex, EventShard::run(shard), asio::detached);
  shards_.emplace_back(ex, shard);
  return shard;
}

namespace {


bool has_bearer(const Request& req) {
  auto auth = req.headers.get("authorization");
  if (!auth || auth->size() < 7) return false;
  if (!auth->starts_with("Bearer ") && !auth->starts_with("bearer ")) return false;
  return !util::trim_ascii(auth->substr(7)).empty();
}

bool has_session_cookie(const Request& req) {
  auto cookie = req.headers.get("cookie");
  if (!cookie) return false;
  std::string_view rest = *cookie;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && util::trim_ascii(piece.substr(0, eq)) == "session") return true;
  }
  return false;
}

// "host[:port]" lower-cased, without the scheme's default port.
std::string authority_without_default_port(std::string_view authority, std::string_view scheme) {
  const std::string_view def = scheme == "https" || scheme == "wss" ? ":443" : ":80";
  if (authority.ends_with(def)) authority.remove_suffix(def.size());
  return util::to_lower_ascii(authority);
}

bool origin_matches_host(const Request& req) {
  auto origin = req.headers.get("origin");
  if (!origin) return true;
  auto host = req.headers.get("host");
  if (!host) return false;
  std::string_view o = util::trim_ascii(*origin);
  auto sep = o.find("://");
  if (sep == std::string_view::npos) return false;  // "null" and other opaque origins
  const std::string scheme = util::to_lower_ascii(o.substr(0, sep));
  std::string_view authority = o.substr(sep + 3);
  if (authority.empty() || authority.find('/') != std::string_view::npos) return false;
  return authority_without_default_port(authority, scheme) ==
         authority_without_default_port(util::trim_ascii(*host), scheme);
}

bool cookie_authenticated(const AppState& state, const Request& req) {
  if (state.config && state.config->auth_mode == auth::AuthMode::None) return false;
  if (!has_session_cookie(req)) return false;
  // A browser's websocket cannot carry a bearer credential: a request that a valid one
  // authenticates by itself is a script's. Beside a wrong one, the cookie is what lets it in.
  if (!has_bearer(req) || !state.auth) return true;
  return !state.auth->authorize(visible_header(req.headers, "authorization"), std::nullopt);
}

// What the three branches of a client's loop share. They all run on the connection's strand,
// so a plain field does.
struct LoopState {
  bool awaiting_reply = false;  // a ping went out and nothing came back since
};

asio::awaitable<void> read_side(WebSocket& ws, LoopState& st) {
  for (;;) {
    auto message = co_await ws.read();
    if (!message) co_return;
    st.awaiting_reply = false;
  }
}

// The client's share of the events, written by its strand's writer; this side ends when
// writing failed or the channel closed.
asio::awaitable<void> write_side(WebSocket& ws, EventReceiver& events, EventShard& shard) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
  EventShard::Client me;
  me.ws = &ws;
  me.events = &events;
  me.wake = &wake;
  struct Leave {
    EventShard& shard;
    EventShard::Client& me;
    ~Leave() { shard.remove(me); }
  } leave{shard, me};
  shard.add(me);
  while (!me.ended) {
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

asio::awaitable<void> tick_side(WebSocket& ws, LoopState& st, std::chrono::milliseconds period) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // The first tick of the grid is the subscription itself; the first ping goes out one period later.
  auto next_tick = Clock::now() + period;
  for (;;) {
    timer.expires_at(next_tick);
    co_await timer.async_wait(asio::use_awaitable);
    if (st.awaiting_reply) co_return;
    // Set before the ping goes out: the answer may be read before the send completes. The
    // ping queues behind the events being written.
    st.awaiting_reply = true;
    const bool pinged = co_await ws.ping();
    if (!pinged) co_return;
    // Missed ticks are skipped: the next one falls on the grid.
    const auto now = Clock::now();
    do next_tick += period;
    while (next_tick <= now);
  }
}

}  // namespace

std::optional<Response> check_ws_handshake(const AppState& state, const Request& req) {
  if (req.method != "GET") return Response::text(405, "Request method must be `GET`");
  auto connection = req.headers.get("connection");
  if (!connection || !util::is_valid_utf8(*connection) || util::to_lower_ascii(*connection).find("upgrade") == std::string::npos)
    return Response::text(400, "Connection header did not include 'upgrade'");
  auto upgrade = req.headers.get("upgrade");
  if (!upgrade || util::to_lower_ascii(*upgrade) != "websocket")
    return Response::text(400, "`Upgrade` header did not include 'websocket'");
  auto version = req.headers.get("sec-websocket-version");
  if (!version || *version != "13") return Response::text(400, "`Sec-WebSocket-Version` header did not include '13'");
  auto key = req.headers.get("sec-websocket-key");
  if (!key) return Response::text(400, "`Sec-WebSocket-Key` header missing");
  if (!req.upgradable)
    return Response::text(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  // A client key is 16 random bytes in base64 (24 characters); the websocket layer takes no longer one.
  if (key->size() > 24) return Response::text(400, "`Sec-WebSocket-Key` header is invalid");
  if (cookie_authenticated(state, req) && !origin_matches_host(req))
    return Response::text(403, "`Origin` header did not match `Host`");
  return std::nullopt;
}

std::string ws_accept_key(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input += kGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

Response ws_upgrade(const Request& req, UpgradeFn serve) {
  if (req.websocket_places) {
    if (auto refused = req.websocket_places->claim(req)) return std::move(*refused);
  }
  Response r = Response::empty(101);
  r.headers.set("connection", "upgrade");
  r.headers.set("upgrade", "websocket");
  r.headers.set("sec-websocket-accept", ws_accept_key(req.headers.get("sec-websocket-key").value_or("")));
  r.upgrade = std::move(serve);
  return r;
}

Response ws_handler(const AppState& state, Request& req, const WsOptions& opts) {
  if (auto refusal = check_ws_handshake(state, req)) return std::move(*refusal);
  auto events = std::make_shared<EventReceiver>(state.events.subscribe());
  return ws_upgrade(req, [state, events, opts](WebSocket& ws) -> asio::awaitable<void> {
    // The stream uses nothing a client sends but control frames: a long message is only memory.
    ws.limit_messages(kEventStreamMessageMax);
    ws.limit_send_buffer(kEventStreamSendBuffer);
    ws.limit_unread(kEventStreamUnreadFrames);
    co_await ws_loop(ws, state, std::move(*events), opts);
  });
}

asio::awaitable<void> ws_loop(WebSocket& ws, AppState state, EventReceiver events, WsOptions opts) {
  auto texts = opts.texts ? opts.texts : std::make_shared<EventTexts>();
  // The server runs each websocket on one of a few strands: the clients of a strand share its writer.
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  const auto shard = texts->shard(strand, state.events);
  LoopState st;
  ws.on_control([&st] { st.awaiting_reply = false; });
  // Whichever branch ends first ends the others.
  co_await (read_side(ws, st) || write_side(ws, events, *shard) || tick_side(ws, st, opts.ping_interval));
  ws.on_control(nullptr);
  ws.close();
}

}  // namespace vestrel::api
