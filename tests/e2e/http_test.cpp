// The HTTP frame on the running server: the access groups and role gates as a signed-in
// viewer meets them, wrong methods, CORS, static files, the /ws handshake and a /ws client that
// floods pings.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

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
  // Another method is the path's wrong method, as on every path.
  auto posted = c.request("POST", "/ws", {{"cookie", cookie}});
  EXPECT_EQ(posted.status, 405u);
  EXPECT_EQ(posted.body, "");
  EXPECT_EQ(posted.header("allow"), "GET,HEAD");
  EXPECT_EQ(c.request("HEAD", "/ws", {{"cookie", cookie}}).status, 405u);
}

double resident_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// A viewer's /ws client sending masked pings as fast as it can and reading none of the pongs:
// once its unread output passes the slow-reader limit it is closed, with one WARN; meanwhile
// the server's memory stays where it was and /healthz answers.
TEST_F(HttpE2e, AWebsocketFloodingPingsWithoutReadingIsClosedWithAWarn) {
  const pid_t pid = server_->process().pid();
  HttpClient c(port_);
  ASSERT_EQ(c.get("/healthz").status, 200u);
  const double before = resident_mb(pid);
  auto cookie = viewer_cookie();
  auto flooding = test::RawWsClient::connect(port_, "/ws", [&] {
    auto h = test::ws_handshake_headers();
    h.emplace_back("cookie", cookie);
    return h;
  }());
  ASSERT_TRUE(flooding);
  // Masked pings with a short payload, 256 to a write.
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  std::string ping = {'\x89', '\x85', mask[0], mask[1], mask[2], mask[3]};
  for (std::size_t i = 0; i < 5; ++i) ping += static_cast<char>("flood"[i] ^ mask[i % 4]);
  std::string pings;
  for (int i = 0; i < 256; ++i) pings += ping;
  std::atomic<bool> flood_ended{false};
  std::atomic<bool> refused{false};  // a send failed: the server closed the connection
  std::thread flood([&] {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (!flooding->send_raw(pings)) {
        refused = true;
        break;
      }
    }
    flood_ended = true;
  });
  double most = before;
  unsigned unanswered = 0;
  while (!flood_ended) {
    if (c.get("/healthz").status != 200) ++unanswered;
    most = std::max(most, resident_mb(pid));
    std::this_thread::sleep_for(50ms);
  }
  flood.join();
  EXPECT_TRUE(refused) << "the client was still served after 10 s of pings";
  EXPECT_EQ(unanswered, 0u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator holds freed memory back and its shadow grows with the heap, so
  // resident memory is measured in the plain build only.
  EXPECT_LT(most - before, 64.0) << "resident " << before << " MiB before, " << most << " at the highest";
#endif
  EXPECT_EQ(c.get("/healthz").status, 200u);
  ASSERT_TRUE(server_->process().wait_for_line("websocket client not reading; closing", 5s));
  const auto lines = server_->process().lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("websocket client not reading") != std::string::npos; }),
            1);
}

// scripts/watch-events prints the events in each mode, with the credential the mode takes, and
// finds Debian's websocket module when it is run as "python3 scripts/watch-events" with another
// python3 first on PATH (here a virtual environment's, which does not see Debian's modules).
TEST(WatchEvents, PrintsEventsInEveryMode) {
  auto hash = auth::hash_password("pw", 4);
  ASSERT_TRUE(hash);
  struct Case {
    test::Env env;
    std::vector<std::string> args;
    bool other_python = false;
  };
  TempDir files;
  test::write_file(files.path() / "users.txt", "ann:admin:" + *hash + "\n");
  const auto venv = files.path() / "venv";
  auto made = test::run_to_end({.program = "/usr/bin/python3", .args = {"-m", "venv", "--without-pip", venv.string()}});
  ASSERT_EQ(made.status, test::ExitStatus::exited(0));
  const char* path = std::getenv("PATH");
  const std::string venv_path = (venv / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
  const std::string users = (files.path() / "users.txt").string();
  const test::Env users_file = {{"AUTH_MODE", "users_file"},
                                {"VESTREL_API_TOKEN", std::nullopt},
                                {"VESTREL_USERS_FILE", users},
                                {"VESTREL_SESSION_SECRET", "e2e-secret"}};
  const Case cases[] = {
      {{{"AUTH_MODE", "none"}}, {}},
      {{}, {"--token", std::string(test::VestrelServer::kToken)}},
      {users_file, {"--user", "ann"}},
      {{{"AUTH_MODE", "none"}}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env.contains("AUTH_MODE") ? *c.env.at("AUTH_MODE") : "token") +
                 (c.other_python ? ", another python3 first on PATH" : ""));
    TempDir dir;
    test::VestrelServer v(dir, c.env);
    ASSERT_TRUE(v.listening());
    test::Fields auth = {{"authorization", "Bearer " + std::string(test::VestrelServer::kToken)}};
    if (c.env.contains("VESTREL_USERS_FILE")) {
      HttpClient login(v.port());
      auto r = login.request("POST", "/auth/login", {{"content-type", "application/json"}}, R"({"user":"ann","pass":"pw"})");
      ASSERT_EQ(r.status, 200u) << r.body;
      auth = {{"cookie", r.cookie()}};
    }
    auto args = c.args;
    args.push_back("ws://127.0.0.1:" + std::to_string(v.port()) + "/ws");
    const std::string script = std::string(VESTREL_SOURCE_DIR) + "/scripts/watch-events";
    std::map<std::string, std::string> env = {{"VESTREL_PASSWORD", "pw"}};
    if (c.other_python) {
      args.insert(args.begin(), script);
      env["PATH"] = venv_path;
    }
    test::Process watcher({.program = c.other_python ? venv / "bin" / "python3" : std::filesystem::path(script),
                           .args = args,
                           .env = env});
    // Routes until the watcher, once connected, prints one.
    HttpClient c2(v.port());
    auto fields = auth;
    fields.emplace_back("content-type", "application/json");
    std::optional<std::string> seen;
    for (int i = 0; i < 100 && !seen; ++i) {
      c2.request("POST", "/route", fields, i % 2 ? R"({"dest":"Out 1","source":"CAM 1"})" : R"({"dest":"Out 1","source":"CAM 2"})");
      seen = watcher.wait_for_line(R"({"event":"routed","dest":"Out 1")", 100ms);
    }
    ASSERT_TRUE(seen) << watcher.text() << watcher.text(test::Stream::Stderr);
    EXPECT_TRUE(seen->starts_with(R"({"event":"routed","dest":"Out 1","source":)")) << *seen;
    EXPECT_EQ(v.stop(), test::ExitStatus::exited(0));
    EXPECT_TRUE(watcher.wait_exit(10s)) << watcher.text();
  }
}

}  // namespace
}  // namespace vestrel
