// The amplifier endpoints over the process's router and a test engine that keeps outputs by
// name: creations resolve and clean, refusals of the store and of the engine leave nothing
// behind (no entry, no listed output, no file change, no event), and deletions go engine first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/log.hpp"
#include "support/api_harness.hpp"
#include "support/output_engine.hpp"

namespace vestrel::api {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Creates and deletes amplifiers through the API and compares the places that must agree
// afterwards: the reply, the stored entries, the engine's outputs, the saved file and the events.
// stored() and listed() read the two sides separately, so a leftover on either one shows. Tests
// set refuse_add, refuse_remove or before_next_change on the engine to make a step fail or to
// overlap two requests. A bare api.events() call discards the events of the preparation, so that
// later checks see only new ones.
const std::string kAmplifiersChanged = R"({"event":"amplifiers_changed"})";

class AmplifierEndpoints : public ::testing::Test {
 protected:
  std::shared_ptr<test::OutputEngine> engine = std::make_shared<test::OutputEngine>();
  // Built from `engine`, so it has to stay declared after it.
  test::ApiHarness api{engine};

  std::vector<std::string> stored() {
    std::vector<std::string> out;
    for (const auto& e : api.state.amplifiers->snapshot().entries) out.push_back(e.name);
    return out;
  }
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (const auto& a : engine->amplifiers()) out.push_back(a.name);
    return out;
  }
};

TEST_F(AmplifierEndpoints, ACreationIsStoredRunAndListedAsTheEngineReportsIt) {
  // The source is given by id, the UUID v5 of its name; it is resolved to CAM 1, and without a
  // name the output becomes DA CAM 1.
  test::Reply r = api.call("POST", "/amplifiers", R"({"source":")" + util::uuid_v5_dns("CAM 1") + R"("})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body,
            R"([{"connections":0,"detail":"passthrough","dropped":0,"kind":"amplifier","name":"DA CAM 1","source":"CAM 1"}])");
  // Parsed before comparing, so layout does not matter, but a default value written to the file
  // would fail.
  EXPECT_EQ(nlohmann::json::parse(api.file("vestrel-amplifiers.json")), nlohmann::json::parse(R"([{"source":"CAM 1","name":"DA CAM 1"}])"));
  EXPECT_THAT(api.events(), ElementsAre(kAmplifiersChanged));

  // A text that is no source id is an NDI name as it stands; a mix with a name needs no source.
  r = api.call("POST", "/amplifiers", R"({"source":"Far Away","name":"A Far"})");
  EXPECT_EQ(r.status, 200u);
  // The blank source is stored as empty, and of the two mix inputs the blank one is dropped,
  // leaving one.
  r = api.call("POST", "/amplifiers",
               R"({"source":" ","name":"Bus","kind":"mix","out_channels":2,"mix_inputs":[{"source":"CAM 2"},{"source":" "}]})");
  EXPECT_EQ(r.status, 200u) << r.body;
  // A null name counts as no name, so the output is called DA CAM 2.
  r = api.call("POST", "/amplifiers", R"({"source":"CAM 2","node":"elsewhere","name":null})");
  EXPECT_EQ(r.status, 200u) << r.body;
  // The engine lists by name, while the store keeps the order of creation: entries[1] below is A
  // Far, not Bus.
  EXPECT_THAT(listed(), ElementsAre("A Far", "Bus", "DA CAM 1", "DA CAM 2"));
  const auto entries = api.state.amplifiers->snapshot().entries;
  EXPECT_EQ(entries[1].source, "Far Away");
  EXPECT_EQ(entries[2].source, "");
  EXPECT_EQ(entries[2].params.mix_inputs.size(), 1u);
  EXPECT_EQ(entries[3].params.node, "elsewhere");
  EXPECT_EQ(api.events(), std::vector<std::string>(3, kAmplifiersChanged));
  EXPECT_EQ(api.get("/amplifiers").body, r.body);
}

TEST_F(AmplifierEndpoints, RefusedCreationsLeaveNothingBehind) {
  ASSERT_EQ(api.call("POST", "/amplifiers", R"({"source":"CAM 1"})").status, 200u);
  api.events();
  // Kept for comparison after all the refusals, which must leave the file with this text.
  const std::string file = api.file("vestrel-amplifiers.json");
  const std::string unreadable = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string body;
    unsigned status;
    std::string reply;
  };
  // In the 422 texts for a bad value the column is where that value ends: in the kind row the
  // closing quote of "Mix" is character 30, and in the out_channels row the last digit of 70000 is
  // character 51. The last row shows that a name is trimmed before it is compared with those in
  // use.
  const Case cases[] = {
      {R"({"source":" \t"})", 400, R"({"error":"source is required"})"},
      {R"({})", 422, unreadable + "missing field `source` at line 1 column 2"},
      {R"({"source":"CAM 1","kind":"Mix"})", 422,
       unreadable + "kind: unknown variant `Mix`, expected one of `amplifier`, `audio_mux`, `mix`, `remux` at line 1 column 30"},
      {R"({"source":"CAM 1","kind":"mix","out_channels":70000})", 422,
       unreadable + "out_channels: invalid value: integer `70000`, expected u16 at line 1 column 51"},
      {R"(["X"])", 422, unreadable + "invalid type: sequence, expected struct AmpAddReq at line 1 column 0"},
      {R"({"source":"","kind":"mix","mix_inputs":[{"source":"CAM 1"}],"out_channels":2})", 400,
       R"({"error":"invalid amplifier: an audio-only mix needs an output name"})"},
      {R"({"source":"","name":"Bus","kind":"mix","mix_inputs":[{"source":"CAM 1"}]})", 400,
       R"({"error":"invalid amplifier: mix output channels must be 1..=64"})"},
      {R"({"source":"CAM 2","kind":"audio_mux","audio":"embed"})", 400,
       R"({"error":"invalid amplifier: embed audio requires an aux source"})"},
      {R"({"source":"CAM 1"})", 409, R"({"error":"output name already in use: DA CAM 1"})"},
      {R"({"source":"CAM 2","name":" DA CAM 1 "})", 409, R"({"error":"output name already in use: DA CAM 1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    test::Reply r = api.call("POST", "/amplifiers", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }

  // The engine refuses: its entry is taken back too, so nothing lists an output without a
  // stored definition.
  engine->refuse_add = ndi::NdiError::runtime("send_create failed for \"Broken\"");
  test::Reply r = api.call("POST", "/amplifiers", R"({"source":"CAM 1","name":"Broken"})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"ndi runtime error: send_create failed for \"Broken\""})");
  EXPECT_THAT(stored(), ElementsAre("DA CAM 1"));
  EXPECT_THAT(listed(), ElementsAre("DA CAM 1"));

  // When the engine cannot forget it either, that is logged.
  log::Capture logs;
  // A rejection answers 409, where the runtime error above answered 500.
  engine->refuse_add = ndi::NdiError::rejected("no");
  engine->refuse_remove = ndi::NdiError::runtime("stuck");
  r = api.call("POST", "/amplifiers", R"({"source":"CAM 1","name":"Stuck"})");
  // The client hears why the creation was refused; the failed clean-up goes to the log alone, and
  // the stored entry is taken back regardless.
  EXPECT_EQ(r.status, 409u);
  EXPECT_THAT(stored(), ElementsAre("DA CAM 1"));
  bool logged = false;
  // All four parts have to be on the same line; pieces spread over several lines do not count.
  for (const auto& line : logs.lines())
    logged |= line.find("ERROR") != std::string::npos && line.find("failed to forget refused amplifier") != std::string::npos &&
              line.find("output=Stuck") != std::string::npos && line.find("error=ndi runtime error: stuck") != std::string::npos;
  EXPECT_TRUE(logged) << ::testing::PrintToString(logs.lines());

  EXPECT_EQ(api.file("vestrel-amplifiers.json"), file);
  EXPECT_THAT(api.events(), IsEmpty());
}

TEST_F(AmplifierEndpoints, TheSixtyFifthIsRefused) {
  // S0 to S63 are no known ids, so they stand as names and give 64 different outputs, with no name
  // clash before the limit.
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ(api.call("POST", "/amplifiers", R"({"source":"S)" + std::to_string(i) + R"("})").status, 200u) << i;
  test::Reply r = api.call("POST", "/amplifiers", R"({"source":"CAM 1"})");
  EXPECT_EQ(r.status, 409u);
  // The delimiter j is needed because the text itself holds a parenthesis followed by a quote,
  // which would end a plain raw string.
  EXPECT_EQ(r.body, R"j({"error":"too many amplifiers (max 64)"})j");
  EXPECT_EQ(engine->amplifiers().size(), 64u);
}

TEST_F(AmplifierEndpoints, DeletionsGoEngineFirstAndMatchNamesExactly) {
  ASSERT_EQ(api.call("POST", "/amplifiers", R"({"source":"CAM 1"})").status, 200u);
  ASSERT_EQ(api.call("POST", "/amplifiers", R"({"source":"CAM 2"})").status, 200u);
  // A stored entry the engine no longer holds.
  ASSERT_TRUE(engine->remove_amplifier("DA CAM 2"));
  api.events();

  struct Case {
    std::string body;
    unsigned status;
    std::string reply;
    std::vector<std::string> stored;
  };
  // The rows run in order on the same store. A name is not trimmed here, unlike in a creation, so
  // " DA CAM 1" is not found. DA CAM 2 is missing from the engine but still stored, and its
  // deletion succeeds; abc is in neither and gives 404.
  const Case cases[] = {
      {R"({"name":"abc"})", 404, R"({"error":"not found: amplifier \"abc\""})", {"DA CAM 1", "DA CAM 2"}},
      {R"({"name":" DA CAM 1"})", 404, R"({"error":"not found: amplifier \" DA CAM 1\""})", {"DA CAM 1", "DA CAM 2"}},
      {R"({"name":"DA CAM 2"})", 200,
       R"([{"connections":0,"detail":"passthrough","dropped":0,"kind":"amplifier","name":"DA CAM 1","source":"CAM 1"}])",
       {"DA CAM 1"}},
      {R"(["DA CAM 1"])", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: sequence, expected struct AmpNameReq at line 1 "
       "column 0",
       {"DA CAM 1"}},
      {R"({"name":"DA CAM 1"})", 200, "[]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    test::Reply r = api.call("DELETE", "/amplifiers", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(stored(), c.stored);
    // Only a successful deletion is announced, and exactly once.
    EXPECT_EQ(api.events(), c.status == 200 ? std::vector<std::string>{kAmplifiersChanged} : std::vector<std::string>{});
  }
  EXPECT_EQ(api.file("vestrel-amplifiers.json"), "[]");

  // Any other engine error keeps the entry.
  ASSERT_EQ(api.call("POST", "/amplifiers", R"({"source":"CAM 1"})").status, 200u);
  api.events();
  engine->refuse_remove = ndi::NdiError::runtime("busy");
  test::Reply r = api.call("DELETE", "/amplifiers", R"({"name":"DA CAM 1"})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"ndi runtime error: busy"})");
  // The output may still be running, so its definition must stay for a later attempt.
  EXPECT_THAT(stored(), ElementsAre("DA CAM 1"));
  EXPECT_THAT(api.events(), IsEmpty());
}

// A deletion that meets a creation of its name takes its turn after it: the creation runs and
// is then removed, and nothing of the name is left running, listed or stored.
TEST_F(AmplifierEndpoints, ADeletionDuringTheCreationOfItsNameWaitsForIt) {
  // Has to be set up before the creation is sent, as the engine's hook is what starts the deletion
  // in the middle of it.
  test::RequestDuring deletion(engine->before_next_change,
                               [&] { return api.call("DELETE", "/amplifiers", R"({"name":"X"})"); });
  EXPECT_EQ(api.call("POST", "/amplifiers", R"({"source":"CAM 1","name":"X"})").status, 200u);
  // Had the deletion run first, it would have found no X and answered 404.
  EXPECT_EQ(deletion.reply().status, 200u);
  EXPECT_THAT(listed(), IsEmpty());
  EXPECT_THAT(stored(), IsEmpty());
  EXPECT_EQ(api.file("vestrel-amplifiers.json"), "[]");
}

}  // namespace
}  // namespace vestrel::api
