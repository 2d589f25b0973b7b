// The API reference, docs/api.md, held against the route table: every route has its heading
// there, opened by the access group the table gives it, and the reference names no route the
// table lacks. The error texts it quotes for the routing endpoints are held against the replies
// of the server itself. The README and the pages of docs/ are held to their links, and the
// log lines the operations page tells an operator to alert on to the texts the code logs.
#include <algorithm>
#include <cctype>
#include <filesystem>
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

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The conventions' rule for text after a body's value: the value is read first, so a fault in
// it answers before the trailing text does. Both of the reference's examples, as it gives them.
TEST_F(ApiReferenceErrors, ReadsTheBodysValueBeforeTheTextAfterIt) {
  struct Case {
    std::string body;
    unsigned status;
    std::string starts;
  };
  const Case cases[] = {
      {R"({"dest":"Out 1","source":"Cam 1"} x)", 400, "Failed to parse the request body as JSON: trailing characters at line 1 column"},
      {R"({"dest":"Out 1"} x)", 422, "Failed to deserialize the JSON body into the target type: missing field `source`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const test::Reply r = api->call("POST", "/route", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(r.body.starts_with(c.starts)) << r.body;
  }
  const std::string page = read_text(fs::path(VESTREL_SOURCE_DIR) / "docs" / "api.md");
  for (const auto& c : cases) EXPECT_NE(page.find("`" + c.body + "`"), std::string::npos) << "docs/api.md lacks the example " << c.body;
}

// The lines of a Markdown page outside its fenced code blocks, with their numbers.
std::vector<std::pair<int, std::string>> prose_lines(const std::string& text) {
  std::vector<std::pair<int, std::string>> out;
  std::istringstream in(text);
  std::string line;
  bool fenced = false;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.starts_with("```")) {
      fenced = !fenced;
      continue;
    }
    if (!fenced) out.emplace_back(n, line);
  }
  return out;
}

// The anchor GitHub makes of a heading: lower case, spaces to '-', ASCII punctuation other
// than '-' and '_' dropped; a heading met again gets "-1", "-2", ...
std::set<std::string> anchors_of(const std::string& text) {
  std::set<std::string> out;
  std::map<std::string, int> seen;
  for (const auto& [n, line] : prose_lines(text)) {
    const auto hashes = line.find_first_not_of('#');
    if (hashes == 0 || hashes > 6 || hashes == std::string::npos || line[hashes] != ' ') continue;
    std::string heading = line.substr(hashes + 1);
    while (heading.ends_with(' ')) heading.pop_back();
    std::string anchor;
    for (char c : heading) {
      const auto u = static_cast<unsigned char>(c);
      if (u >= 0x80 || std::isalnum(u) || c == '-' || c == '_') {
        anchor += static_cast<char>(std::tolower(u));
      } else if (c == ' ') {
        anchor += '-';
      }
    }
    const int times = seen[anchor]++;
    out.insert(times ? anchor + "-" + std::to_string(times) : anchor);
  }
  return out;
}

// The targets of the page's inline links, code spans left out, each with its line.
std::vector<std::pair<int, std::string>> links_of(const std::string& text) {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& [n, raw] : prose_lines(text)) {
    std::string line;
    bool code = false;
    for (char c : raw) {
      if (c == '`') code = !code;
      else if (!code) line += c;
    }
    for (std::size_t at = line.find("]("); at != std::string::npos; at = line.find("](", at + 2)) {
      const std::size_t end = line.find(')', at + 2);
      if (end == std::string::npos) break;
      out.emplace_back(n, line.substr(at + 2, end - at - 2));
    }
  }
  return out;
}

// The README and every page of docs/, each link to a file or a heading of the repository held
// to something there.
TEST(DocumentLinks, PointAtFilesAndHeadingsThatExist) {
  const fs::path root = VESTREL_SOURCE_DIR;
  std::vector<fs::path> pages = {root / "README.md"};
  for (const auto& entry : fs::directory_iterator(root / "docs"))
    if (entry.path().extension() == ".md") pages.push_back(entry.path());
  ASSERT_GT(pages.size(), 1u);
  std::size_t checked = 0;
  for (const auto& page : pages) {
    const std::string text = read_text(page);
    for (const auto& [n, target] : links_of(text)) {
      if (target.find("://") != std::string::npos || target.starts_with("mailto:")) continue;
      const std::string where = fs::relative(page, root).string() + ":" + std::to_string(n) + ": (" + target + ")";
      const std::size_t hash = target.find('#');
      const std::string file = target.substr(0, hash);
      const fs::path linked = file.empty() ? page : fs::weakly_canonical(page.parent_path() / file);
      ++checked;
      if (!fs::exists(linked)) {
        ADD_FAILURE() << where << " points at a file that does not exist";
        continue;
      }
      if (hash == std::string::npos) continue;
      const std::string anchor = target.substr(hash + 1);
      if (linked.extension() != ".md" || !anchors_of(read_text(linked)).contains(anchor))
        ADD_FAILURE() << where << " points at a heading " << linked.filename() << " does not have";
    }
  }
  EXPECT_GT(checked, 20u) << "the pages' links were not found";
}

// Every line the operations page tells an operator to alert on is a text the server logs.
TEST(OperationsPage, QuotesTheLogLinesToAlertOnAsTheCodeWritesThem) {
  const fs::path root = VESTREL_SOURCE_DIR;
  std::string code;
  for (const auto& entry : fs::recursive_directory_iterator(root / "src"))
    if (entry.path().extension() == ".cpp" || entry.path().extension() == ".hpp") code += read_text(entry.path());
  const std::string page = read_text(root / "docs" / "operations.md");
  const std::size_t from = page.find("### Lines to alert on");
  ASSERT_NE(from, std::string::npos);
  const std::string section = page.substr(from, page.find("\n#", from + 1) - from);
  std::size_t quoted = 0;
  std::istringstream rows(section);
  for (std::string row; std::getline(rows, row);) {
    if (!row.starts_with("| ERROR") && !row.starts_with("| WARN")) continue;
    for (std::size_t open = row.find('"'); open != std::string::npos; open = row.find('"', open + 1)) {
      const std::size_t close = row.find('"', open + 1);
      if (close == std::string::npos) break;
      std::string text = row.substr(open, close - open + 1);
      open = close;
      // The code spells the dash as an escape.
      for (std::size_t dash; (dash = text.find("\u2014")) != std::string::npos;) text.replace(dash, 3, "\\u2014");
      ++quoted;
      EXPECT_NE(code.find(text), std::string::npos) << "docs/operations.md quotes a line the code does not log: " << text;
    }
  }
  EXPECT_GT(quoted, 30u);
}

}  // namespace
}  // namespace vestrel::api
