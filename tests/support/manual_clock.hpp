// A clock for the high-availability code that moves only when the test says: sleepers wake
// when `advance` passes their deadline.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "ha/clock.hpp"

namespace vestrel::test {

// Sleepers park on a timer set to the far end of time, and `advance` ends the wait by cancelling
// that timer. `sleep_until` checks the time and registers its timer under one lock, so an
// `advance` on another thread either shows in the check or finds the sleeper listed. A woken
// sleeper checks the time again before it returns.
class ManualClock final : public ha::Clock {
 public:
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  boost::asio::awaitable<void> sleep_until(time_point t) const override {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      auto timer = std::make_shared<boost::asio::steady_timer>(ex, std::chrono::steady_clock::time_point::max());
      {
        std::lock_guard lock(mutex_);
        if (now_ >= t) co_return;
        sleepers_.push_back({t, timer});
      }
      // The timer's cancel comes back as a value instead of an exception; the cancellation state
      // then tells a cancelled coroutine from a wake-up.
      co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }

  void advance(duration d) {
    std::vector<Sleeper> due;
    {
      std::lock_guard lock(mutex_);
      now_ += d;
      std::erase_if(sleepers_, [&](Sleeper& s) {
        // With a deadline 5 s ahead, advancing 3 s keeps the sleeper and 2 s more releases it.
        if (s.at > now_) return false;
        due.push_back(std::move(s));
        return true;
      });
    }
    // Posted to the timer's executor because a timer object must not be used from two threads at
    // once.
    for (auto& s : due)
      if (auto timer = s.timer.lock()) boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }

  // Sleepers waiting now (so that a test advances only once the code under test waits).
  std::size_t sleepers() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& s : sleepers_) n += s.timer.expired() ? 0 : 1;
    return n;
  }

 private:
  struct Sleeper {
    time_point at;
    std::weak_ptr<boost::asio::steady_timer> timer;
  };
  mutable std::mutex mutex_;
  time_point now_{std::chrono::hours(1000)};
  mutable std::vector<Sleeper> sleepers_;
};

}  // namespace vestrel::test
