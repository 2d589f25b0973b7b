// The amplifier store: name cleaning, validation, the one-line summary, the list form in
// files, values and request bodies, the engine report view, and saves that survive a kill.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <variant>

#include <gtest/gtest.h>

#include "support/files.hpp"

#include "router/amplifiers.hpp"
#include "ndi/backend.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"

// Cases name only the members that matter; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

using test::TempDir;
using test::write_file;
using test::read_file;



// --- cleaning ----------------------------------------------------------------------------

TEST(Clean, TrimsDropsControlsAndCutsByCharacter) {
  // max counts characters, not bytes.
  struct Case {
    std::string_view in;
    std::size_t max;
    std::string_view out;
  };
  // The steps are trim, drop controls, cut. In the first case trimming leaves the control
  // character in front, dropping it and the tab gives " CamA", and no second trim removes the
  // blank that is now first. Trimming covers Unicode whitespace too, such as U+3000, U+00A0 and
  // U+2029.
  const Case cases[] = {
      // the steps run once each: the space after a dropped control character stays
      {"  \x01 Cam\tA  ", 64, " CamA"},
      {"\u3000\u00a0Cam 1\u2029", 64, "Cam 1"},
      {"\x01\x7f\xc2\x85\xc2\x9f", 64, ""},  // controls only (U+0085 is both space and control)
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},  // characters, not bytes
      {"ab cd", 3, "ab "},                                   // a cut can leave a space at the end
      {"", 10, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::clean_name(c.in, c.max), c.out) << c.in;
  // The table holds string_views, which would dangle on a string built inside its initializer, so
  // the long input is checked apart from it.
  EXPECT_EQ(util::clean_name(std::string(70, 'x'), 64), std::string(64, 'x'));
}

// --- add_with ----------------------------------------------------------------------------

AmpParams mix(std::vector<MixInput> inputs, std::uint16_t out_channels) {
  AmpParams p;
  p.kind = AmpKind::Mix;
  p.mix_inputs = std::move(inputs);
  p.out_channels = out_channels;
  return p;
}

AmpParams embed(std::string aux, std::vector<ChannelPatch> map = {}) {
  // An empty map is accepted by validation and means that no channel routing was given; the
  // summary then leaves out the routed count.
  AmpParams p;
  p.kind = AmpKind::AudioMux;
  p.audio = AudioOp::Embed;
  p.aux_source = std::move(aux);
  p.embed_map = std::move(map);
  return p;
}

TEST(AddWith, ValidationMessages) {
  struct Case {
    const char* what;
    std::string source;
    std::optional<std::string> name;
    AmpParams params;
    std::string error;  // empty: accepted
  };
  // The inputs are named In0 to In16. Blanking number 4 leaves 16 that count, exactly the maximum,
  // because blank inputs are dropped before the limit is applied.
  std::vector<MixInput> seventeen(17, MixInput{"In", 0, {}, std::nullopt});
  for (std::size_t i = 0; i < seventeen.size(); ++i) seventeen[i].source += std::to_string(i);
  seventeen[4].source = "  ";
  // The copy is made after number 4 was blanked, so it needs a name there again to have 17 inputs
  // that count.
  auto eighteen = seventeen;
  eighteen[4].source = "In 99";

  // Channel indexes start at 0 while widths start at 1: output 63 is the last valid one, though
  // the message speaks of 1..=64. Only a mix may have no source, and then it needs a name that is
  // not blank after cleaning. An input's own placement counts only when it has no map, so
  // placement 70 with the map 3 to 1 fits a 2-channel bus. In the case with A and B both are
  // wrong, but the placement of B is reported before the mapping of A.
  const Case cases[] = {
      {"blank source", " \t", std::nullopt, {}, "source is empty"},
      {"blank source of a remux", "", "Out", AmpParams{.kind = AmpKind::Remux}, "source is empty"},
      {"audio-only mix without a name", "", std::nullopt, mix({{"Mic"}}, 2), "an audio-only mix needs an output name"},
      {"audio-only mix with a blank name", "", "\x01 ", mix({{"Mic"}}, 2), "an audio-only mix needs an output name"},
      {"audio-only mix with a name", "", "Bus", mix({{"Mic"}}, 2), ""},
      {"embed without aux", "Cam", std::nullopt, embed(" "), "embed audio requires an aux source"},
      {"embed from itself", "Cam", std::nullopt, embed(" Cam "), "embed aux source must differ from the video source"},
      {"embed map to output 63", "Cam", std::nullopt, embed("Mic", {{0, 63}}), ""},
      {"embed map to output 64", "Cam", std::nullopt, embed("Mic", {{0, 1}, {0, 64}}),
       "embed channel map output channels must be 1..=64"},
      {"embed with an empty map", "Cam", std::nullopt, embed("Mic"), ""},
      {"embed fields of a non-embedding mux are not checked", "Cam", std::nullopt,
       AmpParams{.kind = AmpKind::AudioMux, .audio = AudioOp::Remap, .embed_map = {{0, 900}}}, ""},
      {"mix fields of a non-mix are not checked", "Cam", std::nullopt,
       AmpParams{.mix_inputs = {{"", 900}}, .out_channels = 0}, ""},
      {"mix with blank inputs only", "Cam", std::nullopt, mix({{" "}, {""}}, 2), "a mix needs at least one audio input"},
      {"seventeen inputs, one blank", "Cam", std::nullopt, mix(seventeen, 2), ""},
      {"seventeen inputs", "Cam", std::nullopt, mix(eighteen, 2), "too many mix inputs (max 16)"},
      {"mix bus of 0", "Cam", std::nullopt, mix({{"Mic"}}, 0), "mix output channels must be 1..=64"},
      {"mix bus of 65", "Cam", std::nullopt, mix({{"Mic"}}, 65), "mix output channels must be 1..=64"},
      {"mix bus of 1", "Cam", std::nullopt, mix({{"Mic"}}, 1), ""},
      {"mix bus of 64", "Cam", std::nullopt, mix({{"Mic", 63}}, 64), ""},
      {"map-less input past the bus", "Cam", std::nullopt, mix({{"Mic"}, {"Mic \"B\"", 2}}, 2),
       "mix input \"Mic \\\"B\\\"\" placed at channel 2 is outside the 2-channel bus"},
      {"mapped input inside the bus", "Cam", std::nullopt, mix({{"Mic", 70, {{3, 1}}}}, 2), ""},
      {"mapped channel past the bus", "Cam", std::nullopt, mix({{"Mic", 0, {{0, 0}, {3, 2}}}}, 2),
       "mix input \"Mic\" maps channel 3 to output 2 outside the 2-channel bus"},
      {"every placement is checked before any mapping", "Cam", std::nullopt,
       mix({{"A", 0, {{0, 9}}}, {"B", 70}}, 2), "mix input \"B\" placed at channel 70 is outside the 2-channel bus"},
      {"placement text of the full bus", "Cam", std::nullopt, mix({{"Mic", 70}}, 64),
       "mix input \"Mic\" placed at channel 70 is outside the 64-channel bus"},
  };
  for (const auto& c : cases) {
    // Each case gets a new store, because many of them would produce the name "DA Cam" and the
    // second would fail as a duplicate.
    Amplifiers store;
    // The view points into the case's own string, which outlives the call.
    auto name = c.name ? std::optional<std::string_view>(*c.name) : std::nullopt;
    auto r = store.add_with(c.source, name, c.params);
    if (c.error.empty()) {
      // The operands after << are evaluated only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
      EXPECT_EQ(store.entries.size(), 1u) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      // Comparing whole errors checks the kind as well as the text.
      EXPECT_EQ(r.error(), AmplifiersError::invalid(c.error)) << c.what;
      // A refused entry must leave nothing behind in the store.
      EXPECT_TRUE(store.entries.empty()) << c.what;
    }
  }
}

TEST(AddWith, CleansAndNamesWhatItStores) {
  Amplifiers store;
  // Both named inputs sit on channel 0, which is allowed: placements are checked against the bus
  // and not against each other. The blank input in the middle disappears, so Line moves up to
  // index 1.
  AmpParams p = mix({{" \x01Mic\x02 ", 0}, {"  "}, {"Line"}}, 2);
  // The aux source and the groups are cleaned although the kind is a mix. In the groups the tab
  // after the comma is dropped as a control character, which joins the text to "studio,A".
  p.aux_source = "  aux\x01 ";
  p.groups = " studio,\tA ";
  auto e = store.add_with("  Cam\x01 1  ", std::nullopt, p);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->source, "Cam 1");
  EXPECT_EQ(e->name, "DA Cam 1");
  EXPECT_EQ(e->params.aux_source, "aux");
  EXPECT_EQ(e->params.groups, "studio,A");
  ASSERT_EQ(e->params.mix_inputs.size(), 2u);
  EXPECT_EQ(e->params.mix_inputs[0].source, "Mic");
  EXPECT_EQ(e->params.mix_inputs[1].source, "Line");
  // The caller gets the entry as stored, after cleaning and naming, so it can be shown or reported
  // without looking it up again.
  EXPECT_EQ(store.entries.back(), *e);

  // the default name takes the first 80 characters of the source; a given name is cut at 100
  auto longer = store.add_with(std::string(300, 's'), std::nullopt, {});
  ASSERT_TRUE(longer.has_value());
  // The source is cut at 256 characters, and the default name is built from 80 of them, so it is
  // 83 characters long with its prefix and stays under the 100 allowed for a name.
  EXPECT_EQ(longer->source, std::string(256, 's'));
  EXPECT_EQ(longer->name, "DA " + std::string(80, 's'));
  auto named = store.add_with("Cam 2", std::string(120, 'n'), {});
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->name, std::string(100, 'n'));
  // a blank name counts as none
  auto blank = store.add_with("Cam 3", "  ", {});
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->name, "DA Cam 3");
}

TEST(AddWith, NameInUseComesBeforeTheLimit) {
  Amplifiers store;
  // This fills the store to its limit with the names "DA Cam 0" to "DA Cam 63".
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(store.add_with("Cam " + std::to_string(i), std::nullopt, {}));
  // The given name equals a stored one only after trimming, so the comparison works on the cleaned
  // name. The store is also full here, and the duplicate still wins over the limit.
  auto taken = store.add_with("Other", " DA Cam 3 ", {});
  EXPECT_EQ(taken.error(), AmplifiersError::name_in_use("DA Cam 3"));
  EXPECT_EQ(taken.error().message(), "output name already in use: DA Cam 3");
  // The default name "DA Cam 64" is free, so only the limit can refuse this one.
  auto full = store.add_with("Cam 64", std::nullopt, {});
  EXPECT_EQ(full.error(), AmplifiersError::too_many(64));
  EXPECT_EQ(store.entries.size(), 64u);
  // names are compared byte for byte
  Amplifiers small;
  ASSERT_TRUE(small.add_with("Cam", std::nullopt, {}));
  EXPECT_TRUE(small.add_with("cam", std::nullopt, {}).has_value());
}

TEST(AmplifiersError, MessagesAndStatuses) {
  // The factories take just the detail and message() puts the prefix in front. File trouble maps
  // to 500, a bad request to 400, and a clash with what the store already holds, by name or by
  // number, to 409.
  const std::tuple<AmplifiersError, std::string_view, unsigned> cases[] = {
      {AmplifiersError::io("No such file or directory (os error 2)"),
       "amplifiers io error: No such file or directory (os error 2)", 500},
      {AmplifiersError::parse("trailing characters at line 1 column 4"),
       "amplifiers parse error: trailing characters at line 1 column 4", 500},
      {AmplifiersError::invalid("source is empty"), "invalid amplifier: source is empty", 400},
      {AmplifiersError::name_in_use("DA Cam"), "output name already in use: DA Cam", 409},
      {AmplifiersError::too_many(64), "too many amplifiers (max 64)", 409},
  };
  for (const auto& [e, text, status] : cases) {
    EXPECT_EQ(e.message(), text);
    EXPECT_EQ(e.http_status(), status) << text;
  }
}

// --- summary -----------------------------------------------------------------------------

TEST(AmpEntry, Summary) {
  auto with = [](AmpParams p) { return AmpEntry{"Cam", "DA Cam", std::move(p)}; };
  // The routed count is the number of patches, not of distinct inputs: the map 0 to 0, 1 to 1, 1
  // to 2 uses two inputs and reads "3 ch routed". A mix writes "input" for one and "inputs" for
  // three, and the groups are added only when there are some.
  const std::pair<AmpParams, std::string_view> cases[] = {
      {AmpParams{}, "passthrough"},
      {AmpParams{.kind = AmpKind::AudioMux}, "audio passthrough"},
      {embed("Mic"), "embed audio from Mic"},
      {embed("Mic", {{0, 0}, {1, 1}, {1, 2}}), "embed audio from Mic (3 ch routed)"},
      {AmpParams{.kind = AmpKind::AudioMux, .audio = AudioOp::Remap}, "downmix \u2192 stereo"},
      {AmpParams{.kind = AmpKind::AudioMux, .audio = AudioOp::Remap, .downmix = Downmix::Mono}, "downmix \u2192 mono"},
      {AmpParams{.kind = AmpKind::AudioMux, .audio = AudioOp::Remap, .downmix = Downmix::SwapLr}, "swap L/R"},
      // a fold the program does not know leaves the audio as it is
      {AmpParams{.kind = AmpKind::AudioMux, .audio = AudioOp::Remap, .downmix = static_cast<Downmix>(7)},
       "audio passthrough"},
      {AmpParams{.kind = AmpKind::AudioMux, .audio = AudioOp::Strip}, "strip audio"},
      {mix({{"A"}}, 2), "mix 1 input \u2192 2 ch"},
      {mix({{"A"}, {"B"}, {"C"}}, 8), "mix 3 inputs \u2192 8 ch"},
      {AmpParams{.kind = AmpKind::Remux}, "video + audio"},
      {AmpParams{.kind = AmpKind::Remux, .streams = StreamSel::VideoOnly}, "video only"},
      {AmpParams{.kind = AmpKind::Remux, .streams = StreamSel::AudioOnly}, "audio only"},
      {AmpParams{.kind = AmpKind::Remux, .streams = StreamSel::Split, .groups = "studio"},
       "split V/A \u00b7 groups: studio"},
  };
  for (const auto& [p, text] : cases) EXPECT_EQ(with(p).summary(), text);
}

TEST(AmpEntry, EqualityIsExactAndOrdered) {
  // The two mixes differ only in the order of their inputs, which is enough to make them unequal.
  AmpEntry a{"", "Bus", mix({{"A"}, {"B"}}, 2)};
  AmpEntry b{"", "Bus", mix({{"B"}, {"A"}}, 2)};
  EXPECT_NE(a, b);
  AmpEntry c = a;
  EXPECT_EQ(a, c);
  // An empty node is a value of its own and differs from a node that was never set.
  c.params.node = "";
  EXPECT_NE(a, c);
  // Going back to the original keeps the next check to a single difference.
  c = a;
  c.params.mix_inputs[0].map = {{0, 1}};
  EXPECT_NE(a, c);
}

// --- the list form -----------------------------------------------------------------------

using ListRead = std::variant<std::vector<AmpEntry>, std::string>;

// Folds both outcomes into one variant, so that a single table can hold expected entries and
// expected error texts side by side.
ListRead read_list(std::string_view text) {
  auto r = Amplifiers::from_text(text);
  if (!r) return r.error().to_string();
  return r->entries;
}

TEST(AmplifierList, ReadForms) {
  std::string seventy = "[";
  // The comma goes in front of each element but the first: "S0", then ,"S1" and so on up to S69.
  for (int i = 0; i < 70; ++i) seventy += (i ? ",\"S" : "\"S") + std::to_string(i) + "\"";
  seventy += "]";
  std::vector<AmpEntry> first64;
  // Of 70 names the first 64 are kept in order. The six beyond the limit are dropped without
  // failing the read.
  for (int i = 0; i < 64; ++i) first64.push_back({"S" + std::to_string(i), "DA S" + std::to_string(i), {}});

  // Sets members that the kind does not use as well, such as mix inputs on an audio mux, to show
  // that they are read and kept too.
  AmpParams full;
  full.kind = AmpKind::AudioMux;
  full.audio = AudioOp::Embed;
  full.downmix = Downmix::Mono;
  full.aux_source = "Mic";
  full.mix_inputs = {{"Line", 1, {}, Downmix::Stereo}};
  full.out_channels = 4;
  full.embed_map = {{0, 2}, {1, 3}};
  full.streams = StreamSel::Split;
  full.groups = "studio";
  full.forward_metadata = true;
  full.node = "node-7";
  full.warm = true;

  // A bare string is a source with a default name, unknown members are ignored, and a patch may be
  // an object or a pair such as [1,3]. Null is accepted for node but not for name or map. " Out"
  // is cleaned to "Out", which is taken, so that entry is dropped, while the same source may
  // appear twice. Error columns count from 1 and point at the last byte read: in the "Mix" case
  // the closing quote of that word is column 31.
  const std::pair<std::string_view, ListRead> cases[] = {
      {R"([])", std::vector<AmpEntry>{}},
      {R"([" Cam 1 "])", std::vector<AmpEntry>{{"Cam 1", "DA Cam 1", {}}}},
      {R"([{"source":"Cam","name":"  ","extra":{"x":[1,2]}}])", std::vector<AmpEntry>{{"Cam", "DA Cam", {}}}},
      {R"([{"source":"Cam","node":null,"downmix":{"stereo":null}}])", std::vector<AmpEntry>{{"Cam", "DA Cam", {}}}},
      {R"([{"source":"Cam","name":"Out"},{"source":"Other","name":" Out"},"Cam"])",
       std::vector<AmpEntry>{{"Cam", "Out", {}}, {"Cam", "DA Cam", {}}}},
      {R"([{"warm":true,"node":"node-7","forward_metadata":true,"groups":"studio","streams":"split",
            "embed_map":[{"in_ch":0,"out_ch":2},[1,3]],"out_channels":4,
            "mix_inputs":[{"source":"Line","out_channel":1,"downmix":"stereo"}],"aux_source":"Mic",
            "downmix":"mono","audio":"embed","kind":"audio_mux","name":"Out","source":"Cam"}])",
       std::vector<AmpEntry>{{"Cam", "Out", full}}},
      // refused by validation: dropped without a word
      {R"(["", {"source":"Cam","kind":"mix"}, {"source":"A","kind":"audio_mux","audio":"embed"}])",
       std::vector<AmpEntry>{}},
      {seventy, first64},
      // an element that does not read fails the whole list
      {R"(["A",{"source":"B","kind":"Mix"}])",
       "expected a source name or an amplifier object: unknown variant `Mix`, expected one of `amplifier`, `audio_mux`, `mix`, `remux` at line 1 column 31"},
      {R"([{"source":"B","name":null}])", "expected a source name or an amplifier object: invalid type: null, expected a string at line 1 column 26"},
      {R"([{"source":"B","source":"C"}])", "expected a source name or an amplifier object: duplicate field `source` at line 1 column 23"},
      {R"([{"source":"B","kind":"mix","kind":"mix"}])",
       "expected a source name or an amplifier object: duplicate field `kind` at line 1 column 34"},
      {R"([{"name":"B"}])", "expected a source name or an amplifier object: missing field `source` at line 1 column 13"},
      {R"([{"source":"B","out_channels":70000}])",
       "expected a source name or an amplifier object: invalid value: integer `70000`, expected u16 at line 1 column 35"},
      {R"([{"source":"B","warm":1}])", "expected a source name or an amplifier object: invalid type: integer `1`, expected a boolean at line 1 column 23"},
      {R"([{"source":"B","mix_inputs":[{"source":"A","map":null}]}])",
       "expected a source name or an amplifier object: invalid type: null, expected a sequence at line 1 column 53"},
      {R"([["Cam","Out"]])", "expected a source name or an amplifier object, found sequence at line 1 column 2"},
      {R"([5])", "expected a source name or an amplifier object, found number at line 1 column 2"},
      {R"({"source":"Cam"})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"(["Cam",{"source":"B",}])", "trailing comma at line 1 column 22"},
      {R"(["Cam"] x)", "trailing characters at line 1 column 9"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_list(text), want) << text;
}

TEST(AmplifierList, WrittenLayoutIsExact) {
  Amplifiers store;
  // The entry has only default parameters, so nothing but source and name is written.
  store.entries.push_back({"Cam", "DA Cam", {}});
  AmpEntry full{"Cam 2", "Out", {}};
  full.params.kind = AmpKind::Mix;
  full.params.audio = AudioOp::Strip;
  full.params.downmix = Downmix::SwapLr;
  full.params.aux_source = "Aux";
  // Both inputs have to fit the 2-channel bus, Mic by its placement 1 and Line by its map to
  // output 1, since reading a list drops what validation refuses and the entries are read back at
  // the end. In the layout below, an input's out_channel is written even when it is 0, but an
  // unset map or downmix is left out.
  full.params.mix_inputs = {{"Mic", 1, {}, std::nullopt}, {"Line", 0, {{0, 1}}, Downmix::Mono}};
  full.params.out_channels = 2;
  full.params.embed_map = {{1, 0}};
  full.params.streams = StreamSel::AudioOnly;
  full.params.groups = "g";
  full.params.forward_metadata = true;
  // Set but empty, so the layout below contains "node": ""; the first entry, with no node, has no
  // such key.
  full.params.node = "";
  full.params.warm = true;
  store.entries.push_back(full);

  EXPECT_EQ(json::pretty(to_ordered_json(Amplifiers{})), "[]");
  // The expected text fixes the key order, with source and name first, as well as the two-space
  // indent and the missing newline at the end.
  EXPECT_EQ(json::pretty(to_ordered_json(store)),
            "[\n"
            "  {\n"
            "    \"source\": \"Cam\",\n"
            "    \"name\": \"DA Cam\"\n"
            "  },\n"
            "  {\n"
            "    \"source\": \"Cam 2\",\n"
            "    \"name\": \"Out\",\n"
            "    \"kind\": \"mix\",\n"
            "    \"audio\": \"strip\",\n"
            "    \"downmix\": \"swap_lr\",\n"
            "    \"aux_source\": \"Aux\",\n"
            "    \"mix_inputs\": [\n"
            "      {\n"
            "        \"source\": \"Mic\",\n"
            "        \"out_channel\": 1\n"
            "      },\n"
            "      {\n"
            "        \"source\": \"Line\",\n"
            "        \"out_channel\": 0,\n"
            "        \"map\": [\n"
            "          {\n"
            "            \"in_ch\": 0,\n"
            "            \"out_ch\": 1\n"
            "          }\n"
            "        ],\n"
            "        \"downmix\": \"mono\"\n"
            "      }\n"
            "    ],\n"
            "    \"out_channels\": 2,\n"
            "    \"embed_map\": [\n"
            "      {\n"
            "        \"in_ch\": 1,\n"
            "        \"out_ch\": 0\n"
            "      }\n"
            "    ],\n"
            "    \"streams\": \"audio_only\",\n"
            "    \"groups\": \"g\",\n"
            "    \"forward_metadata\": true,\n"
            "    \"node\": \"\",\n"
            "    \"warm\": true\n"
            "  }\n"
            "]");

  // the generic value (peer messages) has sorted keys and the same omissions
  EXPECT_EQ(json::compact(amplifiers::list_to_json({store.entries[0]})), R"([{"name":"DA Cam","source":"Cam"}])");
  // Reading the sorted form back must give equal entries: the order of keys carries no meaning,
  // and the omitted members return to their defaults.
  auto back = Amplifiers::from_value(amplifiers::list_to_json(store.entries));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->entries, store.entries);
}

// The snapshot and job pushes read the list as a member of a body, with the path kept.
struct JobsBody {
  Amplifiers jobs;
};
// Ties the key "jobs" to the member, whose own reading then applies the list rules, including
// naming and dropping.
json::Status json_read(json::Reader& r, JobsBody& b) { return r.record("JobsReq", b, json::field("jobs", &JobsBody::jobs)); }

TEST(AmplifierList, AsAMemberOfARequestBody) {
  auto ok = json::parse<JobsBody>(R"({"jobs":["Cam",{"source":"Cam"},{"source":"","kind":"mix","name":"Bus",
      "mix_inputs":[{"source":"Mic"}],"out_channels":2}]})",
                                  {.track_path = true});
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  // Three elements go in and two remain: the second would be named "DA Cam" like the first and is
  // dropped, so the mix moves up to index 1.
  ASSERT_EQ(ok->jobs.entries.size(), 2u);
  EXPECT_EQ(ok->jobs.entries[1].name, "Bus");
  EXPECT_EQ(ok->jobs.entries[1].source, "");

  auto bad = json::parse<JobsBody>(R"({"jobs":["Cam",{"source":7}]})", {.track_path = true});
  ASSERT_FALSE(bad.has_value());
  // The path counts elements of the input from 0, so jobs[1] is the object after "Cam". Column 26
  // is the digit 7 itself.
  EXPECT_EQ(bad.error().to_string(), "jobs[1]: expected a source name or an amplifier object: invalid type: integer `7`, expected a string at line 1 column 26");

  auto from_value = Amplifiers::from_value(nlohmann::json::array({"Cam", 5}));
  ASSERT_FALSE(from_value.has_value());
  // A value that is already parsed has no text behind it, so the message ends without line and
  // column.
  EXPECT_EQ(from_value.error().to_string(), "expected a source name or an amplifier object, found number");
}

TEST(AmplifierList, EngineReportView) {
  // The members are given by position: name, source, connections, kind, detail, dropped. The
  // second report has zeros and an empty source on purpose, because this view writes them out,
  // whereas the list form omits defaults.
  std::vector<ndi::AmpInfo> infos{{"DA Cam", "Cam", 2, "amplifier", "passthrough", 7},
                                  {"Bus", "", 0, "mix", "mix 1 input \u2192 2 ch", 0}};
  EXPECT_EQ(json::compact(amplifiers::amp_infos_to_value(infos)),
            "[{\"connections\":2,\"detail\":\"passthrough\",\"dropped\":7,\"kind\":\"amplifier\",\"name\":\"DA "
            "Cam\",\"source\":\"Cam\"},{\"connections\":0,\"detail\":\"mix 1 input \u2192 2 "
            "ch\",\"dropped\":0,\"kind\":\"mix\",\"name\":\"Bus\",\"source\":\"\"}]");
}

// --- the file ----------------------------------------------------------------------------

TEST(AmplifiersFile, LoadAndSave) {
  TempDir dir;
  // The folder "nested" does not exist yet, so the first load meets a missing path and not just a
  // missing file.
  auto file = dir.path() / "nested" / "vestrel-amplifiers.json";

  auto missing = Amplifiers::load(file);
  // A missing file counts as an empty list and not as an error, unlike a file that exists but is
  // empty.
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->entries.empty());

  fs::create_directories(file.parent_path());
  // The short form with a newline at the end, which the reader accepts as trailing whitespace.
  write_file(file, "[\"Cam 1\"]\n");
  auto one = Amplifiers::load(file);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->entries.size(), 1u);
  EXPECT_EQ(one->entries[0], (AmpEntry{"Cam 1", "DA Cam 1", {}}));
  ASSERT_TRUE(one->save(file));
  // Saving turns the short form into full objects, writes the default name out, and does not keep
  // the newline.
  EXPECT_EQ(read_file(file), "[\n  {\n    \"source\": \"Cam 1\",\n    \"name\": \"DA Cam 1\"\n  }\n]");

  // an audio-only mix keeps its empty source in the file and reads back equal
  Amplifiers store;
  ASSERT_TRUE(store.add_with("", "Bus", mix({{"Mic", 0, {}, Downmix::Mono}}, 1)));
  // Neither "a" nor "b" exists, and nothing here creates them: save has to make the missing parent
  // folders itself.
  auto deeper = dir.path() / "a" / "b" / "vestrel-amplifiers.json";
  ASSERT_TRUE(store.save(deeper));
  EXPECT_NE(read_file(deeper).find("\"source\": \"\",\n    \"name\": \"Bus\""), std::string::npos);
  auto back = Amplifiers::load(deeper);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, store);
  // The folder was created by the save, so a count of one means that it holds the list file alone.
  EXPECT_EQ(std::distance(fs::directory_iterator(deeper.parent_path()), fs::directory_iterator{}), 1)
      << "no temporary file is left behind";
}

TEST(AmplifiersFile, Failures) {
  TempDir dir;
  auto file = dir.path() / "vestrel-amplifiers.json";
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "amplifiers parse error: EOF while parsing a value at line 1 column 0"},
      {R"({"source":"Cam"})", "amplifiers parse error: invalid type: map, expected a sequence at line 1 column 0"},
      {"[\"A\",\n {\"source\":\"B\",\"kind\":\"bogus\"}]",
       "amplifiers parse error: expected a source name or an amplifier object: unknown variant `bogus`, expected one of `amplifier`, `audio_mux`, `mix`, `remux` at line 2 column 29"},
      {"[\"A\xff\"]", "amplifiers io error: stream did not contain valid UTF-8"},
  };
  for (const auto& [text, message] : cases) {
    write_file(file, text);
    auto r = Amplifiers::load(file);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), message);
  }
  // a folder where the file should be cannot be read or replaced
  auto folder = dir.path() / "folder.json";
  // The child makes the folder non-empty, so it cannot simply be removed to make room for the
  // file.
  fs::create_directories(folder / "x");
  EXPECT_EQ(Amplifiers::load(folder).error().kind, AmplifiersError::Kind::Io);
  auto saved = Amplifiers{}.save(folder);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind, AmplifiersError::Kind::Io);
  // Only the prefix is compared, since the rest describes the failed file operation and may differ
  // between systems.
  EXPECT_TRUE(saved.error().message().starts_with("amplifiers io error: ")) << saved.error().message();
}

// A save killed at any moment leaves the old or the new file, and it always loads.

}  // namespace
}  // namespace vestrel
