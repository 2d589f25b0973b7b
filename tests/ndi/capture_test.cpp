// What a capturing loop does with results that bring no frame: the waits it takes, and the
// lines that report a lost source once and its return.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "ndi/real/capture.hpp"
#include "util/log.hpp"

namespace vestrel::ndi {
namespace {

using namespace std::chrono_literals;
using real::CaptureWatch;
using K = rt::FrameKind;

long count(const log::Capture& log, std::string_view needle) {
  auto lines = log.lines();
  return std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(needle) != std::string::npos; });
}

TEST(ndi_capture_watch, ResultsWithoutAFrameWaitLongerWhileTheyRepeat) {
  struct Case {
    const char* what;
    std::vector<K> results;
    std::vector<long> waits_ms;
  };
  const Case cases[] = {
      {"frames and time-outs never wait", {K::Video, K::None, K::Audio, K::Metadata}, {0, 0, 0, 0}},
      {"a run of errors grows to one capture time-out",
       {K::Error, K::Error, K::Error, K::Error, K::Error, K::Error, K::Error},
       {5, 10, 20, 40, 80, 100, 100}},
      {"status changes and unknown values wait too", {K::StatusChange, K::SourceChange, static_cast<K>(77)}, {5, 10, 20}},
      {"a frame starts the back-off again", {K::Error, K::Error, K::Video, K::Error}, {5, 10, 0, 5}},
      {"a time-out between errors starts it again", {K::Error, K::Error, K::None, K::Error}, {5, 10, 0, 5}},
  };
  for (const auto& c : cases) {
    CaptureWatch watch("vestrel-da", "DA Cam", "Cam");
    std::vector<long> waits;
    for (auto r : c.results) waits.push_back(watch.after(r).count());
    EXPECT_EQ(waits, c.waits_ms) << c.what;
  }
}

TEST(ndi_capture_watch, ALostSourceIsReportedOncePerRunAndItsReturnToo) {
  log::Capture log;
  CaptureWatch watch("vestrel-da", "DA Cam", "Cam");
  // Two errors are a blip; the third in a row is a lost source, told once however long it lasts.
  watch.after(K::Error);
  watch.after(K::Error);
  EXPECT_EQ(count(log, "NDI receiver lost its source"), 0);
  for (int i = 0; i < 50; ++i) watch.after(K::Error);
  EXPECT_EQ(count(log, "NDI receiver lost its source"), 1);
  EXPECT_TRUE(log.contains("WARN vestrel::ndi: NDI receiver lost its source receiver=vestrel-da output=DA Cam source=Cam"))
      << testing::PrintToString(log.lines());
  EXPECT_TRUE(watch.lost());
  watch.after(K::None);
  EXPECT_EQ(count(log, "has its source again"), 0);
  watch.after(K::Video);
  EXPECT_EQ(count(log, "INFO vestrel::ndi: NDI receiver has its source again"), 1);
  for (int i = 0; i < 3; ++i) watch.after(K::Error);
  EXPECT_EQ(count(log, "NDI receiver lost its source"), 2);

  // A receiver moved to another source starts afresh, without a line for the former one.
  watch.retarget("Cam 2");
  watch.after(K::Audio);
  EXPECT_EQ(count(log, "has its source again"), 1);
  // An unknown result is told once for the receiver's life.
  watch.after(static_cast<K>(77));
  watch.after(static_cast<K>(77));
  EXPECT_EQ(count(log, "unknown capture result"), 1);
}

// A source that goes quiet without an error: told once when it has been silent for longer
// than the limit (which may change while the receiver runs), and its return too.
TEST(ndi_capture_watch, ASilentSourceIsReportedOncePerSilenceAndItsReturnToo) {
  using Clock = CaptureWatch::Clock;
  log::Capture log;
  auto limit = std::make_shared<std::atomic<std::uint64_t>>(1000);
  CaptureWatch watch("vestrel-da", "DA Cam", "Cam", limit);
  const auto t0 = Clock::now();
  watch.after(K::Video, t0);
  watch.after(K::None, t0 + 1000ms);
  EXPECT_EQ(count(log, "silent"), 0);
  EXPECT_FALSE(watch.silent());
  for (auto t = 1001ms; t < 5000ms; t += 100ms) watch.after(K::None, t0 + t);
  EXPECT_EQ(count(log, "WARN vestrel::ndi: NDI receiver's source is silent receiver=vestrel-da output=DA Cam source=Cam dead_ms=1000"), 1)
      << testing::PrintToString(log.lines());
  EXPECT_TRUE(watch.silent());
  watch.after(K::Audio, t0 + 5000ms);
  EXPECT_EQ(count(log, "INFO vestrel::ndi: NDI receiver's source is sending again receiver=vestrel-da output=DA Cam source=Cam"), 1);
  // A new silence is a new condition, measured against the limit as it now stands.
  limit->store(200);
  watch.after(K::None, t0 + 5150ms);
  EXPECT_EQ(count(log, "source is silent"), 1);
  watch.after(K::None, t0 + 5250ms);
  EXPECT_EQ(count(log, "source is silent"), 2);

  // A receiver moved to another source starts its silence afresh, without a line for the
  // former one; a lost source (errors) is told as lost, not as silent; without a limit, never.
  watch.retarget("Cam 2");
  watch.after(K::Video);
  EXPECT_EQ(count(log, "sending again"), 1);
  CaptureWatch lost("vestrel-da", "DA Cam", "Cam", limit);
  for (int i = 0; i < 3; ++i) lost.after(K::Error);
  lost.after(K::None, Clock::now() + 1h);
  CaptureWatch unwatched("vestrel-da", "DA Cam", "Cam");
  unwatched.after(K::None, Clock::now() + 1h);
  EXPECT_EQ(count(log, "source is silent"), 2);
}

}  // namespace
}  // namespace vestrel::ndi
