// The API reference, docs/api.md, held against the route table: every route has its heading
// there, opened by the access group the table gives it, and the reference names no route the
// table lacks. The error texts it quotes for the routing endpoints are held against the replies
// of the server itself.
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "api/http/router.hpp"
#include "support/api_harness.hpp"
#include "support/engine_fixture.hpp"

namespace vestrel::api {
namespace {

std::string_view group_words(Group g) {
  switch (g) {
    case Group::Public: return "Public";
    case Group::SignedIn: return "Signed in";
    case Group::Operator: return "Operator";
    case Group::Admin: return "Admin";
    case Group::Peer: return "Peer";
  }
  return "?";
}

// "### METHOD /path" headings of the reference, each with the first line of text after it.
std::map<std::string, std::string> documented_routes() {
  std::ifstream in(std::string(VESTREL_SOURCE_DIR) + "/docs/api.md");
  EXPECT_TRUE(in) << "docs/api.md cannot be read";
  std::map<std::string, std::string> out;
  std::string line, heading;
  while (std::getline(in, line)) {
    if (line.starts_with("### ")) {
      heading = line.substr(4);
      EXPECT_TRUE(out.emplace(heading, "").second) << "documented twice: " << heading;
    } else if (!heading.empty() && !line.empty()) {
      out[heading] = line;
      heading.clear();
    }
  }
  return out;
}

TEST(ApiReference, DocumentsEveryRouteOfTheTableWithItsAccessGroup) {
  const auto documented = documented_routes();
  std::set<std::string> table;
  for (const auto& route : routes(AppOptions{})) {
    const std::string key = route.method + " " + route.path;
    table.insert(key);
    auto it = documented.find(key);
    if (it == documented.end()) {
      ADD_FAILURE() << "docs/api.md has no heading \"### " << key << "\"";
      continue;
    }
    EXPECT_TRUE(it->second.starts_with(group_words(route.group)))
        << key << " is " << group_words(route.group) << " in the route table; docs/api.md says: " << it->second;
  }
  for (const auto& [heading, first] : documented)
    EXPECT_TRUE(table.contains(heading)) << "docs/api.md documents a route the table does not have: " << heading;
}

// The text of the reference under "### METHOD /path", up to the next heading, its lines joined
// by blanks as the page shows them.
std::string section_of(const std::string& heading) {
  std::ifstream in(std::string(VESTREL_SOURCE_DIR) + "/docs/api.md");
  std::string line, out;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.starts_with("#")) {
      if (inside) break;
      inside = line == "### " + heading;
      continue;
    }
    if (inside) out += line + " ";
  }
  return out;
}

// A request, the reply the server gives it, and the error text the reference quotes for it
// (in the section of the request's route).
struct QuotedError {
  const char* method;
  const char* path;
  std::string body;
  unsigned status;
  std::string error;
};

std::string many_inputs(int n) {
  std::string list;
  for (int i = 0; i < n; ++i) list += (i ? ",\"" : "\"") + std::string("CAM ") + std::to_string(i) + "\"";
  return R"({"name":"Safe","inputs":[)" + list + "]}";
}

class ApiReferenceErrors : public test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    test::net().add_source("CAM 1");
    start({"Out 1", "Out 2"});
    ASSERT_TRUE(ndi::sim::wait_until([&] { return !engine->list_sources().empty(); }));
    api.emplace(engine, std::vector<std::string>{"Out 1", "Out 2"});
  }
  void TearDown() override {
    api.reset();
    EngineFixture::TearDown();
  }
  std::optional<test::ApiHarness> api;
};

TEST_F(ApiReferenceErrors, QuotesTheRoutingEndpointsErrorTextsAsTheServerGivesThem) {
  ASSERT_EQ(api->call("POST", "/route", R"({"dest":"Out 1","source":"CAM 1"})").status, 200u);
  const std::string unknown = R"(not found: destination "Nope")";
  const std::vector<QuotedError> cases = {
      {"POST", "/route", R"({"dest":"Nope","source":"CAM 1"})", 404, unknown},
      {"POST", "/route", R"({"dest":"Out 1","source":"CAM\u00001"})", 400, "source: contains a control character"},
      {"POST", "/route", R"({"dest":"Out\u0007 1","source":""})", 400, "dest: contains a control character"},
      {"POST", "/route/clear", R"({"dest":"Nope"})", 404, unknown},
      {"POST", "/route/audio", R"({"dest":"Nope","source":"CAM 1"})", 404, unknown},
      {"POST", "/route/audio", R"({"dest":"Out 2","source":"CAM 1"})", 409,
       R"(rejected: route a source to "Out 2" before setting its output mode)"},
      {"POST", "/route/mode", R"({"dest":"Nope","mode":"follow"})", 404, unknown},
      {"POST", "/route/mode", R"({"dest":"Out 1","mode":"breakaway"})", 409, "rejected: breakaway requires an audio source"},
      {"POST", "/route/mode", R"({"dest":"Out 2","mode":"breakaway"})", 409,
       R"(rejected: route a source to "Out 2" before setting its output mode)"},
      {"PATCH", "/destinations", R"({"op":"rename","from":"Nope","to":"Other"})", 404, "no such destination: Nope"},
      {"DELETE", "/destinations", R"({"dest":"Nope"})", 404, unknown},
      {"DELETE", "/amplifiers", R"({"name":"Nope"})", 404, R"(not found: amplifier "Nope")"},
      {"POST", "/failovers", many_inputs(17), 400, "too many inputs (max 16)"},
      {"DELETE", "/failovers", R"({"name":"Nope"})", 404, R"(not found: failover "Nope")"},
      {"POST", "/salvos/recall", R"({"name":"Nope"})", 404, R"(not found: salvo "Nope")"},
      {"PUT", "/access/groups", R"({"send":["A,B"]})", 400, "send[0]: contains a comma"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    const test::Reply r = api->call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_EQ(body.is_object() ? body.value("error", "") : r.body, c.error);
    const std::string section = section_of(std::string(c.method) + " " + c.path);
    EXPECT_NE(section.find("`" + c.error + "`"), std::string::npos)
        << "docs/api.md does not quote the error under its route:\n" << section;
  }
}

}  // namespace
}  // namespace vestrel::api
