// Request bodies and outputs off the network against the built server: every route that reads
// a JSON body, taken from the route table, refuses a body that is no JSON object before its
// handler runs; a destination whose routing output the runtime refuses is shown offline.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "api/http/router.hpp"
#include "support/files.hpp"
#include "support/vestrel_server.hpp"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Reply;
using test::TempDir;
using test::VestrelServer;

// What a refused request must leave as it was: every store as the API lists it, and every file
// of the store folder.
std::string everything(VestrelServer& v) {
  std::string out;
  for (const char* path : {"/destinations", "/salvos", "/nicknames", "/amplifiers", "/failovers", "/failovers/config",
                           "/settings", "/access/config", "/auth/admin/state", "/preview", "/failover/nodes"})
    out += std::string(path) + " " + v.get(path).body + "\n";
  std::vector<fs::path> files;
  for (const auto& f : fs::directory_iterator(v.dir())) files.push_back(f.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) out += f.filename().string() + " " + test::read_file(f) + "\n";
  return out;
}

TEST(E2eBodies, ABodyThatIsNoObjectIsRefusedOnEveryRouteThatReadsOne) {
  TempDir dir;
  // The peer secret is the API token, so that the bearer header also passes the peer routes'
  // gate and their bodies are read.
  VestrelServer v(dir, {{"VESTREL_PEER_SECRET", std::string(VestrelServer::kToken)}});
  ASSERT_TRUE(v.ready());
  ASSERT_EQ(v.call("POST", "/route", R"({"dest":"Out 1","source":"CAM 1"})").status, 200u);
  ASSERT_EQ(v.call("PUT", "/salvos", R"({"name":"Show","routes":[{"dest":"Out 2","source":"CAM 2"}]})").status, 200u);
  auto ws = v.events();
  ASSERT_TRUE(ws);
  const std::string before = everything(v);

  // An array that would otherwise read as the record field by field, an empty one, a text and
  // a number.
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {R"(["Out 1","CAM 2"])", "invalid type: sequence, expected "},
      {"[]", "invalid type: sequence, expected "},
      {R"("Out 1")", "invalid type: string \"Out 1\", expected "},
      {"5", "invalid type: integer `5`, expected "},
  };
  const std::string lead = "Failed to deserialize the JSON body into the target type: ";
  std::vector<std::string> covered;
  for (const auto& route : api::routes(api::AppOptions{})) {
    if (route.handler.body != api::BodyKind::Json) continue;
    covered.push_back(route.method + " " + route.path);
    for (const auto& [body, fault] : bodies) {
      SCOPED_TRACE(route.method + " " + route.path + " " + body);
      Reply r = v.call(route.method, route.path, body);
      EXPECT_EQ(r.status, 422u) << r.body;
      EXPECT_TRUE(r.body.starts_with(lead + fault)) << r.body;
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
  }
  // The table drove it: the routes the issue names among them.
  for (const char* named : {"POST /route", "PATCH /destinations", "PUT /settings", "POST /peer/state", "POST /auth/login"})
    EXPECT_NE(std::find(covered.begin(), covered.end(), named), covered.end()) << named;

  EXPECT_EQ(ws->read(300ms), std::nullopt);
  EXPECT_EQ(everything(v), before);
  ASSERT_EQ(v.stop(), test::ExitStatus::exited(0));
}

TEST(E2eBodies, ADestinationWhoseOutputTheRuntimeRefusesIsShownOffTheNetwork) {
  TempDir dir;
  VestrelServer v(dir, {{"VESTREL_SIM_FAIL", "routing_create=Out 2"}});
  ASSERT_TRUE(v.ready());
  EXPECT_NE(v.process().text().find("routing output cannot be created; the destination stays without one until a route to it"),
            std::string::npos);

  auto health = [&] { return nlohmann::json::parse(v.get("/healthz").body); };
  auto online = [&] {
    std::vector<bool> out;
    const Reply r = v.get("/companion/state");
    EXPECT_EQ(r.status, 200u) << r.body;
    const auto doc = nlohmann::json::parse(r.body);
    for (const auto& d : doc["destinations"]) out.push_back(d["online"].get<bool>());
    return out;
  };
  EXPECT_EQ(health()["status"], "ok");
  EXPECT_EQ(health()["destinations_off_network"], nlohmann::json::array({"Out 2"}));
  EXPECT_EQ(online(), (std::vector<bool>{true, false}));

  // A route to it tries again, is refused, and changes nothing of that.
  EXPECT_EQ(v.call("POST", "/route", R"({"dest":"Out 2","source":"CAM 1"})").status, 500u);
  EXPECT_EQ(health()["destinations_off_network"], nlohmann::json::array({"Out 2"}));
  EXPECT_EQ(online(), (std::vector<bool>{true, false}));

  // Once it is gone from the list, nothing is off the network and the key goes.
  ASSERT_EQ(v.call("DELETE", "/destinations", R"({"dest":"Out 2"})").status, 200u);
  EXPECT_FALSE(health().contains("destinations_off_network")) << health();
  EXPECT_EQ(online(), (std::vector<bool>{true}));
  ASSERT_EQ(v.stop(), test::ExitStatus::exited(0));
}

}  // namespace
}  // namespace vestrel
