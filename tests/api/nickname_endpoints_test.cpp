// The nickname endpoints over the process's router: ids and nicknames trimmed, nicknames cut
// by characters, a blank nickname removing, and only a change of the map saved and announced.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "support/api_harness.hpp"
#include "support/stub_engine.hpp"

namespace vestrel::api {
namespace {

const std::string kNicknamesChanged = R"({"event":"nicknames_changed"})";

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// An id or nickname with a control character, or past the length limit, is refused and nothing
// is saved or announced.
TEST(NicknameEndpoints, IdsAndNicknamesBreakingTheTextRuleChangeNothing) {
  test::ApiHarness api(std::make_shared<test::StubEngine>());
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"a\u0000b","nickname":"Wide"})", R"({"error":"id: contains a control character"})"},
      {R"({"id":"a","nickname":"Wi\u0007de"})", R"({"error":"nickname: contains a control character"})"},
      {R"({"id":")" + std::string(1025, 'i') + R"("})",
       "Failed to deserialize the JSON body into the target type: id: text longer than 1024 bytes at line 1 column 7"},
  };
  for (const auto& [body, reply] : cases) {
    SCOPED_TRACE(body);
    test::Reply r = api.call("PUT", "/nicknames", body);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, reply);
  }
  EXPECT_EQ(api.call("DELETE", "/nicknames", R"({"id":"a\u0001"})").status, 400u);
  EXPECT_TRUE(api.events().empty());
  EXPECT_FALSE(std::filesystem::exists(api.dir() / "vestrel-nicknames.json"));
}

TEST(NicknameEndpoints, OnlyAChangeOfTheMapIsSavedAndAnnounced) {
  test::ApiHarness api(std::make_shared<test::StubEngine>());
  const auto file = api.dir() / "vestrel-nicknames.json";
  struct Step {
    std::string method;
    std::string body;
    std::string reply;
    bool changed;
  };
  const std::string long_b = repeat("\u00e9", 64);
  const Step steps[] = {
      {"PUT", R"({"id":" b ","nickname":"  Wide  "})", R"({"b":"Wide"})", true},
      {"PUT", R"({"id":"b","nickname":"Wide"})", R"({"b":"Wide"})", false},
      // Members come out sorted by id, whatever the order of setting.
      {"PUT", R"({"id":"a","nickname":")" + repeat("\u00e9", 100) + R"("})", R"({"a":")" + long_b + R"(","b":"Wide"})", true},
      {"PUT", R"({"id":"  ","nickname":"ignored"})", R"({"a":")" + long_b + R"(","b":"Wide"})", false},
      {"PUT", R"({"id":"a"})", R"({"b":"Wide"})", true},
      {"PUT", R"({"id":"a","nickname":" \t "})", R"({"b":"Wide"})", false},
      {"DELETE", R"({"id":"zzz"})", R"({"b":"Wide"})", false},
      {"DELETE", R"({"id":" b "})", "{}", true},
      {"DELETE", R"({"id":"b"})", "{}", false},
  };
  EXPECT_EQ(api.get("/nicknames").body, "{}");
  for (const auto& s : steps) {
    SCOPED_TRACE(s.method + " " + s.body);
    // Removed before each step: a step that saves writes it again.
    std::filesystem::remove(file);
    test::Reply r = api.call(s.method, "/nicknames", s.body);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, s.reply);
    EXPECT_EQ(api.events(), s.changed ? std::vector<std::string>{kNicknamesChanged} : std::vector<std::string>{});
    EXPECT_EQ(std::filesystem::exists(file), s.changed);
    if (s.changed) {
      EXPECT_EQ(nlohmann::json::parse(test::read_file(file)).dump(), s.reply);
    }
  }
  EXPECT_EQ(api.get("/nicknames").body, "{}");
}

// Saves run off the I/O threads, one at a time: however the requests interleave, the file
// ends with the map as the last change left it.
TEST(NicknameEndpoints, ConcurrentChangesLeaveTheFileAsTheMapStands) {
  test::ApiHarness api(std::make_shared<test::StubEngine>());
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      for (int k = 0; k < 6; ++k) {
        const std::string id = "src-" + std::to_string(c) + "-" + std::to_string(k % 3);
        EXPECT_EQ(api.call("PUT", "/nicknames", R"({"id":")" + id + R"(","nickname":"n)" + std::to_string(k) + R"("})").status,
                  200u);
      }
    });
  }
  for (auto& t : clients) t.join();
  const std::string map = api.get("/nicknames").body;
  EXPECT_EQ(nlohmann::json::parse(map).size(), 24u);
  EXPECT_EQ(nlohmann::json::parse(api.file("vestrel-nicknames.json")).dump(), map);
}

TEST(NicknameEndpoints, WithoutAFileChangesAreStillAnnounced) {
  test::ApiHarness api(std::make_shared<test::StubEngine>(), {}, false);
  EXPECT_EQ(api.call("PUT", "/nicknames", R"({"id":"a","nickname":"A"})").body, R"({"a":"A"})");
  EXPECT_EQ(api.events(), std::vector<std::string>{kNicknamesChanged});
  EXPECT_TRUE(api.dir().names().empty());
}

TEST(NicknameEndpoints, UnreadableBodiesAreRefused) {
  test::ApiHarness api(std::make_shared<test::StubEngine>());
  const std::string unreadable = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string method;
    std::string body;
    std::string reply;
  };
  const Case cases[] = {
      {"PUT", R"({"nickname":"A"})", unreadable + "missing field `id` at line 1 column 16"},
      {"PUT", R"({"id":"a","nickname":null})", unreadable + "nickname: invalid type: null, expected a string at line 1 column 25"},
      {"DELETE", R"({"id":5})", unreadable + "id: invalid type: integer `5`, expected a string at line 1 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    test::Reply r = api.call(c.method, "/nicknames", c.body);
    EXPECT_EQ(r.status, 422u);
    EXPECT_EQ(r.body, c.reply);
  }
  EXPECT_TRUE(api.events().empty());
}

}  // namespace
}  // namespace vestrel::api
