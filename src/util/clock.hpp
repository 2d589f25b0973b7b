// The clocks that waits of seconds and session lifetimes read, injectable so that tests set
// the time instead of sleeping through it.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>

namespace vestrel::util {

using MonotonicClock = std::chrono::steady_clock;
using Instant = MonotonicClock::time_point;

// Wall-clock seconds since 1970-01-01 00:00 UTC, without the fraction; 0 before 1970.
std::uint64_t now_unix();

// Where time is read; tests replace either.
struct Clocks {
  std::function<std::uint64_t()> wall = now_unix;
  std::function<Instant()> monotonic = MonotonicClock::now;
};

}  // namespace vestrel::util
