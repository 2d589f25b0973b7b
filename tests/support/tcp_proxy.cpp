// The partition proxy: a poll loop over the listener, a wake pipe and both ends of every
// forwarded connection.
#include "support/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

namespace vestrel::test {

namespace {

// Forwards bytes between accepted clients and the target port on a single thread, which alone owns
// the list of links. Other threads steer it through the atomics cut_, heals_ and stop_, each
// change followed by a byte on the wake pipe so that poll returns at once. During a cut the links
// stay open but are not polled; a heal raises the count, and links stamped with an older count are
// closed on the next pass.
struct Link {
  int client = -1;
  int upstream = -1;  // -1: accepted while cut, never connected
  unsigned heals = 0;  // the heal count when it was made
};

void close_link(Link& l) {
  if (l.client >= 0) ::close(l.client);
  if (l.upstream >= 0) ::close(l.upstream);
  // The -1 makes a second call harmless and marks the link for removal in run().
  l.client = l.upstream = -1;
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Moves what is readable on `from` to `to`; false when either end is done.
bool pump(int from, int to) {
  char buf[65536];
  // The sockets are blocking, so MSG_DONTWAIT keeps a read without data from stalling every other
  // link.
  ssize_t n = ::recv(from, buf, sizeof buf, MSG_DONTWAIT);
  // An end of stream from one side ends the whole link, both directions.
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  std::size_t off = 0;
  while (off < static_cast<std::size_t>(n)) {
    // send may take just part of the data, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error instead of SIGPIPE.
    ssize_t w = ::send(to, buf + off, static_cast<std::size_t>(n) - off, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{to, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return false;
    }
    off += static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(std::uint16_t target) : target_(target) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("proxy socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel choose; getsockname then writes the chosen port into `a`.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("proxy listen");
  }
  port_ = ntohs(a.sin_port);
  // Non-blocking, so that draining the pipe stops when it is empty and a wake on a full pipe does
  // not block.
  if (::pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("proxy pipe");
  }
  // Started last, once the sockets and pipe it uses exist and nothing further can throw.
  thread_ = std::thread([this] { run(); });
}

TcpProxy::~TcpProxy() {
  stop_ = true;
  wake();
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_fds_[0]);
  ::close(wake_fds_[1]);
}

void TcpProxy::wake() {
  const char c = 1;
  (void)!::write(wake_fds_[1], &c, 1);
}

void TcpProxy::cut() {
  cut_ = true;
  wake();
}

void TcpProxy::heal() {
  // Counted before cut_ is cleared, while run() reads cut_ before heals_: a pass that sees the cut
  // gone also sees the new count and drops the old links.
  heals_.fetch_add(1);
  cut_ = false;
  wake();
}

void TcpProxy::run() {
  std::vector<Link> links;
  while (!stop_) {
    const bool cut = cut_.load();
    const unsigned heals = heals_.load();
    // A heal drops what the cut left hanging: both boxes would have given those up by now.
    for (auto& l : links)
      if (l.heals != heals) close_link(l);
    std::erase_if(links, [](const Link& l) { return l.client < 0; });

    std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    // Links accepted later in this pass have no entry in `fds`, so the forwarding loop stops at
    // this count.
    const std::size_t polled = cut ? 0 : links.size();
    if (!cut) {
      for (const auto& l : links) {
        fds.push_back({l.client, POLLIN, 0});
        fds.push_back({l.upstream, POLLIN, 0});
      }
    }
    if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) return;
    if (fds[1].revents) {
      char buf[64];
      while (::read(wake_fds_[0], buf, sizeof buf) > 0) {
      }
    }
    if (fds[0].revents & POLLIN) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        Link l{c, -1, heals};
        // Read afresh, since a cut may have come during the poll; the client is then left hanging
        // without an upstream.
        if (!cut_.load()) {
          l.upstream = connect_loopback(target_);
          if (l.upstream < 0) {
            ::close(c);
            continue;
          }
        }
        links.push_back(l);
      }
    }
    // Data already reported as readable must not pass once a cut has begun.
    if (cut || cut_.load()) continue;
    for (std::size_t i = 0; i < polled; ++i) {
      // Two entries per link follow the listener and the pipe: link 1 has fds[4] and fds[5].
      const pollfd& pc = fds[2 + 2 * i];
      const pollfd& pu = fds[2 + 2 * i + 1];
      Link& l = links[i];
      bool ok = true;
      // Hang-ups and errors go to pump too, where recv reports them and the link gets closed.
      if (pc.revents & (POLLIN | POLLHUP | POLLERR)) ok = pump(l.client, l.upstream);
      if (ok && (pu.revents & (POLLIN | POLLHUP | POLLERR))) ok = pump(l.upstream, l.client);
      // Closed but not erased here, which keeps the indexes of `links` and `fds` in step; the next
      // pass removes it.
      if (!ok) close_link(l);
    }
  }
  for (auto& l : links) close_link(l);
}

}  // namespace vestrel::test
