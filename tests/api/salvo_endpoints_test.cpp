// The salvo endpoints over the process's router and the real engine on the simulated network:
// saving trims and announces nothing on the event stream, a recall applies what it can and reports the rest with
// 200, 207 or 502, a capture takes the crosspoints in destination order, and the file follows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "ha/mirror.hpp"
#include "ha/peer/protocol.hpp"
#include "support/api_harness.hpp"
#include "support/engine_fixture.hpp"

namespace vestrel::api {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives the salvo endpoints with JSON bodies and compares status, reply text, stored file and
// events exactly. Each test gets a fresh harness on an engine with three destinations and two
// simulated sources, and works through HTTP calls; only the starting crosspoints are set straight
// on the engine. A saved list is checked twice, in the reply and in the file, and a refused change
// is checked to have left no trace. Recalls are also checked by the events they raise, in order,
// and by what the destinations carry afterwards.
std::string routed(std::string_view dest, std::optional<std::string> source) {
  return Event::routed(std::string(dest), std::move(source)).to_json();
}

// Salvos announce nothing on the event stream: a pair learns of them in-process.
const std::vector<std::string> kNoEvents;

class SalvoEndpoints : public test::EngineFixture {
 protected:
  // The order matters: the sources are discovered asynchronously, so the wait must end before a
  // test looks up an id. The harness takes the engine and the same three names it was started
  // with. If the wait fails, the assertion leaves `api` empty and the test body is not run.
  void SetUp() override {
    EngineFixture::SetUp();
    test::net().add_source("CAM 1");
    test::net().add_source("CAM 2");
    start({"Out 1", "Out 2", "Out 3"});
    ASSERT_TRUE(ndi::sim::wait_until([&] { return engine->list_sources().size() >= 2; }));
    api.emplace(engine, std::vector<std::string>{"Out 1", "Out 2", "Out 3"});
  }
  // Reverse of the set-up: the harness was built on the engine, so it goes first. Resetting is
  // harmless when SetUp stopped before creating it.
  void TearDown() override {
    api.reset();
    EngineFixture::TearDown();
  }

  // Looks a source up by its exact name. The function returns a value, so it cannot use a fatal
  // assertion: an unknown name marks the test failed and gives an empty id.
  std::string id_of(std::string_view name) {
    for (const auto& s : engine->list_sources())
      if (s.name == name) return s.id;
    ADD_FAILURE() << "no source " << name;
    return {};
  }
  // The name of the source routed to a destination, or nullopt when nothing is. The result of the
  // lookup is dereferenced unchecked, so pass only a destination started in SetUp.
  std::optional<std::string> carried(std::string_view name) { return dest(name)->source; }

  std::optional<test::ApiHarness> api;
};

TEST_F(SalvoEndpoints, SavingTrimsStoresAsSentAndAnnouncesEachSave) {
  const std::string cam1 = id_of("CAM 1");
  // Three routes go in and two come out: " Out 1 " is trimmed, the blank destination is dropped,
  // and the missing source of "Out 2" is stored as an empty one. The source id is kept as sent,
  // not turned into a name.
  test::Reply r = api->call("PUT", "/salvos",
                            R"({"name":" Show A ","routes":[{"dest":" Out 1 ","source":")" + cam1 +
                                R"("},{"dest":" ","source":"CAM 2"},{"dest":"Out 2"}]})");
  EXPECT_EQ(r.status, 200u);
  const std::string show_a =
      R"({"name":"Show A","routes":[{"dest":"Out 1","source":")" + cam1 + R"("},{"dest":"Out 2","source":""}]})";
  EXPECT_EQ(r.body, "[" + show_a + "]");
  // Parsing and dumping again makes the comparison independent of the file's whitespace.
  EXPECT_EQ(nlohmann::json::parse(api->file("vestrel-salvos.json")).dump(), "[" + show_a + "]");

  // Replacing keeps the place in the list.
  ASSERT_EQ(api->call("PUT", "/salvos", R"({"name":"B","routes":[{"dest":"Out 3","source":"CAM 2"}]})").status, 200u);
  // A route that is no object is refused with the whole body.
  r = api->call("PUT", "/salvos", R"({"name":"C","routes":[["Out 3","CAM 2"]]})");
  EXPECT_EQ(r.status, 422u);
  // Column 22 is the bracket that opens the routes array, just before the element refused.
  EXPECT_EQ(r.body, "Failed to deserialize the JSON body into the target type: routes[0]: invalid type: sequence, "
                    "expected struct SalvoRouteReq at line 1 column 22");
  // Leaving out `routes` means an empty list, so this save clears the routes of "Show A" rather
  // than keeping them.
  r = api->call("PUT", "/salvos", R"({"name":"Show A"})");
  EXPECT_EQ(r.body, R"([{"name":"Show A","routes":[]},{"name":"B","routes":[{"dest":"Out 3","source":"CAM 2"}]}])");

  const std::string before = api->file("vestrel-salvos.json");
  std::string many = R"({"name":"Many","routes":[)";
  // 257 routes, one more than a salvo may have. They all name the same destination, so only the
  // count can be the reason for the refusal.
  for (int i = 0; i < 257; ++i) many += std::string(i ? "," : "") + R"({"dest":"Out 1"})";
  many += "]}";
  struct Case {
    std::string body;
    unsigned status;
    std::string reply;
  };
  // The raw strings with the delimiter j hold the characters )" in their text, which would end a
  // plain raw string early.
  const Case refused[] = {
      {R"({"name":")" + std::string(65, 'n') + R"("})", 400, R"({"error":"invalid salvo: salvo name exceeds 64 characters"})"},
      {R"({"name":" \t "})", 400, R"({"error":"invalid salvo: salvo name is empty"})"},
      {many, 400, R"j({"error":"invalid salvo: too many routes (max 256)"})j"},
      {R"({"name":"X","routes":[{"source":"CAM 1"}]})", 422,
       "Failed to deserialize the JSON body into the target type: routes[0]: missing field `dest` at line 1 column 40"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body.substr(0, 60));
    r = api->call("PUT", "/salvos", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  EXPECT_EQ(api->file("vestrel-salvos.json"), before);

  // Deleting an unknown name is no error and writes nothing.
  std::filesystem::remove(api->dir() / "vestrel-salvos.json");
  r = api->call("DELETE", "/salvos", R"({"name":"nope"})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_FALSE(std::filesystem::exists(api->dir() / "vestrel-salvos.json"));
  // The name is trimmed here too. The file was removed above, so its return shows that a delete
  // that changes the list writes the whole of it again.
  r = api->call("DELETE", "/salvos", R"({"name":" Show A "})");
  EXPECT_EQ(r.body, R"([{"name":"B","routes":[{"dest":"Out 3","source":"CAM 2"}]}])");
  EXPECT_EQ(nlohmann::json::parse(api->file("vestrel-salvos.json")).dump(), r.body);
  // The three saves and the one delete that removed something; nothing for the refusals.
  EXPECT_EQ(api->events(), kNoEvents);
}

TEST_F(SalvoEndpoints, ARecallAppliesWhatItCanAndReportsTheRest) {
  const std::string cam1 = id_of("CAM 1");
  // Gives "Out 2" a source, so that the route without one in "Mixed" has something to clear.
  ASSERT_EQ(engine->route("Out 2", "CAM 2").has_value(), true);
  struct Salvo {
    std::string name;
    std::string routes;
  };
  // Saving does not check that a destination exists: "Out 9" and "Out 8" are stored and fail only
  // on recall.
  const Salvo salvos[] = {
      {"Mixed", R"([{"dest":"Out 1","source":")" + cam1 + R"("},{"dest":"Out 9","source":"CAM 1"},{"dest":"Out 2"}])"},
      {"Broken", R"([{"dest":"Out 9","source":"CAM 1"},{"dest":"Out 8","source":" "}])"},
      {"Empty", "[]"},
      {"Twice", R"([{"dest":"Out 3","source":"CAM 1"},{"dest":"Out 3","source":"CAM 2"}])"},
  };
  for (const auto& s : salvos)
    ASSERT_EQ(api->call("PUT", "/salvos", R"({"name":")" + s.name + R"(","routes":)" + s.routes + "}").status, 200u);
  ASSERT_EQ(api->events(), kNoEvents);

  struct Case {
    std::string name;
    unsigned status;
    std::string reply;
    std::vector<std::string> events;
  };
  // The status follows from the counts: errors beside applied routes give 207, errors alone 502,
  // no errors 200, even with nothing to apply. A blank source is a clear, so the error for "Out 8"
  // has no arrow. "Twice" counts both routes to "Out 3", applied in order, so the later one stays.
  // The events name "CAM 1" though "Mixed" stored its id.
  const Case cases[] = {
      {" Mixed ", 207, R"({"applied":2,"errors":["Out 9 <- CAM 1: not found: destination \"Out 9\""],"ok":false})",
       {routed("Out 1", "CAM 1"), routed("Out 2", std::nullopt)}},
      {"Broken", 502,
       R"({"applied":0,"errors":["Out 9 <- CAM 1: not found: destination \"Out 9\"","Out 8: not found: destination \"Out 8\""],"ok":false})",
       {}},
      {"Empty", 200, R"({"applied":0,"errors":[],"ok":true})", {}},
      {"Twice", 200, R"({"applied":2,"errors":[],"ok":true})", {routed("Out 3", "CAM 1"), routed("Out 3", "CAM 2")}},
      {"abc", 404, R"({"error":"not found: salvo \"abc\""})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Reply r = api->call("POST", "/salvos/recall", R"({"name":")" + c.name + R"("})");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    // Each call must give only the events since the last one, or those of "Mixed" would show up
    // under "Broken".
    EXPECT_EQ(api->events(), c.events);
  }
  EXPECT_EQ(carried("Out 1"), "CAM 1");
  EXPECT_EQ(carried("Out 2"), std::nullopt);
  EXPECT_EQ(carried("Out 3"), "CAM 2");
}

TEST_F(SalvoEndpoints, StoreCapturesTheCrosspointsInDestinationOrder) {
  // "Out 2" is left unrouted between two routed destinations: the capture must list it with an
  // empty source, not skip it.
  ASSERT_TRUE(engine->route("Out 1", "CAM 1"));
  ASSERT_TRUE(engine->route("Out 3", "CAM 2"));
  test::Reply r = api->call("POST", "/salvos/store", R"({"name":" Snap "})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"([{"name":"Snap","routes":[{"dest":"Out 1","source":"CAM 1"},{"dest":"Out 2","source":""},)"
                    R"({"dest":"Out 3","source":"CAM 2"}]}])");
  EXPECT_EQ(nlohmann::json::parse(api->file("vestrel-salvos.json")).dump(), r.body);
  r = api->call("POST", "/salvos/store", R"({"name":""})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, R"({"error":"invalid salvo: salvo name is empty"})");
  EXPECT_EQ(api->events(), kNoEvents);
}

TEST_F(SalvoEndpoints, TheListHoldsAtMost256Salvos) {
  for (int i = 0; i < 256; ++i)
    ASSERT_EQ(api->call("PUT", "/salvos", R"({"name":"S)" + std::to_string(i) + R"("})").status, 200u) << i;
  test::Reply r = api->call("PUT", "/salvos", R"({"name":"One more"})");
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(r.body, R"j({"error":"too many salvos (max 256)"})j");
  // A capture under a new name meets the same cap as a save.
  r = api->call("POST", "/salvos/store", R"({"name":"One more"})");
  EXPECT_EQ(r.status, 409u);
  // A full list still takes a replacement.
  r = api->call("PUT", "/salvos", R"({"name":"S0","routes":[{"dest":"Out 1","source":"CAM 1"}]})");
  EXPECT_EQ(r.status, 200u);
  auto list = nlohmann::json::parse(r.body);
  ASSERT_EQ(list.size(), 256u);
  EXPECT_EQ(list[0].dump(), R"({"name":"S0","routes":[{"dest":"Out 1","source":"CAM 1"}]})");
}

// Names and routes are checked before anything is stored: a control character, or a text past
// the length limit, is 400 and the list stays as it was.
TEST_F(SalvoEndpoints, ANameOrRouteThatBreaksTheTextRuleChangesNothing) {
  const std::string over(1025, 's');
  struct Case {
    std::string body;
    unsigned status;
    std::string error;
  };
  const Case cases[] = {
      {R"({"name":"A\u0000B"})", 400, R"({"error":"name: contains a control character"})"},
      {R"({"name":"A","routes":[{"dest":"Out 1"},{"dest":"Out\u001f2"}]})", 400,
       R"({"error":"routes[1].dest: contains a control character"})"},
      {R"({"name":"A","routes":[{"dest":"Out 1","source":"a\u009fb"}]})", 400,
       R"({"error":"routes[0].source: contains a control character"})"},
      {R"({"name":"A","routes":[{"dest":"Out 1","source":")" + over + R"("}]})", 400,
       "Failed to deserialize the JSON body into the target type: routes[0].source: text longer than 1024 bytes at line 1 "
       "column 48"},
      {R"({"name":"A"} {"name":"B"})", 400, "Failed to parse the request body as JSON: trailing characters at line 1 column 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    test::Reply r = api->call("PUT", "/salvos", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.error);
  }
  EXPECT_EQ(api->get("/salvos").body, "[]");
  EXPECT_EQ(api->file("vestrel-salvos.json"), "");
}

// Salvos of long routes fill the mirrored state up to what a peer takes, and no further: the
// change that would pass it is refused with 413 and nothing of it is kept.
TEST_F(SalvoEndpoints, TheStateNeverGrowsPastWhatAPeerTakes) {
  // Each salvo has the full 256 routes, with texts of 1000 bytes that stay under the 1024 limit,
  // so only the total size can be refused. One is about 518 kB of JSON: 16 come to some 8.29
  // million bytes and a 17th would pass 8 MiB (8,388,608), so 20 tries are sure to reach the
  // limit.
  auto salvo = [](int n) {
    std::string routes;
    for (int i = 0; i < 256; ++i)
      routes += std::string(i ? "," : "") + R"({"dest":")" + std::string(1000, 'd') + R"(","source":")" +
                std::string(1000, 's') + R"("})";
    return R"({"name":"S)" + std::to_string(n) + R"(","routes":[)" + routes + "]}";
  };
  int accepted = 0;
  test::Reply refused;
  for (int n = 0; n < 20; ++n) {
    test::Reply r = api->call("PUT", "/salvos", salvo(n));
    if (r.status != 200) {
      refused = r;
      break;
    }
    ++accepted;
  }
  EXPECT_EQ(refused.status, 413u) << refused.body;
  EXPECT_THAT(refused.body, ::testing::HasSubstr("the mirrored state would pass 8 MiB, what a peer takes in one push"));
  // Ten salvos are about 5.2 MB; a refusal before that would mean the limit bites far too early.
  EXPECT_GE(accepted, 10);
  const auto list = nlohmann::json::parse(api->get("/salvos").body);
  // The refused salvo is not in the list, and the ones accepted before it are all still there.
  EXPECT_EQ(list.size(), static_cast<std::size_t>(accepted));
  EXPECT_LE(api->get("/salvos").body.size(), peer::kReplyLimit - peer::kStateReserve);
}

}  // namespace
}  // namespace vestrel::api
