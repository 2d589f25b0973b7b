// The audio patch and mix records: the placement kernel and the JSON forms of ChannelPatch,
// Downmix and MixInput.
#include <cmath>
#include <variant>

#include <gtest/gtest.h>

#include "router/amplifiers.hpp"

namespace vestrel {
namespace {

using ndi::mix_place;

// Places the channels of one input on a planar bus, where channel ch begins at ch * stride, and
// then reads and writes the mix records as JSON. In the placement a filled patch map decides
// alone; without one, the first output channel and the fold mode do. The source name stays empty
// in this helper because no placement result depends on it. The JSON tests compare a parsed record
// or its error text through one variant, and finally feed written records back to the reader.
MixInput input(std::uint16_t out_channel, std::optional<Downmix> downmix, std::vector<ChannelPatch> map = {}) {
  return MixInput{"", out_channel, std::move(map), downmix};
}

// The kernel writes one sample position of a planar bus: every other position must stay 0.
TEST(MixPlace, PlacesByMapOrFoldingRule) {
  struct Case {
    const char* what;
    std::size_t channels;
    // One value per input channel, all for the same moment in time.
    std::vector<float> x;
    MixInput in;
    std::vector<float> expected;  // per channel, at the sample position
  };
  // Four different values that a float holds exactly, so a swapped or wrongly averaged channel
  // changes the result.
  const float a = 0.5f, b = 0.25f, c = 0.125f, d = 0.75f;
  // In the first case the map wins over both out_channel 5 and the mono fold. In the second, input
  // 2 and output 8 do not exist, and the two patches to channel 3 give 0.5 + 0.25 = 0.75. Stereo
  // from three channels gives (0.5 + 0.125) / 2 = 0.3125 left and 0.25 right. Swap with one
  // channel would fill the first output from input 1, which is missing, so that output stays 0.
  // First channel 65535 guards the addition: in 16 bits the next channel would wrap to 0.
  const Case cases[] = {
      {"the map alone decides", 8, {a, b}, input(5, Downmix::Mono, {{0, 1}}), {0, a, 0, 0, 0, 0, 0, 0}},
      {"patches beyond the input or the bus are skipped, the rest add up", 8, {a, b},
       input(0, std::nullopt, {{2, 0}, {0, 8}, {1, 3}, {0, 3}, {0, 7}}), {0, 0, 0, a + b, 0, 0, 0, a}},
      {"no fold: channels from b, those past the bus dropped", 8, {a, b, c, d}, input(6, std::nullopt),
       {0, 0, 0, 0, 0, 0, a, b}},
      {"stereo from one channel feeds both sides", 4, {a}, input(1, Downmix::Stereo), {0, a, a, 0}},
      {"stereo from three channels: mean of evens, mean of odds", 4, {a, b, c}, input(0, Downmix::Stereo),
       {(a + c) / 2, b, 0, 0}},
      {"stereo from four channels", 2, {a, b, c, d}, input(0, Downmix::Stereo), {(a + c) / 2, (b + d) / 2}},
      {"stereo on the last channel places the left half only", 4, {a, b}, input(3, Downmix::Stereo), {0, 0, 0, a}},
      {"mono of eight channels is their mean", 4, {a, b, c, d, a, b, c, d}, input(2, Downmix::Mono),
       {0, 0, (a + b + c + d + a + b + c + d) / 8, 0}},
      {"swap_lr with one channel lands on b+1 only", 4, {a}, input(1, Downmix::SwapLr), {0, 0, a, 0}},
      {"swap_lr swaps the first two and keeps the rest", 6, {a, b, c, d}, input(1, Downmix::SwapLr),
       {0, b, a, c, d, 0}},
      {"a far first channel places nothing", 4, {a, b}, input(65535, std::nullopt), {0, 0, 0, 0}},
      {"zero channels, no fold", 4, {}, input(0, std::nullopt), {0, 0, 0, 0}},
      {"zero channels, stereo", 4, {}, input(0, Downmix::Stereo), {0, 0, 0, 0}},
      {"zero channels, mono", 4, {}, input(0, Downmix::Mono), {0, 0, 0, 0}},
      {"zero channels, swap_lr", 4, {}, input(0, Downmix::SwapLr), {0, 0, 0, 0}},
      {"zero channels, map", 4, {}, input(0, std::nullopt, {{0, 0}}), {0, 0, 0, 0}},
  };
  // Position 1 of 3 has a neighbour on either side, so a write that is off by one is seen. Channel
  // 2, for example, must land at index 2 * 3 + 1 = 7.
  const std::size_t stride = 3, sample = 1;
  for (const auto& k : cases) {
    std::vector<float> bus(k.channels * stride, 0.0f);
    mix_place(bus.data(), bus.size(), stride, sample, k.channels, k.x.data(), k.x.size(), k.in);
    for (std::size_t ch = 0; ch < k.channels; ++ch) {
      for (std::size_t s = 0; s < stride; ++s) {
        float want = s == sample ? k.expected[ch] : 0.0f;
        EXPECT_FLOAT_EQ(bus[ch * stride + s], want) << k.what << ": channel " << ch << " sample " << s;
      }
    }
  }
}

TEST(MixPlace, InputsAddUpWithoutClamping) {
  // Must start at zero, because the kernel adds to what the bus holds and does not overwrite it.
  std::vector<float> bus(2, 0.0f);
  const float x[] = {0.75f, 0.5f};
  auto in = input(0, std::nullopt);
  mix_place(bus.data(), bus.size(), 1, 0, 2, x, 2, in);
  mix_place(bus.data(), bus.size(), 1, 0, 2, x, 2, in);
  // 0.75 twice is 1.5, above the full scale of 1.0 for float audio. Limiting is therefore left to
  // whoever uses the bus after the last input.
  EXPECT_FLOAT_EQ(bus[0], 1.5f);
  EXPECT_FLOAT_EQ(bus[1], 1.0f);
}

// A bus shorter than channels x stride is a caller's mistake: what does not fit is skipped,
// nothing past its end is written.
TEST(MixPlace, NeverWritesPastTheBus) {
  const float sentinel = 42.0f;
  const float x[] = {1, 2, 3, 4};
  // With stride 4 and position 3, channels 0 to 3 sit at 3, 7, 11 and 15. Each mode here aims at
  // channel 2 or 3, so it addresses at least one place beyond the 10 values of the bus.
  const MixInput modes[] = {input(0, std::nullopt), input(2, Downmix::Stereo), input(2, Downmix::SwapLr),
                            input(3, Downmix::Mono), input(0, std::nullopt, {{0, 3}, {1, 2}, {2, 0}})};
  for (const auto& in : modes) {
    // Longer than the bus that is passed on, so a write past its end hits a sentinel inside the
    // vector and can be seen.
    std::vector<float> storage(16, sentinel);
    std::fill(storage.begin(), storage.begin() + 10, 0.0f);
    // four channels of stride 4 would need 16 values; only 10 are the bus
    mix_place(storage.data(), 10, 4, 3, 4, x, 4, in);
    for (std::size_t i = 10; i < storage.size(); ++i) EXPECT_EQ(storage[i], sentinel) << i;
  }
  std::vector<float> storage(16, sentinel);
  std::fill(storage.begin(), storage.begin() + 10, 0.0f);
  // The loop above would also pass if nothing were written. This run shows that the channels that
  // do fit are still placed.
  mix_place(storage.data(), 10, 4, 3, 4, x, 4, input(0, std::nullopt));
  EXPECT_EQ(storage[3], 1);  // channel 0
  EXPECT_EQ(storage[7], 2);  // channel 1; channels 2 and 3 fall outside
}

// --- JSON forms --------------------------------------------------------------------------

using MixRead = std::variant<MixInput, std::string>;

// Reads without path tracking. A failure becomes its error text, so a broken round trip fails the
// comparison with the reason visible.
MixRead read_mix(std::string_view text) {
  auto r = json::parse<MixInput>(text);
  if (!r) return r.error().to_string();
  return *r;
}

TEST(MixInputJson, ReadForms) {
  // Just the source is required: the first channel defaults to 0, the map to empty and the fold to
  // none. Null is accepted for the fold but not for the map. The array form may stop early, as
  // ["Mic"] does, but not before the source. Unknown keys are skipped, a repeated known key is
  // refused, and the source is not trimmed. A first channel must fit 16 bits, so 70000 is refused.
  const std::pair<std::string_view, MixRead> cases[] = {
      {R"({"source":"Mic"})", MixInput{"Mic", 0, {}, std::nullopt}},
      {R"({"source":"Mic","downmix":null})", MixInput{"Mic", 0, {}, std::nullopt}},
      {R"({"source":"Mic","out_channel":3,"map":[{"in_ch":0,"out_ch":1},[2,5]],"downmix":"swap_lr","x":[1]})",
       MixInput{"Mic", 3, {{0, 1}, {2, 5}}, Downmix::SwapLr}},
      {R"({"downmix":{"mono":null},"source":"Mic"})", MixInput{"Mic", 0, {}, Downmix::Mono}},
      {R"(["Mic"])", MixInput{"Mic", 0, {}, std::nullopt}},
      {R"(["Mic",4,[[0,4]],"stereo"])", MixInput{"Mic", 4, {{0, 4}}, Downmix::Stereo}},
      {R"({"source":"  Mic  "})", MixInput{"  Mic  ", 0, {}, std::nullopt}},
      {R"({"source":"Mic","map":null})", "map: invalid type: null, expected a sequence at line 1 column 26"},
      {R"({"source":"Mic","out_channel":70000})",
       "out_channel: invalid value: integer `70000`, expected u16 at line 1 column 35"},
      {R"({"source":"Mic","out_channel":-1})",
       "out_channel: invalid value: integer `-1`, expected u16 at line 1 column 32"},
      {R"({"source":5})", "source: invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"out_channel":1})", "missing field `source` at line 1 column 17"},
      {R"({"source":"A","source":"B"})", "duplicate field `source` at line 1 column 22"},
      {R"([])", "invalid length 0, expected struct MixInput with 4 elements at line 1 column 2"},
      {R"("Mic")", "invalid type: string \"Mic\", expected struct MixInput at line 1 column 5"},
      {R"({"source":"Mic","downmix":"Stereo"})",
       "downmix: unknown variant `Stereo`, expected one of `stereo`, `mono`, `swap_lr` at line 1 column 34"},
      {R"({"source":"Mic","downmix":1})", "downmix: invalid type: integer `1`, expected string or map at line 1 column 27"},
      {R"({"source":"Mic","downmix":{}})", "downmix: invalid value: map, expected map with a single key at line 1 column 28"},
      {R"({"source":"Mic","downmix":{"mono":null,"stereo":null}})",
       "downmix: invalid value: map, expected map with a single key at line 1 column 38"},
      {R"({"source":"Mic","map":[{"in_ch":1}]})", "map[0]: missing field `out_ch` at line 1 column 34"},
      {R"({"source":"Mic","map":[[1]]})",
       "map[0]: invalid length 1, expected struct ChannelPatch with 2 elements at line 1 column 26"},
      {R"({"source":"Mic","map":[{"in_ch":1,"out_ch":2,"in_ch":3}]})",
       "map[0]: duplicate field `in_ch` at line 1 column 52"},
  };
  for (const auto& [text, want] : cases) {
    // Errors of a request body name the path; the store files are read without it.
    auto r = json::parse<MixInput>(text, {.track_path = true});
    // Value and error share one variant, so a record where an error was expected, or the reverse,
    // fails the same comparison.
    MixRead got = r ? MixRead(*r) : MixRead(r.error().to_string());
    EXPECT_EQ(got, want) << text;
  }
}

TEST(MixInputJson, WrittenFormsAndValues) {
  const MixInput bare{"Mic", 0, {}, std::nullopt};
  const MixInput full{"Mic \"2\"", 2, {{0, 1}, {1, 0}}, Downmix::SwapLr};
  // An empty map and an absent fold are left out, while out_channel is written even when it is 0.
  EXPECT_EQ(json::compact(to_ordered_json(bare)), R"({"source":"Mic","out_channel":0})");
  EXPECT_EQ(json::compact(to_ordered_json(full)),
            R"({"source":"Mic \"2\"","out_channel":2,"map":[{"in_ch":0,"out_ch":1},{"in_ch":1,"out_ch":0}],"downmix":"swap_lr"})");
  // The generic value sorts its keys, so the same records come out with out_channel ahead of
  // source.
  EXPECT_EQ(json::compact(ndi::mix_inputs_to_value({bare, full})),
            R"([{"out_channel":0,"source":"Mic"},{"downmix":"swap_lr","map":[{"in_ch":0,"out_ch":1},{"in_ch":1,"out_ch":0}],"out_channel":2,"source":"Mic \"2\""}])");
  EXPECT_EQ(json::compact(ndi::patches_to_value({{3, 4}})), R"([{"in_ch":3,"out_ch":4}])");
  // A patch list on its own is written even when empty, unlike the map inside a record.
  EXPECT_EQ(json::compact(ndi::patches_to_value({})), "[]");
  // what is written reads back equal, from the text and from the value
  for (const auto& m : {bare, full}) {
    EXPECT_EQ(read_mix(json::compact(to_ordered_json(m))), MixRead(m));
    // The value writer takes a list, hence the single record wrapped here and taken out again
    // below.
    auto v = json::from_value<std::vector<MixInput>>(ndi::mix_inputs_to_value({m}));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->at(0), m);
  }
}

}  // namespace
}  // namespace vestrel
