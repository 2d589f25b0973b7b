// A broadcast channel of fixed capacity: every subscriber reads every value sent after it
// subscribed; one that falls more than the capacity behind is told how many it lost and goes
// on with the oldest value still held. Sending never waits. Safe from any thread.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vestrel::util {

struct Lagged {
  std::uint64_t missed;
};
struct Closed {};

template <class T>
using RecvResult = std::variant<T, Lagged, Closed>;

namespace detail {

// Wakes one subscriber; a wake-up that finds nobody waiting is kept for the next wait.
class Notifier {
 public:
  void notify() {
    std::lock_guard lock(mutex_);
    if (channel_) {
      channel_->try_send(boost::system::error_code{});
    } else {
      pending_ = true;
    }
  }

  boost::asio::awaitable<void> wait() {
    auto ex = co_await boost::asio::this_coro::executor;
    Channel* ch;
    {
      std::lock_guard lock(mutex_);
      if (!channel_) {
        channel_.emplace(ex, 1);
        if (pending_) {
          pending_ = false;
          channel_->try_send(boost::system::error_code{});
        }
      }
      ch = &*channel_;
    }
    co_await ch->async_receive(boost::asio::use_awaitable);
  }

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::mutex mutex_;
  bool pending_ = false;
  std::optional<Channel> channel_;
};

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : ring(cap) {}
  std::mutex mutex;
  std::vector<std::optional<T>> ring;
  std::uint64_t tail = 0;  // number of values ever stored
  std::size_t senders = 0;
  std::vector<std::shared_ptr<Notifier>> receivers;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  explicit Sender(std::size_t capacity) : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    state_->senders = 1;
  }
  Sender(const Sender& o) : state_(o.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    std::vector<std::shared_ptr<detail::Notifier>> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) wake = state_->receivers;
    }
    for (auto& n : wake) n->notify();
  }

  // Sends to every current subscriber; returns how many there were (0: the value is dropped).
  std::size_t send(T value) const {
    std::vector<std::shared_ptr<detail::Notifier>> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers.empty()) return 0;
      state_->ring[state_->tail % state_->ring.size()] = std::move(value);
      ++state_->tail;
      wake = state_->receivers;
    }
    for (auto& n : wake) n->notify();
    return wake.size();
  }

  Receiver<T> subscribe() const { return Receiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers.size();
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    std::erase(state_->receivers, notifier_);
  }

  // The next value, a lag report or closed; nothing when no value is waiting.
  std::optional<RecvResult<T>> try_recv() {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    const auto cap = static_cast<std::uint64_t>(s.ring.size());
    if (s.tail - next_ > cap) {
      std::uint64_t missed = s.tail - cap - next_;
      next_ = s.tail - cap;
      return RecvResult<T>(Lagged{missed});
    }
    if (next_ < s.tail) {
      T v = *s.ring[next_ % cap];
      ++next_;
      return RecvResult<T>(std::move(v));
    }
    if (s.senders == 0) return RecvResult<T>(Closed{});
    return std::nullopt;
  }

  // Waits for the next value, a lag report or closed.
  boost::asio::awaitable<RecvResult<T>> recv() {
    for (;;) {
      if (auto r = try_recv()) co_return std::move(*r);
      co_await notifier_->wait();
    }
  }

 private:
  friend class Sender<T>;
  explicit Receiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)), notifier_(std::make_shared<detail::Notifier>()) {
    std::lock_guard lock(state_->mutex);
    next_ = state_->tail;
    state_->receivers.push_back(notifier_);
  }
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::shared_ptr<detail::Notifier> notifier_;
  std::uint64_t next_ = 0;
};

}  // namespace vestrel::util
