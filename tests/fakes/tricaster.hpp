// A fake TriCaster HTTP dictionary API on raw TCP: it reads each request to its blank line,
// keeps it, and answers with the tally dictionary, an error status, an oversized reply, or
// never closes, as the test sets it.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/tcp_peer.hpp"

namespace vestrel::test {

class FakeTricaster {
 public:
  enum class Mode { Tally, NotFound, Oversized, Hang };
  FakeTricaster();

  std::string addr() const { return peer_.addr(); }
  int polls() const { return peer_.accepted(); }
  bool wait_polls(int n) const { return peer_.wait_accepted(n); }
  void on_accept(std::function<void()> f) { peer_.on_accept(std::move(f)); }

  void set_mode(Mode m) { mode_ = m; }
  // The <column> elements of the tally dictionary (Mode::Tally).
  void set_columns(std::string columns);
  std::vector<std::string> requests() const;

  // A 200 reply holding a tally dictionary with these columns.
  static std::string reply(std::string_view columns);

 private:
  void serve(TcpConn& conn);
  std::atomic<Mode> mode_{Mode::Tally};
  mutable std::mutex mutex_;
  std::string columns_;
  std::vector<std::string> requests_;
  TcpPeer peer_;
};

}  // namespace vestrel::test
