// The one-shot signal and the coroutine mutex, both over a small concurrent channel per waiter
// so that each waiter resumes on its own executor.
#include <algorithm>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/async_mutex.hpp"
#include "util/one_shot.hpp"

namespace vestrel::util {

namespace asio = boost::asio;
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Wakes waiting coroutines through a channel each. A OneShot fires once: waits already queued are
// woken, and later ones return at once. An AsyncMutex passes ownership straight to the coroutine
// that has waited longest. In both, the state is checked and the waiter queued under one lock, and
// each channel buffers one message, so a wake-up sent before the receive starts is not lost. The
// std::mutex is released before a coroutine suspends.
struct OneShot::State {
  std::mutex mutex;
  bool fired = false;
  std::vector<std::shared_ptr<WakeChannel>> waiters;
};

OneShot::OneShot() : state_(std::make_shared<State>()) {}

void OneShot::fire() const {
  std::vector<std::shared_ptr<WakeChannel>> w;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->fired) return;
    state_->fired = true;
    w.swap(state_->waiters);
  }
  for (auto& ch : w) ch->try_send(boost::system::error_code{});
}

bool OneShot::fired() const {
  std::lock_guard lock(state_->mutex);
  return state_->fired;
}

// The coroutine reads state_ through this, so the OneShot must outlive the wait.
asio::awaitable<void> OneShot::wait() const {
  auto ch = std::make_shared<WakeChannel>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->fired) co_return;
    state_->waiters.push_back(ch);
  }
  boost::system::error_code ec;
  co_await ch->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    std::lock_guard lock(state_->mutex);
    // Nothing is left to erase when fire() has already taken the list.
    std::erase(state_->waiters, ch);
    throw boost::system::system_error(ec);
  }
}

struct AsyncMutex::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : channel(ex, 1) {}
  WakeChannel channel;
};

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto me = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    waiters_.push_back(me);
  }
  boost::system::error_code ec;
  co_await me->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    bool handed_over;
    {
      std::lock_guard lock(mutex_);
      auto it = std::find(waiters_.begin(), waiters_.end(), me);
      // Absence from the queue means that unlock() had already chosen this waiter, so it owns the
      // mutex although its receive failed. It has to pass the mutex on, or later callers would
      // wait for ever.
      handed_over = it == waiters_.end();
      if (!handed_over) waiters_.erase(it);
    }
    if (handed_over) unlock();
    throw boost::system::system_error(ec);
  }
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    // locked_ stays true through the handover, so a newcomer cannot slip in ahead of the chosen
    // waiter.
    waiters_.pop_front();
  }
  next->channel.try_send(boost::system::error_code{});
}

}  // namespace vestrel::util
