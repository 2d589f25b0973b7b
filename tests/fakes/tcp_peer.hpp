// A scripted TCP peer on loopback for the switcher fakes: every accepted connection runs the
// test's script on a thread of its own, with blocking reads bounded by time-outs.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vestrel::test {

class TcpConn {
 public:
  explicit TcpConn(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Some bytes; empty once the other side closed, nothing on time-out or when the peer stops.
  std::optional<std::string> read_some(std::chrono::milliseconds timeout);
  // Reads until `delim` has come (everything read is returned), the other side closed or time ran out.
  std::string read_until(std::string_view delim, std::chrono::milliseconds timeout);
  bool send(std::string_view bytes);
  void close();
  bool closed() const { return fd_ < 0; }
  bool stopping() const { return stopping_; }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  std::mutex write_mutex_;
};

class TcpPeer {
 public:
  using Script = std::function<void(TcpConn&)>;
  explicit TcpPeer(Script script);
  ~TcpPeer();
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }
  bool wait_accepted(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Called on the accepting thread before the script (to note when, on a test clock); may be
  // set while the peer accepts.
  void on_accept(std::function<void()> f) {
    std::lock_guard lock(mutex_);
    on_accept_ = std::move(f);
  }

 private:
  void accept_loop();
  Script script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::function<void()> on_accept_;  // under mutex_
  std::vector<std::thread> conns_;
};

// Waits (polling) until `pred` holds.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace vestrel::test
