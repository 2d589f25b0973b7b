// Task handles over Asio coroutines.
#include "util/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/one_shot.hpp"

namespace vestrel::util {

namespace asio = boost::asio;

// Runs a coroutine on its own strand and lets handles stop it or await its end. Copies of a handle
// share one State: abort() goes through its signal, and done fires once the body has ended. An
// empty handle counts as finished.
struct TaskHandle::State {
  explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  OneShot done;
};

void TaskHandle::abort() const {
  if (!state_) return;
  auto s = state_;
  // The signal is not thread-safe, so it is emitted on the strand that the body runs on.
  asio::post(s->strand, [s] {
    if (!s->done.fired()) s->signal.emit(asio::cancellation_type::all);
  });
}

bool TaskHandle::finished() const { return !state_ || state_->done.fired(); }

asio::awaitable<void> TaskHandle::join() const {
  if (!state_) co_return;
  co_await state_->done.wait();
}

TaskHandle spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> body) {
  TaskHandle h;
  h.state_ = std::make_shared<TaskHandle::State>(asio::make_strand(ex));
  auto s = h.state_;
  // The completion handler holds the State, so the signal outlives the body even when no handle is
  // left. It fires done whether the body returned or threw.
  asio::co_spawn(s->strand, std::move(body),
                 asio::bind_cancellation_slot(s->signal.slot(), [s](std::exception_ptr) { s->done.fire(); }));
  return h;
}

}  // namespace vestrel::util
