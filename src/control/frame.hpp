// The TCP frame shared by the SW-P-08 and Videohub servers: an accept loop, and per client a
// reader and a writer around one bounded queue of outgoing messages.
//
// Router changes are turned into protocol messages once per server, not once per client: one
// converter task per server reads the event channel, builds each message once and offers the
// one shared buffer to every connection's queue without waiting. A connection whose queue is
// full keeps what it was offered in a backlog as long as the event channel would have held it
// (the oldest is dropped beyond that, as a lagging subscriber skips), so a client that stops
// reading stalls nobody but itself. Its own requests cost at most one queue's worth of work:
// while its queue is full its input is not read (the kernel's receive window then holds the
// client back), and once its writer has ended the connection is closed.
//
// A port serves a bounded number of clients, and a full port makes room rather than turn a
// panel away: the protocols carry no credentials, so one leaking or hostile host could otherwise
// hold every place. A new client is served in the place of the longest-silent client of the
// address holding the most, and no address holds more than half of the places.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/scope_exit.hpp>

#include "config/config.hpp"
#include "control/view.hpp"
#include "util/log.hpp"
#include "app/state.hpp"
#include "util/broadcast.hpp"
#include "util/descriptors.hpp"
#include "util/fanout.hpp"
#include "util/memory.hpp"
#include "util/rate_limit.hpp"
#include "util/task.hpp"

namespace vestrel::control_server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One complete protocol message, shared by every client it is sent to.
using Message = std::shared_ptr<const std::string>;

inline constexpr std::size_t kQueueCapacity = 64;
inline constexpr std::size_t kBacklog = kEventCapacity;
inline constexpr std::size_t kReadChunk = 1024;
inline constexpr std::size_t kInputCap = 65536;
inline constexpr std::size_t kListenBacklog = 128;
inline constexpr std::chrono::seconds kWriteTimeout{15};
// Bytes a client's socket may hold that the client has not yet been sent; beyond that a write
// would wait. A client that stops reading then costs a queue operation per change instead of a
// system call, while a reading client's messages leave at once.
inline constexpr std::size_t kNotSentLowWater = 4096;
using NotSentLowWater = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>;
inline constexpr std::chrono::milliseconds kAcceptPause{100};
// Clients served at once on one port; one more is served in the place of another (`choose_room`).
// A lower open-file limit lowers it (`util::budget_descriptors`).
inline constexpr std::size_t kMaxClients = util::kControlClientsMost;
inline constexpr std::chrono::minutes kMakingRoomLogInterval{1};
// How long the accept loop waits for a client closed to make room to be gone before it accepts
// the next: the port's descriptors stay within one of its cap, however fast clients come.
inline constexpr std::chrono::seconds kClosingWait{1};
inline constexpr std::chrono::seconds kNoDescriptorsLogInterval{1};

// How a server is started: `on_listening` is called with the bound address once the socket
// listens (tests bind port 0); the write bound is only shortened by tests.
struct ServerOptions {
  std::function<void(const util::SocketAddr&)> on_listening;
  std::chrono::steady_clock::duration write_timeout = kWriteTimeout;
  std::size_t max_clients = kMaxClients;
};

// The log texts of one protocol.
struct Texts {
  std::string_view target;
  std::string_view listening;
  std::string_view stopped;
  std::string_view connected;
  std::string_view accept_failed;
  std::string_view over_cap;
  std::string_view disconnected;
};

// "Address already in use (os error 98)" for system errors, the error's own text otherwise.
std::string error_text(const boost::system::error_code& ec);

// A first-in first-out queue of messages with a fixed room. Putting waits for room and fails
// once the taker has gone; the taker drains what is left once every putter has gone. Offered
// messages never wait: beyond the room they queue in a bounded backlog that yields its place
// to waiting putters.
class OutQueue : public std::enable_shared_from_this<OutQueue> {
 public:
  explicit OutQueue(std::size_t capacity, std::size_t backlog = kBacklog) : capacity_(capacity), backlog_cap_(backlog) {}

  class Putter {
   public:
    Putter() = default;
    Putter(Putter&& o) noexcept = default;
    Putter& operator=(Putter&& o) noexcept {
      reset();
      queue_ = std::move(o.queue_);
      wake_ = std::move(o.wake_);
      return *this;
    }
    Putter(const Putter&) = delete;
    ~Putter() { reset(); }
    // True when the message was queued; false when the taker has gone.
    asio::awaitable<bool> put(Message m);
    // Queues without waiting; false when the taker has gone.
    bool offer(Message m) { return queue_ && queue_->offer(std::move(m)); }
    bool valid() const { return static_cast<bool>(queue_); }
    const OutQueue* queue() const { return queue_.get(); }
    void reset();

   private:
    friend class OutQueue;
    explicit Putter(std::shared_ptr<OutQueue> q);
    std::shared_ptr<OutQueue> queue_;
    std::shared_ptr<util::detail::Notifier> wake_;
  };

  Putter putter();
  // Queues without waiting (through a putter that the caller holds); false when the taker has gone.
  bool offer(Message m);
  // The next message; nothing once the queue is empty and every putter has gone.
  asio::awaitable<std::optional<Message>> take();
  // The taker has gone: queued messages are dropped and every later put fails.
  void close_taker();
  // Offered messages wait behind what is put until this is called (a greeting goes first).
  void hold_offers();
  void release_offers();
  // A client that lost change messages (its backlog overflowed, or the server's converter fell
  // behind the event channel) is sent `resync`'s message, the whole routing as it then stands,
  // as soon as what is queued before it has been taken. Set before the queue is used.
  void on_resync(std::function<std::string()> resync) { resync_ = std::move(resync); }
  void need_resync();
  // A resynchronisation is due: offered messages are not needed (a hint, read without the lock).
  bool resync_pending() const { return resync_pending_.load(std::memory_order_relaxed); }
  // The writer's socket, in non-blocking mode: while the writer waits on an empty queue, an
  // offered message is written at once by the offering thread, which spares the writer's
  // wake-up on the common path of a fan-out. Cleared with the taker.
  void write_directly_to(tcp::socket* socket);
  // Whether the reader may read more input: at once while the queue has room; once it is full,
  // when it has drained below half. False once the taker has gone.
  asio::awaitable<bool> room_to_read();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::size_t backlog_cap_;
  std::deque<Message> items_;
  std::deque<Message> backlog_;
  std::size_t putters_ = 0;
  bool taker_gone_ = false;
  bool held_ = false;
  bool taker_idle_ = false;  // the taker waits on an empty queue: nothing is being written
  bool resync_due_ = false;
  std::atomic<bool> resync_pending_{false};  // `resync_due_` for readers without the lock
  bool reader_waiting_ = false;  // the reader waits for the queue to drain below half
  std::function<std::string()> resync_;
  tcp::socket* direct_ = nullptr;
  util::detail::Notifier taker_wake_;
  util::detail::Notifier reader_wake_;
  std::vector<std::shared_ptr<util::detail::Notifier>> waiting_putters_;
};

// Writes queued messages whole, each bounded by the write time-out; on ending it closes the
// queue's taking end and shuts the socket down in both directions, which ends the reader too:
// answers that can no longer be sent are not worth reading requests for.
asio::awaitable<void> writer_task(std::shared_ptr<tcp::socket> socket, std::shared_ptr<OutQueue> queue,
                                  std::chrono::steady_clock::duration write_timeout);

// What a server shares with its connections: the queues that change messages go to, and the
// converter task that produces them. A message is offered to the queues in lanes: the first
// lane by the converter itself, the others each on a strand of its own, so that a large
// fan-out is written by several threads while every queue keeps one lane, and so its order.
// The converter and the lanes run on the fan-out threads, not the I/O threads.
class Hub : public std::enable_shared_from_this<Hub> {
 public:
  explicit Hub(const asio::any_io_executor& io);
  ~Hub() { converter.abort(); }
  // From now on every change message is offered to this queue too.
  void add(const std::shared_ptr<OutQueue>& queue);
  void remove(const OutQueue* queue);
  // Offers the message to every queue; queues whose taker has gone are let go.
  void deliver(const Message& m);
  bool empty() const;
  // The event channel closed: no more messages for anybody.
  void close();
  // Change messages were lost for everybody: every queue resynchronises.
  void lagged();

  util::TaskHandle converter;

 private:
  // The converter's own lane holds at most this many queues; the other lanes take the rest.
  static constexpr std::size_t kInlineLane = 16;
  struct Sink {
    std::shared_ptr<OutQueue> queue;
    OutQueue::Putter registration;
    std::size_t lane;
  };
  mutable std::mutex mutex_;
  std::vector<Sink> sinks_;
  std::vector<std::size_t> lane_load_;
  std::vector<asio::strand<asio::any_io_executor>> lanes_;  // lanes_[0] is unused: inline
};

// A client's place on a port, as the choice of the client to close sees it.
struct Place {
  using Clock = std::chrono::steady_clock;
  std::uint64_t id = 0;
  asio::ip::address addr;
  Clock::time_point accepted;
  // When the client last sent something; none while it has sent nothing (it is silent).
  std::optional<Clock::time_point> heard;
};

// The most places one address holds on a port of `cap`: half of them, at least one.
std::size_t address_share(std::size_t cap);

// A client to close so that a new one is served in its place.
struct Room {
  enum class Why { AddressShare, PortFull };
  std::uint64_t close = 0;
  Why why = Why::PortFull;
  asio::ip::address addr;  // the address that gives up the place
  std::size_t held = 0;    // the places it held
};

// Which client a new one from `from` is served in the place of, on a port of `cap` places that
// holds `places`; none when a place is free. When `from` holds its share already, one of its
// own (a panel that reconnects after a crash gets in, in the place of its dead connection);
// else, on a full port, one of the address holding the most (of those tied, the one whose
// candidate is longest-silent). Of an address's clients the longest-silent goes: one that has
// sent nothing, the earliest connected; only when every one has sent, the one heard from least
// recently. A panel that sends keeps its place while any client of its address is silent.
std::optional<Room> choose_room(std::span<const Place> places, const asio::ip::address& from, std::size_t cap);

// When a client last sent something, marked by its reader and read by the accept loop
// without a lock: 0 while it has sent nothing.
class Heard {
 public:
  void mark(Place::Clock::time_point now = Place::Clock::now()) {
    const auto t = now.time_since_epoch().count();
    at_.store(t > 0 ? t : 1, std::memory_order_relaxed);
  }
  std::optional<Place::Clock::time_point> last() const {
    const auto t = at_.load(std::memory_order_relaxed);
    if (t == 0) return std::nullopt;
    return Place::Clock::time_point(Place::Clock::duration(t));
  }

 private:
  std::atomic<Place::Clock::rep> at_{0};
};

// The connections of a server: their tasks, their addresses and when each was last heard from.
// A connection leaves the list as it ends, so that a crowd that has gone leaves nothing of its
// own behind (their handles, scattered through the memory the crowd used, would keep it from
// going back to the system). Safe from any thread.
class ClientTasks {
 public:
  // A number for the next connection, before its task starts (it may end before `add`).
  std::uint64_t reserve();
  void add(std::uint64_t id, util::TaskHandle task, const asio::ip::address& addr,
           std::shared_ptr<const Heard> heard, Place::Clock::time_point accepted = Place::Clock::now());
  void ended(std::uint64_t id);
  // The clients served, those closed to make room and not yet ended left out.
  std::size_t size() const;
  // A client to close for a new one from `from` on a port of `cap` (`choose_room`), taken out
  // of the count at once, with its task to abort and await.
  struct Closing {
    Room room;
    util::TaskHandle task;
  };
  std::optional<Closing> make_room(const asio::ip::address& from, std::size_t cap);
  void abort_all() const;

 private:
  struct Client {
    util::TaskHandle task;
    asio::ip::address addr;
    std::shared_ptr<const Heard> heard;
    Place::Clock::time_point accepted;
    bool closing = false;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::unordered_map<std::uint64_t, Client> tasks_;
  std::unordered_set<std::uint64_t> ended_early_;
  std::unordered_map<asio::ip::address, std::size_t> held_;  // places by address, closing ones left out
  std::size_t serving_ = 0;
};

// WARN lines that name an address, each written at most once an interval for that address and
// carrying the occurrences since its line before: a flood from one address, or from a few,
// writes a line an interval for each. Beyond `kNamed` addresses at once the rest share one count.
class AddressLines {
 public:
  using Clock = std::chrono::steady_clock;
  explicit AddressLines(Clock::duration interval) : interval_(interval), others_(interval) {}
  std::optional<std::size_t> add(const asio::ip::address& addr, Clock::time_point now = Clock::now());

 private:
  static constexpr std::size_t kNamed = 64;
  struct Entry {
    util::RateLimitedCount count;
    Clock::time_point last;
  };
  Clock::duration interval_;
  std::unordered_map<asio::ip::address, Entry> named_;
  util::RateLimitedCount others_;
};

// A protocol plugs into the frame with a type P providing:
//   static const Texts& texts();
//   class P::Input { std::vector<Unit> feed(std::string_view chunk); std::size_t pending() const; };
//   static asio::awaitable<std::vector<std::string>> handle(const ControlContext&, const Unit&);
//   static std::optional<std::string> greeting(const ControlContext&);   // queued on connect
//   static std::optional<std::string> convert(const ControlContext&, const Event&);
//   static std::string resync(const ControlContext&);  // the whole routing, for a lagged client
//   static constexpr bool kCapBeforeHandling;  // test the input cap before handling the units

template <class P>
asio::awaitable<void> convert_events(EventReceiver events, ControlContext ctx, std::weak_ptr<Hub> weak) {
  for (;;) {
    auto r = co_await events.recv();
    auto hub = weak.lock();
    if (!hub) co_return;
    if (std::holds_alternative<util::Closed>(r)) {
      hub->close();
      co_return;
    }
    if (std::holds_alternative<util::Lagged>(r)) {
      hub->lagged();
      continue;
    }
    // Nobody to tell: building a message (a Videohub dump numbers sources) would be wasted.
    if (hub->empty()) continue;
    if (auto m = P::convert(ctx, std::get<Event>(r))) hub->deliver(std::make_shared<const std::string>(std::move(*m)));
  }
}

template <class P>
asio::awaitable<void> handle_client(tcp::socket sock, ControlContext ctx, std::shared_ptr<Hub> hub,
                                    util::SocketAddr peer, std::chrono::steady_clock::duration write_timeout,
                                    std::shared_ptr<ClientTasks> tasks, std::uint64_t id,
                                    std::shared_ptr<Heard> heard) {
  const Texts& t = P::texts();
  // Aborted when its server stops or it makes room for a new client: the read ends, and the
  // ending below still runs.
  co_await asio::this_coro::throw_if_cancelled(false);
  // The writer runs on this task's strand, so the socket is never used from two threads at once.
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<tcp::socket>(std::move(sock));
  auto queue = std::make_shared<OutQueue>(kQueueCapacity);
  queue->on_resync([ctx] { return P::resync(ctx); });
  auto putter = queue->putter();
  auto writer = util::spawn_task(ex, writer_task(socket, queue, write_timeout));
  // Following the changes before the greeting is built, so none made after it is lost, but
  // queueing them behind the greeting, which is always the first message.
  queue->hold_offers();
  hub->add(queue);
  // A wait for room in the queue ends with an exception when the connection is aborted (to make
  // room for another, or as the server stops): the ending below runs all the same.
  try {
    bool greeted = true;
    if (auto g = P::greeting(ctx)) greeted = co_await putter.put(std::make_shared<const std::string>(std::move(*g)));
    queue->release_offers();
    if (greeted) {
      typename P::Input input;
      std::string chunk(kReadChunk, '\0');
      bool open = true;
      while (open) {
        const bool room = co_await queue->room_to_read();
        if (!room) break;
        auto [ec, n] = co_await socket->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) break;
        heard->mark();
        auto units = input.feed(std::string_view(chunk.data(), n));
        auto over_cap = [&] {
          if (input.pending() <= kInputCap) return false;
          log::warn(t.target, t.over_cap, {{"peer", peer.to_string()}, {"len", input.pending()}});
          return true;
        };
        if constexpr (P::kCapBeforeHandling) {
          if (over_cap()) break;
        }
        for (const auto& unit : units) {
          // The change this request causes is announced to every client, this one too, but
          // here only after the request's own answer (the ACK comes before the 04).
          queue->hold_offers();
          auto replies = co_await P::handle(ctx, unit);
          for (auto& reply : replies) {
            // Refused only once the writer has ended: the connection is closing.
            const bool queued = co_await putter.put(std::make_shared<const std::string>(std::move(reply)));
            if (!queued) {
              open = false;
              break;
            }
          }
          queue->release_offers();
          if (!open) break;
        }
        if constexpr (!P::kCapBeforeHandling) {
          if (open && over_cap()) break;
        }
      }
    }
  } catch (const boost::system::system_error&) {
    // Aborted while waiting: nothing more is read.
  }
  putter.reset();
  hub->remove(queue.get());
  const asio::cancellation_state stop = co_await asio::this_coro::cancellation_state;
  if (stop.cancelled() != asio::cancellation_type::none) {
    // The server stops, or the client is closed to make room: what is queued is not waited for.
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->cancel(ignored);
  }
  co_await writer.join();
  log::debug(t.target, t.disconnected, {{"peer", peer.to_string()}});
  tasks->ended(id);
  // Its queue, buffers and tasks go with it; a crowd that leaves together is trimmed once.
  util::return_freed_memory_soon();
}

template <class P>
asio::awaitable<void> serve(asio::any_io_executor io, ControlContext ctx, util::SocketAddr addr, ServerOptions opts) {
  const Texts& t = P::texts();
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  const tcp::endpoint ep(addr.ip, addr.port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(static_cast<int>(kListenBacklog), ec);
  if (ec) {
    log::error(t.target, t.stopped, {{"error", error_text(ec)}, {"addr", addr.to_string()}});
    co_return;
  }
  const util::SocketAddr bound = util::SocketAddr::of(acceptor.local_endpoint(ec));
  log::info(t.target, t.listening, {{"addr", bound.to_string()}});

  auto hub = std::make_shared<Hub>(io);
  // The fan-out runs on threads of its own: a route's request never queues behind it.
  hub->converter = util::spawn_task(util::fanout_pool().get_executor(), convert_events<P>(ctx.events().subscribe(), ctx, hub));
  if (opts.on_listening) opts.on_listening(bound);

  // Stopping the server (aborting its task) ends its connections too.
  auto clients = std::make_shared<ClientTasks>();
  BOOST_SCOPE_EXIT_ALL(&) { clients->abort_all(); };
  asio::steady_timer pause(io);
  AddressLines share_lines(kMakingRoomLogInterval);
  AddressLines full_lines(kMakingRoomLogInterval);
  util::RateLimitedCount no_descriptors(kNoDescriptorsLogInterval);
  const std::size_t cap = std::max<std::size_t>(1, opts.max_clients);
  for (;;) {
    auto [aec, sock] = co_await acceptor.async_accept(io, asio::as_tuple(asio::use_awaitable));
    if (aec == asio::error::operation_aborted) co_return;
    if (aec) {
      // Out of descriptors, every retry fails alike until some are freed: one line a second.
      if (util::out_of_descriptors(aec)) {
        if (auto count = no_descriptors.add()) {
          log::warn(t.target, t.accept_failed, {{"error", error_text(aec)}, {"count", *count}});
        }
      } else {
        log::warn(t.target, t.accept_failed, {{"error", error_text(aec)}});
      }
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code ignored;
    const util::SocketAddr peer = util::SocketAddr::of(sock.remote_endpoint(ignored));
    if (ignored) continue;  // gone before it was served: closed with `sock`
    auto closing = clients->make_room(peer.ip, cap);
    if (closing) {
      closing->task.abort();
      const Room& room = closing->room;
      if (room.why == Room::Why::AddressShare) {
        if (auto n = share_lines.add(room.addr)) {
          log::warn(t.target, "control clients of one address at its share; closing its longest-silent",
                    {{"port", bound.port}, {"address", room.addr.to_string()}, {"share", room.held}, {"closed", *n}});
        }
      } else if (auto n = full_lines.add(room.addr)) {
        log::warn(t.target, "control clients over cap; closing the longest-silent of the address holding the most",
                  {{"port", bound.port}, {"address", room.addr.to_string()}, {"held", room.held}, {"closed", *n}});
      }
    }
    sock.set_option(tcp::no_delay(true), ignored);
    sock.set_option(NotSentLowWater(static_cast<int>(kNotSentLowWater)), ignored);
    log::debug(t.target, t.connected, {{"peer", peer.to_string()}});
    // Each connection gets a strand of its own on the shared runtime, not the server's.
    const std::uint64_t id = clients->reserve();
    auto heard = std::make_shared<Heard>();
    auto task = util::spawn_task(io, handle_client<P>(std::move(sock), ctx, hub, peer, opts.write_timeout, clients, id, heard));
    clients->add(id, std::move(task), peer.ip, heard);
    if (closing) {
      using namespace asio::experimental::awaitable_operators;
      pause.expires_after(kClosingWait);
      co_await (closing->task.join() || pause.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
  }
}

template <class P>
util::TaskHandle spawn(const asio::any_io_executor& ex, ControlContext ctx, util::SocketAddr addr, ServerOptions opts) {
  return util::spawn_task(ex, serve<P>(ex, std::move(ctx), addr, std::move(opts)));
}

}  // namespace vestrel::control_server
