// The once-per-interval count of a repeating log line.
#include <gtest/gtest.h>

#include "util/rate_limit.hpp"

namespace vestrel {
namespace {

using namespace std::chrono_literals;

TEST(RateLimitedCount, OneLineAnIntervalCarryingEverythingSinceTheLast) {
  util::RateLimitedCount limit(1s);
  const auto t0 = util::RateLimitedCount::Clock::time_point{} + 100h;
  struct Step {
    std::chrono::milliseconds at;
    std::optional<std::size_t> line;
  };
  // The first occurrence is reported at once; the next ones within the second are counted and
  // reported by the first occurrence after it.
  const Step steps[] = {{0ms, 1}, {10ms, {}}, {500ms, {}}, {999ms, {}}, {1000ms, 4}, {1200ms, {}}, {5000ms, 2}, {5001ms, {}}};
  for (const auto& s : steps) EXPECT_EQ(limit.add(t0 + s.at), s.line) << s.at.count() << " ms";
}

}  // namespace
}  // namespace vestrel
