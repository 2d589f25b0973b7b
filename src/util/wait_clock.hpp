// The clock that waits of seconds go through (back-offs, read limits, resend timers), so that
// tests can move time on by hand instead of sleeping through it.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace vestrel::util {

class WaitClock {
 public:
  using Clock = std::chrono::steady_clock;
  using duration = Clock::duration;
  using time_point = Clock::time_point;

  virtual ~WaitClock() = default;
  virtual time_point now() const = 0;
  // Completes once `now()` has reached `t`; cancellable like any Asio wait (it then ends with
  // operation_aborted).
  virtual boost::asio::awaitable<void> sleep_until(time_point t) const = 0;
  // Completes once `d` has passed on this clock.
  boost::asio::awaitable<void> sleep(duration d) const { return sleep_until(now() + d); }
};

// The monotonic clock of the machine, waiting on Asio timers.
std::shared_ptr<WaitClock> steady_wait_clock();

// Runs `op` against a wait of `limit`: its result, or nothing when the limit passed first (the
// operation is then cancelled). `op` should report failures in its result rather than throw.
template <class T>
boost::asio::awaitable<std::optional<T>> within(const WaitClock& clock, WaitClock::duration limit,
                                                boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto raced = co_await (std::move(op) || clock.sleep(limit));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

}  // namespace vestrel::util
