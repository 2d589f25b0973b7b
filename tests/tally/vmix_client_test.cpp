// The vMix collector against the fake vMix on a fake clock: pokes and the idle limit, the
// back-off, oversized documents and lines, and the tally it stores.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "fakes/vmix.hpp"
#include "support/tally_fixture.hpp"
#include "tally/vmix/client.hpp"
#include "util/log.hpp"

namespace vestrel::test {
namespace {

using namespace std::chrono_literals;

class VmixCollector : public TallyFixture {
 protected:
  void start_collector() { start(tally::run_vmix_collector(vmix.addr(), handles())); }
  // The times (since the clock was made) of the connections so far.
  std::vector<std::chrono::seconds> accepts() {
    std::lock_guard lock(mutex);
    return accept_times;
  }
  void SetUp() override {
    vmix.on_accept([this] {
      std::lock_guard lock(mutex);
      accept_times.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock->elapsed()));
    });
  }

  FakeVmix vmix;
  std::mutex mutex;
  std::vector<std::chrono::seconds> accept_times;
};

TEST_F(VmixCollector, AppliesTitlesAndTallyLines) {
  start_collector();
  ASSERT_TRUE(vmix.wait_received(std::string(tally::kVmixSubscribe)));
  ASSERT_TRUE(vmix.send(FakeVmix::titles({{1, "CAM 1"}, {2, "HOST (D0)"}}) + "TALLY OK 12\r\n"));
  const auto want = tally_of({{"CAM 1", {true, false}}}, {{"D0", {false, true}}});
  ASSERT_TRUE(eventually([&] { return state() == want; }));
  EXPECT_TRUE(*connected);
  EXPECT_EQ(changes(), 1);
  ASSERT_TRUE(vmix.send("TALLY OK 12\r\nTALLY OK 00\r\n"));
  ASSERT_TRUE(eventually([&] { return state() == TallyState{}; }));
  EXPECT_EQ(changes(), 1);
  EXPECT_TRUE(*connected);  // an empty tally from a live switcher
  EXPECT_EQ(vmix.received(), tally::kVmixSubscribe);
}

TEST_F(VmixCollector, PokesASilentSwitcherThenGivesUp) {
  log::Capture logs;
  start_collector();
  std::string want(tally::kVmixSubscribe);
  ASSERT_TRUE(vmix.wait_received(want));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(clock->advance_when_sleeping(20s)) << i;
    want += tally::kVmixXmlRequest;
    ASSERT_TRUE(vmix.wait_received(want)) << "poke " << i << " at " << 20 * i << " s";
  }
  EXPECT_FALSE(logs.contains("idle/unresponsive"));
  ASSERT_TRUE(clock->advance_when_sleeping(20s));
  ASSERT_TRUE(vmix.wait_ended());
  EXPECT_EQ(clock->elapsed(), 80s);
  ASSERT_TRUE(eventually([&] { return logs.contains("vmix tally: no protocol data (wrong port/host?); backing off"); }));
  EXPECT_TRUE(logs.contains("vmix tally idle/unresponsive; reconnecting"));
  EXPECT_EQ(vmix.received(), want);
}

TEST_F(VmixCollector, BacksOffAfterConnectionsThatBringNothing) {
  log::Capture logs;
  vmix.close_at_once = true;
  start_collector();
  for (auto wait : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) ASSERT_TRUE(clock->advance_when_sleeping(wait)) << wait.count();
  ASSERT_TRUE(vmix.wait_connections(8));
  const std::vector<std::chrono::seconds> want = {0s, 1s, 3s, 7s, 15s, 31s, 61s, 91s};
  EXPECT_EQ(accepts(), want);
  EXPECT_TRUE(logs.contains("vmix tally: no protocol data (wrong port/host?); backing off"));
  EXPECT_TRUE(logs.contains("addr=" + vmix.addr()));
}

TEST_F(VmixCollector, AConnectionThatAppliedSomethingResetsTheBackOff) {
  vmix.close_at_once = true;
  start_collector();
  ASSERT_TRUE(clock->advance_when_sleeping(1s));
  ASSERT_TRUE(clock->wait_sleeper(2s));
  vmix.close_at_once = false;
  clock->advance(2s);
  ASSERT_TRUE(vmix.wait_received(std::string(tally::kVmixSubscribe)));
  ASSERT_TRUE(vmix.send(FakeVmix::titles({{1, "CAM 1"}}) + "TALLY OK 1\r\n"));
  ASSERT_TRUE(eventually([&] { return !state().direct.empty(); }));
  vmix.close_at_once = true;
  vmix.hang_up();
  // tally cleared at the end of the connection, 1 s, then 1 s and 2 s again
  ASSERT_TRUE(clock->advance_when_sleeping(1s));
  EXPECT_EQ(state(), TallyState{});
  EXPECT_FALSE(*connected);
  ASSERT_TRUE(clock->advance_when_sleeping(1s));
  ASSERT_TRUE(clock->advance_when_sleeping(2s));
  ASSERT_TRUE(vmix.wait_connections(5));
  const std::vector<std::chrono::seconds> want = {0s, 1s, 3s, 4s, 5s, 7s};
  ASSERT_TRUE(eventually([&] { return accepts().size() == 6; }));
  EXPECT_EQ(accepts(), want);
}

// A peer that announces a document past the limit and streams on is cut off at the length
// line, and, though it answered before, waits longer at each reconnection: 1 s, then 2 s.
TEST_F(VmixCollector, DocumentPastTheLimitEndsTheConnectionAndBacksOff) {
  log::Capture logs;
  start_collector();
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(vmix.wait_connections(i));
    ASSERT_TRUE(vmix.wait_received(std::string(tally::kVmixSubscribe)));
    ASSERT_TRUE(vmix.send(FakeVmix::titles({{1, "CAM 1"}}) + "TALLY OK 1\r\n"));
    // Sent as the collector closes: the send itself may fail.
    (void)vmix.send("XML 18446744073709551615\r\n" + std::string(1 << 20, 'x'));
    ASSERT_TRUE(vmix.wait_ended());
    if (i < 3) {
      ASSERT_TRUE(clock->advance_when_sleeping(i == 1 ? 1s : 2s));
    }
  }
  const std::vector<std::chrono::seconds> want = {0s, 1s, 3s};
  EXPECT_EQ(accepts(), want);
  EXPECT_TRUE(logs.contains("vmix tally: XML document over the size limit; reconnecting"));
  EXPECT_TRUE(logs.contains("limit_bytes=8388608"));
}

TEST_F(VmixCollector, LineWithoutLineFeedEndsTheConnection) {
  log::Capture logs;
  start_collector();
  ASSERT_TRUE(vmix.wait_received(std::string(tally::kVmixSubscribe)));
  ASSERT_TRUE(vmix.send(std::string(100 * 1024, 'x')));
  ASSERT_TRUE(vmix.wait_ended());
  EXPECT_TRUE(logs.contains("vmix tally line over 64 KiB; reconnecting"));
}

TEST_F(VmixCollector, DocumentCutShortEndsTheConnection) {
  start_collector();
  ASSERT_TRUE(vmix.wait_received(std::string(tally::kVmixSubscribe)));
  ASSERT_TRUE(vmix.send("TALLY OK 1\r\n"));
  ASSERT_TRUE(vmix.wait_received(std::string(tally::kVmixSubscribe) + "XML\r\n"));
  ASSERT_TRUE(vmix.send("XML 100\r\n" + std::string(60, 'x')));
  std::this_thread::sleep_for(300ms);  // read before the clock moves
  ASSERT_TRUE(clock->advance_when_sleeping(20s));  // no more of it for 20 s
  ASSERT_TRUE(vmix.wait_ended());
  // one message was applied: the wait before the next attempt is 1 s
  EXPECT_TRUE(clock->wait_sleeper(1s));
}

}  // namespace
}  // namespace vestrel::test
