// The server over Boost.Beast: the listener, one session coroutine per connection (header first,
// body only when the router asks for it after the gates), response writing for plain, streamed
// and chunked bodies, the websocket take-over, and the connection registry that shutdown drains.
#include "api/http/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "api/http/beast_ws.hpp"
#include "api/log_target.hpp"
#include "util/atomic_file.hpp"
#include "util/descriptors.hpp"
#include "util/fanout.hpp"
#include "util/log.hpp"
#include "util/memory.hpp"
#include "util/rate_limit.hpp"

namespace vestrel::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 64 * 1024;
// An unread request body up to this size is read and dropped to keep the connection.
constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;
constexpr std::size_t kWsMessageMax = 64 * 1024 * 1024;
constexpr std::size_t kKeptBuffer = 64 * 1024;
// Closing with unread input: how long, and how much, is read and dropped first.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerLimit = 64 * 1024 * 1024;
using Signal = asio::experimental::concurrent_channel<void(error_code)>;

std::string error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return util::os_error_text(ec.value());
  return ec.message();
}

using Clock = std::chrono::steady_clock;

// One accepted connection. Touched only on its strand `ex`, except the websocket, which lives on
// a shard strand once the connection is upgraded.
//
// The time limits of its reads and writes share one timer that is waited on lazily: arming a
// limit only records a deadline, and the timer is set again only when it fires or a deadline
// comes earlier than the wait under way. A timer armed and cancelled around every read and
// write would cost each request a posted cancellation (often a wake-up of another thread).
struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(tcp::socket s) : ex(s.get_executor()), sock(std::move(s)), timer_(ex) { mark_idle(); }
  asio::any_io_executor ex;
  std::optional<tcp::socket> sock;
  std::unique_ptr<WebSocket::Impl> ws;  // set once, on `ex`
  // Idle: waiting for a request. Busy: a request in flight. Stream: a websocket or an endless
  // body, closed at once by shutdown.
  enum class Phase { Idle, Busy, Stream } phase = Phase::Idle;
  bool shutting_down = false;
  asio::cancellation_signal cancel;

  // Whether, and since when, the connection waits for a request: read by the accept loop (which
  // closes the connection idle the longest when the server is at its cap), so kept apart from
  // `phase`, which only the connection's strand touches. 0: busy; kClaimed: picked for closing.
  static constexpr std::int64_t kClaimed = -1;
  std::atomic<std::int64_t> idle_since{0};
  void mark_idle() {
    std::int64_t busy = 0;
    const auto now = Clock::now().time_since_epoch().count();
    idle_since.compare_exchange_strong(busy, now > 0 ? now : 1);
  }
  // False when the connection was picked for closing while it read its request.
  bool mark_busy() { return idle_since.exchange(0) != kClaimed; }

  void close() {
    if (ws) {
      asio::post(ws->ws.get_executor(), [self = shared_from_this()] { beast::get_lowest_layer(self->ws->ws).close(); });
    } else if (sock) {
      error_code ec;
      sock->close(ec);
    }
  }

  // The operation under way must be over within `limit`, or the connection is closed.
  void arm(std::chrono::milliseconds limit) {
    deadline_ = Clock::now() + limit;
    if (deadline_ < waiting_for_) wait_until(deadline_);
  }
  void disarm() { deadline_ = Clock::time_point::max(); }
  bool timed_out() const { return timed_out_; }
  // No limit is watched from now on (the socket is closed or handed over).
  void stop_watch() {
    watch_stopped_ = true;
    ++wait_gen_;
    waiting_for_ = Clock::time_point::max();
    timer_.cancel();
  }

 private:
  void wait_until(Clock::time_point at) {
    waiting_for_ = at;
    timer_.expires_at(at);  // a wait under way completes as cancelled and is ignored
    timer_.async_wait([weak = weak_from_this(), gen = ++wait_gen_](const error_code&) {
      if (auto self = weak.lock()) self->on_timer(gen);
    });
  }

  void on_timer(std::uint64_t gen) {
    if (gen != wait_gen_ || watch_stopped_) return;
    waiting_for_ = Clock::time_point::max();
    if (deadline_ == Clock::time_point::max()) return;  // nothing under way: the next arm waits
    if (Clock::now() < deadline_) {
      wait_until(deadline_);
      return;
    }
    timed_out_ = true;
    close();
  }

  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point waiting_for_ = Clock::time_point::max();
  std::uint64_t wait_gen_ = 0;
  bool timed_out_ = false;
  bool watch_stopped_ = false;
};

// Bounds one read or write (or a run of them) by the connection's time limit.
class Limited {
 public:
  Limited(Conn& c, std::chrono::milliseconds limit) : c_(c) { c_.arm(limit); }
  ~Limited() { c_.disarm(); }
  Limited(const Limited&) = delete;
  Limited& operator=(const Limited&) = delete;

 private:
  Conn& c_;
};

// What an operation ended by the time limit reports, as the stream with timeouts reported it.
error_code timed(const Conn& c, const error_code& ec) {
  return ec && c.timed_out() ? error_code(beast::error::timeout) : ec;
}

// The strands that upgraded websockets run on, a few for all of them: each strand's clients
// share one writer, which an event wakes once for all of them. On the stream threads there is
// one strand per thread: more would only wake more writers for each event, each writing fewer
// clients in smaller batches. With `own_threads` false they run on the server's own threads.
class Shards {
 public:
  Shards(const asio::any_io_executor& ex, bool own_threads) {
    const unsigned n = own_threads ? util::fanout_threads()
                                   : std::max(1u, std::min(std::thread::hardware_concurrency(), 16u));
    const asio::any_io_executor on = own_threads ? asio::any_io_executor(util::fanout_pool().get_executor()) : ex;
    for (unsigned i = 0; i < n; ++i) strands_.push_back(asio::make_strand(on));
  }
  asio::any_io_executor next() { return strands_[next_.fetch_add(1, std::memory_order_relaxed) % strands_.size()]; }

 private:
  std::vector<asio::strand<asio::any_io_executor>> strands_;
  std::atomic<std::size_t> next_{0};
};

class Registry {
 public:
  bool add(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mutex_);
    if (shutting_down_) return false;
    conns_.emplace(c.get(), c);
    return true;
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return conns_.size();
  }

  // The connection idle the longest, claimed so that it is neither picked twice nor starts a
  // request; none when every connection is busy.
  std::shared_ptr<Conn> claim_oldest_idle() {
    std::lock_guard lock(mutex_);
    for (;;) {
      std::shared_ptr<Conn> oldest;
      std::int64_t since = 0;
      for (const auto& [p, c] : conns_) {
        const auto t = c->idle_since.load();
        if (t > 0 && (!oldest || t < since)) {
          oldest = c;
          since = t;
        }
      }
      if (!oldest) return nullptr;
      if (oldest->idle_since.compare_exchange_strong(since, Conn::kClaimed)) return oldest;
    }
  }

  void limit_websockets(std::optional<WebsocketLimits> limits) {
    std::lock_guard lock(mutex_);
    ws_limits_ = limits;
  }

  // A websocket place for `c`, held until `c` is removed; the refusal's reply when `caller`, or
  // everybody, holds all there are.
  std::optional<Response> claim_websocket(Conn* c, std::string caller) {
    std::lock_guard lock(mutex_);
    if (!ws_limits_ || ws_holders_.contains(c)) return std::nullopt;
    if (ws_holders_.size() >= ws_limits_->total) {
      if (auto refused = ws_over_all_.add())
        log::warn(kTarget, "websockets at their limit; refusing", {{"limit", ws_limits_->total}, {"refused", *refused}});
      return Response::json(503, nlohmann::json{{"error", "too many websockets open: at most " +
                                                               std::to_string(ws_limits_->total) + " at once"}});
    }
    auto& held = ws_by_caller_[caller];
    if (held >= ws_limits_->per_caller) {
      if (auto refused = ws_over_caller_.add())
        log::warn(kTarget, "websockets of one caller at their limit; refusing",
                  {{"caller", caller}, {"limit", ws_limits_->per_caller}, {"refused", *refused}});
      return Response::json(429, nlohmann::json{{"error", "too many websockets open by this caller: at most " +
                                                               std::to_string(ws_limits_->per_caller) + " at once"}});
    }
    ++held;
    ws_holders_.emplace(c, std::move(caller));
    return std::nullopt;
  }

  void remove(Conn* c) {
    std::shared_ptr<Signal> wake;
    {
      std::lock_guard lock(mutex_);
      conns_.erase(c);
      if (auto held = ws_holders_.find(c); held != ws_holders_.end()) {
        auto count = ws_by_caller_.find(held->second);
        if (--count->second == 0) ws_by_caller_.erase(count);
        ws_holders_.erase(held);
      }
      if (shutting_down_ && conns_.empty()) wake = idle_;
    }
    if (wake) wake->try_send(error_code{});
  }

  // Refuses new connections from now on; `idle` is signalled once none is left.
  std::vector<std::shared_ptr<Conn>> begin_shutdown(std::shared_ptr<Signal> idle) {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
    idle_ = idle;
    if (conns_.empty()) idle->try_send(error_code{});
    return snapshot_locked();
  }

  std::vector<std::shared_ptr<Conn>> snapshot() {
    std::lock_guard lock(mutex_);
    return snapshot_locked();
  }

 private:
  std::vector<std::shared_ptr<Conn>> snapshot_locked() const {
    std::vector<std::shared_ptr<Conn>> out;
    out.reserve(conns_.size());
    for (const auto& [p, c] : conns_) out.push_back(c);
    return out;
  }
  std::mutex mutex_;
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns_;
  bool shutting_down_ = false;
  std::shared_ptr<Signal> idle_;
  std::optional<WebsocketLimits> ws_limits_;
  std::unordered_map<Conn*, std::string> ws_holders_;  // each with its caller
  std::unordered_map<std::string, std::size_t> ws_by_caller_;
  util::RateLimitedCount ws_over_all_{std::chrono::minutes(1)};
  util::RateLimitedCount ws_over_caller_{std::chrono::minutes(1)};
};

// The connection's way to the registry's websocket places, for the requests it reads.
class ConnPlaces final : public WebsocketPlaces {
 public:
  ConnPlaces(Registry& reg, Conn& c) : reg_(reg), c_(c) {}
  std::optional<Response> claim(const Request& req) override {
    // Signed-in users are told apart by name (however many sessions they hold); callers without
    // a name (the API token, no authentication) by their address.
    if (req.caller && req.caller->subject) return reg_.claim_websocket(&c_, "user " + *req.caller->subject);
    return reg_.claim_websocket(&c_, "address " + req.remote.ip.to_string());
  }

 private:
  Registry& reg_;
  Conn& c_;
};

bool iequals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

Request to_request(const http::request<http::empty_body>& h, const util::SocketAddr& remote,
                   const std::optional<std::string>& raw_peer_secret) {
  Request r;
  r.method = std::string(h.method_string());
  r.target = std::string(h.target());
  std::string_view t = r.target;
  // Absolute form (as sent to proxies): the path starts after the authority.
  if (t.size() > 7 && (iequals(t.substr(0, 7), "http://") || (t.size() > 8 && iequals(t.substr(0, 8), "https://")))) {
    auto start = t.find("://") + 3;
    auto slash = t.find_first_of("/?", start);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  const std::size_t q = std::min(t.find('?'), t.size());
  r.path.assign(t.data(), q);
  if (r.path.empty()) r.path = "/";
  if (q < t.size()) r.query.assign(t.data() + q + 1, t.size() - q - 1);
  r.headers.reserve(static_cast<std::size_t>(std::distance(h.begin(), h.end())));
  bool secret_seen = false;
  for (const auto& f : h) {
    if (raw_peer_secret && !secret_seen && iequals(f.name_string(), "x-peer-secret")) {
      secret_seen = true;
      r.headers.add(std::string(f.name_string()), *raw_peer_secret);
      continue;
    }
    r.headers.add(std::string(f.name_string()), std::string(f.value()));
  }
  r.remote = remote;
  r.upgradable = h.version() >= 11;
  return r;
}

// The framing fields are the server's to write, whatever a handler set.
bool framing_field(std::string_view name) {
  return iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection");
}

template <class Message>
void copy_headers(Message& m, const Headers& headers) {
  for (const auto& f : headers.fields()) {
    if (framing_field(f.name)) continue;
    m.insert(f.name, f.value);
  }
}

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// A request body as the parser reads it: mapped on its own once large, so that a burst of long
// bodies leaves nothing in the threads' heaps.
using BigBody = http::basic_string_body<char, std::char_traits<char>, util::BlockAllocator<char>>;

// The request body as the router asks for it: not read until `read_ready` or `read`, then bound
// by the route's limit, with `100 Continue` sent first when the client waits for it.
class WireBody final : public BodyReader {
 public:
  WireBody(Conn& c, beast::flat_buffer& buf, http::request_parser<http::empty_body>& hp, const ServeOptions& opts)
      : c_(c), buf_(buf), hp_(hp), opts_(opts), complete_(hp.is_done()), length_(hp.content_length()) {
    const auto& h = hp.get();
    auto e = h.find(http::field::expect);
    expects_continue_ = h.version() >= 11 && e != h.end() && iequals(e->value(), "100-continue");
  }

  // A body sent with its header (the usual small JSON body) is often in the buffer already:
  // parsed here at once, without a read that would only be posted back to the connection.
  std::optional<BodyRead> read_ready(Request& req, std::size_t limit) override {
    if (auto settled = settled_before_read(limit)) return settled;
    if (expects_continue_ && !continue_sent_) return std::nullopt;
    if (!length_ || buf_.size() < *length_) return std::nullopt;
    http::request_parser<BigBody> bp(std::move(hp_));
    moved_ = true;
    bp.body_limit(limit);
    error_code ec;
    const std::size_t used = bp.put(buf_.data(), ec);
    buf_.consume(used);
    if (ec || !bp.is_done()) {
      broken_ = true;
      if (ec == http::error::body_limit) return BodyRead{BodyRead::Status::TooLarge, {}};
      return BodyRead{BodyRead::Status::Failed, ec ? ec.message() : "incomplete body"};
    }
    req.body = std::move(bp.get().body());
    complete_ = true;
    return BodyRead{};
  }

  asio::awaitable<BodyRead> read(Request& req, std::size_t limit) override {
    if (auto settled = settled_before_read(limit)) co_return std::move(*settled);
    if (expects_continue_ && !continue_sent_) {
      static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
      Limited limited(c_, opts_.write_timeout);
      auto [ec, n] = co_await asio::async_write(*c_.sock, asio::buffer(k100.data(), k100.size()), use_tuple);
      if (ec) {
        broken_ = true;
        co_return BodyRead{BodyRead::Status::Failed, timed(c_, ec).message()};
      }
      continue_sent_ = true;
    }
    http::request_parser<BigBody> bp(std::move(hp_));
    moved_ = true;
    bp.body_limit(limit);
    Limited limited(c_, opts_.body_timeout);
    auto [ec, n] = co_await http::async_read(*c_.sock, buf_, bp, use_tuple);
    if (ec) {
      broken_ = true;
      if (ec == http::error::body_limit) co_return BodyRead{BodyRead::Status::TooLarge, {}};
      co_return BodyRead{BodyRead::Status::Failed, timed(c_, ec).message()};
    }
    req.body = std::move(bp.get().body());
    complete_ = true;
    co_return BodyRead{};
  }

  bool complete() const { return complete_; }

  // Whether the unread body can be read and dropped so that the connection stays usable.
  bool drainable() const {
    if (complete_) return true;
    if (broken_ || moved_) return false;
    // A client waiting for 100 Continue has not sent the body and will not.
    if (expects_continue_ && !continue_sent_) return false;
    return !length_ || *length_ <= kDrainLimit;
  }

  asio::awaitable<bool> drain() {
    if (complete_) co_return true;
    if (!drainable()) co_return false;
    http::request_parser<BigBody> dp(std::move(hp_));
    moved_ = true;
    dp.body_limit(kDrainLimit);
    Limited limited(c_, opts_.body_timeout);
    auto [ec, n] = co_await http::async_read(*c_.sock, buf_, dp, use_tuple);
    complete_ = !ec;
    broken_ = static_cast<bool>(ec);
    co_return !ec;
  }

 private:
  // The outcome known before any byte of the body is read: already read, unreadable, too large.
  std::optional<BodyRead> settled_before_read(std::size_t limit) const {
    if (complete_) return BodyRead{};
    if (broken_ || moved_) return BodyRead{BodyRead::Status::Failed, "connection failed"};
    if (length_ && *length_ > limit) return BodyRead{BodyRead::Status::TooLarge, {}};
    return std::nullopt;
  }

  Conn& c_;
  beast::flat_buffer& buf_;
  http::request_parser<http::empty_body>& hp_;
  const ServeOptions& opts_;
  bool complete_;
  boost::optional<std::uint64_t> length_;
  bool expects_continue_ = false;
  bool continue_sent_ = false;
  bool broken_ = false;
  bool moved_ = false;
};

asio::awaitable<bool> write_message_header_only(Conn& c, http::response<http::empty_body>& m,
                                                const ServeOptions& opts) {
  http::response_serializer<http::empty_body> sr{m};
  Limited limited(c, opts.write_timeout);
  auto [ec, n] = co_await http::async_write_header(*c.sock, sr, use_tuple);
  co_return !ec;
}

bool bodiless(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

// A reply whose whole body is in memory: written as one head and the body, in one write.
bool plain_reply(const Response& res, bool head) { return !res.stream && !head && !bodiless(res.status); }

// The head is written by hand: a Beast message would copy every field into a list of its own.
asio::awaitable<bool> write_plain(Conn& c, const Response& res, unsigned version, bool keep, const ServeOptions& opts) {
  const std::string head_text = response_head(version, res.status, res.headers, res.body.size(), keep);
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(head_text), asio::buffer(res.body)};
  Limited limited(c, opts.write_timeout);
  auto [ec, n] = co_await asio::async_write(*c.sock, pieces, use_tuple);
  co_return !ec;
}

// Writes `res`. `keep` may be cleared (a body without known length on HTTP/1.0). False when
// the connection can no longer be used.
asio::awaitable<bool> write_response(Conn& c, Response& res, unsigned version, bool& keep, bool head,
                                     const ServeOptions& opts, const std::shared_ptr<Signal>& peer_gone = nullptr) {
  const unsigned status = res.status;
  const bool bodiless_status = bodiless(status);

  if (res.stream && !bodiless_status) {
    http::response<http::empty_body> m;
    m.version(version);
    m.result(status);
    copy_headers(m, res.headers);
    const auto size = res.stream->size();
    if (size) {
      m.content_length(*size);
    } else if (version >= 11) {
      m.chunked(true);
    } else {
      keep = false;  // the end of the connection ends the body
    }
    m.keep_alive(keep);
    const bool written = co_await write_message_header_only(c, m, opts);
    if (!written) co_return false;
    if (head) co_return true;
    std::uint64_t sent = 0;
    for (;;) {
      std::optional<std::string_view> piece;
      if (peer_gone) {
        // An endless body may wait long for its next piece: a client that left ends it at once.
        auto raced = co_await (res.stream->next() || peer_gone->async_receive(use_tuple));
        if (raced.index() == 1) co_return false;
        piece = std::get<0>(raced);
      } else {
        piece = co_await res.stream->next();
      }
      if (!piece) break;
      if (piece->empty()) continue;
      error_code ec;
      {
        Limited limited(c, opts.write_timeout);
        if (size || version < 11) {
          std::tie(ec, std::ignore) =
              co_await asio::async_write(*c.sock, asio::buffer(piece->data(), piece->size()), use_tuple);
        } else {
          std::tie(ec, std::ignore) = co_await asio::async_write(
              *c.sock, http::make_chunk(asio::buffer(piece->data(), piece->size())), use_tuple);
        }
      }
      if (ec) co_return false;
      sent += piece->size();
    }
    if (size) co_return sent == *size;  // a short body cannot be told apart: close
    if (version < 11) co_return true;
    Limited limited(c, opts.write_timeout);
    auto [ec, n] = co_await asio::async_write(*c.sock, http::make_chunk_last(), use_tuple);
    co_return !ec;
  }

  if (head || bodiless_status || res.stream) {
    http::response<http::empty_body> m;
    m.version(version);
    m.result(status);
    copy_headers(m, res.headers);
    if (!bodiless_status) m.content_length(res.stream ? res.stream->size().value_or(0) : res.body.size());
    m.keep_alive(keep);
    co_return co_await write_message_header_only(c, m, opts);
  }

  co_return co_await write_plain(c, res, version, keep, opts);
}

asio::awaitable<void> write_refusal(Conn& c, unsigned status, const ServeOptions& opts, std::string_view text = {}) {
  http::response<http::string_body> m;
  m.version(11);
  m.result(status);
  m.keep_alive(false);
  if (!text.empty()) {
    m.set(http::field::content_type, "text/plain; charset=utf-8");
    m.body() = std::string(text);
  }
  m.prepare_payload();
  Limited limited(c, opts.write_timeout);
  co_await http::async_write(*c.sock, m, use_tuple);
}

// Ends a connection whose client may still be sending: stop writing, read and drop what comes
// for a moment, then close, so that the reply is not lost to a reset.
asio::awaitable<void> linger_close(Conn& c) {
  tcp::socket& s = *c.sock;
  error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  {
    Limited limited(c, kLingerTime);
    std::array<char, 16 * 1024> sink;
    std::size_t total = 0;
    while (total < kLingerLimit) {
      auto [e, n] = co_await s.async_read_some(asio::buffer(sink), use_tuple);
      if (e) break;
      total += n;
    }
  }
  s.close(ec);
}

asio::awaitable<void> run_websocket(std::shared_ptr<Conn> c, const Request& req, Response& res) {
  auto& ws = c->ws->ws;
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;  // the endpoint pings on its own grid
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator([headers = res.headers](websocket::response_type& m) {
    for (const auto& f : headers.fields()) {
      if (iequals(f.name, "connection") || iequals(f.name, "upgrade") || iequals(f.name, "sec-websocket-accept") ||
          iequals(f.name, "content-length"))
        continue;
      m.insert(f.name, f.value);
    }
    m.set(http::field::server, "vestrel");
  }));
  ws.read_message_max(kWsMessageMax);
  ws.auto_fragment(false);  // one frame per message

  // The handshake was checked by the endpoint; the websocket layer gets its essentials only.
  http::request<http::empty_body> up{http::verb::get, req.target, 11};
  up.set(http::field::host, req.headers.get("host").value_or("localhost"));
  up.set(http::field::connection, "upgrade");
  up.set(http::field::upgrade, "websocket");
  up.set(http::field::sec_websocket_version, "13");
  up.set(http::field::sec_websocket_key, req.headers.get("sec-websocket-key").value_or(""));
  auto [ec] = co_await ws.async_accept(up, use_tuple);
  if (ec) co_return;
  // From here every byte out goes through the outbox's one writer.
  Outbox& out = c->ws->out;
  ws.next_layer().send_through(&out);
  WebSocket handle(*c->ws);
  auto serve = [&]() -> asio::awaitable<void> {
    co_await res.upgrade(handle);
    out.stop();
    beast::get_lowest_layer(ws).close();
  };
  co_await (out.run(ws.next_layer().next_layer()) && serve());
}

// While an endless body is sent, one read stays outstanding on the socket: what the client
// sends is dropped, and its end (EOF, reset, error) is signalled. It has no time limit.
asio::awaitable<void> watch_peer(std::shared_ptr<Conn> c, std::shared_ptr<Signal> gone) {
  std::array<char, 4096> sink;
  for (;;) {
    if (!c->sock) break;
    auto [ec, n] = co_await c->sock->async_read_some(asio::buffer(sink), use_tuple);
    if (ec) break;
  }
  gone->try_send(error_code{});
}

// Takes the connection over as a websocket, served on a shard strand until it ends.
asio::awaitable<void> serve_websocket(std::shared_ptr<Conn> c, Shards& shards, const Request& req, Response& res) {
  c->phase = Conn::Phase::Stream;
  if (c->shutting_down) co_return;
  auto shard = shards.next();
  c->stop_watch();  // the websocket keeps its own time limits
  error_code ec;
  tcp::socket& old = *c->sock;
  const auto protocol = old.local_endpoint(ec).protocol();
  if (ec) co_return;
  const auto fd = old.release(ec);
  if (ec) co_return;
  tcp::socket moved(shard);
  moved.assign(protocol, fd, ec);
  if (ec) co_return;
  c->ws = std::make_unique<WebSocket::Impl>(beast::tcp_stream(std::move(moved)));
  c->sock.reset();
  co_await asio::co_spawn(shard, run_websocket(c, req, res), asio::use_awaitable);
}

// The connection's buffer as the header reader uses it, watching the bytes the parser takes:
// for a header line folded onto the next (a line feed followed by a space or tab), which the
// parser would quietly join, and for the first "x-peer-secret" line, whose value the peer
// routes compare exactly as sent where the parser trims the white space around it.
class HeadWatch {
 public:
  using const_buffers_type = beast::flat_buffer::const_buffers_type;
  using mutable_buffers_type = beast::flat_buffer::mutable_buffers_type;
  explicit HeadWatch(beast::flat_buffer& b) : b_(b) {}
  std::size_t size() const { return b_.size(); }
  std::size_t max_size() const { return b_.max_size(); }
  std::size_t capacity() const { return b_.capacity(); }
  const_buffers_type data() const { return std::as_const(b_).data(); }
  mutable_buffers_type prepare(std::size_t n) { return b_.prepare(n); }
  void commit(std::size_t n) { b_.commit(n); }
  void consume(std::size_t n) {
    const auto d = std::as_const(b_).data();
    const char* p = static_cast<const char*>(d.data());
    for (std::size_t i = 0; i < std::min(n, d.size()); ++i) watch(p[i]);
    b_.consume(n);
  }
  bool folded() const { return folded_; }
  // The value of the first "x-peer-secret" line after the colon and its one separating space
  // or tab, untrimmed; nothing when there is no such line.
  const std::optional<std::string>& raw_peer_secret() const { return secret_; }

 private:
  static constexpr std::string_view kSecretName = "x-peer-secret:";
  void watch(char c) {
    if (last_ == '\n' && (c == ' ' || c == '\t')) folded_ = true;
    if (last_ == '\n') matched_ = 0;
    last_ = c;
    if (capturing_) {
      if (c == '\r' || c == '\n') {
        capturing_ = false;
        return;
      }
      if (!separator_taken_) {
        separator_taken_ = true;
        if (c == ' ' || c == '\t') return;
      }
      secret_->push_back(c);
      return;
    }
    if (matched_ < 0 || secret_) return;
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kSecretName[static_cast<std::size_t>(matched_)]) {
      matched_ = -1;
      return;
    }
    if (static_cast<std::size_t>(++matched_) == kSecretName.size()) {
      secret_.emplace();
      capturing_ = true;
      matched_ = -1;
    }
  }
  beast::flat_buffer& b_;
  char last_ = 0;
  bool folded_ = false;
  int matched_ = 0;  // bytes of the name matched on this line; -1 once the line cannot match
  bool capturing_ = false;
  bool separator_taken_ = false;
  std::optional<std::string> secret_;
};

// A body is framed by "chunked" alone or by its length: any other transfer coding (or a list
// such as "gzip, chunked") would hand the route a body it cannot read. HTTP/1.0 has no
// transfer codings: one there is faulty framing (RFC 9112, section 6.1), whatever it names.
bool transfer_coding_ok(const http::request_header<>& h) {
  auto [first, last] = h.equal_range(http::field::transfer_encoding);
  if (first == last) return true;
  if (h.version() < 11 || std::next(first) != last) return false;
  return iequals(trim_ows(first->value()), "chunked");
}

// A Host value as RFC 3986 writes a host and port: a name, an address or a bracketed IPv6
// literal; empty for a target without authority.
bool is_host_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~%!$&'()*+,;=:[]").find(c) != std::string_view::npos;
  });
}

// HTTP/1.1 asks for exactly one Host field (RFC 9112, section 3.2), and any Host holds a host:
// the refusal's text, or none when the head has it.
std::optional<std::string_view> host_fault(const http::request_header<>& h) {
  auto [first, last] = h.equal_range(http::field::host);
  if (h.version() >= 11) {
    if (first == last) return "HTTP/1.1 request without a Host header";
    if (std::next(first) != last) return "more than one Host header";
  }
  for (auto it = first; it != last; ++it)
    if (!is_host_value(it->value())) return "invalid Host header";
  return std::nullopt;
}

asio::awaitable<void> session(std::shared_ptr<Conn> c, Router router, std::shared_ptr<Shards> shards,
                              std::shared_ptr<Registry> reg, ServeOptions opts) {
  // What a burst of connections left (their buffers, the bodies they sent, their websockets)
  // goes back once they have gone: declared first, so it runs once the rest is freed.
  struct ReturnMemory {
    ~ReturnMemory() { util::return_freed_memory_soon(); }
  } return_memory;
  tcp::socket& s = *c->sock;
  ConnPlaces places(*reg, *c);
  struct StopWatch {
    Conn& c;
    ~StopWatch() { c.stop_watch(); }
  } stop_watch{*c};
  util::SocketAddr remote;
  {
    error_code ec;
    auto ep = s.remote_endpoint(ec);
    if (!ec) remote = util::SocketAddr::of(ep);
  }
  beast::flat_buffer buf;
  bool linger = false;
  bool first = true;
  const auto head_limit = std::min(opts.header_timeout, opts.head_timeout);
  for (;;) {
    if (c->shutting_down) break;
    c->phase = Conn::Phase::Idle;
    c->mark_idle();
    // A kept-alive connection may wait its idle time for the next request; once a request has
    // begun, or from a new connection's start, its head must come within the head's limit.
    if (!first && buf.size() == 0) {
      Limited limited(*c, opts.header_timeout);
      auto [wait_ec] = co_await s.async_wait(tcp::socket::wait_read, use_tuple);
      if (wait_ec) break;
    }
    first = false;
    http::request_parser<http::empty_body> hp;
    hp.header_limit(kHeaderLimit);
    hp.body_limit(boost::none);  // each route sets its own once the gates passed
    HeadWatch watched(buf);
    c->arm(head_limit);
    auto [ec, n] = co_await http::async_read_header(s, watched, hp, use_tuple);
    c->disarm();
    if (!c->mark_busy()) break;  // closed to make room for a new connection
    if (!ec && (watched.folded() || !transfer_coding_ok(hp.get()))) {
      co_await write_refusal(*c, 400, opts);
      linger = true;
      break;
    }
    if (!ec) {
      if (auto fault = host_fault(hp.get())) {
        co_await write_refusal(*c, 400, opts, *fault);
        linger = true;
        break;
      }
    }
    if (ec) {
      const bool parse_fault = ec.category() == http::make_error_code(http::error::bad_method).category() &&
                               ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (parse_fault) {
        co_await write_refusal(*c, ec == http::error::header_limit ? 431 : 400, opts);
        linger = true;
      }
      break;
    }
    c->phase = Conn::Phase::Busy;
    const auto& h = hp.get();
    const bool head = h.method() == http::verb::head;
    const unsigned version = h.version();
    bool keep = h.keep_alive();
    Request req = to_request(h, remote, watched.raw_peer_secret());
    if (req.upgradable) req.websocket_places = &places;
    WireBody body(*c, buf, hp, opts);
    Response res = co_await router.handle(req, &body);

    if (res.upgrade && res.status == 101) {
      co_await serve_websocket(c, *shards, req, res);
      co_return;
    }
    std::shared_ptr<Signal> peer_gone;
    if (res.stream && res.stream->endless() && !head) {
      c->phase = Conn::Phase::Stream;
      if (c->shutting_down) break;
      peer_gone = std::make_shared<Signal>(c->ex, 1);
      asio::co_spawn(c->ex, watch_peer(c, peer_gone), asio::detached);
    }
    if (c->shutting_down || !body.drainable() || peer_gone) keep = false;
    bool written = false;
    if (plain_reply(res, head)) {
      written = co_await write_plain(*c, res, version, keep, opts);
    } else {
      written = co_await write_response(*c, res, version, keep, head, opts, peer_gone);
    }
    if (!written) break;
    if (!keep) {
      linger = !body.complete();
      break;
    }
    if (!body.complete()) {
      const bool drained = co_await body.drain();
      if (!drained) break;
    }
    // A long head or body grows the buffer: a kept-alive connection need not keep it.
    if (buf.size() == 0 && buf.capacity() > kKeptBuffer) buf.shrink_to_fit();
  }
  if (c->sock) {
    if (linger) {
      co_await linger_close(*c);
    } else {
      error_code ec;
      c->sock->shutdown(tcp::socket::shutdown_send, ec);
      c->sock->close(ec);
    }
  }
}

bool transient_accept_error(const error_code& ec) {
  return util::out_of_descriptors(ec) || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted;
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Router router, std::shared_ptr<Registry> reg,
                                  ServeOptions opts, std::optional<std::size_t> cap, std::optional<std::string>& failure) {
  auto shards = std::make_shared<Shards>(acceptor.get_executor(), opts.stream_threads);
  // Out of descriptors, every retry fails alike until some are freed: one line a second.
  util::RateLimitedCount no_descriptors(std::chrono::seconds(1));
  util::RateLimitedCount over_cap(std::chrono::minutes(1));
  for (;;) {
    auto strand = asio::make_strand(acceptor.get_executor());
    auto [ec, sock] = co_await acceptor.async_accept(asio::any_io_executor(strand), use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      if (transient_accept_error(ec)) {
        auto pause_for = std::chrono::milliseconds(50);
        if (util::out_of_descriptors(ec)) {
          // Something beside the clients took more than the budget left it: a connection that
          // waits for its next request gives its descriptor to the clients waiting to connect.
          auto idle = reg->claim_oldest_idle();
          if (idle) asio::post(idle->ex, [idle] { idle->close(); });
          pause_for = idle ? std::chrono::milliseconds(1) : std::chrono::milliseconds(100);
          if (auto count = no_descriptors.add()) {
            log::warn(kTarget, "accept failed", {{"error", error_text(ec)}, {"count", *count}});
          }
        } else {
          log::warn(kTarget, "accept failed", {{"error", error_text(ec)}});
        }
        asio::steady_timer pause(acceptor.get_executor(), pause_for);
        co_await pause.async_wait(use_tuple);
        continue;
      }
      failure = error_text(ec);
      co_return;
    }
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Conn>(std::move(sock));
    // At the cap a new client is served in the place of the one idle the longest: a crowd of
    // idle or stalled connections never keeps the API from answering.
    if (cap && reg->size() >= *cap) {
      if (auto idle = reg->claim_oldest_idle()) {
        asio::post(idle->ex, [idle] { idle->close(); });
      } else {
        if (auto refused = over_cap.add())
          log::warn(kTarget, "HTTP connections at cap, none idle; refusing", {{"cap", *cap}, {"refused", *refused}});
        c->close();
        continue;
      }
    }
    if (!reg->add(c)) {
      c->close();
      continue;
    }
    asio::co_spawn(c->ex, session(c, router, shards, reg, opts),
                   asio::bind_cancellation_slot(c->cancel.slot(), [reg, c](std::exception_ptr) { reg->remove(c.get()); }));
  }
}

}  // namespace

WebsocketLimits websocket_limits(std::size_t connection_cap) {
  WebsocketLimits l;
  l.total = std::max<std::size_t>(1, connection_cap / 4 * 3 + connection_cap % 4 * 3 / 4);
  l.per_caller = std::max<std::size_t>(1, l.total / 2);
  return l;
}

std::string response_head(unsigned version, unsigned status, const Headers& headers, std::uint64_t length, bool keep) {
  std::size_t size = 64;
  for (const auto& f : headers.fields()) size += f.name.size() + f.value.size() + 4;
  std::string out;
  out.reserve(size);
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += static_cast<char>('0' + status / 100);
  out += static_cast<char>('0' + status / 10 % 10);
  out += static_cast<char>('0' + status % 10);
  out += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& f : headers.fields()) {
    if (framing_field(f.name)) continue;
    out += f.name;
    out += ": ";
    out += trim_ows(f.value);
    out += "\r\n";
  }
  out += "Content-Length: ";
  out += std::to_string(length);
  out += "\r\n";
  if (version < 11 && keep) out += "Connection: keep-alive\r\n";
  if (version >= 11 && !keep) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// ---- Server -------------------------------------------------------------------------------------

struct Server::Impl {
  explicit Impl(asio::any_io_executor ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

std::expected<Server, std::string> Server::listen(asio::any_io_executor executor, const util::SocketAddr& addr) {
  auto impl = std::make_unique<Impl>(executor);
  const tcp::endpoint ep = addr.endpoint();
  error_code ec;
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(error_text(ec));
  return Server(std::move(impl));
}

std::uint16_t Server::local_port() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

namespace {

// Runs on a strand: the accept loop races the shutdown signal, and the drain the deadline,
// and a race's branches meet in each other's cancellation. On the bare runtime they would
// complete on any of its threads at once.
asio::awaitable<std::expected<void, std::string>> serve_on_strand(tcp::acceptor& acceptor, Router router,
                                                                  ShutdownSignal shutdown, ServeOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  // Made before the first connection, which may come with the descriptors nearly all taken.
  util::prepare_returning_freed_memory();
  auto reg = std::make_shared<Registry>();
  std::optional<std::size_t> cap = opts.max_connections;
  if (!cap) {
    if (const auto limit = util::open_file_limit()) cap = util::budget_descriptors(*limit, 0).http;
  }
  std::optional<WebsocketLimits> ws;
  if (cap) ws = websocket_limits(*cap);
  if (opts.max_websockets) ws = WebsocketLimits{*opts.max_websockets, ws ? ws->per_caller : *opts.max_websockets};
  if (ws && opts.max_websockets_per_caller) ws->per_caller = *opts.max_websockets_per_caller;
  reg->limit_websockets(ws);
  std::optional<std::string> failure;
  co_await (accept_loop(acceptor, router, reg, opts, cap, failure) || shutdown.wait());
  error_code ec;
  acceptor.close(ec);

  auto idle = std::make_shared<Signal>(ex, 1);
  for (auto& c : reg->begin_shutdown(idle)) {
    asio::post(c->ex, [c] {
      c->shutting_down = true;
      if (c->phase != Conn::Phase::Busy) c->close();
    });
  }
  asio::steady_timer deadline(ex, opts.drain_timeout);
  auto drained = co_await (idle->async_receive(use_tuple) || deadline.async_wait(use_tuple));
  if (drained.index() == 1) {
    for (auto& c : reg->snapshot()) {
      asio::post(c->ex, [c] {
        c->close();
        c->cancel.emit(asio::cancellation_type::terminal);
      });
    }
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> Server::serve(Router router, ShutdownSignal shutdown,
                                                                ServeOptions opts) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, serve_on_strand(impl_->acceptor, std::move(router), std::move(shutdown), opts),
                                    asio::use_awaitable);
}

}  // namespace vestrel::api
