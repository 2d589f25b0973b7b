// The yardstick of the HTTP frame: a bare Beast server that answers every request with the JSON
// the frame's benchmark route answers, with the same connection model (one coroutine per
// keep-alive connection on a strand, timeouts on every read and write). scripts/bench-http
// runs it side by side with `http_frame_bench serve`. With --route it reads each body as a
// crosspoint request ({"dest":...,"source":...}) and answers what POST /route answers
// ({"current_source":...,"dest":...}) with the same fields; scripts/bench-route-wrk runs it beside
// build/vestrel.
//
// Usage: http_bare_bench [--threads N] [--route]   (prints "port P", serves until SIGINT or SIGTERM)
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
#include <nlohmann/json.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

const std::string kBody = R"({"ok":true,"service":"vestrel"})";
bool g_route = false;

// The reply of POST /route to this body, or 400 for a body that is not one, with the fields
// vestrel's reply carries (its CORS fields among them), so that both write replies of one size.
void answer_route(const http::request<http::string_body>& req, http::response<http::string_body>& res) {
  res.set("access-control-allow-origin", "*");
  res.insert("vary", "origin, access-control-request-method, access-control-request-headers");
  res.set("access-control-expose-headers", "*");
  auto body = nlohmann::json::parse(req.body(), nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body["dest"].is_string() || !body["source"].is_string()) {
    res.result(http::status::bad_request);
    res.body() = "bad body";
    return;
  }
  res.body() = nlohmann::json{{"current_source", body["source"]}, {"dest", body["dest"]}}.dump();
}

asio::awaitable<void> session(beast::tcp_stream s) {
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    s.expires_after(std::chrono::seconds(60));
    auto [ec, n] = co_await http::async_read(s, buf, req, use_tuple);
    if (ec) break;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    if (g_route) {
      answer_route(req, res);
    } else {
      res.body() = kBody;
    }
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
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) threads = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--route") == 0) g_route = true;
  }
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
