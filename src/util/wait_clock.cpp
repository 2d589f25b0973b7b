// The machine's monotonic clock behind the waiting interface.
#include "util/wait_clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vestrel::util {

namespace {

// Waits on a timer made on the awaiting coroutine's own executor, so the object holds no state and
// one instance, built on first use, serves callers on different io_contexts; a cancelled wait
// throws out of sleep_until.
class SteadyWaitClock final : public WaitClock {
 public:
  time_point now() const override { return Clock::now(); }
  boost::asio::awaitable<void> sleep_until(time_point t) const override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, t);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<WaitClock> steady_wait_clock() {
  static const auto clock = std::make_shared<SteadyWaitClock>();
  return clock;
}

}  // namespace vestrel::util
