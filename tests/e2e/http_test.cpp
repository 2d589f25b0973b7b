// The HTTP frame on the running server: the access groups and role gates as a signed-in
// viewer meets them, wrong methods, CORS, static files and the /ws handshake.
#include <gtest/gtest.h>

#include "auth/password.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/vestrel_server.hpp"

namespace vestrel {
namespace {

using namespace std::chrono_literals;
using test::HttpClient;
using test::TempDir;

class HttpE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hash = auth::hash_password("pw", 4);
    ASSERT_TRUE(hash);
    test::write_file(dir_ / "users.txt", "vic:viewer:" + *hash + "\n");
    test::write_file(dir_ / "web" / "index.html", "<h1>Vestrel</h1>");
    test::write_file(dir_ / "web" / "app" / "index.html", "app");
    server_ = std::make_unique<test::VestrelServer>(
        dir_ / "state", test::Env{{"AUTH_MODE", "users_file"},
                                  {"VESTREL_API_TOKEN", std::nullopt},
                                  {"VESTREL_USERS_FILE", (dir_ / "users.txt").string()},
                                  {"VESTREL_SESSION_SECRET", "e2e-secret"},
                                  {"VESTREL_WEB_DIR", (dir_ / "web").string()},
                                  {"VESTREL_SIM_SOURCES", std::nullopt},
                                  {"VESTREL_DESTINATIONS", "Out 1"}});
    ASSERT_TRUE(server_->listening());
    port_ = server_->port();
  }

  std::string viewer_cookie() {
    HttpClient c(port_);
    auto r = c.request("POST", "/auth/login", {{"content-type", "application/json"}}, R"({"user":"vic","pass":"pw"})");
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.cookie();
  }

  TempDir dir_;
  std::unique_ptr<test::VestrelServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(HttpE2e, GroupsGatesAndMethods) {
  HttpClient c(port_);
  auto none = c.get("/destinations");
  EXPECT_EQ(none.status, 401u);
  EXPECT_EQ(none.body, "unauthorized");

  auto cookie = viewer_cookie();
  ASSERT_TRUE(cookie.starts_with("session=")) << cookie;
  auto listed = c.get("/destinations", {{"cookie", cookie}});
  EXPECT_EQ(listed.status, 200u) << listed.body;

  auto gated = c.request("POST", "/route", {{"cookie", cookie}, {"content-type", "application/json"}},
                         R"({"dest":"Out 1","source":"X"})");
  EXPECT_EQ(gated.status, 403u);
  EXPECT_EQ(gated.body, R"({"error":"forbidden","need":"operator"})");

  // A wrong method on a known path names the allowed ones, after the checks of the path's
  // (later) group: a viewer meets the operator gate first.
  auto wrong = c.request("PUT", "/sources", {{"cookie", cookie}});
  EXPECT_EQ(wrong.status, 405u);
  EXPECT_TRUE(wrong.header("allow").value_or("").starts_with("GET")) << wrong.header("allow").value_or("");
  EXPECT_EQ(c.request("PUT", "/sources").status, 401u);
  EXPECT_EQ(c.request("PUT", "/route", {{"cookie", cookie}}).status, 403u);
}

TEST_F(HttpE2e, CorsStaticFilesAndWebsocketHandshake) {
  HttpClient c(port_);
  auto pre = c.request("OPTIONS", "/route",
                       {{"origin", "http://panel.example"}, {"access-control-request-method", "POST"}});
  EXPECT_LT(pre.status, 300u);
  EXPECT_TRUE(pre.header("access-control-allow-origin"));

  auto index = c.get("/");
  EXPECT_EQ(index.status, 200u);
  EXPECT_EQ(index.body, "<h1>Vestrel</h1>");
  EXPECT_EQ(index.header("cache-control"), "no-cache");
  EXPECT_TRUE(index.header("access-control-allow-origin"));
  auto folder = c.get("/app");
  EXPECT_EQ(folder.status, 307u);
  EXPECT_EQ(folder.header("location"), "/app/");
  EXPECT_EQ(c.get("/%2e%2e/users.txt").status, 404u);
  auto range = c.get("/index.html", {{"range", "bytes=4-10"}});
  EXPECT_EQ(range.status, 206u);
  EXPECT_EQ(range.body, "Vestrel");

  test::Reply refused;
  EXPECT_FALSE(test::WsClient::connect(port_, "/ws", {}, &refused));
  EXPECT_EQ(refused.status, 401u);
  auto cookie = viewer_cookie();
  EXPECT_FALSE(test::WsClient::connect(port_, "/ws", {{"cookie", cookie}, {"origin", "http://evil.example"}}, &refused));
  EXPECT_EQ(refused.status, 403u);
  EXPECT_TRUE(test::WsClient::connect(port_, "/ws", {{"cookie", cookie}}));
}

}  // namespace
}  // namespace vestrel
