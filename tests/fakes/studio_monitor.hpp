// A fake NDI Studio Monitor: raw TCP on loopback, records every request byte for byte and
// answers as its script says (a reply, silence, a half reply, or a closed connection).
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vestrel::test {

class FakeMonitor {
 public:
  struct Action {
    enum class Kind { Reply, Stall, Close } kind = Kind::Reply;
    std::string bytes;  // Reply: sent, then the connection is closed; Stall: sent, then silence
  };
  using Script = std::function<Action(const std::string& request)>;

  struct Request {
    std::string bytes;
    std::chrono::steady_clock::time_point at;
  };

  // Listens on `address`:`port` (0: a free one). `bound()` tells whether that worked.
  explicit FakeMonitor(Script script, std::string address = "127.0.0.1", std::uint16_t port = 0);
  ~FakeMonitor();
  FakeMonitor(const FakeMonitor&) = delete;
  FakeMonitor& operator=(const FakeMonitor&) = delete;

  bool bound() const { return listen_fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  std::vector<Request> requests() const;
  // Waits until at least `n` requests have arrived.
  bool wait_requests(std::size_t n, std::chrono::milliseconds timeout);

  // "HTTP/1.1 {status} {reason}\r\nContent-Length: ..\r\n\r\n{body}".
  static Action reply(unsigned status, std::string body = {});
  static Action stall(std::string bytes = {}) { return {Action::Kind::Stall, std::move(bytes)}; }
  static Action close() { return {Action::Kind::Close, {}}; }
  // The body of a request (after the blank line).
  static std::string body_of(const std::string& request);

 private:
  void accept_loop();
  void serve(int fd);

  Script script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  std::vector<int> conns_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace vestrel::test
