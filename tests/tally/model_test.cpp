// Name matching of mixer inputs to router outputs and sources, and program/preview lists to a
// tally state.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tally/model.hpp"

namespace vestrel {
namespace {

using Kind = tally::NameMatch::Kind;
using Strings = std::vector<std::string>;

struct ClassifyCase {
  std::string input;
  Strings sources;
  Strings dests;
  std::optional<tally::NameMatch> want;
};

TEST(TallyClassify, Table) {
  const Strings stage_sources = {"STUDIO-PC (Stage)", "STUDIO-PC (stage)"};
  const std::vector<ClassifyCase> cases = {
      {"STUDIO-PC (Stage)", stage_sources, {"Stage"}, tally::NameMatch{Kind::Output, "Stage"}},
      {"NDI STUDIO-PC (Stage)", stage_sources, {"Stage"}, tally::NameMatch{Kind::Output, "Stage"}},
      {"  STUDIO-PC (Stage)  ", {}, {"Stage"}, tally::NameMatch{Kind::Output, "Stage"}},
      // the destination's name is compared case-sensitively; the source rule still applies
      {"STUDIO-PC (stage)", {"STUDIO-PC (stage)"}, {"Stage"}, tally::NameMatch{Kind::Source, "STUDIO-PC (stage)"}},
      {"STUDIO-PC (stage)", {}, {"Stage"}, std::nullopt},
      {"cam 1", {"CAM 1"}, {}, tally::NameMatch{Kind::Source, "CAM 1"}},
      {"  CAM 1\t", {"CAM 1"}, {}, tally::NameMatch{Kind::Source, "CAM 1"}},
      {"NDI CAM 1", {"CAM 1"}, {}, tally::NameMatch{Kind::Source, "CAM 1"}},
      {"NDI cam 1", {"NDI CAM 1"}, {}, tally::NameMatch{Kind::Source, "NDI CAM 1"}},
      {"CAM 1", {"NDI CAM 1"}, {}, std::nullopt},
      {"ndi CAM 1", {"CAM 1"}, {}, std::nullopt},  // only "NDI " in upper case is dropped
      {"NDI", {"NDI"}, {}, tally::NameMatch{Kind::Source, "NDI"}},
      {"NDI   ", {"NDI"}, {}, tally::NameMatch{Kind::Source, "NDI"}},
      {"NDI", {""}, {}, std::nullopt},
      // a listed name with spaces around it is keyed as listed
      {"CAM 2", {" CAM 2 "}, {}, tally::NameMatch{Kind::Source, " CAM 2 "}},
      // ASCII case only: other bytes must be identical
      {"caméra", {"CAMÉRA"}, {}, std::nullopt},
      // both "(A)" and "(B (A)" fit: the first listed destination wins
      {"HOST (B (A)", {}, {"B (A", "A"}, tally::NameMatch{Kind::Output, "B (A"}},
      {"HOST (B (A)", {}, {"A", "B (A"}, tally::NameMatch{Kind::Output, "A"}},
      {"CAM 1", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tally::classify_name(c.input, c.sources, c.dests), c.want) << "input \"" << c.input << "\"";
  }
}

TEST(TallyClassify, SceneTallyMergesEntriesAndOnlySetsFlags) {
  const Strings sources = {"CAM 1", "CAM 2"};
  const Strings dests = {"D0"};
  auto state = tally::build_scene_tally({"CAM 1", "cam 1", "HOST (D0)", "nobody"}, {"CAM 1", "CAM 2"}, sources, dests);
  TallyState want;
  want.direct["CAM 1"] = {true, true};
  want.direct["CAM 2"] = {false, true};
  want.outputs["D0"] = {true, false};
  EXPECT_EQ(state, want);
  EXPECT_EQ(tally::build_scene_tally({"CAM 1"}, {"CAM 1"}, {}, {}), TallyState{});
}

TEST(TallyClassify, KindTexts) {
  EXPECT_EQ(settings::switcher_kind_to_json(SwitcherKind::None), "none");
  EXPECT_EQ(settings::switcher_kind_to_json(SwitcherKind::Tricaster), "tricaster");
}

}  // namespace
}  // namespace vestrel
