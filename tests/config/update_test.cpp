// The update check: version comparison, the status and its JSON form, the manifest record.
#include <gtest/gtest.h>

#include "config/update.hpp"

namespace vestrel::update {
namespace {

TEST(UpdateVersion, NewerThanCurrent) {
  struct Case {
    std::string_view latest;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.1", true},       {"0.2", true},         {"1.0.0", true},         {"0.1.0.1", true},
      {"0.1.0", false},      {"0.1", false},        {"0.1.0.0", false},      {" 0 . 1 .0 ", false},
      {"+0.+1.0", false},    {"0.0.9", false},      {"0.0.18446744073709551615", false},
      // Not a dotted version: any difference of the texts is newer.
      {"v0.2.0", true},      {"0.2.0-beta", true},  {"0..1", true},          {"", true},
      {"0.1.0.", true},      {"0.1.-1", true},      {"0.1.18446744073709551616", true},
  };
  for (const auto& c : cases) EXPECT_EQ(version_is_newer(c.latest, "0.1.0"), c.newer) << '"' << c.latest << '"';

  // Parts compare as numbers: 10 is above 9, although "0.10.0" sorts before "0.9.9" as text.
  EXPECT_TRUE(version_is_newer("0.10.0", "0.9.9"));
  EXPECT_FALSE(version_is_newer("1.2.0", "1.10"));
  EXPECT_FALSE(version_is_newer("1.2", "1.2.0"));
  EXPECT_FALSE(version_is_newer("v1", "v1"));
  EXPECT_TRUE(version_is_newer("v1 ", "v1"));  // compared untrimmed
  // One side that is not a dotted version is enough to switch to comparing texts.
  EXPECT_TRUE(version_is_newer("1", "x"));
}

TEST(UpdateVersion, Parts) {
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(version_parts("0.10.2"), V({0, 10, 2}));
  EXPECT_EQ(version_parts(" 7 "), V({7}));
  // The largest 64-bit value still fits, and leading zeros are dropped.
  EXPECT_EQ(version_parts("18446744073709551615.007"), V({18446744073709551615ull, 7}));
  // Each part needs digits, with at most one plus sign before them and no space between them. The
  // last entry is one past the 64-bit maximum and is refused, not wrapped.
  for (std::string_view bad : {"", ".", "1.", ".1", "1..2", "+", "++1", "1 2", "1.x", "\xEF\xBC\x91", "18446744073709551616"}) {
    EXPECT_FALSE(version_parts(bad)) << '"' << bad << '"';
  }
}

TEST(UpdateEvaluate, StatusAndJsonForm) {
  // No manifest means nothing was checked, and the latest_* and notes_url keys are left out, not
  // written as null.
  auto none = evaluate(kCurrentVersion, kCurrentBuildDate, std::nullopt);
  EXPECT_EQ(json::compact(to_ordered_json(none)),
            R"({"current_version":"0.1.0","current_build_date":"2026-07-02","checked":false,"update_available":false})");

  auto older = evaluate("0.1.0", "2026-07-02", UpdateManifest{"0.0.9", std::nullopt, std::nullopt});
  EXPECT_TRUE(older.checked);
  EXPECT_FALSE(older.update_available);
  EXPECT_EQ(json::compact(to_ordered_json(older)),
            R"({"current_version":"0.1.0","current_build_date":"2026-07-02","checked":true,"update_available":false,)"
            R"("latest_version":"0.0.9"})");

  // The manifest's build date is earlier than the current one, yet the update is offered: the
  // version alone decides.
  auto full = evaluate("0.1.0", "2026-07-02", UpdateManifest{"0.2.0", "2020-01-01", "https://x/notes"});
  EXPECT_EQ(json::compact(to_ordered_json(full)),
            R"({"current_version":"0.1.0","current_build_date":"2026-07-02","checked":true,"update_available":true,)"
            R"("latest_version":"0.2.0","latest_build_date":"2020-01-01","notes_url":"https://x/notes"})");
}

TEST(UpdateManifestRecord, Reading) {
  // Key order is free, unknown keys are skipped, and a null optional field reads as absent.
  auto m = json::parse<UpdateManifest>(R"({"notes_url":null,"version":"0.2.0","extra":[1],"build_date":"d"})");
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(*m, (UpdateManifest{"0.2.0", "d", std::nullopt}));
  auto only = json::parse<UpdateManifest>(R"({"version":"1"})");
  ASSERT_TRUE(only.has_value());
  EXPECT_FALSE(only->build_date || only->notes_url);

  // A repeated key or a wrongly typed optional field fails the whole record.
  for (std::string_view bad : {R"({"version":1})", R"({"build_date":"d"})", R"({"version":"1","version":"2"})",
                               R"({"version":"1","notes_url":5})", "not json"}) {
    EXPECT_FALSE(json::parse<UpdateManifest>(bad).has_value()) << bad;
  }
  // Column 18 is the closing brace, where the object ends without a version.
  EXPECT_EQ(json::parse<UpdateManifest>(R"({"build_date":"d"})").error().to_string(),
            "missing field `version` at line 1 column 18");
}

}  // namespace
}  // namespace vestrel::update
