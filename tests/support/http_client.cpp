// Test clients over Beast, each on a private io_context driven by the calling thread, so that
// every wait has a deadline and nothing runs between calls.
#include "http_client.hpp"

#include <deque>
#include <sstream>
#include <functional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "support/await.hpp"
#include "auth/state.hpp"
#include "config/config.hpp"

namespace vestrel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the io_context until `done()` or the deadline; on a timeout `cancel()` is called and
// the outstanding operations are run to their (aborted) end. True when done in time.
bool drive(asio::io_context& io, const std::function<bool()>& done, Clock::time_point deadline,
           const std::function<void()>& cancel) {
  // A context that ran out of work stays stopped, and its run calls then return at once, so each
  // drive has to clear that state left by the one before.
  io.restart();
  while (!done()) {
    // One handler at a time, so that `done()` is tested after each and nothing runs beyond the
    // handler that satisfied it.
    if (io.run_one_until(deadline) > 0) continue;
    if (done()) return true;
    if (Clock::now() < deadline) return false;  // out of work: nothing can finish it
    // Callers' handlers write to locals of the calling function by reference. Cancelling and then
    // running the aborted handlers keeps them from firing later, when those locals are gone.
    cancel();
    io.restart();
    // The clean-up is bounded too. With an empty `cancel` there is nothing to abort, so it amounts
    // to up to one more second of waiting: a 5 s timeout can take about 6 s.
    const auto until = Clock::now() + std::chrono::seconds(1);
    while (!done() && io.run_one_until(until) > 0) {
    }
    return false;
  }
  return true;
}

// Repeated headers stay separate entries, which is what `Reply::count` relies on.
Reply to_reply(const http::response<http::string_body>& m) {
  Reply r;
  r.status = m.result_int();
  r.version = m.version();
  for (const auto& f : m) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = m.body();
  return r;
}

std::string host_of(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

bool names_host(const Fields& headers) {
  for (const auto& [n, v] : headers)
    if (beast::iequals(n, "host")) return true;
  return false;
}

// The status stays 0, which marks the reply as "no answer".
Reply failed(std::string why) {
  Reply r;
  r.error = std::move(why);
  return r;
}

bool connect_tcp(asio::io_context& io, tcp::socket& sock, std::uint16_t port, std::chrono::milliseconds timeout) {
  bool done = false;
  error_code result;
  sock.async_connect(util::SocketAddr::loopback(port).endpoint(), [&](error_code ec) {
    result = ec;
    done = true;
  });
  // Closing the socket makes a pending connect complete with an error, so a refusal and a timeout
  // both end as false below.
  drive(io, [&] { return done; }, Clock::now() + timeout, [&] { sock.close(); });
  return done && !result;
}

}  // namespace

std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (beast::iequals(n, name)) return v;
  return std::nullopt;
}

std::string Reply::cookie() const {
  const auto set = header("set-cookie");
  if (!set) return {};
  // Without a ';' `find` gives npos and the whole value is kept. "sid=abc; Path=/" becomes
  // "sid=abc".
  return set->substr(0, set->find(';'));
}

std::size_t Reply::count(std::string_view name) const {
  std::size_t c = 0;
  for (const auto& [n, v] : headers)
    if (beast::iequals(n, name)) ++c;
  return c;
}

// For `RawWsClient`, which adds no upgrade headers of its own. The key can be a constant because
// that client does not check the accept value computed from it.
Fields ws_handshake_headers() {
  return {{"connection", "Upgrade"},
          {"upgrade", "websocket"},
          {"sec-websocket-version", "13"},
          {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};
}

// ---- HttpClient ----------------------------------------------------------------------------

struct HttpClient::Impl {
  Impl(std::uint16_t p, std::chrono::milliseconds t) : port(p), timeout(t), sock(io) {}
  // Declared before the socket, which is built on it and has to be destroyed first.
  asio::io_context io;
  std::uint16_t port;
  std::chrono::milliseconds timeout;
  tcp::socket sock;
  // Holds bytes read past the end of one response, for instance a final response that arrived
  // together with its "100 Continue"; the next `read` starts with them.
  beast::flat_buffer buf;
  // Cleared by a failed write or read and by a response that ends the connection; `ensure_open`
  // then connects anew.
  bool open = false;

  bool ensure_open() {
    if (open) return true;
    error_code ec;
    sock.close(ec);
    sock = tcp::socket(io);
    // Leftovers of the old connection would otherwise be parsed as the start of the next response.
    buf.clear();
    open = connect_tcp(io, sock, port, timeout);
    return open;
  }

  // The bytes are not copied. That works for a view or a temporary string because `drive` runs the
  // write to its end before this returns.
  bool write(std::string_view bytes) {
    bool done = false;
    error_code result;
    asio::async_write(sock, asio::buffer(bytes.data(), bytes.size()), [&](error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    drive(io, [&] { return done; }, Clock::now() + timeout, [&] { sock.close(); });
    // Part of the bytes may already be out, so the connection cannot carry another request.
    if (!done || result) open = false;
    return done && !result;
  }

  Reply read(bool head) {
    Reply reply;
    http::response_parser<http::string_body> parser;
    // Beast caps the body size by default; without this a large download would fail in the parser.
    parser.body_limit(boost::none);
    parser.header_limit(1024 * 1024);
    // A HEAD response may announce a content-length with no body behind it; the parser would wait
    // for those bytes until the deadline.
    if (head) parser.skip(true);
    bool done = false;
    error_code result;
    http::async_read(sock, buf, parser, [&](error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    drive(io, [&] { return done; }, Clock::now() + timeout, [&] { sock.close(); });
    if (!done || result) {
      open = false;
      reply.error = done ? result.message() : "timeout";
      return reply;
    }
    reply = to_reply(parser.get());
    // An interim 1xx leaves the connection open, since the final response still follows on it.
    if (reply.status >= 200 && !parser.get().keep_alive()) open = false;
    return reply;
  }
};

HttpClient::HttpClient(std::uint16_t port, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>(port, timeout)) {}
// Defined here, where `Impl` is complete, as `unique_ptr` needs the full type to delete it.
HttpClient::~HttpClient() = default;

Reply HttpClient::request(std::string_view method, std::string_view target, const Fields& headers,
                          std::string_view body) {
  if (!impl_->ensure_open()) return failed("connect failed");
  http::request<http::string_body> m;
  m.method_string(method);
  m.target(target);
  m.version(11);
  if (!names_host(headers)) m.set(http::field::host, host_of(impl_->port));
  // `insert` keeps duplicates, so a test can send the same header twice.
  for (const auto& [n, v] : headers) m.insert(n, v);
  m.body() = std::string(body);
  // With a body this replaces any content-length given in `headers`; a request whose length does
  // not match its body has to go through `send_raw`.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") m.prepare_payload();
  std::ostringstream os;
  os << m;
  if (!impl_->write(os.str())) return failed("write failed");
  return impl_->read(method == "HEAD");
}

bool HttpClient::send_raw(std::string_view bytes) {
  if (!impl_->ensure_open()) return false;
  return impl_->write(bytes);
}

Reply HttpClient::read_reply(bool head) {
  // Does not connect by itself: on a new connection there would be no request to answer.
  if (!impl_->open) return failed("not connected");
  return impl_->read(head);
}

bool HttpClient::wait_closed() {
  // A response with "connection: close" clears `open` but leaves the socket open, and the server's
  // real end of the connection is still awaited then.
  if (!impl_->open && !impl_->sock.is_open()) return true;
  bool ended = false;
  std::array<char, 16 * 1024> sink;
  // The lambda refers to itself and to `sink`, both on this stack frame, so no read may outlive
  // the call.
  std::function<void()> next = [&] {
    impl_->sock.async_read_some(asio::buffer(sink), [&](error_code ec, std::size_t) {
      if (ec) {
        // An abort comes from our own timeout; any other error, such as end of file or a reset,
        // means the connection ended.
        ended = ec != asio::error::operation_aborted;
        return;
      }
      next();
    });
  };
  impl_->buf.clear();
  next();
  drive(impl_->io, [&] { return ended; }, Clock::now() + impl_->timeout, [&] { impl_->sock.cancel(); });
  // Also after a timeout: the dropped bytes may have been part of a response, so the next request
  // needs a new connection.
  impl_->open = false;
  return ended;
}

// ---- WsClient ------------------------------------------------------------------------------

struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buf;
  // Messages that arrive while another call drives the context, `send_text` for instance, wait
  // here for `read`.
  std::deque<std::string> messages;
  bool ended = false;
  bool close_frame = false;

  // Keeps one read outstanding until the connection ends. Beast answers pings inside a read, so a
  // ping is answered while some call drives the context. Capturing `this` works because the `Impl`
  // stays at its heap address when its pointer moves into the client.
  void start_read() {
    ws.async_read(buf, [this](error_code ec, std::size_t) {
      if (ec) {
        ended = true;
        // Beast reports `closed` after a close frame; a connection that just drops gives another
        // error.
        close_frame = ec == websocket::error::closed;
        return;
      }
      messages.push_back(beast::buffers_to_string(buf.data()));
      // The buffer appends, so without this "ab" followed by "c" would be delivered as "abc".
      buf.consume(buf.size());
      start_read();
    });
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() {
  if (!impl_) return;
  error_code ec;
  // Ends the connection without a close frame. The poll below runs the aborted read handler while
  // the `Impl` it points to still exists.
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
  impl_->io.restart();
  impl_->io.poll();
}

std::unique_ptr<WsClient> WsClient::connect(std::uint16_t port, std::string_view target, const Fields& headers,
                                            Reply* reply) {
  auto impl = std::make_unique<Impl>();
  auto& lowest = beast::get_lowest_layer(impl->ws);
  if (!connect_tcp(impl->io, lowest.socket(), port, 5s)) {
    if (reply) reply->error = "connect failed";
    return nullptr;
  }
  // The headers are copied since the stream stores the decorator. `set` replaces what Beast filled
  // in, so a host given by the test wins.
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& m) {
    for (const auto& [n, v] : headers) m.set(n, v);
  }));
  websocket::response_type res;
  bool done = false;
  error_code result;
  impl->ws.async_handshake(res, host_of(port), target, [&](error_code ec) {
    result = ec;
    done = true;
  });
  drive(impl->io, [&] { return done; }, Clock::now() + 5s, [&] { lowest.socket().close(); });
  // Filled before the failure check, so a refused upgrade shows its status, such as 401, along
  // with an error.
  if (reply) {
    *reply = Reply{};
    reply->status = res.result_int();
    for (const auto& f : res) reply->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    reply->body = res.body();
    if (!done || result) reply->error = done ? result.message() : "timeout";
  }
  if (!done || result) return nullptr;
  impl->start_read();
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
  auto& im = *impl_;
  // Queued messages are handed out even after the connection ended. A timeout cancels nothing: the
  // outstanding read stays for the next call.
  drive(im.io, [&] { return !im.messages.empty() || im.ended; }, Clock::now() + timeout, [] {});
  if (im.messages.empty()) return std::nullopt;
  std::string m = std::move(im.messages.front());
  im.messages.pop_front();
  return m;
}

bool WsClient::send_text(std::string_view text) {
  auto& im = *impl_;
  bool done = false;
  error_code result;
  im.ws.text(true);
  im.ws.async_write(asio::buffer(text.data(), text.size()), [&](error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  drive(im.io, [&] { return done; }, Clock::now() + 5s, [&] { beast::get_lowest_layer(im.ws).socket().close(); });
  return done && !result;
}

bool WsClient::wait_closed(std::chrono::milliseconds timeout) {
  auto& im = *impl_;
  drive(im.io, [&] { return im.ended; }, Clock::now() + timeout, [] {});
  im.messages.clear();
  return im.ended;
}

bool WsClient::got_close_frame() const { return impl_->close_frame; }

// ---- RawWsClient ---------------------------------------------------------------------------

struct RawWsClient::Impl {
  Impl() : sock(io) {}
  asio::io_context io;
  tcp::socket sock;
  // Bytes received but not yet consumed; the front is the start of the next frame.
  std::string in;
  bool ended = false;

  // Reads until `in` holds `n` bytes; false on timeout or end.
  bool fill(std::size_t n, Clock::time_point deadline) {
    while (in.size() < n && !ended) {
      std::array<char, 16 * 1024> chunk;
      bool done = false;
      sock.async_read_some(asio::buffer(chunk), [&](error_code ec, std::size_t got) {
        done = true;
        if (ec) {
          // An abort is our own timeout and leaves the connection usable; `ended` is for the
          // peer's end or a failure.
          if (ec != asio::error::operation_aborted) ended = true;
          return;
        }
        in.append(chunk.data(), got);
      });
      // Cancels instead of closing, so a later call can go on with the bytes already in `in`.
      if (!drive(io, [&] { return done; }, deadline, [&] { sock.cancel(); })) return false;
    }
    return in.size() >= n;
  }
};

RawWsClient::RawWsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RawWsClient::~RawWsClient() {
  if (!impl_) return;
  error_code ec;
  impl_->sock.close(ec);
}

std::unique_ptr<RawWsClient> RawWsClient::connect(std::uint16_t port, std::string_view target,
                                                  const Fields& headers, Reply* reply) {
  auto impl = std::make_unique<Impl>();
  if (!connect_tcp(impl->io, impl->sock, port, 5s)) {
    if (reply) reply->error = "connect failed";
    return nullptr;
  }
  std::string req = "GET " + std::string(target) + " HTTP/1.1\r\n";
  if (!names_host(headers)) req += "host: " + host_of(port) + "\r\n";
  for (const auto& [n, v] : headers) req += n + ": " + v + "\r\n";
  req += "\r\n";
  bool done = false;
  error_code result;
  asio::async_write(impl->sock, asio::buffer(req), [&](error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  drive(impl->io, [&] { return done; }, Clock::now() + 5s, [&] { impl->sock.close(); });
  if (!done || result) return nullptr;

  // The reply header ends at the first empty line; what follows are frames.
  const auto deadline = Clock::now() + 5s;
  std::size_t end = std::string::npos;
  while ((end = impl->in.find("\r\n\r\n")) == std::string::npos) {
    // Asks for at least one byte more than is held, whatever the size of the chunk that arrives.
    if (!impl->fill(impl->in.size() + 1, deadline)) return nullptr;
  }
  http::response_parser<http::empty_body> p;
  // Only the header is given to the parser, so it must not expect a body.
  p.skip(true);
  error_code ec;
  p.put(asio::buffer(impl->in.data(), end + 4), ec);
  if (ec) return nullptr;
  if (reply) {
    *reply = Reply{};
    reply->status = p.get().result_int();
    for (const auto& f : p.get()) reply->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  // The server's first frames may arrive together with the 101; they stay in `in` for
  // `read_frame`.
  impl->in.erase(0, end + 4);
  if (p.get().result_int() != 101) return nullptr;
  return std::unique_ptr<RawWsClient>(new RawWsClient(std::move(impl)));
}

std::optional<RawWsClient::Frame> RawWsClient::read_frame(std::chrono::milliseconds timeout) {
  auto& im = *impl_;
  // One deadline for all the fills below. Bytes leave `in` only once the frame is complete, so a
  // timeout halfway loses nothing.
  const auto deadline = Clock::now() + timeout;
  if (!im.fill(2, deadline)) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(im.in[0]);
  const auto b1 = static_cast<unsigned char>(im.in[1]);
  std::size_t header = 2;
  // The low seven bits are the length, or 126 or 127 for a length in the next two or eight bytes.
  // A second byte of 0xFE is masked with 126, giving a header of 2 + 2 + 4 = 8 bytes.
  std::uint64_t len = b1 & 0x7f;
  if (len == 126) header += 2;
  if (len == 127) header += 8;
  const bool masked = (b1 & 0x80) != 0;
  if (masked) header += 4;
  if (!im.fill(header, deadline)) return std::nullopt;
  if (len >= 126) {
    const std::size_t bytes = len == 126 ? 2 : 8;
    len = 0;
    // Most significant byte first: 0x01 0x2C gives 300.
    for (std::size_t i = 0; i < bytes; ++i) len = (len << 8) | static_cast<unsigned char>(im.in[2 + i]);
  }
  if (!im.fill(header + len, deadline)) return std::nullopt;
  Frame f;
  f.fin = (b0 & 0x80) != 0;
  f.opcode = b0 & 0x0f;
  // When masked, the key is the last four bytes of the header, hence the index `header - 4` below.
  f.payload = im.in.substr(header, len);
  if (masked)
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= im.in[header - 4 + (i % 4)];
  im.in.erase(0, header + len);
  return f;
}

bool RawWsClient::ended() const { return impl_->ended; }

bool RawWsClient::send_frame(int opcode, std::string_view payload) {
  std::string out;
  // The top bit marks a final frame: each call sends a whole, unfragmented message.
  out += static_cast<char>(0x80 | (opcode & 0x0f));
  if (payload.size() < 126) {
    out += static_cast<char>(0x80 | payload.size());
  } else {
    // The two-byte length holds up to 65535, which is the limit for `payload`.
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>((payload.size() >> 8) & 0xff);
    out += static_cast<char>(payload.size() & 0xff);
  }
  // The protocol requires client frames to be masked, but any key will do; a fixed one keeps the
  // bytes repeatable.
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  out.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
  return send_raw(out);
}

bool RawWsClient::send_raw(std::string_view out) {
  auto& im = *impl_;
  bool done = false;
  error_code result;
  asio::async_write(im.sock, asio::buffer(out), [&](error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  drive(im.io, [&] { return done; }, Clock::now() + 5s, [&] { im.sock.close(); });
  return done && !result;
}

// ---- TestServer ----------------------------------------------------------------------------

TestServer::TestServer(api::Router router, api::ServeOptions opts, int threads) : io_(lasting_io_context()) {
  // Port 0 lets the system pick a free one. Listening starts before the threads do, so a client
  // can connect as soon as the constructor returns.
  auto server = api::Server::listen(io_.get_executor(), util::SocketAddr::loopback(0));
  if (!server) throw std::runtime_error("listen: " + server.error());
  port_ = server->local_port();
  // Shared with the coroutine, which keeps the server alive until `serve` returns.
  auto held = std::make_shared<api::Server>(std::move(*server));
  asio::co_spawn(
      io_,
      [held, router, sd = shutdown_, opts]() -> asio::awaitable<std::expected<void, std::string>> {
        co_return co_await held->serve(router, sd, opts);
      },
      [this](std::exception_ptr e, std::expected<void, std::string> r) {
        // Runs on a thread of the context, so the result is stored under the mutex that
        // `wait_stopped` and `result` take.
        std::lock_guard lock(mutex_);
        result_ = e ? std::expected<void, std::string>(std::unexpected("serve threw")) : std::move(r);
        done_cv_.notify_all();
      });
  for (int i = 0; i < threads; ++i)
    threads_.emplace_back([this] {
      // Keeps `run` from returning when the context is idle, which is why the destructor has to
      // stop it explicitly.
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
}

TestServer::~TestServer() {
  // First lets `serve` finish and report its result, then stops the context; the joins come before
  // the members used by the threads are destroyed.
  stop();
  io_.stop();
  for (auto& t : threads_) t.join();
}

bool TestServer::stop(std::chrono::milliseconds timeout) {
  shutdown_.fire();
  return wait_stopped(timeout);
}

bool TestServer::wait_stopped(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Tests the stored result, so a `serve` that returned before the wait began is not missed.
  return done_cv_.wait_for(lock, timeout, [&] { return result_.has_value(); });
}

std::optional<std::expected<void, std::string>> TestServer::result() const {
  std::lock_guard lock(mutex_);
  return result_;
}

AppState token_state(std::string token, std::string web_dir) {
  auto cfg = std::make_shared<Config>();
  cfg->auth_mode = auth::AuthMode::Token;
  cfg->api_token = std::move(token);
  cfg->web_dir = std::move(web_dir);
  AppState s;
  // Reads the token from `cfg`, so it has to come before `cfg` is moved into the state.
  s.auth = auth::AuthState::create(auth::AuthMode::Token, cfg->api_token, {}, "");
  s.config = std::move(cfg);
  s.started_at = std::chrono::steady_clock::now();
  return s;
}

}  // namespace vestrel::test
