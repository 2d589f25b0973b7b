// The access endpoints in process: a viewer is refused before the body is read, and a change
// whose files cannot be written still answers, reaches the engine and is announced.
#include <gtest/gtest.h>

#include <mutex>

#include "network/access.hpp"
#include "api/http/router.hpp"
#include "config/config.hpp"
#include "util/log.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/stub_engine.hpp"

namespace vestrel::api {
namespace {

using test::Fields;
using test::HttpClient;

class AccessEngine : public test::StubEngine {
 public:
  void apply_access(const ndi::FinderAccess& a) override {
    std::lock_guard lock(mutex);
    applied.push_back(a);
  }
  std::mutex mutex;
  std::vector<ndi::FinderAccess> applied;
};

TEST(AccessEndpoints, ViewerIsRefusedBeforeTheBodyIsRead) {
  AppState state = test::token_state("t");
  auto engine = std::make_shared<AccessEngine>();
  state.backend = engine;
  state.access = std::make_shared<util::RwLocked<AccessConfig>>();
  AppOptions opts;
  opts.authenticate = [](const AppState&, Request& req) -> std::optional<Response> {
    req.caller = Caller{"v", auth::Role::Viewer};
    return std::nullopt;
  };
  test::TestServer server(app(state, opts));
  HttpClient c(server.port());
  // Not even JSON: a body read first would answer 415.
  auto r = c.request("PUT", "/access/groups", {{"content-type", "text/plain"}}, "nope");
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, R"({"error":"forbidden","need":"admin"})");
  EXPECT_EQ(c.get("/access/groups").body, R"({"recv":[],"send":[]})");
  EXPECT_TRUE(engine->applied.empty());
}

TEST(AccessEndpoints, UnwritableFilesAreLoggedAndTheChangeStillApplies) {
  test::TempDir dir;
  test::write_file(dir.path() / "not-a-dir", "x");
  AppState state = test::token_state("t");
  auto cfg = std::make_shared<Config>(*state.config);
  cfg->config_dir = dir.path() / "not-a-dir";
  cfg->access_state_path = dir.path() / "not-a-dir" / "vestrel-access.json";
  state.config = cfg;
  auto engine = std::make_shared<AccessEngine>();
  state.backend = engine;
  state.access = std::make_shared<util::RwLocked<AccessConfig>>();
  auto events = state.events.subscribe();
  test::TestServer server(app(state));
  HttpClient c(server.port());
  log::Capture logs;
  auto r = c.request("PUT", "/access/groups", {{"authorization", "Bearer t"}, {"content-type", "application/json"}},
                     R"({"recv":["x"]})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"recv":["x"],"send":[]})");
  EXPECT_TRUE(logs.contains("failed to write ndi-config.v1.json")) << ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(logs.contains("failed to persist access state"));
  ASSERT_EQ(engine->applied.size(), 1u);
  EXPECT_EQ(engine->applied[0].recv_groups, std::vector<std::string>{"x"});
  auto e = events.try_recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<Event>(*e).kind, Event::Kind::AccessChanged);
}

}  // namespace
}  // namespace vestrel::api
