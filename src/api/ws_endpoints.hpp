// The /ws event stream: every change event as one compact JSON text message, a ping on a
// fixed grid, and a client that leaves a ping unanswered until the next tick dropped. Also the
// opening-handshake checks that every websocket endpoint of the API shares.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/http/messages.hpp"
#include "api/http/websocket.hpp"
#include "app/state.hpp"
#include "util/broadcast.hpp"

namespace vestrel::api {

class EventShard;

// What every /ws client of a router shares: the JSON texts of recent events, so that an event
// is written once however many clients send it (the clients read the same event at nearly the
// same time, so the newest entries are the ones asked for), and one writer for the clients of
// each strand the server runs websockets on. Safe from any thread.
class EventTexts {
 public:
  EventTexts();
  ~EventTexts();
  EventTexts(const EventTexts&) = delete;
  EventTexts& operator=(const EventTexts&) = delete;

  std::shared_ptr<const std::string> text(const Event& event);
  // How many texts were written so far.
  std::uint64_t written() const;
  // The writer of the clients that run on strand `ex`, started there at its first client.
  std::shared_ptr<EventShard> shard(const boost::asio::any_io_executor& ex, const EventSender& events);

  // The websocket frames (text messages) of recent events, each built by the first writer that
  // asks for it and shared by the others: the channel numbers its events, so a frame is found
  // by its event's number. Kept apart so that the writers may outlive the texts.
  struct Frames;

 private:
  struct Entry {
    Event event;
    std::shared_ptr<const std::string> text;
  };
  std::mutex mutex_;
  std::array<Entry, 64> ring_;
  std::size_t next_ = 0;
  std::shared_ptr<Frames> frames_;
  std::mutex shards_mutex_;
  std::vector<std::pair<boost::asio::any_io_executor, std::shared_ptr<EventShard>>> shards_;
};

// The longest message a /ws client may send (the stream reads only its control frames).
inline constexpr std::size_t kEventStreamMessageMax = 1024 * 1024;
// The send buffer asked for an event stream: hundreds of events, many times what a client that
// reads needs at hand even far away, and a bounded share of the kernel's memory for one that
// stops reading.
inline constexpr std::size_t kEventStreamSendBuffer = 64 * 1024;

// The frames a /ws client may leave unread behind its socket's buffer before it is closed: as
// many as the events it may fall behind by. Its writer queues it one batch of events at most
// (a long one joined into one frame) and lets it lag past that, so only a client that sends
// and never reads (pings by the thousand, each answered) comes to it.
inline constexpr std::size_t kEventStreamUnreadFrames = kEventCapacity;

struct WsOptions {
  std::chrono::milliseconds ping_interval{25'000};
  // Shared event texts; a client without them writes its own.
  std::shared_ptr<EventTexts> texts;
};

// The checks of a websocket opening handshake, in order, each refusal a plain-text reply:
// 405 for a method other than GET; 400 for a Connection header without "upgrade", an Upgrade
// header other than "websocket", a Sec-WebSocket-Version other than 13, a missing (or, beyond
// 24 characters, unusable) Sec-WebSocket-Key; 426 when the connection cannot be taken over.
// Then, against cross-site websocket hijacking: an upgrade authenticated by the session cookie
// (a "session" cookie and no bearer credential, in a mode with credentials) whose Origin header
// does not name the request's Host answers 403. Nothing when the upgrade may go ahead.
std::optional<Response> check_ws_handshake(const AppState& state, const Request& req);

// The Sec-WebSocket-Accept value of a client key.
std::string ws_accept_key(std::string_view key);

// 101 Switching Protocols for a checked handshake (no subprotocol, no extension); `serve`
// then runs the websocket. With every websocket place taken (in all, or the caller's share),
// the server's refusal instead: 503 or 429 with a JSON error.
Response ws_upgrade(const Request& req, UpgradeFn serve);

// GET /ws. The subscription to the event channel is taken here, before the 101 goes out, so
// that a client receives every event published after it saw the 101.
Response ws_handler(const AppState& state, Request& req, const WsOptions& opts = {});

// The per-client loop: events out as text messages, pings at every tick, the client's messages
// (any kind, pongs included) counted as signs of life. Ends on the client's close, a failed
// read or send, a tick that finds the previous ping unanswered, or a closed channel; then
// closes the connection without a close message. Logs nothing, but for a client closed for
// leaving more than `kEventStreamUnreadFrames` frames unread (one WARN).
boost::asio::awaitable<void> ws_loop(WebSocket& ws, AppState state, EventReceiver events, WsOptions opts);

}  // namespace vestrel::api
