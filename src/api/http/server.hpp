// The HTTP/1.1 server of the process: keep-alive connections served by a `Router`, one coroutine
// each on the shared io_context, and a graceful shutdown with a bounded drain.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/http/router.hpp"
#include "config/config.hpp"
#include "util/one_shot.hpp"

namespace vestrel::api {

// Fired once by the orchestrator (Ctrl+C); copies share it. Safe from any thread.
using ShutdownSignal = util::OneShot;

struct ServeOptions {
  // After the shutdown signal, how long open connections may take to finish their request.
  std::chrono::milliseconds drain_timeout{10'000};
  // Keep-alive idle time plus the time to read a request header.
  std::chrono::milliseconds header_timeout{60'000};
  // Time to read a request body.
  std::chrono::milliseconds body_timeout{60'000};
  // Time to write one piece of a response.
  std::chrono::milliseconds write_timeout{60'000};
  // Time to read a request head once its first byte came, and the first head of a connection
  // from its start (the shorter of this and `header_timeout`): a client that opens a connection
  // and trickles, or sends nothing, holds its descriptor for seconds, not a minute.
  std::chrono::milliseconds head_timeout{10'000};
  // Connections open at once; none: HTTP's share of the open-file limit when no control port
  // runs (`util::budget_descriptors`). One more closes the connection idle the longest, or, when
  // none is idle, is closed itself.
  std::optional<std::size_t> max_connections{};
  // Websockets open at once, in all and for one caller; none: from the connection cap
  // (`websocket_limits`).
  std::optional<std::size_t> max_websockets{};
  std::optional<std::size_t> max_websockets_per_caller{};
  // Upgraded websockets run on threads of their own, so that an event's fan-out to many
  // clients never holds up a request; false keeps them on the server's threads (a test that
  // must order what a stream does against a request).
  bool stream_threads = true;
};

// Websockets never idle, so the cap's rule (the connection idle the longest gives way) never
// frees one: they may take three quarters of the connection cap, so that plain requests always
// keep a quarter, and one caller (a signed-in user, else a client address) half of that, so
// that one session cannot take them all.
struct WebsocketLimits {
  std::size_t total = 0;
  std::size_t per_caller = 0;
};
WebsocketLimits websocket_limits(std::size_t connection_cap);

// The head of a reply whose body of `length` bytes is sent whole, byte for byte as Beast's
// serializer writes it: status line, the handler's fields in order (framing fields left out,
// values trimmed), Content-Length, and the Connection field that `keep` needs at `version`.
std::string response_head(unsigned version, unsigned status, const Headers& headers, std::uint64_t length, bool keep);

class Server {
 public:
  // Binds and listens; the error is the operating system's text.
  static std::expected<Server, std::string> listen(boost::asio::any_io_executor executor, const util::SocketAddr& addr);

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  std::uint16_t local_port() const;

  // Serves until `shutdown` fires, then stops accepting, closes websockets and endless streams,
  // lets in-flight requests finish (reading no further request on a kept-alive connection) and
  // after `drain_timeout` closes whatever is still open. An error only when accepting failed
  // for good.
  boost::asio::awaitable<std::expected<void, std::string>> serve(Router router, ShutdownSignal shutdown,
                                                                 ServeOptions opts = {});

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vestrel::api
