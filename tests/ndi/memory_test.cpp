// Resident memory over many create and delete cycles of the engine's channels on the
// simulated network: what a destroyed receiver or sender held goes with it. Each cycle waits
// until pictures have travelled through the channel, so that the check does not depend on
// how fast the machine runs; the span is measured after a warm-up of the allocator.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>

#include "ndi/sim/network.hpp"
#include "support/engine_fixture.hpp"

namespace vestrel::ndi {
namespace {

using namespace std::chrono_literals;
using test::net;

constexpr int kCycles = 300;
// Failover and preview cycles are slower (a failover waits for its input's first picture):
// fewer of them still show a picture kept per cycle three times over.
constexpr int kShortCycles = 120;
constexpr int kWarmUp = 20;
// A picture is 0.9 MB: a cycle that kept one would pass the bound within 35 cycles.
constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr long kFlatBytes = 30L * 1024 * 1024;

long resident_bytes() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * ::sysconf(_SC_PAGESIZE);
}

class MemoryTest : public test::EngineFixture {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator holds freed memory back (in quarantine, or for its history), so
    // resident memory says nothing there; its leak checker and race detector do their own part.
    GTEST_SKIP() << "resident memory is not measured in a sanitizer build";
#endif
    EngineFixture::SetUp();
    // The call log is bounded, but its records are noise in a measurement of memory.
    net().set_call_log(false);
    start(std::vector<std::string>{});
  }

  sim::Source camera(std::string name) {
    return net().add_source(sim::SourceSpec(std::move(name)).with_video(sim::VideoPattern::Moving, rt::fourcc::BGRX,
                                                                         kWidth, kHeight));
  }

  std::uint64_t video_sent_by(std::string_view requested_name) {
    for (const auto& s : net().senders())
      if (s.live && s.requested_name == requested_name) return s.video_sent;
    return 0;
  }

  // Runs `cycle` `cycles` times and returns the growth of resident memory after the warm-up.
  long growth(int cycles, const std::function<void(int)>& cycle) {
    long before = 0;
    for (int i = 0; i < cycles; ++i) {
      if (i == kWarmUp) before = resident_bytes();
      cycle(i);
      if (::testing::Test::HasFatalFailure()) return 0;
    }
    EXPECT_TRUE(sim::wait_until([] { return net().live_receivers() == 0; }));
    return resident_bytes() - before;
  }
};
using ndi_memory = MemoryTest;

TEST_F(ndi_memory, AmplifierCyclesKeepMemoryFlat) {
  auto cam = camera("Cam");
  const long grew = growth(kCycles, [&](int) {
    ASSERT_TRUE(engine->add_amplifier(AmpEntry{"Cam", "DA", {}}));
    // Pictures through the channel, and more queued behind them when it goes.
    ASSERT_TRUE(sim::wait_until([&] {
      cam.push_frame(2);
      return video_sent_by("DA") > 0;
    }));
    cam.push_frame(4);
    ASSERT_TRUE(engine->remove_amplifier("DA"));
  });
  EXPECT_LT(grew, kFlatBytes) << "resident memory grew by " << grew / (1024 * 1024) << " MB";
}

TEST_F(ndi_memory, FailoverCyclesKeepMemoryFlat) {
  auto a = camera("In A");
  auto b = camera("In B");
  wait_listed("In A");
  wait_listed("In B");
  const long grew = growth(kShortCycles, [&](int) {
    ASSERT_TRUE(engine->failover_create("FO", {"In A", "In B"}));
    ASSERT_TRUE(sim::wait_until([&] {
      a.push_frame(2);
      b.push_frame(2);
      return video_sent_by("FO") > 0;
    }));
    a.push_frame(4);
    b.push_frame(4);
    ASSERT_TRUE(engine->failover_remove("FO"));
  });
  EXPECT_LT(grew, kFlatBytes) << "resident memory grew by " << grew / (1024 * 1024) << " MB";
}

TEST_F(ndi_memory, PreviewSelectStopCyclesKeepMemoryFlat) {
  auto cam = camera("Cam");
  const long grew = growth(kShortCycles, [&](int) {
    ASSERT_TRUE(engine->preview_select("Cam"));
    ASSERT_TRUE(sim::wait_until([&] {
      cam.push_frame(2);
      auto stats = engine->preview_stats();
      return stats && stats->frames_total > 0;
    }));
    cam.push_frame(8);
    engine->preview_stop();
    ASSERT_TRUE(sim::wait_until([] { return net().live_receivers() == 0; }));
  });
  EXPECT_LT(grew, kFlatBytes) << "resident memory grew by " << grew / (1024 * 1024) << " MB";
}

}  // namespace
}  // namespace vestrel::ndi
