// One NDI name per output of the box: a destination, amplifier or failover output whose NDI
// name another output already publishes is refused with 409 naming the name and its
// publisher, and nothing is stored, saved, run or announced; the lists' own rules answer first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/api_harness.hpp"
#include "support/output_engine.hpp"

namespace vestrel::api {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds the whole reply body, so refusals are compared byte for byte. The owner is passed as kind
// plus quoted name: "A" with destination "A" gives the message NDI output name "A" is already
// published by destination "A", and the JSON dump escapes the inner quotes.
std::string published_by(std::string_view name, std::string_view owner) {
  return nlohmann::json{{"error", "NDI output name \"" + std::string(name) + "\" is already published by " + std::string(owner)}}
      .dump();
}

class OutputNameEndpoints : public ::testing::Test {
 protected:
  // Must stay declared above the harness: members are initialised in declaration order, and the
  // harness is built from this pointer.
  std::shared_ptr<test::OutputEngine> engine = std::make_shared<test::OutputEngine>();
  test::ApiHarness api{engine};

  // Reads a snapshot of the store and keeps its entry order, which the ElementsAre checks below
  // depend on. It is a template because the three lists have different store types that share only
  // `entries` with a `name`.
  template <class Store>
  static std::vector<std::string> stored(const util::RwLocked<Store>& store) {
    std::vector<std::string> out;
    for (const auto& e : store.snapshot().entries) out.push_back(e.name);
    return out;
  }
  std::vector<std::string> destinations() { return stored(*api.state.destinations); }
  std::vector<std::string> amplifiers() { return stored(*api.state.amplifiers); }
  std::vector<std::string> failovers() { return stored(*api.state.failovers); }
  // Checks the body as well as the status, because a list's own duplicate rule also answers 409
  // and only the text tells the two refusals apart.
  void expect_refused(const test::Reply& r, std::string_view name, std::string_view owner) {
    EXPECT_EQ(r.status, 409u) << r.body;
    EXPECT_EQ(r.body, published_by(name, owner));
  }
};

TEST_F(OutputNameEndpoints, OneOfThreeSameNamedCreationsWins) {
  ASSERT_EQ(api.call("POST", "/destinations", R"({"name":"A"})").status, 200u);
  (void)api.events();

  expect_refused(api.call("POST", "/amplifiers", R"({"source":"Mic","name":"A"})"), "A", "destination \"A\"");
  expect_refused(api.call("POST", "/failovers", R"({"name":"A","inputs":["Mic"]})"), "A", "destination \"A\"");
  // A refusal has to show in both places: the stores hold what is configured, the engine what is
  // running.
  EXPECT_THAT(amplifiers(), IsEmpty());
  EXPECT_THAT(failovers(), IsEmpty());
  EXPECT_THAT(engine->amplifiers(), IsEmpty());
  EXPECT_THAT(engine->failovers(), IsEmpty());
  EXPECT_EQ(api.file("vestrel-amplifiers.json"), "");
  EXPECT_EQ(api.file("vestrel-failover.json"), "");
  // The destination's own event was drained after the setup, so anything found here would come
  // from one of the two refusals.
  EXPECT_THAT(api.events(), IsEmpty());
}

// Whichever kind came first, the later one is refused, naming the first.
TEST_F(OutputNameEndpoints, EveryKindIsCheckedAgainstEveryOther) {
  // Both outputs take "Mic" as their input. Sharing a source is no conflict; only the published
  // names count.
  ASSERT_EQ(api.call("POST", "/amplifiers", R"({"source":"Mic","name":"Amp"})").status, 200u);
  ASSERT_EQ(api.call("POST", "/failovers", R"({"name":"Fo","inputs":["Mic"]})").status, 200u);
  const struct {
    const char* path;
    std::string body;
    const char* name;
    const char* owner;
  } cases[] = {
      {"/destinations", R"({"name":"Amp"})", "Amp", "amplifier \"Amp\""},
      {"/destinations", R"({"name":"  Fo "})", "Fo", "failover \"Fo\""},  // the clean name counts
      {"/amplifiers", R"({"source":"Mic","name":"Fo"})", "Fo", "failover \"Fo\""},
      {"/failovers", R"({"name":"Amp","inputs":["Mic"]})", "Amp", "amplifier \"Amp\""},
  };
  // Each case is refused and so leaves the lists unchanged, which lets all of them run against the
  // same two outputs.
  for (const auto& c : cases) expect_refused(api.call("POST", c.path, c.body), c.name, c.owner);
  EXPECT_THAT(destinations(), IsEmpty());
  EXPECT_THAT(amplifiers(), ElementsAre("Amp"));
  EXPECT_THAT(failovers(), ElementsAre("Fo"));
}

TEST_F(OutputNameEndpoints, ARenameOntoAnotherOutputsNameIsRefused) {
  ASSERT_EQ(api.call("POST", "/destinations", R"({"name":"D"})").status, 200u);
  ASSERT_EQ(api.call("POST", "/amplifiers", R"({"source":"Mic","name":"A"})").status, 200u);
  (void)api.events();

  expect_refused(api.call("PATCH", "/destinations", R"({"op":"rename","from":"D","to":"A"})"), "A", "amplifier \"A\"");
  EXPECT_THAT(destinations(), ElementsAre("D"));
  EXPECT_THAT(api.events(), IsEmpty());

  // The list's own rule answers first; a rename to a free name or onto itself goes through.
  ASSERT_EQ(api.call("POST", "/destinations", R"({"name":"E"})").status, 200u);
  // "E" belongs to another destination, so the reply uses the destination list's wording rather
  // than the one from published_by.
  test::Reply r = api.call("PATCH", "/destinations", R"({"op":"rename","from":"D","to":"E"})");
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(r.body, R"({"error":"destination already exists: E"})");
  // The trailing blank is trimmed, making this a rename onto itself; the next request still finds
  // the entry as "D".
  EXPECT_EQ(api.call("PATCH", "/destinations", R"({"op":"rename","from":"D","to":"D "})").status, 200u);
  EXPECT_EQ(api.call("PATCH", "/destinations", R"({"op":"rename","from":"D","to":"B"})").status, 200u);
  // A rename keeps the entry's place: "B" stands where "D" was, ahead of "E".
  EXPECT_THAT(destinations(), ElementsAre("B", "E"));

  // A directed-connect destination publishes nothing of ours: it may bear an output's name.
  r = api.call("POST", "/destinations", R"({"kind":"directed_connect","name":"Mon","receiver_name":"R","address":"h"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  // The amplifier "A" still exists here, and the same target name was refused for the ordinary
  // destination "D" above.
  EXPECT_EQ(api.call("PATCH", "/destinations", R"({"op":"rename","from":"Mon","to":"A"})").status, 200u);
}

// A split remux amplifier claims two names, its own and that name followed by " Audio". "Cam"
// therefore also holds "Cam Audio", and a refusal names the owner by its entry, "Cam".
TEST_F(OutputNameEndpoints, ASplitAmplifiersAudioOutputCountsToo) {
  ASSERT_EQ(api.call("POST", "/amplifiers", R"({"source":"Mic","name":"Cam","kind":"remux","streams":"split"})").status, 200u);
  ASSERT_EQ(api.call("POST", "/destinations", R"({"name":"Out Audio"})").status, 200u);

  expect_refused(api.call("POST", "/destinations", R"({"name":"Cam Audio"})"), "Cam Audio", "amplifier \"Cam\"");
  expect_refused(api.call("POST", "/failovers", R"({"name":"Cam Audio","inputs":["Mic"]})"), "Cam Audio",
                 "amplifier \"Cam\"");
  expect_refused(api.call("POST", "/amplifiers", R"({"source":"Mic","name":"Cam Audio"})"), "Cam Audio",
                 "amplifier \"Cam\"");
  // The reverse direction: "Out" itself is free, but the second name the new amplifier would claim
  // is already held by a destination.
  expect_refused(api.call("POST", "/amplifiers", R"({"source":"Mic","name":"Out","kind":"remux","streams":"split"})"),
                 "Out Audio", "destination \"Out Audio\"");
  // Without the split, "Out" publishes no audio output of its own.
  EXPECT_EQ(api.call("POST", "/amplifiers", R"({"source":"Mic","name":"Out","kind":"remux"})").status, 200u);
  EXPECT_THAT(amplifiers(), ElementsAre("Cam", "Out"));
}

// Where a case breaks two rules at once, as the last two do by also asking for the destination's
// name "A", the expected status is 400; checking names across kinds first would give 409.
TEST_F(OutputNameEndpoints, TheListsOwnRulesAnswerFirst) {
  ASSERT_EQ(api.call("POST", "/destinations", R"({"name":"A"})").status, 200u);
  ASSERT_EQ(api.call("POST", "/amplifiers", R"({"source":"Mic","name":"B"})").status, 200u);
  const struct {
    const char* path;
    std::string body;
    unsigned status;
    std::string error;
  } cases[] = {
      {"/destinations", R"({"name":"A"})", 409, "destination already exists: A"},
      {"/amplifiers", R"({"source":"Mic","name":"B"})", 409, "output name already in use: B"},
      {"/amplifiers", R"({"source":"Mic","name":"A","kind":"audio_mux","audio":"embed"})", 400,
       "invalid amplifier: embed audio requires an aux source"},
      {"/failovers", R"({"name":"A","inputs":[" "]})", 400, "at least one input is required"},
  };
  for (const auto& c : cases) {
    test::Reply r = api.call("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, nlohmann::json({{"error", c.error}}).dump()) << c.body;
  }
  // An amplifier pinned to another node is published there, under that box's name.
  EXPECT_EQ(api.call("POST", "/amplifiers", R"({"source":"Mic","name":"A","node":"elsewhere"})").status, 200u);
}

// Two creations of one name racing from two kinds: never both stored.
TEST_F(OutputNameEndpoints, RacingCreationsOfOneNameLeaveOneOutput) {
  // Every round uses a fresh name, so an earlier winner cannot decide a later race.
  for (int i = 0; i < 20; ++i) {
    const std::string name = "N" + std::to_string(i);
    // Each thread writes only its own variable, and both are read after the joins, so the statuses
    // need no lock.
    unsigned dest = 0, amp = 0;
    std::thread a([&] { dest = api.call("POST", "/destinations", R"({"name":")" + name + R"("})").status; });
    std::thread b([&] { amp = api.call("POST", "/amplifiers", R"({"source":"Mic","name":")" + name + R"("})").status; });
    a.join();
    b.join();
    // Exactly one must win: two successes would mean a shared name, and none would mean the
    // requests refused each other.
    EXPECT_EQ((dest == 200u) + (amp == 200u), 1) << name << " " << dest << " " << amp;
  }
  // Twenty rounds with one winner each leave twenty entries; a creation that was refused yet
  // stored would raise the sum.
  EXPECT_EQ(destinations().size() + amplifiers().size(), 20u);
}

}  // namespace
}  // namespace vestrel::api
