// The fake manifest server over Beast: one thread accepts, one thread per connection answers.
#include "fakes/manifest_server.hpp"

#include <atomic>
#include <condition_variable>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vestrel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// State shared by the accept thread, the connection threads and the test. The mutex guards
// stopping, routes, seen and, while the accept thread runs, conns. The constructor sets tls,
// scheme and port before that thread starts and nothing changes them later, so they are read
// without the lock.
struct ManifestServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::string scheme = "http";
  mutable std::mutex mutex;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::map<std::string, FakeReply> routes;
  std::vector<SeenRequest> seen;
  std::uint16_t port = 0;
  std::thread accept_thread;
  std::vector<std::thread> conns;

  // Sleeps, unless the server is stopped meanwhile.
  void pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // The wait releases the mutex, so a delayed reply holds up no other connection; if stopping is
    // already set, it returns at once.
    stop_cv.wait_for(lock, d, [&] { return stopping; });
  }

  // Answers one request per connection, the same way over a plain socket or a TLS stream.
  template <class Stream>
  void answer(Stream& stream) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(stream, buf, req, ec);
    if (ec) return;
    SeenRequest s{std::string(req.method_string()), std::string(req.target()), {}};
    for (const auto& f : req) s.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    FakeReply reply{404, {}, "no such manifest"};
    {
      std::lock_guard lock(mutex);
      // Noted before the lookup and the delay, so unrouted requests are seen too, and a slow one
      // while it still waits.
      seen.push_back(s);
      std::string path(req.target());
      // Routes match without the query: "/a?x=1" finds "/a", while seen keeps the full target. The
      // reply is copied, so the lock is not held while it is delayed and sent.
      if (auto it = routes.find(path.substr(0, path.find('?'))); it != routes.end()) reply = it->second;
    }
    if (reply.delay.count() > 0) pause(reply.delay);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    // Without a length, the client takes the body to end where the connection closes.
    if (!reply.close_delimited) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += reply.body;
    asio::write(stream, asio::buffer(out), ec);
  }

  void serve(tcp::socket sock) {
    if (tls) {
      ssl::stream<tcp::socket> s(std::move(sock), *tls);
      beast::error_code ec;
      s.handshake(ssl::stream_base::server, ec);
      // A client that refuses the certificate leaves no entry in seen.
      if (ec) return;
      answer(s);
      s.shutdown(ec);
    } else {
      answer(sock);
      beast::error_code ec;
      sock.shutdown(tcp::socket::shutdown_both, ec);
    }
  }
};

ManifestServer::ManifestServer(std::optional<Pem> tls) : impl_(std::make_unique<Impl>()) {
  if (tls) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->cert));
    impl_->tls->use_private_key(asio::buffer(tls->key), ssl::context::pem);
    impl_->scheme = "https";
  }
  // Port 0 has the system pick a free port, which can be read back only after the bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock(impl->io);
      impl->acceptor.accept(sock, ec);
      // One lock covers the check and the append, so no connection thread is added once stopping
      // is set.
      std::lock_guard lock(impl->mutex);
      if (ec || impl->stopping) return;
      impl->conns.emplace_back([impl, s = std::move(sock)]() mutable { impl->serve(std::move(s)); });
    }
  });
}

ManifestServer::~ManifestServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  beast::error_code ec;
  // A blocking accept is not woken by closing its socket: one connection wakes it.
  {
    asio::io_context io;
    tcp::socket poke(io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
    impl_->accept_thread.join();
  }
  impl_->acceptor.close(ec);
  // With the accept thread joined, conns no longer changes. Holding the mutex here would deadlock
  // with a connection thread that needs it to finish.
  for (auto& t : impl_->conns) t.join();
}

// Replaces any earlier reply for the path; a request already looked up keeps its copy.
void ManifestServer::on(const std::string& path, FakeReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = std::move(reply);
}

std::uint16_t ManifestServer::port() const { return impl_->port; }

std::string ManifestServer::url(const std::string& path, const std::string& host) const {
  return impl_->scheme + "://" + host + ":" + std::to_string(port()) + path;
}

std::vector<SeenRequest> ManifestServer::seen() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

}  // namespace vestrel::test
