// The access endpoints in process: a viewer is refused before the body is read, and a change
// whose files cannot be written still answers, reaches the engine and is announced.
#include <gtest/gtest.h>

#include <filesystem>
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

// A token-mode state whose access store and NDI configuration file live where given.
AppState access_state(const std::filesystem::path& config_dir, const std::filesystem::path& access_path,
                      std::shared_ptr<AccessEngine> engine) {
  AppState state = test::token_state("t");
  auto cfg = std::make_shared<Config>(*state.config);
  cfg->config_dir = config_dir;
  cfg->access_state_path = access_path;
  state.config = cfg;
  state.backend = std::move(engine);
  state.access = std::make_shared<util::RwLocked<AccessConfig>>();
  return state;
}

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

// The change is in force but a restart would lose it: the reply says so.
TEST(AccessEndpoints, UnwritableFilesAreLoggedAnsweredAndTheChangeStillApplies) {
  test::TempDir dir;
  test::write_file(dir.path() / "not-a-dir", "x");
  auto engine = std::make_shared<AccessEngine>();
  AppState state = access_state(dir.path() / "not-a-dir", dir.path() / "not-a-dir" / "vestrel-access.json", engine);
  auto events = state.events.subscribe();
  test::TestServer server(app(state));
  HttpClient c(server.port());
  log::Capture logs;
  auto r = c.request("PUT", "/access/groups", {{"authorization", "Bearer t"}, {"content-type", "application/json"}},
                     R"({"recv":["x"]})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(r.body.starts_with(R"({"error":"applied but not saved: access config io error: )")) << r.body;
  EXPECT_EQ(c.request("GET", "/access/groups", {{"authorization", "Bearer t"}}).body, R"({"recv":["x"],"send":[]})");
  EXPECT_TRUE(logs.contains("failed to write ndi-config.v1.json")) << ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(logs.contains("failed to persist access state"));
  ASSERT_EQ(engine->applied.size(), 1u);
  EXPECT_EQ(engine->applied[0].recv_groups, std::vector<std::string>{"x"});
  auto e = events.try_recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<Event>(*e).kind, Event::Kind::AccessChanged);
}

// The NDI configuration file is a save like the store's: one that fails is answered as not saved.
TEST(AccessEndpoints, AnUnwritableNdiConfigFileIsAnsweredAsNotSaved) {
  test::TempDir dir;
  test::write_file(dir.path() / "not-a-dir", "x");
  AppState state = access_state(dir.path() / "not-a-dir", dir.path() / "vestrel-access.json",
                                std::make_shared<AccessEngine>());
  test::TestServer server(app(state));
  HttpClient c(server.port());
  log::Capture logs;
  auto r = c.request("PUT", "/access/groups", {{"authorization", "Bearer t"}, {"content-type", "application/json"}},
                     R"({"send":["A"]})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(r.body.starts_with(R"({"error":"applied but not saved: ndi-config.v1.json: )")) << r.body;
  EXPECT_TRUE(logs.contains("failed to write ndi-config.v1.json"));
  EXPECT_NE(test::read_file(dir.path() / "vestrel-access.json").find("\"A\""), std::string::npos);
}

// Groups and addresses end up in the comma-separated lists of ndi-config.v1.json: a comma or a
// control character in one is refused before anything changes.
TEST(AccessEndpoints, CommasAndControlCharactersInGroupsAndAddressesChangeNothing) {
  test::TempDir dir;
  auto engine = std::make_shared<AccessEngine>();
  AppState state = access_state(dir.path(), dir.path() / "vestrel-access.json", engine);
  auto events = state.events.subscribe();
  test::TestServer server(app(state));
  HttpClient c(server.port());
  const Fields json = {{"authorization", "Bearer t"}, {"content-type", "application/json"}};
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"PUT", "/access/groups", R"({"send":["Studio A","Public,Secret"]})", R"({"error":"send[1]: contains a comma"})"},
      {"PUT", "/access/groups", R"({"recv":["A\u0000"]})", R"({"error":"recv[0]: contains a control character"})"},
      {"POST", "/access/external-sources", R"({"name":"Remote","ip":"10.0.0.1,10.0.0.2"})", R"({"error":"ip: contains a comma"})"},
      {"POST", "/access/external-sources", R"({"name":"Re\nmote","ip":"10.0.0.1"})",
       R"({"error":"name: contains a control character"})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    auto r = c.request(k.method, k.path, json, k.body);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, k.error);
  }
  EXPECT_TRUE(engine->applied.empty());
  EXPECT_FALSE(events.try_recv());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "vestrel-access.json"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ndi-config.v1.json"));
}

}  // namespace
}  // namespace vestrel::api
