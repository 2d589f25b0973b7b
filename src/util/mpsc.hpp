// An unbounded first-in first-out channel between threads: any number of senders, one
// receiver. Sending never waits; it fails once the receiver is gone.
#pragma once
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vestrel::util {

namespace detail {
template <class T>
struct MpscState {
  std::mutex mutex;
  std::deque<T> queue;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class MpscSender {
 public:
  explicit MpscSender(std::shared_ptr<detail::MpscState<T>> state) : state_(std::move(state)) {}

  // False when the receiver is gone; the value is then dropped.
  bool send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return false;
    state_->queue.push_back(std::move(value));
    return true;
  }

 private:
  std::shared_ptr<detail::MpscState<T>> state_;
};

template <class T>
class MpscReceiver {
 public:
  explicit MpscReceiver(std::shared_ptr<detail::MpscState<T>> state) : state_(std::move(state)) {}
  MpscReceiver(MpscReceiver&&) noexcept = default;
  MpscReceiver& operator=(MpscReceiver&&) noexcept = default;
  MpscReceiver(const MpscReceiver&) = delete;
  ~MpscReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->queue.clear();
  }

  // The oldest value waiting, without waiting for one.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

 private:
  std::shared_ptr<detail::MpscState<T>> state_;
};

template <class T>
std::pair<MpscSender<T>, MpscReceiver<T>> mpsc_channel() {
  auto state = std::make_shared<detail::MpscState<T>>();
  return {MpscSender<T>(state), MpscReceiver<T>(state)};
}

}  // namespace vestrel::util
