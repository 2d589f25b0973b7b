// The Beast websocket behind `api::WebSocket`. Included only by the server's own .cpp files.
#pragma once
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "api/http/websocket.hpp"
#include "api/http/ws_frames.hpp"
#include "api/log_target.hpp"
#include "util/log.hpp"
#include "util/memory.hpp"
#include "util/net.hpp"

namespace vestrel::api {

// Everything that goes out on an upgraded connection, written by one writer in the order it
// was queued: the frames the endpoint sends (often built once and shared by every client) and
// the control frames the websocket layer answers with, which it hands over here instead of
// writing them itself. Whatever has queued up while a write was under way goes out in the next
// write, as one gathered write. Used on the connection's strand only.
//
// What waits behind the writer is bounded: a client that reads nothing while more is queued
// for it (its pings answered by the thousand, say) is closed, with one WARN, once the queue
// passes `limit_unread` frames. A frame queued behind nothing is always taken.
class Outbox {
 public:
  using Frame = std::shared_ptr<const std::string>;
  // The most buffers one gathered write takes (Asio's, and the kernel's usual IOV_MAX is more).
  static constexpr std::size_t kGatherMax = 64;
  // Unless the endpoint sets its own: many times what an endpoint that waits for each of its
  // messages to be written has queued at once.
  static constexpr std::size_t kUnreadMost = 256;

  explicit Outbox(boost::asio::ip::tcp::socket& socket) : socket_(socket), wake_(socket.get_executor()), progress_(socket.get_executor()) {
    // Waits on these end only by `cancel`, which wakes every waiter and leaves the expiry.
    wake_.expires_at(boost::asio::steady_timer::time_point::max());
    progress_.expires_at(boost::asio::steady_timer::time_point::max());
  }

  // Queues a frame; the number to wait for with `written`.
  std::uint64_t push(Frame f) {
    if (failed_ || stopping_) return queued_;
    if (!queue_.empty() && queue_.size() >= unread_most_) {
      refuse_unread();
      return queued_;
    }
    queue_.push_back(std::move(f));
    wake_.cancel();
    return ++queued_;
  }
  bool failed() const { return failed_; }
  // The most frames the queue may hold.
  void limit_unread(std::size_t frames) { unread_most_ = std::max<std::size_t>(frames, 1); }

  // With nothing queued, writes `frames` at once as far as the socket takes them without
  // waiting (one gathered write) and queues the rest; otherwise queues them all (`idle` says
  // whether anything is left to write, `failed` whether the socket failed).
  void write_or_push(boost::asio::ip::tcp::socket& socket, std::span<const Frame> frames) {
    if (failed_ || stopping_) return;
    if (frames.empty()) return;
    if (!queue_.empty()) {
      for (const auto& f : frames) push(f);
      return;
    }
    // One write takes at most 64 pieces of memory (Asio's limit of a gathered write): more
    // frames than that go as one buffer, or the socket would take only the first 64 and the
    // rest would wait for the writer, the client leaving the sweeps while its share of the
    // channel runs on.
    Frame joined;
    if (frames.size() > kGatherMax) {
      joined = joined_frames(frames);
      frames = std::span(&joined, 1);
    }
    boost::asio::const_buffer buffers[kGatherMax];
    const std::size_t n = frames.size();
    for (std::size_t i = 0; i < n; ++i) buffers[i] = boost::asio::buffer(*frames[i]);
    boost::system::error_code ec;
    std::size_t done = socket.write_some(std::span(buffers, n), ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      done = 0;
    } else if (ec) {
      failed_ = true;
      socket.close(ec);
      progress_.cancel();
      return;
    }
    std::size_t whole = 0;  // frames written completely
    while (whole < n && done >= frames[whole]->size()) done -= frames[whole++]->size();
    if (whole == n) return;
    if (done > 0) {
      push(std::make_shared<const std::string>(frames[whole]->substr(done)));
      ++whole;
    }
    for (std::size_t i = whole; i < n; ++i) push(frames[i]);
  }
  // Nothing queued is also nothing being written (a frame leaves the queue once written).
  bool idle() const { return queue_.empty(); }
  // Called on the strand each time the writer has written everything queued, and when writing
  // failed: whoever holds more to send may write it now.
  void on_drained(std::function<void()> fn) { on_drained_ = std::move(fn); }

  // True once every frame up to number `n` has been written; false once writing failed.
  boost::asio::awaitable<bool> written(std::uint64_t n) {
    while (written_ < n && !failed_ && !stopped_) {
      co_await progress_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      // The caller gave up (its loop ends): the frames stay queued.
      const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) co_return false;
    }
    co_return written_ >= n;
  }

  // The writer, until `stop` or a failed write; a failed write closes the socket, which ends
  // the reads too.
  boost::asio::awaitable<void> run(boost::beast::tcp_stream& stream) {
    std::vector<boost::asio::const_buffer> buffers;
    buffers.reserve(kGatherMax);
    for (;;) {
      if (queue_.empty()) {
        if (stopping_) break;
        co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none) break;
        continue;
      }
      const std::size_t n = std::min(queue_.size(), kGatherMax);
      buffers.clear();
      for (std::size_t i = 0; i < n; ++i) buffers.emplace_back(queue_[i]->data(), queue_[i]->size());
      auto [ec, bytes] = co_await boost::asio::async_write(stream.socket(), buffers,
                                                           boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) {
        failed_ = true;
        boost::system::error_code ignored;
        stream.socket().close(ignored);
        break;
      }
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      written_ += n;
      progress_.cancel();
      if (queue_.empty() && on_drained_) on_drained_();
    }
    queue_.clear();
    stopped_ = true;
    progress_.cancel();
    if (on_drained_) on_drained_();
  }

  // Nothing more is queued; the writer ends once the queue is empty (or the socket closes).
  void stop() {
    stopping_ = true;
    wake_.cancel();
  }

 private:
  // The client left too much unread: it is closed, which ends the writer's write and the
  // endpoint's reads; what is queued goes with the writer.
  void refuse_unread() {
    failed_ = true;
    boost::system::error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    log::warn(kTarget, "websocket client not reading; closing",
              {{"peer", ec ? std::string("unknown") : util::SocketAddr::of(peer).to_string()},
               {"unread_frames", queue_.size() + 1}});
    socket_.close(ec);
    wake_.cancel();
    progress_.cancel();
  }

  boost::asio::ip::tcp::socket& socket_;
  std::deque<Frame> queue_;
  std::size_t unread_most_ = kUnreadMost;
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
  bool failed_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  std::function<void()> on_drained_;
  boost::asio::steady_timer wake_;
  boost::asio::steady_timer progress_;
};

// The TCP stream under the websocket layer, refusing as a read error a client frame over the
// frame limit or one without a mask: the stream then ends without a close message of ours.
class GuardedStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  explicit GuardedStream(next_layer_type&& s) : next_(std::move(s)) {}
  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }
  void limit_messages(std::uint64_t bytes) { guard_.limit_messages(bytes); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            next_.async_read_some(buffers, std::move(self));
            return;
          }
          if (!ec && !check(buffers, n)) ec = boost::beast::websocket::error::message_too_big;
          self.complete(ec, n);
        },
        token, next_);
  }

  // From now on what the websocket layer writes (its pongs and close replies) is queued in
  // `out` and reported written at once: only the outbox's writer writes to the socket.
  void send_through(Outbox* out) {
    out_ = out;
    boost::system::error_code ignored;
    next_.socket().non_blocking(true, ignored);  // the writes made here never wait
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (!out_) {
            next_.async_write_some(b, std::move(handler));
            return;
          }
          std::string bytes;
          bytes.reserve(boost::asio::buffer_size(b));
          for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it) {
            boost::asio::const_buffer piece(*it);
            bytes.append(static_cast<const char*>(piece.data()), piece.size());
          }
          const std::size_t n = bytes.size();
          boost::system::error_code ec;
          if (out_->failed()) {
            ec = boost::asio::error::broken_pipe;
          } else {
            // With nothing queued the frame is written at once, as far as the socket takes it:
            // a close reply then leaves before the websocket layer shuts the connection down.
            std::size_t done = 0;
            if (out_->idle()) {
              boost::system::error_code wec;
              done = next_.socket().write_some(boost::asio::buffer(bytes), wec);
              if (wec) done = 0;
            }
            if (done < bytes.size()) out_->push(std::make_shared<const std::string>(bytes.substr(done)));
          }
          auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
          boost::asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, ec ? 0 : n); });
        },
        token, buffers);
  }

 private:
  template <class Buffers>
  bool check(const Buffers& buffers, std::size_t n) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); n > 0 && it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::const_buffer b(*it);
      const std::size_t take = std::min(n, b.size());
      n -= take;
      if (guard_.feed({static_cast<const std::uint8_t*>(b.data()), take}) != WsFrameGuard::Fault::None) return false;
    }
    return true;
  }

  next_layer_type next_;
  WsFrameGuard guard_;
  Outbox* out_ = nullptr;
};

inline void teardown(boost::beast::role_type role, GuardedStream& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, GuardedStream& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

struct WebSocket::Impl {
  explicit Impl(boost::beast::tcp_stream&& s) : ws(std::move(s)), out(boost::beast::get_lowest_layer(ws).socket()) {}
  boost::beast::websocket::stream<GuardedStream> ws;
  Outbox out;
  // A long message is mapped on its own, so that it leaves nothing in the threads' heaps.
  boost::beast::basic_flat_buffer<util::BlockAllocator<char>> in;
  std::function<void()> on_control;
};

}  // namespace vestrel::api
