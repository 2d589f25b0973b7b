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
// Carries a handler's websocket calls to the connection's Impl. Outgoing frames are built here and
// go through the queue impl.out, while Beast's stream reads the incoming messages into impl.in.
// Sends push a frame and wait for its number to be written; write_now hands over finished frames
// without waiting. With this completion token a failed operation yields an error code instead of
// throwing, which read turns into an empty result.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::size_t kKeptReadBuffer = 64 * 1024;

// The coroutine starts only when awaited, so the payload must stay alive until then. From the push
// on, the queue holds a frame with its own copy.
asio::awaitable<bool> send_one(WebSocket::Impl& impl, std::uint8_t opcode, std::string_view payload) {
  const auto n = impl.out.push(std::make_shared<const std::string>(server_frame(opcode, payload)));
  co_return co_await impl.out.written(n);
}

}  // namespace

asio::awaitable<bool> WebSocket::send_text(std::string_view text) { return send_one(*impl_, kTextFrame, text); }

asio::awaitable<bool> WebSocket::send_binary(std::span<const std::uint8_t> data) {
  return send_one(*impl_, kBinaryFrame, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

void WebSocket::write_now(std::span<const std::shared_ptr<const std::string>> frames) {
  impl_->out.write_or_push(beast::get_lowest_layer(impl_->ws).socket(), frames);
}

bool WebSocket::failed() const { return impl_->out.failed(); }

bool WebSocket::writing() const { return !impl_->out.idle(); }

void WebSocket::on_drained(std::function<void()> fn) { impl_->out.on_drained(std::move(fn)); }

asio::awaitable<bool> WebSocket::ping() {
  // Built once and shared by all connections, since a ping without payload is the same bytes for
  // each.
  static const auto kPing = std::make_shared<const std::string>(server_frame(kPingFrame, {}));
  const auto n = impl_->out.push(kPing);
  co_return co_await impl_->out.written(n);
}

asio::awaitable<std::optional<WebSocket::Message>> WebSocket::read() {
  // This empties the buffer that payload() points into, so a view of the previous message ends
  // here.
  impl_->in.clear();
  // A long message leaves the buffer at its size: it goes, for the lifetime of the stream would
  // keep it, however seldom such a message comes.
  if (impl_->in.capacity() > kKeptReadBuffer) impl_->in.shrink_to_fit();
  auto [ec, n] = co_await impl_->ws.async_read(impl_->in, use_tuple);
  if (ec) co_return std::nullopt;
  co_return impl_->ws.got_text() ? Message::Text : Message::Binary;
}

std::string_view WebSocket::payload() const {
  auto d = impl_->in.cdata();
  return {static_cast<const char*>(d.data()), d.size()};
}

void WebSocket::limit_messages(std::size_t bytes) { impl_->ws.next_layer().limit_messages(bytes); }

void WebSocket::limit_send_buffer(std::size_t bytes) {
  boost::system::error_code ec;  // a socket that refuses keeps the kernel's own sizing
  beast::get_lowest_layer(impl_->ws).socket().set_option(asio::socket_base::send_buffer_size(static_cast<int>(bytes)), ec);
}

void WebSocket::limit_unread(std::size_t frames) { impl_->out.limit_unread(frames); }

void WebSocket::on_control(std::function<void()> fn) {
  impl_->on_control = std::move(fn);
  // Captures the Impl pointer and not this, so the callback does not depend on the handle's
  // address. Close frames are left out because they are no sign of life; they end the read.
  impl_->ws.control_callback([impl = impl_](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close && impl->on_control) impl->on_control();
  });
}

void WebSocket::close() { beast::get_lowest_layer(impl_->ws).close(); }

}  // namespace vestrel::api
