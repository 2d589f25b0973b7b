// Output modes against the simulated NDI network: follow puts the routing sender back and
// switches it again; the managed modes are refused in their order and change nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "config/config.hpp"
#include "ndi/real/real_backend.hpp"
#include "ndi/sim/network.hpp"
#include "support/engine_fixture.hpp"
#include "util/log.hpp"

namespace vestrel::ndi {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using test::net;

// Downmix is left at its default. Without a map, out_channel says where the input goes; with one,
// the map does.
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
    // A missing destination is recorded as a non-fatal failure and an empty report is returned,
    // because the fatal assertions of the test library cannot be used in a function that returns a
    // value.
    auto d = dest(name);
    if (!d) ADD_FAILURE() << "no report for " << name;
    return d.value_or(DestInfo{});
  }

  NdiResult<> set(std::string_view d, OutputMode m, std::optional<std::string> audio = std::nullopt,
                  std::vector<ChannelPatch> map = {}, std::vector<MixInput> extra = {}) {
    // The arguments go through unaltered, so the tests see how the engine itself treats those that
    // a mode does not use.
    return engine->set_output_mode(d, m, audio, map, extra);
  }
};
// Named after the program, so that ctest -R ndi picks the engine's tests.
using ndi_modes = ModesTest;

TEST_F(ndi_modes, FollowCreatesTheSenderAgainAndSwitchesItToTheRoutedSource) {
  net().add_source(sim::SourceSpec("Cam 1").with_url("10.0.0.7:5961"));
  start({"Out 1", "Out 2"});
  // The address is known only once the source has been discovered, and the switch checked below
  // has to carry it.
  ASSERT_TRUE(sim::wait_until([&] { return engine->source_address("Cam 1").has_value(); }));
  ASSERT_TRUE(engine->route("Out 1", "Cam 1"));
  engine->router("Out 1")->deactivate();  // as a failure or a managed mode leaves it

  // The audio arguments are given on purpose: follow accepts them but must not keep them, as the
  // report below shows.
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
  // Exactly one entry, an empty switch: the sender is told once to carry nothing.
  EXPECT_THAT(net().routing_output("Out 2")->history, ElementsAre(sim::Switch{}));
  EXPECT_EQ(report("Out 2").source, std::nullopt);
}

TEST_F(ndi_modes, FollowFailuresComeBackAsTheEngineErrors) {
  start({"Out 1"});
  ASSERT_TRUE(engine->route("Out 1", "Cam 1"));
  // Without a sender, follow has to create one, which is the call made to fail next.
  engine->router("Out 1")->deactivate();
  net().fail(sim::Fail::RoutingCreate, 1);
  auto refused = set("Out 1", OutputMode::Follow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ndi runtime error: routing_create failed for \"Out 1\"");
  // The refusal does not lose the route, so a later attempt still knows what to carry.
  EXPECT_EQ(report("Out 1").source, "Cam 1");

  // The earlier failure was used up by one call. The sender is still missing, so this attempt gets
  // past its creation and fails one step later, at the switch.
  net().fail(sim::Fail::RoutingChange, 1);
  refused = set("Out 1", OutputMode::Follow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ndi runtime error: routing_change failed: Out 1 -> Cam 1");
}

TEST_F(ndi_modes, RefusalsComeInOrderAndChangeNothing) {
  start({"Routed", "Idle"});
  ASSERT_TRUE(engine->route("Routed", "Cam 1"));
  // Taken once, before any refusal, and compared after the whole table, so a change made by any
  // single case would show.
  const auto before = engine->destinations();
  const auto history = net().routing_output("Routed")->history;

  struct Case {
    const char* what;
    std::string dest;
    OutputMode mode;
    std::optional<std::string> audio;
    std::vector<ChannelPatch> map;
    std::vector<MixInput> extra;
    std::string message;
  };
  // The checks run in this order: unknown destination, nothing routed, missing audio source,
  // channel range. Several cases break two rules at once to pin that order: breakaway without
  // audio also maps to channel 70, yet the audio source is what the message names. Channels count
  // from 0, so 63 is the last valid one and 64 is already refused.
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
  };
  for (const auto& c : cases) {
    auto r = set(c.dest, c.mode, c.audio, c.map, c.extra);
    // Stops the test if the change was accepted, since there would be no error to read.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  EXPECT_EQ(engine->destinations(), before);
  auto out = net().routing_output("Routed");
  ASSERT_TRUE(out && out->live);
  // An equal history shows that no switch was sent, not even one to the same source.
  EXPECT_EQ(out->history, history);
  EXPECT_TRUE(net().routing_output("Idle")->live);
}

TEST_F(ndi_modes, WithoutAdvertisingFollowOnlyRecords) {
  // In the backup role the engine does not advertise: changes are recorded, but no routing sender
  // exists to carry them.
  start({"Out 1"}, FailoverRole::Backup);
  ASSERT_TRUE(engine->route("Out 1", "Cam 1"));
  ASSERT_TRUE(set("Out 1", OutputMode::Follow));
  EXPECT_THAT(net().routing_outputs(), IsEmpty());
  EXPECT_EQ(report("Out 1").source, "Cam 1");
}

TEST_F(ndi_modes, ModeChangesAndSwitchesOfOneDestinationApplyInTurn) {
  start({"Out 1"});
  std::vector<std::jthread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      // The thread number t shifts the sequence, so that different threads start with different
      // operations: thread 0 with a route, thread 1 with follow, thread 2 with a clear. It is
      // captured by value because the loop variable moves on while the threads run.
      for (int k = 0; k < 200; ++k) {
        switch ((k + t) % 3) {
          case 0: EXPECT_TRUE(engine->route("Out 1", "Cam " + std::to_string(t))); break;
          case 1: EXPECT_TRUE(set("Out 1", OutputMode::Follow)); break;
          default: EXPECT_TRUE(engine->clear("Out 1")); break;
        }
      }
    });
  // Destroying the threads joins them, so the state below is read after the last operation.
  threads.clear();
  auto carried = net().routing_output("Out 1")->current;
  // Which operation came last is open. What must hold is that the report and the sender agree on
  // it; either may say that nothing is routed.
  EXPECT_EQ(report("Out 1").source, carried ? carried->source : std::nullopt);
  // Overlapping follow changes must not leave a second sender behind for the same name.
  EXPECT_EQ(net().routing_outputs().size(), 1u);
}

TEST(ndi_modes_plan, ThePumpOfEachModeFollowsItsTable) {
  using real::managed_pump_entry;
  // Breakaway with one audio source needs no mixing: the pump takes its video from the routed
  // source and embeds the other source's audio by the map.
  auto away = managed_pump_entry("A", "Cam 1", OutputMode::Breakaway, "Mic", {{0, 0}}, {});
  EXPECT_EQ(away.name, "A");
  EXPECT_EQ(away.source, "Cam 1");
  EXPECT_EQ(away.params.kind, AmpKind::AudioMux);
  EXPECT_EQ(away.params.audio, AudioOp::Embed);
  EXPECT_EQ(away.params.aux_source, "Mic");
  EXPECT_THAT(away.params.embed_map, ElementsAre(ChannelPatch{0, 0}));
  EXPECT_EQ(away.params.streams, StreamSel::Both);

  // Extra inputs turn the same mode into a mix. The main audio source then moves from aux_source
  // into the list as its first input, at channel 0 with its own map, and the extras follow in the
  // order given.
  auto mix = managed_pump_entry("A", "Cam 1", OutputMode::Breakaway, "Mic", {{1, 3}}, {input("X", 2), input("Y")});
  EXPECT_EQ(mix.params.kind, AmpKind::Mix);
  EXPECT_EQ(mix.params.audio, AudioOp::Passthrough);
  EXPECT_EQ(mix.params.aux_source, "");
  EXPECT_THAT(mix.params.embed_map, IsEmpty());
  // Fatal on failure, because the list is indexed next.
  ASSERT_EQ(mix.params.mix_inputs.size(), 3u);
  EXPECT_EQ(mix.params.mix_inputs[0], (MixInput{"Mic", 0, {{1, 3}}, std::nullopt}));
  EXPECT_EQ(mix.params.mix_inputs[1].source, "X");

  for (auto [mode, streams] : {std::pair{OutputMode::AudioOnly, StreamSel::AudioOnly},
                               std::pair{OutputMode::VideoOnly, StreamSel::VideoOnly}}) {
    // Neither of these modes needs a second source: a remux drops the unwanted stream and passes
    // the other on.
    auto e = managed_pump_entry("A", "Cam 1", mode, "", {}, {});
    EXPECT_EQ(e.params.kind, AmpKind::Remux);
    EXPECT_EQ(e.params.streams, streams);
    EXPECT_EQ(e.params.audio, AudioOp::Passthrough);
  }

  struct Width {
    const char* what;
    std::vector<ChannelPatch> map;
    std::vector<MixInput> extra;
    // An inclusive range, for the case where the exact width is left open as long as it covers the
    // map and fits the bus.
    std::uint16_t at_least, at_most;
  };
  // An input without a map counts as stereo: placed at 4 it takes channels 4 and 5, so the width
  // is 6. Placed at 63 it would need 65 channels and is cut to the bus's 64. The width does not
  // fall below 2, even if everything lands on channel 0.
  const Width widths[] = {
      {"an extra input at 4 without map", {}, {input("X", 4)}, 6, 6},
      {"a map reaching 7", {{0, 7}}, {input("X")}, 8, 64},
      {"everything at channel 0", {{0, 0}}, {input("X", 0, {{0, 0}})}, 2, 2},
      {"an extra input at 63 without map stops at the bus", {}, {input("X", 63)}, 64, 64},
  };
  for (const auto& w : widths) {
    auto e = managed_pump_entry("A", "Cam 1", OutputMode::Breakaway, "Mic", w.map, w.extra);
    EXPECT_GE(e.params.out_channels, w.at_least) << w.what;
    EXPECT_LE(e.params.out_channels, w.at_most) << w.what;
  }
}

TEST_F(ndi_modes, BreakawayHandsTheNameFromTheRoutingSenderToThePump) {
  // The camera's own audio is silent, so any sound the probe hears must come from the microphone.
  auto cam = net().add_source(sim::SourceSpec("Cam 1").with_audio(sim::AudioPattern::Silence));
  auto mic = net().add_source(sim::SourceSpec("Mic").with_video(sim::VideoPattern::None));
  start({"A"});
  ASSERT_TRUE(engine->route("A", "Cam 1"));
  // Drops the calls made by the start and the route, so that the order below covers just the mode
  // change.
  net().clear_calls();
  ASSERT_TRUE(set("A", OutputMode::Breakaway, "Mic", {{0, 0}}));

  std::vector<std::string> order;
  for (const auto& c : net().calls())
    if ((c.function == "NDIlib_routing_destroy" || c.function == "NDIlib_send_create") && c.detail == "A")
      order.push_back(c.function);
  // The routing sender gives up the name before the pump claims it; the other way round, two
  // senders would bear the name at once.
  EXPECT_THAT(order, ElementsAre("NDIlib_routing_destroy", "NDIlib_send_create"));
  EXPECT_FALSE(net().routing_output("A")->live);

  auto probe = net().probe(net().published_name("A"));
  // Both of the pump's receivers must be connected before anything is pushed for them.
  ASSERT_TRUE(sim::wait_until([&] { return cam.connections() > 0 && mic.connections() > 0; }));
  std::optional<sim::Video> video;
  std::optional<sim::Audio> audio;
  ASSERT_TRUE(sim::wait_until([&] {
    cam.push_frame(1);
    mic.push_audio(1);
    // Empties the probe after each push and keeps the latest picture. Audio counts only if it
    // sounds, since silent blocks may come through before the microphone does.
    while (auto f = probe.next(5ms)) {
      if (auto* v = std::get_if<sim::Video>(&*f)) video = *v;
      if (auto* a = std::get_if<sim::Audio>(&*f); a && a->sample(0, 10) != 0.0f) audio = *a;
    }
    return video && audio;
  }));
  EXPECT_EQ(video->width, 64);
  auto info = report("A");
  EXPECT_EQ(info.output_mode, OutputMode::Breakaway);
  EXPECT_EQ(info.audio_source, "Mic");
  EXPECT_THAT(info.audio_map, ElementsAre(ChannelPatch{0, 0}));
  EXPECT_TRUE(sim::wait_until([&] { return report("A").connections == 1u; }));  // the probe, as the pump counts it

  // Back to follow: the routing sender takes the name again and carries Cam 1.
  ASSERT_TRUE(set("A", OutputMode::Follow));
  auto out = net().routing_output("A");
  ASSERT_TRUE(out && out->live);
  // The route outlived the managed mode, so the destination needs no new route to carry its source
  // again.
  EXPECT_EQ(out->current->source, "Cam 1");
  info = report("A");
  EXPECT_EQ(info.audio_source, std::nullopt);
  EXPECT_THAT(info.audio_map, IsEmpty());
}

TEST_F(ndi_modes, ManagedModesAreAcceptedAndKeepOnlyTheirParameters) {
  start({"Routed"});
  ASSERT_TRUE(engine->route("Routed", "Cam 1"));
  struct Case {
    const char* what;
    OutputMode mode;
    std::optional<std::string> audio;
    std::vector<ChannelPatch> map;
    std::vector<MixInput> extra;
    std::optional<std::string> kept_audio;
    std::size_t kept_extra;
  };
  // The counterpart of the refusals. Position 900 is accepted because the input has a map, and it
  // is the map's channel 63 that is checked. An empty audio name still counts as given. Audio only
  // neither checks nor keeps its audio arguments, so channel 70 in the map does no harm.
  const Case cases[] = {
      {"a map puts its input's placement aside", OutputMode::Breakaway, "Mic", {}, {input("Aux", 900, {{0, 63}})}, "Mic", 1},
      {"breakaway at the bus edge", OutputMode::Breakaway, "Mic", {{0, 63}}, {input("Aux", 63)}, "Mic", 1},
      {"an empty audio source is a source", OutputMode::Breakaway, "", {}, {}, "", 0},
      {"audio only keeps no audio argument", OutputMode::AudioOnly, "Mic", {{0, 70}}, {input("Aux")}, std::nullopt, 0},
      {"video only", OutputMode::VideoOnly, {}, {}, {}, std::nullopt, 0},
  };
  // The cases run on one destination without going back to follow, so from the second on each also
  // replaces the pump of the case before.
  for (const auto& c : cases) {
    ASSERT_TRUE(set("Routed", c.mode, c.audio, c.map, c.extra)) << c.what;
    auto info = report("Routed");
    EXPECT_EQ(info.output_mode, c.mode) << c.what;
    EXPECT_EQ(info.audio_source, c.kept_audio) << c.what;
    EXPECT_EQ(info.audio_extra.size(), c.kept_extra) << c.what;
    // In a managed mode the pump owns the name, so the routing sender must stay down.
    EXPECT_FALSE(net().routing_output("Routed")->live) << c.what;
  }
}

TEST_F(ndi_modes, WithoutAdvertisingAManagedModeIsOnlyRecorded) {
  start({"A"}, FailoverRole::Backup);
  ASSERT_TRUE(engine->route("A", "Cam 1"));
  // The mode and its audio source are kept for the report, but no pump is built: the checks below
  // find neither a sender nor a receiver.
  ASSERT_TRUE(set("A", OutputMode::Breakaway, "Mic", {{0, 1}}));
  auto info = report("A");
  EXPECT_EQ(info.output_mode, OutputMode::Breakaway);
  EXPECT_EQ(info.audio_source, "Mic");
  EXPECT_EQ(info.connections, 0u);
  EXPECT_THAT(net().senders(), IsEmpty());
  EXPECT_EQ(net().live_receivers(), 0u);
}

}  // namespace
}  // namespace vestrel::ndi

namespace vestrel::ndi {
namespace {

// Looks at the senders of pumps and amplifiers; routing senders are listed apart, under
// routing_output. Dead senders stay in the list, hence the check of live.
bool live_sender(std::string_view name) {
  for (const auto& s : net().senders())
    if (s.live && s.requested_name == name) return true;
  return false;
}

TEST_F(ndi_modes, AModeChangeWhosePumpCannotBeBuiltPutsBackWhatTheDestinationHad) {
  net().add_source("Cam 1");
  net().add_source("Mic");
  start({"Out 1"});
  ASSERT_TRUE(engine->route("Out 1", "Cam 1"));

  // Follow -> video only, the pump's sender refused: the routing sender is back on Cam 1.
  log::Capture log;
  // Fails one creation, and only for this name. The former output of the destination is a routing
  // sender, made by another call, so it can still come back.
  net().fail(sim::Fail::SendCreate, 1, "Out 1");
  auto refused = set("Out 1", OutputMode::VideoOnly);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ndi runtime error: send_create failed for \"Out 1\"");
  auto out = net().routing_output("Out 1");
  ASSERT_TRUE(out && out->live);
  ASSERT_TRUE(out->current);
  EXPECT_EQ(out->current->source, "Cam 1");
  EXPECT_EQ(report("Out 1").output_mode, OutputMode::Follow);
  EXPECT_EQ(report("Out 1").source, "Cam 1");

  // Video only -> breakaway, the audio source's receiver refused: the video-only pump is back,
  // and the error speaks of the destination's receiver.
  ASSERT_TRUE(set("Out 1", OutputMode::VideoOnly));
  // Receivers are picked by the source they connect to, so the pump's video receiver on Cam 1 is
  // not affected, nor is the old pump when it is built again.
  net().fail(sim::Fail::RecvCreate, 1, "Mic");
  refused = set("Out 1", OutputMode::Breakaway, "Mic");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "ndi runtime error: recv create failed for the receiver of destination \"Out 1\" on source \"Mic\"");
  EXPECT_EQ(report("Out 1").output_mode, OutputMode::VideoOnly);
  EXPECT_EQ(report("Out 1").audio_source, std::nullopt);
  EXPECT_TRUE(live_sender("Out 1"));
  EXPECT_FALSE(net().routing_output("Out 1")->live);
  // Each refusal is one ERROR naming the destination, beside the reply.
  std::vector<std::string> refusals;
  // Cuts off what stands before the level, so that whole messages can be compared.
  for (const auto& l : log.lines())
    if (l.find("failed to start the destination's output") != std::string::npos) refusals.push_back(l.substr(l.find("ERROR")));
  EXPECT_THAT(refusals,
              ElementsAre("ERROR vestrel::ndi: failed to start the destination's output dest=Out 1 mode=video_only error=ndi "
                          "runtime error: send_create failed for \"Out 1\"",
                          "ERROR vestrel::ndi: failed to start the destination's output dest=Out 1 mode=breakaway error=ndi "
                          "runtime error: recv create failed for the receiver of destination \"Out 1\" on source \"Mic\""));

  // A route in a managed mode whose new pump is refused keeps the pump of the former source.
  net().add_source("Cam 2");
  // The route changes the source, not the mode: the new video-only pump needs a receiver on Cam 2,
  // and this is the one refused.
  net().fail(sim::Fail::RecvCreate, 1, "Cam 2");
  ASSERT_FALSE(engine->route("Out 1", "Cam 2"));
  EXPECT_EQ(report("Out 1").source, "Cam 1");
  EXPECT_TRUE(live_sender("Out 1"));
  EXPECT_TRUE(report("Out 1").on_network);

  // Neither the new pump nor the old one comes up: the destination is reported off the network
  // until a change brings an output back.
  net().fail(sim::Fail::SendCreate, 2, "Out 1");
  // Two failures are armed: the first hits the audio-only pump, the second the attempt to restore
  // the video-only one. That leaves the name without any sender.
  ASSERT_FALSE(set("Out 1", OutputMode::AudioOnly));
  EXPECT_FALSE(live_sender("Out 1"));
  EXPECT_FALSE(report("Out 1").on_network);
  EXPECT_TRUE(log.contains("ERROR vestrel::ndi: destination is off the network: its output could not be put back dest=Out 1"));
  // Both failures are used up, so the same request now succeeds and puts the destination back on
  // the network.
  ASSERT_TRUE(set("Out 1", OutputMode::AudioOnly));
  EXPECT_TRUE(report("Out 1").on_network);
  EXPECT_THAT(net().check(), IsEmpty());
}

TEST_F(ndi_modes, AChangeThatMeetsTheShutdownPutsNothingBackAndLogsNoError) {
  net().add_source("Cam 1");
  start({"Out 1"});
  ASSERT_TRUE(engine->route("Out 1", "Cam 1"));
  ASSERT_TRUE(set("Out 1", OutputMode::AudioOnly));
  AmpEntry amp;
  amp.name = "DA";
  amp.source = "Cam 1";
  ASSERT_TRUE(engine->add_amplifier(amp));
  // Must hold before the change starts: the hook below waits for this sender to vanish, and if it
  // had never been there the wait would end at once, before the shutdown had begun.
  ASSERT_TRUE(live_sender("DA"));

  // The video-only pump's sender is refused while the engine begins to shut down, so the
  // audio-only pump cannot come back. Shutdown stops the amplifiers right after it raises its
  // flag and then waits for this change: the amplifier's sender gone, the flag is up.
  log::Capture log;
  // Declared outside the hook because a jthread joins when it is destroyed. Inside the hook, that
  // join would wait for a shutdown which itself waits for the change the hook is holding up: a
  // deadlock.
  std::jthread stopping;
  // Runs within the mode change, just before the new pump's sender is created. By then the old
  // pump has given up the name.
  net().before_call(
      sim::Fail::SendCreate,
      [&] {
        stopping = std::jthread([e = engine] { e->shutdown(); });
        EXPECT_TRUE(sim::wait_until([] { return !live_sender("DA"); }));
      },
      "Out 1");
  // One failure is enough: it refuses the video-only pump. A second attempt at a sender would not
  // be refused, so the final check that no sender is live shows that the engine did not restore
  // one.
  net().fail(sim::Fail::SendCreate, 1, "Out 1");
  ASSERT_FALSE(set("Out 1", OutputMode::VideoOnly));
  // The shutdown must be over before the log and the senders are examined.
  stopping.join();

  EXPECT_FALSE(log.contains("could not be put back")) << testing::PrintToString(log.lines());
  // Giving up during a shutdown is expected, so it is logged at debug level and not as the error
  // used when a destination drops off the network.
  EXPECT_TRUE(log.contains("DEBUG vestrel::ndi: output not put back: the NDI engine is shutting down dest=Out 1"))
      << testing::PrintToString(log.lines());
  EXPECT_FALSE(live_sender("Out 1"));
}

}  // namespace
}  // namespace vestrel::ndi
