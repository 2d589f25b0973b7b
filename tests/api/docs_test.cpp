// The API reference, docs/api.md, held against the route table: every route has its heading
// there, opened by the access group the table gives it, and the reference names no route the
// table lacks.
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "api/http/router.hpp"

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

}  // namespace
}  // namespace vestrel::api
