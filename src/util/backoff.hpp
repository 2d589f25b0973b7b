// A pause that grows while what it waits out goes on (a refused connection, a runtime that keeps
// refusing a receiver): `first`, then twice as long each time up to `most`; `first` again once
// it is over.
#pragma once
#include <algorithm>
#include <chrono>

namespace vestrel::util {

class Backoff {
 public:
  using duration = std::chrono::milliseconds;
  constexpr Backoff(duration first, duration most) : first_(first), most_(most), next_(first) {}

  // The pause to take now; the next one is twice as long, up to `most`.
  duration next() {
    const duration d = next_;
    next_ = std::min(next_ * 2, most_);
    return d;
  }
  void reset() { next_ = first_; }

 private:
  duration first_;
  duration most_;
  duration next_;
};

}  // namespace vestrel::util
