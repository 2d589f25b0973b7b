// The monitor reconcile loop: directed-connect destinations whose target matches no receiver
// of the engine are taken to be Studio Monitors that lost their registration, and each is
// nudged to register again, on a pass every 30 s and at most once per 90 s per address.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "destinations.hpp"
#include "ndi/backend.hpp"
#include "util/locked.hpp"
#include "util/task.hpp"

namespace vestrel::monitor_reconcile {

using Clock = std::chrono::steady_clock;

struct Options {
  Clock::duration interval = std::chrono::seconds(30);
  Clock::duration cooldown = std::chrono::seconds(90);
  std::chrono::milliseconds nudge_pause{1000};
  std::uint16_t monitor_port = 80;
  // The monotonic clock the cooldown is measured on.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

struct StaleTarget {
  std::string dest;
  std::string address;  // the target address as stored
  bool operator==(const StaleTarget&) const = default;
};

// The directed-connect destinations, in list order, whose target matches no receiver. Asks the
// engine for its receivers once, also when the list holds no directed-connect entry.
std::vector<StaleTarget> stale_monitor_targets(ndi::NdiBackend& engine, const Destinations& dests);

// The loop's memory between passes: when each target address was last nudged.
class Reconciler {
 public:
  Reconciler(std::shared_ptr<ndi::NdiBackend> engine, std::shared_ptr<util::RwLocked<Destinations>> dests, Options opts);
  // One pass: the stale list under the read lock, then each target's nudge in turn.
  boost::asio::awaitable<void> pass();

 private:
  std::shared_ptr<ndi::NdiBackend> engine_;
  std::shared_ptr<util::RwLocked<Destinations>> dests_;
  Options opts_;
  std::map<std::string, Clock::time_point> last_nudge_;
};

// The task's body: a pass at once, then one per interval; ticks missed by a long pass are
// skipped.
boost::asio::awaitable<void> reconcile_loop(Reconciler reconciler, Clock::duration interval);

util::TaskHandle spawn(const boost::asio::any_io_executor& ex, std::shared_ptr<ndi::NdiBackend> engine,
                       std::shared_ptr<util::RwLocked<Destinations>> dests, Options opts = {});

}  // namespace vestrel::monitor_reconcile
