// A pool of a few named threads with a bounded wait queue, for work that must never take more
// than its share of the machine however many ask at once (bcrypt): a job that finds the queue
// full, or waits longer than the pool's patience for a thread, is not run and reports so.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/offload.hpp"

namespace vestrel::util {

class TurnPool {
 public:
  using Clock = std::chrono::steady_clock;

  // `threads` threads named `name`; at most `queue_limit` jobs wait for one, each at most
  // `patience`.
  TurnPool(std::string name, unsigned threads, std::size_t queue_limit, Clock::duration patience);
  ~TurnPool();
  TurnPool(const TurnPool&) = delete;
  TurnPool& operator=(const TurnPool&) = delete;

  unsigned threads() const { return static_cast<unsigned>(workers_.size()); }

  // Runs `fn` on one of the pool's threads and resumes the caller on its own executor with
  // what `fn` returned; nothing when the job got no turn. An exception of `fn` is rethrown in
  // the caller.
  template <class F>
  boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run(F fn) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<R>, "a job of the pool returns its result");
    co_return co_await detail::complete_elsewhere<std::optional<R>>(
        [this](auto job) {
          Job queued(std::move(job));
          if (!submit(queued)) queued(false);
        },
        [fn = std::move(fn)](bool turn) mutable -> std::optional<R> {
          if (!turn) return std::nullopt;
          return fn();
        });
  }

 private:
  using Job = std::move_only_function<void(bool)>;
  struct Waiting {
    Clock::time_point since;
    Job job;
  };
  // Queues the job (moved from only then); false when the queue is full.
  bool submit(Job& job);
  void work();

  const std::size_t queue_limit_;
  const Clock::duration patience_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Waiting> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace vestrel::util
