// The amplifier bank through the engine: where an amplifier runs, what is listed for it,
// removal, rebuilds and shutdown; and the default output name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ndi/real/real_backend.hpp"
#include "ndi/sim/network.hpp"
#include "support/engine_fixture.hpp"

namespace vestrel::ndi {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using test::net;

// Adds, changes, removes and shuts down amplifiers through an engine and compares three views of
// them: the stored definitions, the channels that run, and the listing, with the simulated network
// showing which senders and receivers were really made. A definition can be stored with no channel
// behind it, because it belongs to another node, is cold on a standby, or failed to build, and
// much of the checking turns on that difference. The engine tests call start() before they add
// anything, while the output name test calls a plain function and needs no engine.
AmpEntry bank_amp(std::string source, std::string name) { return AmpEntry{std::move(source), std::move(name), {}}; }

AmpEntry pinned(std::string name, std::optional<std::string> node, bool warm = false) {
  auto e = bank_amp("Cam 1", std::move(name));
  e.params.node = std::move(node);
  e.params.warm = warm;
  return e;
}

class BankTest : public test::EngineFixture {
 protected:
  std::size_t live_senders() {
    std::size_t n = 0;
    for (auto& s : net().senders()) n += s.live;
    return n;
  }
  std::vector<std::string> receiver_sources() {
    std::vector<std::string> out;
    for (auto& r : net().receivers())
      if (r.live) out.push_back(r.source_name);
    return out;
  }
  // Counts creation calls since the last clear_calls(), so objects already destroyed still count,
  // unlike in live_senders().
  std::size_t ndi_objects_made() {
    std::size_t n = 0;
    for (auto& c : net().calls()) n += c.function == "NDIlib_send_create" || c.function == "NDIlib_recv_create_v3";
    return n;
  }
  AmpInfo info(std::string_view name) {
    for (auto& a : engine->amplifiers())
      if (a.name == name) return a;
    // Marks the test as failed but does not end it; the empty entry returned then fails the
    // caller's comparison too.
    ADD_FAILURE() << "not listed: " << name;
    return {};
  }
};
using ndi_bank = BankTest;

TEST_F(ndi_bank, RunsOnlyWhatBelongsToThisNode) {
  ndi::EngineOptions config;
  config.node_id = "node-a";
  start(config);
  net().add_source("Cam 1");
  const struct {
    AmpEntry entry;
    bool runs;
  } cases[] = {
      {pinned("Other", "other"), false},
      {pinned("Empty node", ""), true},
      {pinned("Own node", "node-a"), true},
      {pinned("Anywhere", std::nullopt), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.name);
    // Cleared per case so that the count covers this entry alone: one sender and one receiver when
    // it runs, none when it does not.
    net().clear_calls();
    ASSERT_TRUE(engine->add_amplifier(c.entry));
    EXPECT_EQ(engine->bank().live.contains(c.entry.name), c.runs);
    EXPECT_EQ(ndi_objects_made(), c.runs ? 2u : 0u);
  }
  // Adding an entry for another node succeeds and lists it with its settings, though nothing was
  // made for it.
  EXPECT_EQ(info("Other"), (AmpInfo{"Other", "Cam 1", 0, "amplifier", "passthrough", 0}));
  EXPECT_EQ(live_senders(), 3u);
  EXPECT_THAT(engine->bank().live_names(), UnorderedElementsAre("Empty node", "Own node", "Anywhere"));
}

TEST_F(ndi_bank, StandbyBuildsWarmAmplifiersWithoutSenders) {
  start(std::vector<std::string>{}, FailoverRole::Backup);
  net().add_source("Cam 1");
  net().add_source("Cam 2");
  auto warm = pinned("Warm", std::nullopt, true);
  auto cold = pinned("Cold", std::nullopt, false);
  // A source of its own for each amplifier lets the receiver list show which of the two was built.
  cold.source = "Cam 2";
  ASSERT_TRUE(engine->add_amplifier(warm));
  ASSERT_TRUE(engine->add_amplifier(cold));
  EXPECT_EQ(live_senders(), 0u);
  EXPECT_THAT(receiver_sources(), ElementsAre("Cam 1"));
  // A warm channel counts as live even without a sender, while the cold one exists as a definition
  // alone.
  EXPECT_THAT(engine->bank().live_names(), ElementsAre("Warm"));
  EXPECT_EQ(engine->amplifiers().size(), 2u);
  // A detached channel keeps receiving and frees what it gets; nobody sees it.
  net().source("Cam 1")->push_frame(3);
  // Three pushed frames bring a picture and a block of audio each, so six captures.
  ASSERT_TRUE(sim::wait_until([&] {
    for (auto& r : net().receivers())
      if (r.live && r.captured == 6) return true;
    return false;
  }));
  EXPECT_EQ(info("Warm").connections, 0u);
}

TEST_F(ndi_bank, ChangedDefinitionKeepsTheRunningChannel) {
  start(ndi::EngineOptions{});
  net().add_source("Cam 1");
  ASSERT_TRUE(engine->add_amplifier(bank_amp("Cam 1", "Out")));
  auto changed = bank_amp("Cam 9", "Out");
  changed.params.kind = AmpKind::AudioMux;
  changed.params.audio = AudioOp::Strip;
  ASSERT_TRUE(engine->add_amplifier(changed));
  // The listing describes the channel that runs, not the stored definition, so the two differ
  // until the amplifier is removed and added again.
  EXPECT_EQ(info("Out"), (AmpInfo{"Out", "Cam 1", 0, "amplifier", "passthrough", 0}));
  EXPECT_THAT(receiver_sources(), ElementsAre("Cam 1"));
  EXPECT_EQ(engine->bank().configs.at("Out"), changed);

  // Removed and added again, the new definition runs.
  ASSERT_TRUE(engine->remove_amplifier("Out"));
  ASSERT_TRUE(engine->add_amplifier(changed));
  EXPECT_EQ(info("Out"), (AmpInfo{"Out", "Cam 9", 0, "audio_mux", "strip audio", 0}));
}

TEST_F(ndi_bank, FailedBuildIsListedAndRetried) {
  start(ndi::EngineOptions{});
  net().fail(sim::Fail::RecvCreate, 1);
  auto e = bank_amp("Cam 1", "Out");
  auto st = engine->add_amplifier(e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, NdiError::Kind::Runtime);
  // The definition stays stored after the failure. Adding it again must still build, so being
  // stored must not be taken for running; one failure was armed, so the second attempt succeeds.
  EXPECT_EQ(info("Out"), (AmpInfo{"Out", "Cam 1", 0, "amplifier", "passthrough", 0}));
  EXPECT_THAT(engine->bank().live_names(), IsEmpty());
  ASSERT_TRUE(engine->add_amplifier(e));
  EXPECT_THAT(engine->bank().live_names(), ElementsAre("Out"));
}

TEST_F(ndi_bank, RemovalAndListing) {
  start(ndi::EngineOptions{});
  // Chosen so that byte order differs from alphabetical order: capitals precede "a", and the
  // two-byte UTF-8 letter sorts last because its bytes compare as unsigned.
  for (const char* name : {"a", "Z", "B", "\xc3\xa9", "A 2"}) ASSERT_TRUE(engine->add_amplifier(bank_amp("Cam 1", name)));
  ASSERT_TRUE(engine->add_amplifier(pinned("Stored", "elsewhere")));
  std::vector<std::string> names;
  for (auto& a : engine->amplifiers()) names.push_back(a.name);
  EXPECT_THAT(names, ElementsAre("A 2", "B", "Stored", "Z", "a", "\xc3\xa9"));  // byte order

  auto missing = engine->remove_amplifier("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found: amplifier \"nope\"");
  ASSERT_TRUE(engine->remove_amplifier("Stored"));
  ASSERT_TRUE(engine->remove_amplifier("a"));
  EXPECT_FALSE(engine->remove_amplifier("a"));
  // Six definitions less "Stored" and "a" leave four. "Stored" had no sender, so five senders less
  // one also leave four.
  EXPECT_EQ(engine->amplifiers().size(), 4u);
  EXPECT_EQ(live_senders(), 4u);
}

TEST_F(ndi_bank, ShutdownStopsEveryChannelAndKeepsTheDefinitions) {
  start(ndi::EngineOptions{});
  // A mix without a picture source, which receives from its input alone.
  AmpEntry m{"", "Mix", {}};
  m.params.kind = AmpKind::Mix;
  m.params.out_channels = 2;
  m.params.mix_inputs = {MixInput{"Mic", 0, {}, std::nullopt}};
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(engine->add_amplifier(bank_amp("Cam 1", "Out " + std::to_string(i))));
  ASSERT_TRUE(engine->add_amplifier(m));
  engine->shutdown();
  EXPECT_EQ(live_senders(), 0u);
  EXPECT_THAT(receiver_sources(), IsEmpty());
  EXPECT_EQ(engine->amplifiers().size(), 9u);
}

TEST(ndi_bank_names, DefaultOutputName) {
  // The literal "C\x01" is split from "am" because a hex escape would otherwise take the "a" as
  // another digit.
  const std::pair<std::string, std::string> cases[] = {
      {"  Cam 1 ", "DA Cam 1"},
      {"", "DA "},
      {" \t ", "DA "},
      {std::string(100, 'x'), "DA " + std::string(80, 'x')},
      {"C\x01" "am\x7f", "DA Cam"},
      {"\x01 Cam", "DA  Cam"},  // trimmed before the control character went
      {std::string(79, 'y') + "\x02" + "zz", "DA " + std::string(79, 'y') + "z"},
  };
  // The cut to 80 characters follows the removal of control characters: 79 y, one control
  // character and "zz" become 81 characters, then 79 y and one z. Cutting first would have left no
  // z.
  for (const auto& [in, out] : cases) EXPECT_EQ(amplifier_output_name(in), out) << in;
}

}  // namespace
}  // namespace vestrel::ndi
