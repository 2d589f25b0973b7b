// Salvos and nicknames against the built server: the exact replies, the events on /ws counted
// exactly (routed once per applied recall route, none for a salvo save, nicknames_changed
// only for a change), and the files read back equal after a restart.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/state.hpp"
#include "support/vestrel_server.hpp"
#include "util/uuid.hpp"

namespace vestrel {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::TempDir;
using test::VestrelServer;

// The text comes from the program's own Event type, so this test checks which events arrive and in
// what order, not their JSON layout. A nullopt source stands for a cleared destination.
std::string routed(std::string_view dest, std::optional<std::string> source) {
  return Event::routed(std::string(dest), std::move(source)).to_json();
}

TEST(E2eRoutingStores, SalvosAndNicknamesAreKeptAcrossARestart) {
  TempDir dir;
  const std::string cam1 = util::uuid_v5_dns("CAM 1");
  std::string salvos, nicknames;
  {
    VestrelServer v(dir);
    ASSERT_TRUE(v.ready());
    auto ws = v.events();
    ASSERT_TRUE(ws);
    // Out 2 gets a source first, so that the recall below has something to clear. Its event is
    // read right away, or it would be taken for the first one of the steps.
    ASSERT_EQ(v.call("POST", "/route", R"({"dest":"Out 2","source":"CAM 2"})").status, 200u);
    EXPECT_EQ(ws->read(), routed("Out 2", "CAM 2"));

    struct Step {
      std::string method, path, body;
      unsigned status;
      std::string reply;
      std::vector<std::string> events = {};
    };
    // The stored form of the first PUT: the name is trimmed, the source id stays an id, the route
    // with a blank dest is gone and the missing source of Out 2 becomes an empty text.
    const std::string show_a = R"({"name":"Show A","routes":[{"dest":"Out 1","source":")" + cam1 + R"("},)"
                               R"({"dest":"Out 9","source":"CAM 2"},{"dest":"Out 2","source":""}]})";
    // What the store step captures after the recall: Out 1 by source name, not by id, and the
    // cleared Out 2 as an empty source.
    const std::string snap = R"({"name":"Snap","routes":[{"dest":"Out 1","source":"CAM 1"},{"dest":"Out 2","source":""}]})";
    // Recalling Show A goes on past a failure: Out 1 is routed, the unknown Out 9 is reported and
    // Out 2 is still cleared, hence applied 2, one error and status 207. Snap must be stored after
    // that recall, as it records its result.
    const Step steps[] = {
        {"PUT", "/salvos",
         R"({"name":" Show A ","routes":[{"dest":"Out 1","source":")" + cam1 +
             R"("},{"dest":"Out 9","source":"CAM 2"},{"dest":" "},{"dest":"Out 2"}]})",
         200, "[" + show_a + "]", {}},
        {"POST", "/salvos/recall", R"({"name":"Show A"})", 207,
         R"({"applied":2,"errors":["Out 9 <- CAM 2: not found: destination \"Out 9\""],"ok":false})",
         {routed("Out 1", "CAM 1"), routed("Out 2", std::nullopt)}},
        {"POST", "/salvos/store", R"({"name":"Snap"})", 200, "[" + show_a + "," + snap + "]", {}},
        {"POST", "/salvos/recall", R"({"name":"abc"})", 404, R"({"error":"not found: salvo \"abc\""})"},
        {"PUT", "/salvos", R"({"name":")" + std::string(65, 'x') + R"("})", 400,
         R"({"error":"invalid salvo: salvo name exceeds 64 characters"})"},
        {"PUT", "/salvos", R"({"name":"Gone"})", 200, "[" + show_a + "," + snap + R"(,{"name":"Gone","routes":[]}])",
         {}},
        {"DELETE", "/salvos", R"({"name":" Gone "})", 200, "[" + show_a + "," + snap + "]", {}},
        {"PUT", "/nicknames", R"({"id":" )" + cam1 + R"( ","nickname":"  Wide  "})", 200, R"({")" + cam1 + R"(":"Wide"})",
         {R"({"event":"nicknames_changed"})"}},
        {"PUT", "/nicknames", R"({"id":")" + cam1 + R"(","nickname":"Wide"})", 200, R"({")" + cam1 + R"(":"Wide"})"},
        {"PUT", "/nicknames", R"({"id":"x","nickname":" "})", 200, R"({")" + cam1 + R"(":"Wide"})"},
    };
    for (const auto& s : steps) {
      SCOPED_TRACE(s.method + " " + s.path + " " + s.body.substr(0, 60));
      Reply r = v.call(s.method, s.path, s.body);
      EXPECT_EQ(r.status, s.status) << r.error;
      EXPECT_EQ(r.body, s.reply);
      for (const auto& e : s.events) EXPECT_EQ(ws->read(5s).value_or("(no event)"), e);
    }
    // The last two nickname steps set the same text again and blank an id that has none; neither
    // may announce a change.
    EXPECT_FALSE(ws->read(300ms));
    // GET /sources shows the nickname of the source's id.
    auto sources = nlohmann::json::parse(v.get("/sources").body);
    // The first listed source is CAM 1, whose id got the nickname.
    EXPECT_EQ(sources[0]["nickname"], "Wide");
    salvos = v.get("/salvos").body;
    nicknames = v.get("/nicknames").body;
  }
  VestrelServer again(dir);
  ASSERT_TRUE(again.ready());
  // Compared as text, so the order of the salvos and of their routes must survive too.
  EXPECT_EQ(again.get("/salvos").body, salvos);
  EXPECT_EQ(again.get("/nicknames").body, nicknames);
}

}  // namespace
}  // namespace vestrel
