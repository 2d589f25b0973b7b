// A broadcast channel of fixed capacity: every subscriber reads every value sent after it
// subscribed; one that falls more than the capacity behind is told how many it lost and goes
// on with the oldest value it may still have. A watcher (a reader on behalf of others) may be
// given a wider window: the channel then holds that many of the latest values, and a watcher
// loses values only past it, so that a watcher's thread kept waiting for a moment by a busy
// machine costs its subscribers nothing, while each subscriber's own reading lags as before.
// Sending never waits, stores the value once for all and wakes only the subscribers that
// wait; a subscriber that does not read costs it nothing. Safe from any thread.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/memory.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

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

// A receiver waiting for the next value, and where it waits.
struct Parked {
  std::shared_ptr<Notifier> notifier;
  boost::asio::any_io_executor executor;
};

// Wakes the receivers that were waiting when a value came. A few are woken by the sender; a
// larger crowd is woken by one job posted where the first of them waits, so that sending costs
// the same whatever the number of receivers.
inline void wake(std::vector<Parked> parked) {
  constexpr std::size_t kWokenBySender = 4;
  if (parked.empty()) return;
  if (parked.size() <= kWokenBySender) {
    for (auto& p : parked) p.notifier->notify();
    return;
  }
  auto ex = parked.front().executor;
  boost::asio::post(ex, [parked = std::move(parked)] {
    for (const auto& p : parked) p.notifier->notify();
  });
}

// Where a channel's values are made: a pool of the channel's own, in chunks the server maps on its
// own. Made one by one on the heaps amid a crowd of connections' buffers, the values the channel
// keeps (thousands of them) would each hold one of the crowd's pages resident after it has gone;
// here they lie packed together, whatever else comes and goes.
class ValuePool {
 public:
  void* allocate(std::size_t n, std::size_t align) {
    std::lock_guard lock(mutex_);
    return pool_.allocate(n, align);
  }
  void deallocate(void* p, std::size_t n, std::size_t align) noexcept {
    std::lock_guard lock(mutex_);
    pool_.deallocate(p, n, align);
  }

 private:
  // The chunks hold the values' own pointers (a text's heap buffer, a shared frame): a leak
  // checker, which looks for pointers only in the heap, the stacks and the globals, is told
  // of each chunk so that what the values point to is not taken for lost.
  class MappedChunks final : public std::pmr::memory_resource {
    void* do_allocate(std::size_t n, std::size_t) override {
      void* p = map_block(std::max(n, kMappedBlock));
#if defined(__SANITIZE_ADDRESS__)
      __lsan_register_root_region(p, std::max(n, kMappedBlock));
#endif
      return p;
    }
    void do_deallocate(void* p, std::size_t n, std::size_t) override {
#if defined(__SANITIZE_ADDRESS__)
      __lsan_unregister_root_region(p, std::max(n, kMappedBlock));
#endif
      unmap_block(p, std::max(n, kMappedBlock));
    }
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
  };
  std::mutex mutex_;
  MappedChunks chunks_;
  std::pmr::unsynchronized_pool_resource pool_{&chunks_};
};

// Allocates from a `ValuePool`, which each value it made keeps alive.
template <class U>
struct PooledAllocator {
  using value_type = U;
  explicit PooledAllocator(std::shared_ptr<ValuePool> p) noexcept : pool(std::move(p)) {}
  template <class V>
  PooledAllocator(const PooledAllocator<V>& o) noexcept : pool(o.pool) {}
  U* allocate(std::size_t n) { return static_cast<U*>(pool->allocate(n * sizeof(U), alignof(U))); }
  void deallocate(U* p, std::size_t n) noexcept { pool->deallocate(p, n * sizeof(U), alignof(U)); }
  template <class V>
  bool operator==(const PooledAllocator<V>& o) const noexcept {
    return pool == o.pool;
  }
  std::shared_ptr<ValuePool> pool;
};

template <class T>
struct BroadcastState {
  BroadcastState(std::size_t cap, std::size_t window) : ring(std::max(cap, window)), capacity(cap) {}
  std::shared_ptr<ValuePool> values = std::make_shared<ValuePool>();
  std::mutex mutex;
  std::vector<std::shared_ptr<const T>> ring;  // the latest values, as many as the wider window
  std::size_t capacity;                        // how far a subscriber may fall behind
  std::uint64_t tail = 0;  // number of values ever stored
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::vector<Parked> parked;  // receivers waiting for a value now
  std::uint64_t parked_round = 1;  // goes up each time `parked` is handed to a wake-up
  bool crowd_wake_due = false;     // a crowd's wake-up is timed: later sends leave it to that
};

// A crowd of waiting receivers is woken at most once in this time: values sent meanwhile reach
// each of them in one batch (one write to a client instead of one per value). A few are woken
// at once.
inline constexpr std::size_t kCrowd = 256;
inline constexpr std::chrono::microseconds kCrowdWakeEvery{2000};

template <class T>
void wake_crowd_later(const std::shared_ptr<BroadcastState<T>>& state, const boost::asio::any_io_executor& ex) {
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, kCrowdWakeEvery);
  timer->async_wait([timer, weak = std::weak_ptr<BroadcastState<T>>(state)](const boost::system::error_code&) {
    auto s = weak.lock();
    if (!s) return;
    std::vector<Parked> parked;
    {
      std::lock_guard lock(s->mutex);
      s->crowd_wake_due = false;
      parked.swap(s->parked);
      ++s->parked_round;
    }
    wake(std::move(parked));
  });
}

}  // namespace detail

// What one receive of everything waiting gives: how many values were lost first (the receiver
// fell more than the capacity behind), then the values in sending order, shared with every
// other receiver; `first` is the sequence number of the first value (values are numbered from
// 0 in sending order); `closed` once no value is left and every sender is gone.
template <class T>
struct Batch {
  std::uint64_t missed = 0;
  std::uint64_t first = 0;
  std::vector<std::shared_ptr<const T>> values;
  bool closed = false;
};

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  // `watch_window`: how far a watcher may fall behind (at least the capacity).
  explicit Sender(std::size_t capacity, std::size_t watch_window = 0)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity, watch_window)) {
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
    std::vector<detail::Parked> parked;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) {
        parked.swap(state_->parked);
        ++state_->parked_round;
      }
    }
    detail::wake(std::move(parked));
  }

  // Sends to every current subscriber; returns how many there were (0: the value is dropped).
  // Stores the value once and wakes only the receivers that wait for it.
  std::size_t send(T value) const {
    std::shared_ptr<const T> shared = std::allocate_shared<T>(detail::PooledAllocator<T>(state_->values), std::move(value));
    std::vector<detail::Parked> parked;
    std::optional<boost::asio::any_io_executor> crowd;
    std::size_t receivers;
    {
      std::lock_guard lock(state_->mutex);
      receivers = state_->receivers;
      if (receivers == 0) return 0;
      // The value it replaces is released after the lock.
      std::swap(state_->ring[state_->tail % state_->ring.size()], shared);
      ++state_->tail;
      if (state_->crowd_wake_due) {
        // The crowd's wake-up is on its way and takes this value along.
      } else if (state_->parked.size() > detail::kCrowd) {
        state_->crowd_wake_due = true;
        crowd = state_->parked.front().executor;
      } else if (!state_->parked.empty()) {
        parked.swap(state_->parked);
        ++state_->parked_round;
      }
    }
    if (crowd) detail::wake_crowd_later(state_, *crowd);
    detail::wake(std::move(parked));
    return receivers;
  }

  Receiver<T> subscribe() const { return Receiver<T>(state_, true); }
  // A receiver that is not counted among the subscribers: one that reads on behalf of others
  // who subscribed themselves (a writer for many clients), so that a channel nobody subscribed
  // to still drops what is sent. It falls behind by the watch window before it loses values.
  Receiver<T> watch() const { return Receiver<T>(state_, false); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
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
    if (counted_) --state_->receivers;
    if (parked_round_ == state_->parked_round)
      std::erase_if(state_->parked, [&](const detail::Parked& p) { return p.notifier == notifier_; });
  }

  // The next value, a lag report or closed; nothing when no value is waiting.
  std::optional<RecvResult<T>> try_recv() {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    const auto cap = window();
    if (s.tail - next_ > cap) {
      std::uint64_t missed = s.tail - cap - next_;
      next_ = s.tail - cap;
      return RecvResult<T>(Lagged{missed});
    }
    if (next_ < s.tail) {
      T v = *s.ring[next_ % s.ring.size()];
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
      co_await park();
    }
  }

  // Everything waiting, up to `max` values, in one holding of the channel's lock: a lag report
  // and the values after it come together. Empty (neither values, a loss nor closed) when
  // nothing waits.
  Batch<T> try_recv_all(std::size_t max) {
    Batch<T> out;
    std::lock_guard lock(state_->mutex);
    take_locked(out, max);
    return out;
  }

  // Something is there to take (a value, a loss or the end).
  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return next_ != state_->tail || state_->senders == 0;
  }

  // The number of the next value this receiver takes.
  std::uint64_t position() const { return next_; }
  // Takes the values before number `end` as had by another receiver of the same channel (in a
  // batch that began at or before this receiver's position and ended at `end`).
  void skip_to(std::uint64_t end) { next_ = std::max(next_, end); }

  // Waits until something is there, then takes it as `try_recv_all` does.
  boost::asio::awaitable<Batch<T>> recv_all(std::size_t max) {
    for (;;) {
      auto b = try_recv_all(max);
      if (b.missed > 0 || b.closed || !b.values.empty()) co_return b;
      co_await park();
    }
  }

 private:
  friend class Sender<T>;
  Receiver(std::shared_ptr<detail::BroadcastState<T>> state, bool counted)
      : state_(std::move(state)), notifier_(std::make_shared<detail::Notifier>()), counted_(counted) {
    std::lock_guard lock(state_->mutex);
    next_ = state_->tail;
    if (counted_) ++state_->receivers;
  }

  void take_locked(Batch<T>& out, std::size_t max) {
    auto& s = *state_;
    const auto cap = window();
    if (s.tail - next_ > cap) {
      out.missed = s.tail - cap - next_;
      next_ = s.tail - cap;
    }
    out.first = next_;
    const auto n = std::min<std::uint64_t>(s.tail - next_, max);
    out.values.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) out.values.push_back(s.ring[(next_ + i) % s.ring.size()]);
    next_ += n;
    out.closed = n == 0 && out.missed == 0 && s.senders == 0;
  }

  // How far behind this receiver may fall before it loses values (under the lock).
  std::uint64_t window() const {
    return static_cast<std::uint64_t>(counted_ ? state_->capacity : state_->ring.size());
  }

  // Waits for the next send (or the last sender's end), unless one came since the last look.
  boost::asio::awaitable<void> park() {
    auto ex = co_await boost::asio::this_coro::executor;
    {
      std::lock_guard lock(state_->mutex);
      if (next_ != state_->tail || state_->senders == 0) co_return;
      // Still in the list from a wait that was given up (cancelled): no second entry.
      if (parked_round_ != state_->parked_round) {
        state_->parked.push_back({notifier_, ex});
        parked_round_ = state_->parked_round;
      }
    }
    co_await notifier_->wait();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::shared_ptr<detail::Notifier> notifier_;
  std::uint64_t next_ = 0;
  std::uint64_t parked_round_ = 0;  // the round of `parked` this receiver was last put in
  bool counted_ = true;
};

}  // namespace vestrel::util
