// A server-side websocket as handlers see it, without the server library: messages sent one
// frame each, pings, and a read that reports every sign of life from the client.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace vestrel::api {

// Handed to an upgrade function by the server, valid until that function returns; used on the
// strand the function runs on. Sends queue up behind each other and are written in order, what
// has queued up meanwhile in one write; each completes once its bytes are written. One read may
// be outstanding beside them; the server answers the client's pings itself.
class WebSocket {
 public:
  enum class Message { Text, Binary };
  struct Impl;
  explicit WebSocket(Impl& impl) : impl_(&impl) {}

  // One message in a single frame; false when the connection failed.
  boost::asio::awaitable<bool> send_text(std::string_view text);
  boost::asio::awaitable<bool> send_binary(std::span<const std::uint8_t> data);
  // Whole frames built beforehand (`server_frame`), shared with other connections as they are,
  // without waiting: what the socket takes at once is written (in one gathered write when
  // nothing else is queued), the rest queued behind (`writing` until it is out).
  void write_now(std::span<const std::shared_ptr<const std::string>> frames);
  // Writing failed (the connection is closed).
  bool failed() const;
  // Something queued is still being written.
  bool writing() const;
  // Called each time everything queued has been written, and when writing failed; an empty
  // function unsets it.
  void on_drained(std::function<void()> fn);
  // A ping with an empty payload.
  boost::asio::awaitable<bool> ping();

  // The client's next message (its payload in `payload()` until the next read); nothing once the
  // client closed, the connection failed or a limit was broken (a message over 64 MiB or the
  // endpoint's own limit, an unmasked frame). Pings and pongs that arrive while reading are
  // reported to `on_control`.
  boost::asio::awaitable<std::optional<Message>> read();
  std::string_view payload() const;
  // Lowers the size of a message the client may send; a longer one ends the connection as an
  // unmasked frame does, without a close message.
  void limit_messages(std::size_t bytes);
  // Bounds what the kernel holds queued for the client (it keeps about twice `bytes`): for a
  // client that stops reading, that much instead of the megabytes the kernel would grow to.
  void limit_send_buffer(std::size_t bytes);
  // Bounds the frames that wait to be written behind what the socket took, the endpoint's
  // messages and the pongs and close replies the server answers with alike: a client that
  // leaves more unread is closed, with a WARN. 256 unless set.
  void limit_unread(std::size_t frames);
  void on_control(std::function<void()> fn);

  // Ends the connection without a close message.
  void close();

 private:
  Impl* impl_;
};

}  // namespace vestrel::api
