// The scripted TCP peer over POSIX sockets.
#include "fakes/tcp_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vestrel::test {

// Accepts loopback connections and runs the script for each on its own thread, through a TcpConn
// that closes the socket when the script returns. Reads poll in short slices so that they notice
// the shared stop flag. The destructor raises that flag, joins the acceptor so that no thread can
// be added, then joins the scripts, which must therefore return by themselves.
TcpConn::~TcpConn() { close(); }

std::optional<std::string> TcpConn::read_some(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0 && !stopping_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // A slice is at most 50 ms: a 120 ms wait polls for about 50, 50 and 20, looking at the stop
    // flag in between.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
    if (r <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::string TcpConn::read_until(std::string_view delim, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string got;
  // Searches all bytes so far, so a delimiter split over two reads is found; bytes after it are
  // returned too.
  while (got.find(delim) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto some = read_some(left);
    if (!some || some->empty()) break;
    got += *some;
  }
  return got;
}

bool TcpConn::send(std::string_view bytes) {
  std::lock_guard lock(write_mutex_);
  while (!bytes.empty() && fd_ >= 0) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    // A send may take only part: 4 of 10 bytes leaves 6 for the next pass.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return bytes.empty();
}

void TcpConn::close() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Marks the socket closed, so the destructor's second call does nothing after a script has
    // closed it.
    fd_ = -1;
  }
}

TcpPeer::TcpPeer(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("fake peer cannot listen");
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TcpPeer::~TcpPeer() {
  stopping_ = true;
  acceptor_.join();
  ::close(listen_fd_);
  std::lock_guard lock(mutex_);
  for (auto& t : conns_) t.join();
}

void TcpPeer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::function<void()> noted;
    {
      std::lock_guard lock(mutex_);
      // Copied so that it runs without the lock; a callback that itself calls on_accept would
      // otherwise deadlock.
      noted = on_accept_;
    }
    if (noted) noted();
    std::lock_guard lock(mutex_);
    conns_.emplace_back([this, fd] {
      TcpConn conn(fd, stopping_);
      ++accepted_;
      script_(conn);
    });
  }
}

bool TcpPeer::wait_accepted(int n, std::chrono::milliseconds timeout) const {
  return eventually([&] { return accepted_ >= n; }, timeout);
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Tested before the clock, so even a zero timeout gives one check.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vestrel::test
