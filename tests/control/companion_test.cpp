// A source's tally through the routes that carry it, the If-None-Match rule, and the content
// version of the control-surface document.
#include <gtest/gtest.h>

#include "control/companion.hpp"
#include "util/siphash.hpp"

namespace vestrel {
namespace {

TEST(SipHash13, ReferenceVectors) {
  std::array<std::uint8_t, 16> key{};
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(util::siphash13(key, ""), 0xabac0158050fc4dcULL);
  EXPECT_EQ(util::siphash13({}, "\xff"), 3476900567878811119ULL);
}

TEST(CompanionTally, DirectOrThroughRoutedDestinations) {
  TallyState t;
  t.direct["CAM 1"] = {true, false};
  t.outputs["A"] = {true, false};
  t.outputs["B"] = {false, true};
  struct Case {
    std::string source;
    companion::RoutePairs pairs;
    std::pair<bool, bool> want;
  };
  const std::vector<Case> cases = {
      {"CAM 1", {}, {true, false}},
      {"CAM 1", {{"A", "CAM 1"}}, {true, false}},                    // program once, both ways
      {"CAM 2", {{"A", "CAM 2"}, {"B", "CAM 2"}}, {true, true}},     // one route on program, one on preview
      {"CAM 2", {{"A", "CAM 1"}, {"B", std::nullopt}}, {false, false}},
      {"cam 2", {{"A", "CAM 2"}}, {false, false}},                   // names compare byte for byte
      {"CAM 3", {{"C", "CAM 3"}}, {false, false}},                   // a destination the mixer does not show
  };
  for (const auto& c : cases) EXPECT_EQ(companion::source_tally(c.source, t, c.pairs), c.want) << c.source;
}

TEST(CompanionTally, IfNoneMatch) {
  const std::uint64_t v = 15635056837460946203ULL;
  for (const char* yes : {"\"15635056837460946203\"", "W/\"15635056837460946203\"", "15635056837460946203",
                          "\"1\", 15635056837460946203", " W/W/\"15635056837460946203\" \t"})
    EXPECT_TRUE(companion::if_none_match(yes, v)) << yes;
  for (const char* no : {"*", "", "\"1\"", "\"15635056837460946203\xc3\xa9\"", "1563505683746094620"})
    EXPECT_FALSE(companion::if_none_match(no, v)) << no;
}

TEST(CompanionTally, VersionOfTheEmptyRouter) {
  const auto doc = nlohmann::json::parse(
      R"({"counts":{"destinations":0,"sources":0},"destinations":[],"preview":{"source":null,"source_id":null,"source_index":null},"router":{"git_hash":"unknown","version":"0.1.0"},"salvos":[],"sources":[],"switcher_reachable":true,"tally":{"address":":8099","configured":false,"connected":false,"kind":"none"}})");
  EXPECT_EQ(companion::content_version(doc), 15635056837460946203ULL);
}

}  // namespace
}  // namespace vestrel
