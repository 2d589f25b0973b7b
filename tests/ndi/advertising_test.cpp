// Advertising suspension and resumption on the simulated network: what a standby box
// withdraws and keeps, what resumption brings back, its failures as log lines, and
// transitions from several threads at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "router/amplifiers.hpp"
#include "util/log.hpp"
#include "ndi/real/real_backend.hpp"
#include "ndi/sim/network.hpp"
#include "support/engine_fixture.hpp"

namespace vestrel::ndi {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test::net;

// Drives one engine through suspend and resume calls and compares what is live on the simulated
// network before and after. Each test runs build() first, because the expected names and counts
// rest on its three destinations, two amplifiers and failover output. State is read from two
// sides, the engine's own view of its destinations and the network's live flags, while a log
// capture counts the lines each transition wrote. The entries made here become Remux as soon as
// the streams are anything but Both.
AmpEntry amplifier(std::string name, bool warm, StreamSel streams = StreamSel::Both) {
  AmpEntry e;
  e.source = "Cam 1";
  e.name = std::move(name);
  e.params.kind = streams == StreamSel::Both ? AmpKind::Amplifier : AmpKind::Remux;
  e.params.streams = streams;
  e.params.warm = warm;
  return e;
}

class AdvertisingTest : public test::EngineFixture {
 protected:
  // A follows Cam 1, B carries only its video, C is unrouted; a warm split amplifier W, a
  // cold one D and a failover output F.
  void build() {
    // No test here pushes a frame by hand, so this paced source supplies the video that the
    // failover output's counter needs.
    cam = net().add_source("Cam 1");
    cam->start_pacing();
    start({"A", "B", "C"});
    wait_listed("Cam 1");
    ASSERT_TRUE(engine->route("A", "Cam 1"));
    ASSERT_TRUE(engine->route("B", "Cam 1"));
    ASSERT_TRUE(engine->set_output_mode("B", OutputMode::VideoOnly, std::nullopt, {}, {}));
    // W is split and so owns two senders, "W" and "W Audio". With D, F and B's own sender that
    // makes the five names expected after a resume.
    ASSERT_TRUE(engine->add_amplifier(amplifier("W", true, StreamSel::Split)));
    ASSERT_TRUE(engine->add_amplifier(amplifier("D", false)));
    ASSERT_TRUE(engine->failover_create("F", {"Cam 1"}));
  }
  // The source is empty when build() has not run, hence the check.
  void TearDown() override {
    if (cam) cam->stop_pacing();
    EngineFixture::TearDown();
  }
  std::vector<std::string> live_senders() {
    std::vector<std::string> out;
    for (auto& s : net().senders())
      if (s.live) out.push_back(s.requested_name);
    // Sorted so that the expected lists do not depend on the order in which senders were created.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Torn-down outputs stay listed with live false, as B's does once it carries video only, so the
  // flags are summed instead of taking the list's size.
  std::size_t live_routing() {
    std::size_t n = 0;
    for (auto& r : net().routing_outputs()) n += r.live;
    return n;
  }
  static long count(const log::Capture& log, std::string_view needle) {
    auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(needle) != std::string::npos; });
  }
  std::optional<sim::Source> cam;
};
using ndi_advertising = AdvertisingTest;

TEST_F(ndi_advertising, SuspensionWithdrawsTheOutputsAndResumptionBringsThemBack) {
  build();
  log::Capture log;
  engine->suspend_advertising();
  // The repeated call must change nothing and log nothing, which the counts of one below check.
  engine->suspend_advertising();
  EXPECT_FALSE(engine->is_advertising());
  EXPECT_EQ(count(log, "advertising suspended (dormant standby): routing + DA senders torn down (warm receivers kept) "
                       "outputs=3 amplifiers=2 warm=1"),
            1);
  EXPECT_EQ(count(log, "advertising suspended"), 1);
  EXPECT_EQ(live_routing(), 0u);
  EXPECT_THAT(live_senders(), ::testing::ElementsAre("F"));
  EXPECT_EQ(net().live_receivers(), 2u);  // the warm amplifier's and the failover's
  for (const auto& d : engine->destinations()) {
    EXPECT_EQ(d.connections, 0u) << d.name;
  }
  // Mode and route outlive the torn-down objects; without them B could not return as a video-only
  // sender nor A to its source.
  EXPECT_EQ(engine->destinations()[1].output_mode, OutputMode::VideoOnly);
  EXPECT_EQ(engine->destinations()[0].source, "Cam 1");
  // Failover outputs keep sending.
  const auto sent = [&] {
    for (auto& s : net().senders())
      if (s.live && s.requested_name == "F") return s.video_sent;
    return std::uint64_t{0};
  };
  // Three more frames must go out. If F had gone, sent() would give 0 and the wait would fail.
  const auto before = sent();
  EXPECT_TRUE(sim::wait_until([&] { return sent() > before + 2; }));

  engine->resume_advertising();
  engine->resume_advertising();
  EXPECT_TRUE(engine->is_advertising());
  EXPECT_EQ(count(log, "advertising resumed: routing crosspoints re-asserted + DA bank up (warm attached / cold spawned) "
                       "outputs=3 attached=1 spawned=1"),
            1);
  EXPECT_EQ(count(log, "advertising resumed"), 1);
  EXPECT_THAT(live_senders(), ::testing::ElementsAre("B", "D", "F", "W", "W Audio"));
  auto a = net().routing_output("A");
  ASSERT_TRUE(a && a->live);
  EXPECT_EQ(a->current, (sim::Switch{"Cam 1", net().source("Cam 1")->url()}));
  auto c = net().routing_output("C");
  ASSERT_TRUE(c && c->live);
  EXPECT_EQ(c->current, std::nullopt);
  EXPECT_EQ(net().routing_output("B")->live, false);
}

TEST_F(ndi_advertising, ResumptionFailuresAreLoggedAndTheRestGoesOn) {
  build();
  ASSERT_TRUE(engine->route("C", "Cam 1"));
  engine->suspend_advertising();
  log::Capture log;
  // Armed after the suspension so that the resume runs into them, at three different steps:
  // changing A's route, creating B's sender and creating C's routing output.
  net().fail(sim::Fail::RoutingChange, 1, "A");
  net().fail(sim::Fail::SendCreate, 1, "B");
  net().fail(sim::Fail::RoutingCreate, 1, "C");
  engine->resume_advertising();
  EXPECT_EQ(count(log, "WARN vestrel::ndi: resume: re-assert route failed dest=A"), 1);
  EXPECT_EQ(count(log, "WARN vestrel::ndi: resume: managed-pump rebuild failed dest=B"), 1);
  EXPECT_EQ(count(log, "ERROR vestrel::ndi: resume: routing_create failed dest=C"), 1);
  // The summary still says outputs=3 although B has no sender afterwards, so the number is not a
  // count of successes.
  EXPECT_EQ(count(log, "outputs=3 attached=1 spawned=1"), 1);
  EXPECT_EQ(engine->destinations()[1].output_mode, OutputMode::VideoOnly);
  EXPECT_TRUE(net().routing_output("A")->live);
  EXPECT_THAT(live_senders(), ::testing::ElementsAre("D", "F", "W", "W Audio"));
}

TEST_F(ndi_advertising, TransitionsFromSeveralThreadsApplyOneAfterTheOther) {
  build();
  {
    // The block's end joins the threads, so no transition is under way when the checks below run.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int k = 0; k < 10; ++k) {
          // Parity sets neighbouring threads against each other: at k=0 threads 0 and 2 resume
          // while 1 and 3 suspend. Which call lands last is open, so a known state is set after
          // the block.
          if ((k + t) % 2) engine->suspend_advertising();
          else engine->resume_advertising();
          if (k % 3 == 0) {
            EXPECT_TRUE(engine->route("A", "Cam 1"));
          }
        }
      });
  }
  engine->suspend_advertising();
  EXPECT_FALSE(engine->is_advertising());
  EXPECT_THAT(live_senders(), ::testing::ElementsAre("F"));
  EXPECT_EQ(live_routing(), 0u);
  engine->resume_advertising();
  EXPECT_THAT(live_senders(), ::testing::ElementsAre("B", "D", "F", "W", "W Audio"));
  // A and C; B sends its video through a sender and has no live routing output.
  EXPECT_EQ(live_routing(), 2u);
}

}  // namespace
}  // namespace vestrel::ndi
