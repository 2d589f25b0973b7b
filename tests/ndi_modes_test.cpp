// Output modes against the simulated NDI network: follow puts the routing sender back and
// switches it again; the managed modes are refused in their order and change nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "config/config.hpp"
#include "ndi/real/real_backend.hpp"
#include "ndi/sim/network.hpp"
#include "support/engine_fixture.hpp"

namespace vestrel::ndi {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using test::net;

// Leaves the placement at channel 0 and the map empty unless a test gives them, so input("Mic")
// names just a source. A map outranks out_channel, as the row with placement 900 below relies on.
MixInput input(std::string source, std::uint16_t out_channel = 0, std::vector<ChannelPatch> map = {}) {
  MixInput m;
  m.source = std::move(source);
  m.out_channel = out_channel;
  m.map = std::move(map);
  return m;
}

class ModesTest : public test::EngineFixture {
 protected:
  // The report of a destination that must exist.
  DestInfo report(std::string_view name) {
    // An ASSERT macro cannot be used in a function that returns a value, so a missing report is
    // recorded as a failure and the test goes on with a default DestInfo.
    auto d = dest(name);
    if (!d) ADD_FAILURE() << "no report for " << name;
    return d.value_or(DestInfo{});
  }

  // Hands the engine's result back unchanged, so that a test can check either success or the exact
  // error text. The defaults stand for a mode change without audio source, map or extra inputs.
  NdiResult<> set(std::string_view d, OutputMode m, std::optional<std::string> audio = std::nullopt,
                  std::vector<ChannelPatch> map = {}, std::vector<MixInput> extra = {}) {
    return engine->set_output_mode(d, m, audio, map, extra);
  }
};
// Named after the program, so that ctest -R ndi picks the engine's tests.
using ndi_modes = ModesTest;

// Covers both halves of follow: a routed destination whose sender is gone, and a destination with
// nothing routed. The first must end with a live sender carrying the recorded route, the second
// with a cleared one.
TEST_F(ndi_modes, FollowCreatesTheSenderAgainAndSwitchesItToTheRoutedSource) {
  net().add_source(sim::SourceSpec("Cam 1").with_url("10.0.0.7:5961"));
  start({"Out 1", "Out 2"});
  // The address has to be known before the route is made, as the switch compared below carries the
  // URL as well as the name.
  ASSERT_TRUE(sim::wait_until([&] { return engine->source_address("Cam 1").has_value(); }));
  ASSERT_TRUE(engine->route("Out 1", "Cam 1"));
  engine->router("Out 1")->deactivate();  // as a failure or a managed mode leaves it

  // The audio arguments are given on purpose: follow must succeed with them and keep none, which
  // the three audio checks on the report confirm.
  ASSERT_TRUE(set("Out 1", OutputMode::Follow, "ignored", {{0, 1}}, {input("Mic")}));
  auto out = net().routing_output("Out 1");
  ASSERT_TRUE(out && out->live);
  EXPECT_EQ(out->current, (sim::Switch{"Cam 1", "10.0.0.7:5961"}));
  auto info = report("Out 1");
  EXPECT_EQ(info.source, "Cam 1");
  EXPECT_EQ(info.output_mode, OutputMode::Follow);
  EXPECT_EQ(info.audio_source, std::nullopt);
  EXPECT_THAT(info.audio_map, IsEmpty());
  EXPECT_THAT(info.audio_extra, IsEmpty());

  // Nothing routed: the sender is cleared.
  ASSERT_TRUE(set("Out 2", OutputMode::Follow));
  // Exactly one entry, the empty switch: a second clear or a stray source would fail the match.
  EXPECT_THAT(net().routing_output("Out 2")->history, ElementsAre(sim::Switch{}));
  EXPECT_EQ(report("Out 2").source, std::nullopt);
}

// Walks the two steps of follow, creating the sender and then switching it, and makes each fail in
// turn.
TEST_F(ndi_modes, FollowFailuresComeBackAsTheEngineErrors) {
  start({"Out 1"});
  ASSERT_TRUE(engine->route("Out 1", "Cam 1"));
  engine->router("Out 1")->deactivate();
  // The deactivated sender forces follow through creation, so this failure is the one it meets
  // first.
  net().fail(sim::Fail::RoutingCreate, 1);
  auto refused = set("Out 1", OutputMode::Follow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ndi runtime error: routing_create failed for \"Out 1\"");
  // A failed follow leaves the recorded route in place, which is what lets the next attempt know
  // where to switch.
  EXPECT_EQ(report("Out 1").source, "Cam 1");

  // The sender is still missing, so the second attempt creates it and gets as far as the switch.
  // The different error text proves that creation went through this time.
  net().fail(sim::Fail::RoutingChange, 1);
  refused = set("Out 1", OutputMode::Follow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ndi runtime error: routing_change failed: Out 1 -> Cam 1");
}

TEST_F(ndi_modes, ManagedModesAreRefusedInOrderAndChangeNothing) {
  start({"Routed", "Idle"});
  ASSERT_TRUE(engine->route("Routed", "Cam 1"));
  // Both snapshots are compared after the whole table has run, so a change made by any refused
  // call shows up at the end.
  const auto before = engine->destinations();
  const auto history = net().routing_output("Routed")->history;
  // The answer of the last step: a row that expects it has passed all the earlier checks.
  const std::string not_built = "not implemented: managed output pumps (breakaway, audio_only, video_only)";

  struct Case {
    const char* what;
    std::string dest;
    OutputMode mode;
    std::optional<std::string> audio;
    std::vector<ChannelPatch> map;
    std::vector<MixInput> extra;
    std::string message;
  };
  // The rows pin the order of the checks: destination known, source routed, audio source present,
  // channels within the bus. Breakaway without audio also carries channel 70, yet the missing
  // audio source is what gets reported. Channels run from 0 to 63, so 63 passes and 64 is refused.
  // In the audio column {} means no value, while "" is a value and counts as a source.
  const Case cases[] = {
      {"unknown destination", "Nope \"1\"", OutputMode::Follow, {}, {}, {}, "not found: destination \"Nope \\\"1\\\"\""},
      {"unknown before unrouted", "Nope", OutputMode::Breakaway, {}, {}, {}, "not found: destination \"Nope\""},
      {"nothing routed comes before the audio check", "Idle", OutputMode::Breakaway, {}, {}, {},
       "rejected: route a source to \"Idle\" before setting its output mode"},
      {"nothing routed, audio only", "Idle", OutputMode::AudioOnly, "Mic", {}, {},
       "rejected: route a source to \"Idle\" before setting its output mode"},
      {"breakaway without audio", "Routed", OutputMode::Breakaway, {}, {{0, 70}}, {},
       "rejected: breakaway requires an audio source"},
      {"map beyond the bus", "Routed", OutputMode::Breakaway, "Mic", {{0, 1}, {1, 70}}, {},
       "rejected: audio channel 70 is outside the 64-channel bus"},
      {"extra input placed beyond the bus", "Routed", OutputMode::Breakaway, "Mic", {}, {input("Aux", 64)},
       "rejected: audio channel 64 is outside the 64-channel bus"},
      {"extra input mapped beyond the bus", "Routed", OutputMode::Breakaway, "Mic", {}, {input("Aux", 0, {{0, 65535}})},
       "rejected: audio channel 65535 is outside the 64-channel bus"},
      {"a map puts its input's placement aside", "Routed", OutputMode::Breakaway, "Mic", {}, {input("Aux", 900, {{0, 63}})},
       not_built},
      {"breakaway at the bus edge", "Routed", OutputMode::Breakaway, "Mic", {{0, 63}}, {input("Aux", 63)}, not_built},
      {"an empty audio source is a source", "Routed", OutputMode::Breakaway, "", {}, {}, not_built},
      {"audio only ignores the audio arguments", "Routed", OutputMode::AudioOnly, {}, {{0, 70}}, {}, not_built},
      {"video only", "Routed", OutputMode::VideoOnly, {}, {}, {}, not_built},
  };
  for (const auto& c : cases) {
    auto r = set(c.dest, c.mode, c.audio, c.map, c.extra);
    // The row's description goes into each message, since all the rows share this one loop.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  EXPECT_EQ(engine->destinations(), before);
  auto out = net().routing_output("Routed");
  ASSERT_TRUE(out && out->live);
  // Comparing the whole history also catches a repeated switch to the same source, which the
  // current value alone would hide.
  EXPECT_EQ(out->history, history);
  EXPECT_TRUE(net().routing_output("Idle")->live);
}

// With the backup role there are no senders, so route and follow must succeed on the recorded
// state alone.
TEST_F(ndi_modes, WithoutAdvertisingFollowOnlyRecords) {
  start({"Out 1"}, FailoverRole::Backup);
  ASSERT_TRUE(engine->route("Out 1", "Cam 1"));
  ASSERT_TRUE(set("Out 1", OutputMode::Follow));
  // Follow would create a missing sender on an advertising engine; here the list has to stay
  // empty.
  EXPECT_THAT(net().routing_outputs(), IsEmpty());
  EXPECT_EQ(report("Out 1").source, "Cam 1");
}

// Checks that the recorded source and the switch on the sender change together. If two calls could
// interleave between those steps, the record might name one camera and the sender carry another.
TEST_F(ndi_modes, ModeChangesAndSwitchesOfOneDestinationApplyInTurn) {
  start({"Out 1"});
  std::vector<std::jthread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 200; ++k) {
        // The thread number shifts the cycle, so different operations meet: at k = 0 threads 0 to
        // 5 route, follow, clear, route, follow and clear.
        switch ((k + t) % 3) {
          case 0: EXPECT_TRUE(engine->route("Out 1", "Cam " + std::to_string(t))); break;
          case 1: EXPECT_TRUE(set("Out 1", OutputMode::Follow)); break;
          default: EXPECT_TRUE(engine->clear("Out 1")); break;
        }
      }
    });
  // Destroying a jthread joins it, so all 1200 calls are done before the state is read.
  threads.clear();
  auto carried = net().routing_output("Out 1")->current;
  // Which call came last is left open; the check is that both sides agree on it, with no source on
  // either side after a clear.
  EXPECT_EQ(report("Out 1").source, carried ? carried->source : std::nullopt);
  EXPECT_EQ(net().routing_outputs().size(), 1u);
}

}  // namespace
}  // namespace vestrel::ndi
