// A loopback TCP proxy for partition tests: it forwards every connection made to its port to
// a target port, and can be cut (nothing passes either way, new connections are accepted and
// left hanging, as across a broken link) and healed (the connections of the cut are dropped and
// forwarding resumes). One thread polls every socket.
#pragma once
#include <atomic>
#include <cstdint>
#include <thread>

namespace vestrel::test {

class TcpProxy {
 public:
  explicit TcpProxy(std::uint16_t target);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::uint16_t port() const { return port_; }
  void cut();
  void heal();
  bool is_cut() const { return cut_.load(); }

 private:
  void run();
  void wake();

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::atomic<bool> cut_{false};
  std::atomic<unsigned> heals_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vestrel::test
