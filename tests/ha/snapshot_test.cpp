// The crosspoint and snapshot records: their written forms, and the readers' member rules and
// error texts, as tables of cases.
#include <gtest/gtest.h>

#include <limits>

#include "ha/snapshot.hpp"
#include "support/snapshot_reference.hpp"

namespace vestrel::peer {
namespace {

// Exact texts pin what is left out as well as what is written: an absent source, empty audio lists
// and the default output mode give no member, so {"A"} is just {"dest":"A"}. The value writer's
// keys come out in alphabetical order, because nlohmann::json keeps its objects sorted.
TEST(Crosspoint, WrittenForms) {
  EXPECT_EQ(crosspoint_to_json({"A"}).dump(), R"({"dest":"A"})");
  Crosspoint c{"A", "C", "B", {}, {}, ndi::OutputMode::Breakaway};
  EXPECT_EQ(crosspoint_to_json(c).dump(), R"({"audio_source":"B","dest":"A","output_mode":"breakaway","source":"C"})");
  // The ordered writer has its own member order, with dest first, so the same crosspoint reads
  // differently here than in the dump above.
  StateSnapshot holding;
  holding.crosspoints = {c};
  EXPECT_NE(snapshot_to_ordered_text(holding).find(
                R"("crosspoints":[{"dest":"A","source":"C","audio_source":"B","output_mode":"breakaway"}])"),
            std::string::npos);
  // An empty source is a value, not an absence: it is written as "", and the reading cases below
  // keep the two apart as well.
  Crosspoint empty_source{"A", ""};
  EXPECT_EQ(crosspoint_to_json(empty_source).dump(), R"({"dest":"A","source":""})");
  // The pair {0, 1} is in_ch 0 to out_ch 1. The extra's own empty channel map is left out, just as
  // the crosspoint's is.
  Crosspoint mapped{"A", "S", std::nullopt, {{0, 1}}, {{"X", 2, {}, Downmix::Mono}}};
  EXPECT_EQ(crosspoint_to_json(mapped).dump(),
            R"({"audio_extra":[{"downmix":"mono","out_channel":2,"source":"X"}],"audio_map":[{"in_ch":0,"out_ch":1}],"dest":"A","source":"S"})");
}

// Each case sets either want or error. Null counts as absent for source and audio_source but is
// refused for audio_map, unknown members are skipped, and an array is read by position, where the
// members after dest may be missing.
TEST(Crosspoint, Reading) {
  struct Case {
    std::string text;
    std::optional<Crosspoint> want;
    std::string error;  // a part of the message when refused
  };
  const std::vector<Case> cases = {
      {R"({"dest":"A"})", Crosspoint{"A"}, ""},
      {R"({"dest":"A","source":""})", Crosspoint{"A", ""}, ""},
      {R"({"dest":"A","source":null,"audio_source":null})", Crosspoint{"A"}, ""},
      {R"({"dest":"A","connections":3})", Crosspoint{"A"}, ""},
      {R"(["A"])", Crosspoint{"A"}, ""},
      {R"(["A","S",null,[],[],"audio_only"])", Crosspoint{"A", "S", std::nullopt, {}, {}, ndi::OutputMode::AudioOnly}, ""},
      {R"({"dest":"A","audio_map":null})", std::nullopt, "audio_map: invalid type: null, expected a sequence"},
      {R"({})", std::nullopt, "missing field `dest`"},
      {R"([])", std::nullopt, "invalid length 0, expected struct Crosspoint with 6 elements"},
      {R"("A")", std::nullopt, "expected struct Crosspoint"},
      {R"({"dest":"A","dest":"B"})", std::nullopt, "duplicate field `dest`"},
      {R"({"dest":"A","output_mode":"Follow"})", std::nullopt, "unknown variant `Follow`"},
      {R"({"dest":"A","audio_map":[{"in_ch":1}]})", std::nullopt, "audio_map[0]: missing field `out_ch`"},
  };
  for (const auto& c : cases) {
    // Path tracking puts the place in front of the message, as in "audio_map[0]: missing field
    // `out_ch`"; the cases that expect such a prefix depend on it.
    auto r = json::parse<Crosspoint>(c.text, {.track_path = true});
    if (c.want) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << c.text << " gave " << r.error().to_string();
    }
  }
  // An object is refused rather than taken as an empty list.
  EXPECT_FALSE(crosspoints_from_value(nlohmann::json::object()));
  EXPECT_EQ(crosspoints_from_value(nlohmann::json::parse(R"([{"dest":"A"}])"))->at(0), Crosspoint{"A"});
}

StateSnapshot sample() {
  StateSnapshot s;
  s.generation = 7;
  s.epoch = "e1";
  s.destinations = {{"D0", DestKind::ndi(), std::nullopt}, {"Mon", DestKind::directed_connect({"MON", "10.0.0.9"}), std::nullopt}};
  s.crosspoints = {{"D0", "CAM 1"}, {"D1", "CAM 2", "CAM 1", {{0, 1}}, {}, ndi::OutputMode::Breakaway}};
  s.salvos = {{"Show", {{"D0", "CAM 2"}}}};
  s.access.send_groups = {"public"};
  s.access.external_sources = {{"Ext", "10.0.0.5"}};
  s.access.discovery_server_backup = "10.0.0.7";
  s.nicknames.entries = {{"0d5b1c2e-0000-5000-8000-000000000001", "Cam"}};
  s.source_slots = SourceSlots({"0d5b1c2e-0000-5000-8000-000000000001"});
  // The function returns a value, so the fatal ASSERT macros, which expand to a bare return, would
  // not compile here.
  EXPECT_TRUE(s.amplifiers.add_with("CAM 1", std::nullopt, {}));
  return s;
}

// The pushed text has sorted keys and so starts with access; the served text starts with
// generation. Each goes through a different reader, and both must give back the whole snapshot.
TEST(StateSnapshot, BothFormsReadBackEqual) {
  const StateSnapshot s = sample();
  const std::string pushed = snapshot_to_text(s);
  const std::string served = snapshot_to_ordered_text(s);
  EXPECT_TRUE(pushed.starts_with(R"({"access":)")) << pushed;
  EXPECT_TRUE(pushed.find(R"("source_slots":{"ids":[)") != std::string::npos);
  EXPECT_TRUE(served.starts_with(R"({"generation":7,"epoch":"e1","destinations":)")) << served;
  EXPECT_TRUE(served.find(R"("amplifiers":[)") != std::string::npos);
  auto a = snapshot_from_json_tracked(pushed);
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(*a, s);
  // Parsing into a json value sorts the keys again, so this reader cannot rely on the served
  // member order.
  auto b = snapshot_from_value(nlohmann::json::parse(served));
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(*b, s);
}

// Every record kind and every optional member, with texts that need escapes or are not ASCII.
StateSnapshot rich() {
  StateSnapshot s;
  // The largest value shows any detour through a signed integer or a double, neither of which can
  // hold it exactly.
  s.generation = std::numeric_limits<std::uint64_t>::max();
  s.epoch = "3f1c\"e\\poch";
  // The space after \x1f is needed: a hex escape takes every hex digit that follows, so it would
  // swallow the "de" of "del".
  const std::string odd = "Cam \"1\" \\ tab\t nl\n cr\r bs\b ff\f \x01\x1f del\x7f é 日本 🎥 \u2028";
  s.destinations = {{"D0", DestKind::ndi(), std::nullopt},
                    {odd, DestKind::ndi(), std::nullopt},
                    {"Mon", DestKind::directed_connect({"MON \"A\"", "10.0.0.9:5961"}), std::nullopt},
                    {"", DestKind::directed_connect({"", ""}), std::nullopt}};
  // Keep the D5 row last: TextsEqualTheValueWriters removes it with pop_back before reading back,
  // since its replaced bytes cannot compare equal.
  s.crosspoints = {
      {"D0"},
      {"D1", ""},
      {odd, odd, "Ünïcode", {{0, 1}, {65535, 0}}, {}, ndi::OutputMode::Breakaway},
      {"D3", "S", std::nullopt, {}, {{"X", 2, {}, Downmix::Mono}, {"Y", 0, {{1, 2}}, std::nullopt}},
       ndi::OutputMode::AudioOnly},
      {"D4", std::nullopt, "B", {}, {{"Z", 7, {{0, 0}}, Downmix::SwapLr}}, ndi::OutputMode::VideoOnly},
      // Engine names are not checked as text: invalid bytes are replaced as the value writer does.
      {"D5", std::string("bad \xff\xc3 end")},
  };
  s.salvos = {{"Show", {{"D0", "CAM 2"}, {odd, odd}}}, {"Empty", {}}};
  s.access.send_groups = {"public", odd};
  s.access.recv_groups = {};
  s.access.external_sources = {{"Ext", "10.0.0.5"}, {odd, "::1"}};
  s.access.discovery_server = "10.0.0.6";
  s.access.discovery_server_backup = "10.0.0.7";
  // In byte order these keys run A, a, b, é, which is not the order listed here.
  s.nicknames.entries = {{"b", odd}, {"a", "Cam"}, {"A", ""}, {"é", "x"}};
  s.source_slots = SourceSlots({"0d5b1c2e-0000-5000-8000-000000000001", "0d5b1c2e-0000-5000-8000-000000000002"});
  AmpParams all;
  all.kind = AmpKind::Mix;
  all.audio = AudioOp::Remap;
  all.downmix = Downmix::Mono;
  all.aux_source = odd;
  all.mix_inputs = {{"M1", 3, {{0, 4}}, Downmix::Stereo}, {"M2", 0, {}, std::nullopt}};
  all.out_channels = 8;
  all.embed_map = {{0, 1}, {1, 0}};
  all.streams = StreamSel::Split;
  all.groups = "public,studio";
  all.forward_metadata = true;
  all.node = "node-2";
  all.warm = true;
  // This set and the next one cover enum values that the first cannot hold at the same time, such
  // as Embed, Strip and SwapLr.
  AmpParams some;
  some.kind = AmpKind::AudioMux;
  some.audio = AudioOp::Embed;
  some.downmix = Downmix::SwapLr;
  some.streams = StreamSel::AudioOnly;
  some.node = "";
  AmpParams remux;
  remux.kind = AmpKind::Remux;
  remux.audio = AudioOp::Strip;
  remux.streams = StreamSel::VideoOnly;
  // The entries are assigned directly, without add_with, and the first keeps default parameters.
  s.amplifiers.entries = {{"CAM 1", "DA 1", {}}, {odd, "DA 2", all}, {"CAM 3", "DA 3", some}, {"CAM 4", odd, remux}};
  return s;
}

TEST(StateSnapshot, TextsEqualTheValueWriters) {
  StateSnapshot sparse;
  // A server that is present but empty, unlike the absent one in the empty snapshot.
  sparse.access.discovery_server.emplace();
  sparse.nicknames.entries = {{"k", "v"}};
  const std::vector<std::pair<std::string, StateSnapshot>> cases = {
      {"empty", StateSnapshot{}}, {"sample", sample()}, {"rich", rich()}, {"sparse", sparse}};
  for (const auto& [name, s] : cases) {
    EXPECT_EQ(snapshot_to_text(s), reference::pushed_text(s)) << name;
    EXPECT_EQ(snapshot_to_ordered_text(s), reference::served_text(s)) << name;
  }
  // The direct forms read back as the rich fixture, but for the replaced invalid bytes.
  StateSnapshot valid = rich();
  valid.crosspoints.pop_back();
  auto a = snapshot_from_json_tracked(snapshot_to_text(valid));
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->crosspoints, valid.crosspoints);
}

TEST(StateSnapshot, Reading) {
  // The shared members, without braces, source_slots, amplifiers or epoch, so that each case can
  // add its own ending.
  const std::string base =
      R"("generation":1,"destinations":[],"crosspoints":[],"salvos":[],"access":{"send_groups":[],"recv_groups":[],"external_sources":[]},"nicknames":{})";
  auto ok = snapshot_from_json_tracked("{" + base + R"(,"source_slots":{"ids":[]},"extra":true})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_TRUE(ok->amplifiers.entries.empty());  // absent amplifiers: none
  EXPECT_EQ(ok->epoch, "");

  // an unknown member nested too deep is refused whether pushed as text or pulled as a value
  const std::string nested = std::string(200'000, '[') + std::string(200'000, ']');
  // The brackets balance, so the text is valid JSON and only its depth can be refused.
  const std::string too_deep = "{" + base + R"(,"source_slots":{"ids":[]},"extra":)" + nested + "}";
  auto pushed = snapshot_from_json_tracked(too_deep);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message, "recursion limit exceeded");
  // The path stops at the unknown member and does not list the levels below it.
  EXPECT_EQ(pushed.error().path, "extra");
  // nlohmann's parser does not recurse, so it accepts this depth; the refusal comes from
  // snapshot_from_value.
  auto pulled = snapshot_from_value(nlohmann::json::parse(too_deep));
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().message, "recursion limit exceeded");

  // Unlike amplifiers, source_slots is required.
  auto no_slots = snapshot_from_json_tracked("{" + base + "}");
  ASSERT_FALSE(no_slots);
  EXPECT_EQ(no_slots.error().message, "missing field `source_slots`");

  // A bare string is an amplifier named after its source, so "CAM 1" already holds the name DA CAM
  // 1 when the object asks for it. The clash costs only that entry: CAM 3 is still read and the
  // parse succeeds.
  auto refused_amp = snapshot_from_json_tracked(
      "{" + base + R"(,"source_slots":{"ids":[]},"amplifiers":["CAM 1",{"source":"CAM 2","name":"DA CAM 1"},"CAM 3"]})");
  ASSERT_TRUE(refused_amp);
  ASSERT_EQ(refused_amp->amplifiers.entries.size(), 2u);  // the second "DA CAM 1" is refused and dropped
  EXPECT_EQ(refused_amp->amplifiers.entries[1].source, "CAM 3");

  // The bad out_ch is reported although salvos and later members are missing too: values are
  // checked as they are read, required members only at the closing brace.
  auto deep = snapshot_from_json_tracked(
      R"({"generation":1,"destinations":[],"crosspoints":[{"dest":"A"},{"dest":"B"},{"dest":"C","audio_map":[{"in_ch":0,"out_ch":-1}]}]})");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().path, "crosspoints[2].audio_map[0].out_ch");

  // Reading stops at the first bad element, hence index 0. Column 51 is the closing brace of the
  // first {}, where the missing dest becomes certain.
  auto no_dest = snapshot_from_json_tracked(R"({"generation":1,"destinations":[],"crosspoints":[{},{},{}]})");
  ASSERT_FALSE(no_dest);
  EXPECT_EQ(no_dest.error().to_string(), "crosspoints[0]: missing field `dest` at line 1 column 51");

  // Of several missing members the error names destinations, at column 16, the object's closing
  // brace. At the top level there is no path in front.
  auto missing = snapshot_from_json_tracked(R"({"generation":1})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "missing field `destinations` at line 1 column 16");
}

}  // namespace
}  // namespace vestrel::peer
