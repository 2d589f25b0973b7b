// Test clients for the HTTP API over Beast, every wait bounded: an HTTP/1.1 keep-alive client,
// a websocket client, a raw websocket client that sees individual frames (and answers nothing
// by itself), and an in-process server on a free loopback port.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "api/http/router.hpp"
#include "api/http/server.hpp"
#include "app/state.hpp"

namespace vestrel::test {

using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  unsigned status = 0;  // 0: no reply (see `error`)
  unsigned version = 11;
  Fields headers;
  std::string body;
  std::string error;

  // The first header of that name (case ignored).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  // The cookie that the first set-cookie header sets, as a cookie header sends it back
  // ("name=value"); empty without one.
  std::string cookie() const;
};

// One connection to 127.0.0.1:port, opened on first use and again after the server closed it.
// A request carries "host: 127.0.0.1:<port>" unless `headers` names a host, and a
// content-length when it has a body or is a POST, PUT or PATCH.
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port, std::chrono::milliseconds timeout = 5s);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Reply request(std::string_view method, std::string_view target, const Fields& headers = {},
                std::string_view body = {});
  Reply get(std::string_view target, const Fields& headers = {}) { return request("GET", target, headers); }

  // Writes bytes as they are (a hand-made request or body); false on failure.
  bool send_raw(std::string_view bytes);
  // Reads one response; an interim "100 Continue" is a response of its own. `head`: the
  // response to a HEAD request (no body follows).
  Reply read_reply(bool head = false);
  // True when the server ends the connection within the timeout; data still arriving is dropped.
  bool wait_closed();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A websocket client (answers pings, as browsers do).
class WsClient {
 public:
  // Nothing when the handshake failed; `reply` then holds the server's answer. On success
  // `reply` holds the 101.
  static std::unique_ptr<WsClient> connect(std::uint16_t port, std::string_view target, const Fields& headers,
                                           Reply* reply = nullptr);
  ~WsClient();

  // The next message (text or binary), nothing on timeout or once the connection ended.
  std::optional<std::string> read(std::chrono::milliseconds timeout = 5s);
  bool send_text(std::string_view text);
  // True when the server ends the connection within the timeout (messages meanwhile are dropped).
  bool wait_closed(std::chrono::milliseconds timeout = 5s);
  // Whether the server sent a close frame before the end.
  bool got_close_frame() const;

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A websocket client that does its own framing: it reads frames one by one (pings included)
// and sends only what the test tells it to, so it can stay silent.
class RawWsClient {
 public:
  struct Frame {
    int opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
    bool fin = true;
    std::string payload;
  };
  // Performs the handshake by hand; nothing unless the server answered 101.
  static std::unique_ptr<RawWsClient> connect(std::uint16_t port, std::string_view target, const Fields& headers,
                                              Reply* reply = nullptr);
  ~RawWsClient();

  // The next frame; nothing on timeout or when the connection ended (`ended()`).
  std::optional<Frame> read_frame(std::chrono::milliseconds timeout = 5s);
  bool ended() const;
  // A masked frame from the client.
  bool send_frame(int opcode, std::string_view payload);
  // Bytes as they are, a frame header without its payload for instance.
  bool send_raw(std::string_view bytes);

  struct Impl;

 private:
  explicit RawWsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The handshake headers of a websocket request (key, version, upgrade).
Fields ws_handshake_headers();

// A router served on 127.0.0.1 on a free port by its own io_context threads.
class TestServer {
 public:
  explicit TestServer(api::Router router, api::ServeOptions opts = {}, int threads = 2);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  boost::asio::io_context& io() { return io_; }
  const api::ShutdownSignal& shutdown_signal() const { return shutdown_; }

  // Fires the shutdown signal and waits for `serve` to return; false when it did not in time.
  bool stop(std::chrono::milliseconds timeout = 15s);
  // Waits for `serve` to return (after a shutdown fired elsewhere).
  bool wait_stopped(std::chrono::milliseconds timeout);
  // What `serve` returned, once it has.
  std::optional<std::expected<void, std::string>> result() const;

 private:
  // Lives as long as the process (see `lasting_io_context`).
  boost::asio::io_context& io_;
  api::ShutdownSignal shutdown_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  mutable std::mutex mutex_;
  std::condition_variable done_cv_;
  std::optional<std::expected<void, std::string>> result_;
};

// A shared state for API tests: token mode with `token`, the given web folder, the event channel.
// The one place that builds the state the authentication middleware reads in tests.
AppState token_state(std::string token, std::string web_dir = "web");

}  // namespace vestrel::test
