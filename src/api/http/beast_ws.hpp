// The Beast websocket behind `api::WebSocket`. Included only by the server's own .cpp files.
#pragma once
#include <functional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "api/http/websocket.hpp"

namespace vestrel::api {

struct WebSocket::Impl {
  explicit Impl(boost::beast::tcp_stream&& s) : ws(std::move(s)) {}
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws;
  boost::beast::flat_buffer in;
  std::function<void()> on_control;
};

}  // namespace vestrel::api
