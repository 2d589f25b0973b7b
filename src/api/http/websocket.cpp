// The websocket handle over Beast.
#include "api/http/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/http/beast_ws.hpp"

namespace vestrel::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<bool> WebSocket::send_text(std::string_view text) {
  impl_->ws.text(true);
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(text.data(), text.size()), use_tuple);
  co_return !ec;
}

asio::awaitable<bool> WebSocket::send_binary(std::span<const std::uint8_t> data) {
  impl_->ws.binary(true);
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(data.data(), data.size()), use_tuple);
  co_return !ec;
}

asio::awaitable<bool> WebSocket::ping() {
  auto [ec] = co_await impl_->ws.async_ping({}, use_tuple);
  co_return !ec;
}

asio::awaitable<std::optional<WebSocket::Message>> WebSocket::read() {
  impl_->in.clear();
  auto [ec, n] = co_await impl_->ws.async_read(impl_->in, use_tuple);
  if (ec) co_return std::nullopt;
  co_return impl_->ws.got_text() ? Message::Text : Message::Binary;
}

std::string_view WebSocket::payload() const {
  auto d = impl_->in.cdata();
  return {static_cast<const char*>(d.data()), d.size()};
}

void WebSocket::limit_messages(std::size_t bytes) { impl_->ws.next_layer().limit_messages(bytes); }

void WebSocket::on_control(std::function<void()> fn) {
  impl_->on_control = std::move(fn);
  impl_->ws.control_callback([impl = impl_](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close && impl->on_control) impl->on_control();
  });
}

void WebSocket::close() { beast::get_lowest_layer(impl_->ws).close(); }

}  // namespace vestrel::api
