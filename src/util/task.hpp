// Handles of background tasks: a coroutine spawned on its own strand that can be aborted
// (it ends at its next suspension point) and whose end can be awaited.
#pragma once
#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace vestrel::util {

class TaskHandle {
 public:
  TaskHandle() = default;
  // Asks the task to stop; returns at once.
  void abort() const;
  bool finished() const;
  bool valid() const { return static_cast<bool>(state_); }
  // Completes when the task has ended (at once for an empty handle).
  boost::asio::awaitable<void> join() const;

  struct State;

 private:
  friend TaskHandle spawn_task(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> body);
  std::shared_ptr<State> state_;
};

// Starts `body` at once on a new strand of `ex`. Exceptions that end the body are swallowed
// (an aborted task ends with operation_aborted).
TaskHandle spawn_task(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> body);

}  // namespace vestrel::util
