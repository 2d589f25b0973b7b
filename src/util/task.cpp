// Task handles over Asio coroutines.
#include "util/task.hpp"

#include <mutex>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vestrel::util {

namespace asio = boost::asio;
using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct TaskHandle::State {
  explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::vector<std::shared_ptr<DoneChannel>> waiters;

  void finish() {
    std::vector<std::shared_ptr<DoneChannel>> w;
    {
      std::lock_guard lock(mutex);
      done = true;
      w.swap(waiters);
    }
    for (auto& ch : w) ch->try_send(boost::system::error_code{});
  }
};

void TaskHandle::abort() const {
  if (!state_) return;
  auto s = state_;
  asio::post(s->strand, [s] {
    if (!s->done) s->signal.emit(asio::cancellation_type::all);
  });
}

bool TaskHandle::finished() const { return !state_ || state_->done; }

asio::awaitable<void> TaskHandle::join() const {
  if (!state_) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto ch = std::make_shared<DoneChannel>(ex, 1);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->done) co_return;
    state_->waiters.push_back(ch);
  }
  co_await ch->async_receive(asio::use_awaitable);
}

TaskHandle spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> body) {
  TaskHandle h;
  h.state_ = std::make_shared<TaskHandle::State>(asio::make_strand(ex));
  auto s = h.state_;
  asio::co_spawn(s->strand, std::move(body),
                 asio::bind_cancellation_slot(s->signal.slot(), [s](std::exception_ptr) { s->finish(); }));
  return h;
}

}  // namespace vestrel::util
