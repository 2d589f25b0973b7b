// A plain blocking loopback TCP client whose reads give up after a time limit, for the
// control-protocol tests (in-process and end to end).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vestrel::test {

// Bytes from hexadecimal text: "10 02 03".
inline std::string hex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// A blocking loopback client whose reads give up after a time limit.
class Client {
 public:
  // `rcvbuf` shrinks the receive buffer (a client that is slow to read fills it quickly);
  // `from` is the loopback address it connects from (127.0.0.1 when unset).
  explicit Client(std::uint16_t port, int rcvbuf = 0, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Exactly n bytes, or nothing when they do not arrive in time or the stream ends.
  std::optional<std::string> read(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    while (buffer_.size() < n)
      if (!fill(limit)) return std::nullopt;
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }
  // Everything up to and including `end`.
  std::optional<std::string> read_until(std::string_view end, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::size_t from = 0;
    for (;;) {
      if (auto p = buffer_.find(end, from); p != std::string::npos) {
        std::string out = buffer_.substr(0, p + end.size());
        buffer_.erase(0, p + end.size());
        return out;
      }
      from = buffer_.size() < end.size() ? 0 : buffer_.size() - end.size() + 1;
      if (!fill(limit)) return std::nullopt;
    }
  }
  // Everything that arrives until the line has been quiet for `gap`.
  std::string drain(std::chrono::milliseconds gap = std::chrono::milliseconds(500)) {
    while (fill(gap)) {
    }
    std::string out;
    out.swap(buffer_);
    return out;
  }
  // True when nothing arrives within `limit`.
  bool silent(std::chrono::milliseconds limit = std::chrono::milliseconds(150)) {
    return buffer_.empty() && !fill(limit) && buffer_.empty();
  }
  // True when the server closes the connection within the limit (data before it is dropped).
  bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (!fill(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()))) {
        return eof_;
      }
      buffer_.clear();
    }
    return false;
  }

 private:
  bool fill(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

// Waits until an SW-P-08 connection is being served (and so follows router changes): one
// interrogate of destination 0 and its answer.
inline bool swp08_ready(Client& c) {
  return c.send(hex("10 02 01 00 00 00 04 FB 10 03")) && c.read(2 + 11).has_value();
}

}  // namespace vestrel::test
