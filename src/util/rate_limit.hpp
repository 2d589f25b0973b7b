// A log line that repeats under load (refused clients, failed accepts) is written at most once
// per interval, carrying the number of occurrences since the line before.
#pragma once
#include <chrono>
#include <cstddef>
#include <optional>

namespace vestrel::util {

class RateLimitedCount {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateLimitedCount(Clock::duration interval) : interval_(interval) {}

  // Counts one occurrence at `now`. When a line is due (none yet, or the interval has passed
  // since the last one), returns the occurrences it reports, this one included, and starts
  // counting again.
  std::optional<std::size_t> add(Clock::time_point now = Clock::now()) {
    ++count_;
    if (any_ && now - last_ < interval_) return std::nullopt;
    any_ = true;
    last_ = now;
    const std::size_t n = count_;
    count_ = 0;
    return n;
  }

 private:
  Clock::duration interval_;
  bool any_ = false;  // whether a line was written yet
  Clock::time_point last_{};
  std::size_t count_ = 0;
};

}  // namespace vestrel::util
