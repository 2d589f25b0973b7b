// A value behind a reader-writer lock. Locks are held only for the callback: never across a
// suspension point.
#pragma once
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vestrel::util {

template <class T>
class RwLocked {
 public:
  RwLocked() = default;
  explicit RwLocked(T value) : value_(std::move(value)) {}

  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }

  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

  T snapshot() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

  void replace(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

}  // namespace vestrel::util
