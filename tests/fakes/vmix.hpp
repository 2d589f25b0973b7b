// A fake vMix TCP API for the tally tests: it takes connections, keeps what the collector
// writes, and sends what the test tells it to (documents, tally lines, silence), or closes.
#pragma once
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/tcp_peer.hpp"

namespace vestrel::test {

class FakeVmix {
 public:
  FakeVmix();

  std::string addr() const { return peer_.addr(); }
  std::uint16_t port() const { return peer_.port(); }
  int connections() const { return peer_.accepted(); }
  bool wait_connections(int n) const { return peer_.wait_accepted(n); }
  void on_accept(std::function<void()> f) { peer_.on_accept(std::move(f)); }

  // Every later connection is closed as soon as it is accepted.
  std::atomic<bool> close_at_once{false};

  // What the collector wrote on the latest connection.
  std::string received() const;
  bool wait_received(std::string_view exactly, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Sends to the latest connection; false when there is none.
  bool send(std::string_view bytes);
  // Closes the latest connection.
  void hang_up();
  // True once the collector ended the latest connection.
  bool ended() const;
  bool wait_ended(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // "XML <n>\r\n" and a vMix document with one <input> per (number, title).
  static std::string titles(const std::vector<std::pair<int, std::string>>& inputs);

 private:
  void serve(TcpConn& conn);
  mutable std::mutex mutex_;
  TcpConn* current_ = nullptr;
  std::string received_;
  bool ended_ = false;
  std::atomic<bool> hang_up_{false};
  mutable std::mutex send_mutex_;
  TcpPeer peer_;
};

}  // namespace vestrel::test
