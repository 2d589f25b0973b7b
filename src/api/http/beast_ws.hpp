// The Beast websocket behind `api::WebSocket`. Included only by the server's own .cpp files.
#pragma once
#include <algorithm>
#include <functional>
#include <utility>

#include <boost/asio/compose.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "api/http/websocket.hpp"
#include "api/http/ws_frames.hpp"

namespace vestrel::api {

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

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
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
  explicit Impl(boost::beast::tcp_stream&& s) : ws(std::move(s)) {}
  boost::beast::websocket::stream<GuardedStream> ws;
  boost::beast::flat_buffer in;
  std::function<void()> on_control;
};

}  // namespace vestrel::api
