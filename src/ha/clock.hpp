// The clock of the high-availability code: the sync interval, the node registry's expiry and
// the peer client's deadline all read it, so tests move time by hand instead of sleeping.
#pragma once
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace vestrel::ha {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Completes once `now()` has reached `t`; ends with operation_aborted when the awaiting task
  // is cancelled.
  virtual boost::asio::awaitable<void> sleep_until(time_point t) const = 0;
};

// The monotonic clock of the machine.
std::shared_ptr<const Clock> steady_clock();

}  // namespace vestrel::ha
