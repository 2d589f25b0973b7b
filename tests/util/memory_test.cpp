// The server's own memory: large texts mapped on their own, and how far apart the watch's
// trims fall.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "util/memory.hpp"

namespace vestrel::util {
namespace {

std::size_t allocator_in_use() {
  const auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST(MappedBlocks, ALargeTextLeavesTheAllocatorAsItWasAndAShortOneUsesIt) {
  const std::size_t before = allocator_in_use();
  {
    BigString large(4 << 20, 'x');
    large.append(1 << 20, 'y');  // grown, as a body read in pieces is
    EXPECT_LT(allocator_in_use(), before + kMappedBlock);
    EXPECT_EQ(large.size(), 5u << 20);
    EXPECT_EQ(large.back(), 'y');
  }
  EXPECT_LT(allocator_in_use(), before + kMappedBlock);
  BigString shorter(1000, 'z');
  EXPECT_EQ(shorter, std::string(1000, 'z'));
}

// The looks (numbered from 0) at which a trim comes, over `looks` looks whose excess `over` gives.
std::vector<unsigned> trims(unsigned looks, const std::function<bool(unsigned)>& over) {
  TrimPacing pacing;
  std::vector<unsigned> at;
  for (unsigned i = 0; i < looks; ++i)
    if (pacing.look(over(i))) at.push_back(i);
  return at;
}

std::vector<unsigned> gaps(const std::vector<unsigned>& at) {
  std::vector<unsigned> out;
  for (std::size_t i = 1; i < at.size(); ++i) out.push_back(at[i] - at[i - 1]);
  return out;
}

TEST(TrimPacing, TrimsSpreadOutWhileTheExcessKeepsComingBackWhateverTheLooksBetweenFind) {
  const std::vector<unsigned> spreading = {1, 2, 3, 5, 9, 17, 33, 33, 33};
  struct Case {
    const char* runtime;
    std::function<bool(unsigned)> over;
  };
  const std::vector<Case> cases = {
      {"1080p pictures: back at every look", [](unsigned) { return true; }},
      {"4K pictures: held by the runtime at every other look", [](unsigned i) { return i % 2 == 0; }},
      {"4K pictures: held at two looks of three", [](unsigned i) { return i % 3 == 0; }},
  };
  for (const auto& c : cases) {
    const auto at = trims(200, c.over);
    ASSERT_FALSE(at.empty()) << c.runtime;
    EXPECT_EQ(at.front(), 0u) << c.runtime;
    const auto g = gaps(at);
    // The gaps grow as when the excess is back at every look (a look that finds none only
    // falls between them), up to the longest back-off, and stay there.
    for (std::size_t i = 0; i + 1 < g.size(); ++i) EXPECT_LE(g[i], g[i + 1]) << c.runtime << " gap " << i;
    EXPECT_GE(g.back(), kLongestTrimBackoff) << c.runtime;
    EXPECT_LE(g.back(), kLongestTrimBackoff + 2) << c.runtime;
    if (c.over(1)) {
      EXPECT_EQ(std::vector(g.begin(), g.begin() + std::min(g.size(), spreading.size())), spreading);
    }
  }
}

TEST(TrimPacing, OnlyAnExcessGoneForTheLongestBackOffStartsTheSpacingAfresh) {
  // Pictures for 100 looks, then none for the longest back-off (or one look less), then a
  // burst's excess at each of 10 looks.
  for (const unsigned quiet : {kLongestTrimBackoff, kLongestTrimBackoff - 1}) {
    const unsigned burst = 100 + quiet;
    const auto at = trims(burst + 10, [&](unsigned i) { return i < 100 || i >= burst; });
    const auto in_burst = std::count_if(at.begin(), at.end(), [&](unsigned i) { return i >= burst; });
    EXPECT_EQ(in_burst, quiet == kLongestTrimBackoff ? 4 : 1) << quiet << " quiet looks";
  }
}

}  // namespace
}  // namespace vestrel::util
