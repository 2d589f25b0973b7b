// A clock for tests that moves only when the test moves it: a waiting coroutine wakes once the
// test has advanced past its deadline, so back-offs and read limits of many seconds take none.
#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/wait_clock.hpp"

namespace vestrel::test {

class FakeClock final : public util::WaitClock {
 public:
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  boost::asio::awaitable<void> sleep_until(time_point t) const override {
    auto ch = std::make_shared<Channel>(co_await boost::asio::this_coro::executor, 1);
    std::uint64_t id;
    {
      std::lock_guard lock(mutex_);
      if (t <= now_) co_return;
      id = ++next_id_;
      sleepers_.push_back({t, id, ch});
    }
    cv_.notify_all();
    struct Leave {
      const FakeClock* clock;
      std::uint64_t id;
      ~Leave() {
        std::lock_guard lock(clock->mutex_);
        std::erase_if(clock->sleepers_, [&](const Sleeper& s) { return s.id == id; });
      }
    } leave{this, id};
    co_await ch->async_receive(boost::asio::use_awaitable);
  }

  // Moves time on and wakes every sleeper whose deadline has come.
  void advance(duration d) {
    std::vector<std::shared_ptr<Channel>> wake;
    {
      std::lock_guard lock(mutex_);
      now_ += d;
      for (auto it = sleepers_.begin(); it != sleepers_.end();) {
        if (it->deadline <= now_) {
          wake.push_back(it->ch);
          it = sleepers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& ch : wake) ch->try_send(boost::system::error_code{});
  }

  // Waits (in real time) until something sleeps for exactly `d` from now.
  bool wait_sleeper(duration d, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      return std::any_of(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) { return s.deadline == now_ + d; });
    });
  }

  // Once something sleeps for exactly `d`, moves time on by `d`.
  bool advance_when_sleeping(duration d, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!wait_sleeper(d, timeout)) return false;
    advance(d);
    return true;
  }

  // How many sleeps have begun since the clock was made, and a wait (in real time) until `n`
  // have: a test that knows which sleeps a step begins can tell them apart from older ones
  // with the same deadline.
  std::uint64_t sleeps_begun() const {
    std::lock_guard lock(mutex_);
    return next_id_;
  }
  bool wait_sleeps_begun(std::uint64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return next_id_ >= n; });
  }

  // Sleepers waiting now (so that a test moves time only once the code under test waits).
  std::size_t sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_.size();
  }

  // Time passed since the clock was made.
  duration elapsed() const { return now() - start_; }

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Sleeper {
    time_point deadline;
    std::uint64_t id;
    std::shared_ptr<Channel> ch;
  };
  static constexpr time_point kStart = time_point(std::chrono::hours(1000));
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  time_point start_ = kStart;
  time_point now_ = kStart;
  mutable std::uint64_t next_id_ = 0;
  mutable std::vector<Sleeper> sleepers_;
};

}  // namespace vestrel::test
