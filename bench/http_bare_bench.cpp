// The yardstick of the HTTP frame: a bare Beast server that answers every request with the JSON
// the frame's benchmark route answers, with the same connection model (one coroutine per
// keep-alive connection on a strand, timeouts on every read and write). scripts/bench-http
// runs it side by side with `http_frame_bench serve`.
//
// Usage: http_bare_bench [--threads N]   (prints "port P" and serves until SIGINT or SIGTERM)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

const std::string kBody = R"({"ok":true,"service":"vestrel"})";

asio::awaitable<void> session(beast::tcp_stream s) {
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    s.expires_after(std::chrono::seconds(60));
    auto [ec, n] = co_await http::async_read(s, buf, req, use_tuple);
    if (ec) break;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = kBody;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    s.expires_after(std::chrono::seconds(60));
    auto [wec, wn] = co_await http::async_write(s, res, use_tuple);
    if (wec || !req.keep_alive()) break;
  }
  beast::error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> listen(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::any_io_executor(asio::make_strand(acceptor.get_executor())), use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto ex = sock.get_executor();
    asio::co_spawn(ex, session(beast::tcp_stream(std::move(sock))), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 4;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);
  asio::io_context io(threads);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("port %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  asio::co_spawn(io, listen(acceptor), asio::detached);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
