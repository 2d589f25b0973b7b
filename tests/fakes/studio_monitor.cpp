// The fake Studio Monitor over blocking POSIX sockets, one thread per connection.
#include "fakes/studio_monitor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace vestrel::test {

// Answers one request per connection on a listening socket. The accept loop gives each socket a
// thread that reads the request, runs the script, records the request, wakes the waiters and sends
// the script's bytes. While these threads run, mutex_ guards the request list, the open
// descriptors and the stop flag. Shutting the descriptors down ends blocked reads, which lets the
// destructor join.
FakeMonitor::FakeMonitor(Script script, std::string address, std::uint16_t port) : script_(std::move(script)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  // On failure listen_fd_ stays -1, so bound() is false and no thread starts.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return;
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  listen_fd_ = fd;
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeMonitor::~FakeMonitor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
  }
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : threads_) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void FakeMonitor::accept_loop() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    std::lock_guard lock(mutex_);
    // Tested under the lock that also covers accept and conns_, so no socket can slip in after the
    // destructor's shutdown sweep.
    if (stopping_) return;
    if (r <= 0) continue;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    conns_.push_back(c);
    threads_.emplace_back([this, c] { serve(c); });
  }
}

void FakeMonitor::serve(int fd) {
  // A request is its head and, when it names one, a body of Content-Length bytes.
  std::string in;
  char buf[4096];
  for (;;) {
    auto head_end = in.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t want = 0;
      auto cl = in.find("Content-Length: ");
      // Only a header before the blank line counts. With head_end 60 and a length of 5, reading
      // goes on until 69 bytes are in.
      if (cl != std::string::npos && cl < head_end) want = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
      if (in.size() >= head_end + 4 + want) break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  // Runs without the lock, so scripts of several connections may overlap. It precedes the
  // recording, so a request counted by wait_requests has already been through the script.
  Action action = script_(in);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back({in, std::chrono::steady_clock::now()});
  }
  cv_.notify_all();
  if (!action.bytes.empty()) ::send(fd, action.bytes.data(), action.bytes.size(), MSG_NOSIGNAL);
  if (action.kind == Action::Kind::Stall) {
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  std::lock_guard lock(mutex_);
  if (!stopping_) ::shutdown(fd, SHUT_RDWR);
  // Removed under the lock before the close, so the destructor never shuts down a reused
  // descriptor number.
  std::erase(conns_, fd);
  ::close(fd);
}

std::vector<FakeMonitor::Request> FakeMonitor::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeMonitor::wait_requests(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

FakeMonitor::Action FakeMonitor::reply(unsigned status, std::string body) {
  return {Action::Kind::Reply,
          "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
}

std::string FakeMonitor::body_of(const std::string& request) {
  auto p = request.find("\r\n\r\n");
  return p == std::string::npos ? std::string{} : request.substr(p + 4);
}

}  // namespace vestrel::test
