// The peer sync task: a processing node's registration with its controller, and a pair
// member's mirroring (the standby's pull and heartbeat, the active box's full pushes and
// crosspoint forwarding), plus job pushes to registered nodes, all on the failover manager's
// clock.
#pragma once
#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/state.hpp"
#include "util/wait_clock.hpp"

namespace vestrel::peer {

inline constexpr std::chrono::seconds kSyncInterval{5};

// Ticks on the grid that begins with the first tick (due at once); a tick that fell due while
// the caller was busy comes at once, and the ones after it are back on the grid: missed ticks
// are not made up.
class Interval {
 public:
  Interval(const util::WaitClock& clock, util::WaitClock::duration period) : clock_(clock), period_(period), next_(clock.now()) {}
  // Completes when the next tick is due; it is taken only by `take`, so a wait that lost a
  // race against another event leaves the tick due.
  boost::asio::awaitable<void> due();
  void take();
  bool ready() const;
  boost::asio::awaitable<void> tick() {
    co_await due();
    take();
  }

 private:
  const util::WaitClock& clock_;
  util::WaitClock::duration period_;
  util::WaitClock::time_point next_;
};

// The body of the task that `FailoverManager::respawn_sync` starts.
boost::asio::awaitable<void> run_sync(AppState state);

// The peer's hand-over has come to this box, which stays active: the heal is named here
// ("two active boxes: the peer steps down") unless an exchange with the peer named it already.
void note_hand_over(const AppState& state, std::string_view peer);

// Advances the generation, builds the snapshot and posts it; true when the peer answered 200.
boost::asio::awaitable<bool> push_full(const AppState& state, std::string addr, std::string secret);

}  // namespace vestrel::peer
