// The machine's monotonic clock behind the high-availability clock interface.
#include "ha/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vestrel::ha {

namespace {

// Reads the steady clock and sleeps on a timer built per call on the awaiting coroutine's
// executor, so the object keeps no state and one instance can serve many waiters.
class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> sleep_until(time_point t) const override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, t);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<const Clock> steady_clock() {
  // Built on the first call, then shared by later callers.
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

}  // namespace vestrel::ha
