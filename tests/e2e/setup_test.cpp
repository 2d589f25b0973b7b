// First-user setup and API token rotation on the running server: the one-time code on the
// console, claiming the box with it, what survives a restart and what does not.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/vestrel_server.hpp"

namespace vestrel {
namespace {

using namespace std::chrono_literals;
using test::HttpClient;
using test::Reply;
using test::TempDir;

// Runs the real server in child processes and checks first-user setup and token rotation over HTTP
// and in the console output. Each test builds one environment map and starts several servers on
// the same state folder in turn, so a difference between two runs comes from what the server
// stored or kept in memory. The setup test reads the code from the log, posts it, then follows the
// users file, the cookie and the next start. Strings taken from one server are held outside its
// block, to be tried against a later one.
constexpr std::string_view kCodeMessage = "first-user setup needs this one-time code as setup_code in POST /auth/setup";

// The server with only what `extra` sets beside its address and store folder.
struct SetupServer : test::VestrelServer {
  // The stores go in a subfolder, so a users file placed directly in `dir` stays apart from them.
  SetupServer(const TempDir& dir, const std::map<std::string, std::string>& extra)
      : VestrelServer(dir / "state", env(extra)) {}
  // Every line that carries a code field.
  std::vector<std::string> code_lines() {
    // Reads the output captured so far: call it once the server listens, or an empty result proves
    // nothing.
    std::vector<std::string> out;
    for (auto& l : process().lines())
      if (l.find("code=") != std::string::npos) out.push_back(l);
    return out;
  }
  Reply call(std::string_view method, std::string_view path, std::string_view body = {}, test::Fields headers = {}) {
    // `headers` is a by-value copy, so adding to it leaves the caller's list alone.
    if (!body.empty()) headers.emplace_back("content-type", "application/json");
    HttpClient c(port());
    return c.request(method, path, headers, body);
  }

 private:
  static test::Env env(const std::map<std::string, std::string>& extra) {
    test::Env env = {{"AUTH_MODE", std::nullopt},
                     {"VESTREL_API_TOKEN", std::nullopt},
                     {"VESTREL_SIM_SOURCES", std::nullopt},
                     {"VESTREL_DESTINATIONS", std::nullopt}};
    // Applied last, so a test's own AUTH_MODE replaces the empty default above.
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }
};

// The code of the one WARN line, or empty when the line is not there as it should be.
std::string logged_code(SetupServer& s) {
  auto lines = s.code_lines();
  EXPECT_EQ(lines.size(), 1u);
  // EXPECT does not stop the function, so this return keeps `lines[0]` from being read on an empty
  // list.
  if (lines.size() != 1) return {};
  static const std::regex re(R"( WARN vestrel::auth: .* code=([A-Za-z0-9_-]{22})$)");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(lines[0], m, re)) << lines[0];
  EXPECT_NE(lines[0].find(kCodeMessage), std::string::npos) << lines[0];
  // A failed search leaves `m` without groups, and the result is then empty.
  return m.size() > 1 ? m[1].str() : std::string();
}

// With nullopt the `setup_code` key is absent altogether. The spaces around the name are
// deliberate: the reply and the users file must show plain "alice".
std::string setup_body(std::optional<std::string> code) {
  nlohmann::json b{{"user", "  alice  "}, {"password", "password1"}};
  if (code) b["setup_code"] = *code;
  return b.dump();
}

TEST(SetupE2e, TheConsoleCodeClaimsTheBoxOnce) {
  TempDir dir;
  const auto users = dir / "users.txt";
  test::write_file(users, "# no users yet\n");
  const std::map<std::string, std::string> env = {
      {"AUTH_MODE", "users_file"}, {"VESTREL_USERS_FILE", users.string()}, {"VESTREL_SESSION_SECRET", "e2e-secret"}};

  std::string earlier;
  {
    SetupServer first(dir, env);
    ASSERT_TRUE(first.listening()) << first.process().text();
    earlier = logged_code(first);
  }
  SetupServer s(dir, env);
  ASSERT_TRUE(s.listening()) << s.process().text();
  const std::string code = logged_code(s);
  ASSERT_EQ(code.size(), 22u);
  EXPECT_NE(code, earlier);
  EXPECT_EQ(s.call("GET", "/auth/setup/status").body, R"({"needs_setup":true})");

  // Three refusals: no code, a made-up one of the right length (22 characters), and the real code
  // of the previous run.
  for (std::optional<std::string> bad : {std::optional<std::string>(), std::optional<std::string>("0123456789abcdefghijkl"),
                                         std::optional<std::string>(earlier)}) {
    Reply r = s.call("POST", "/auth/setup", setup_body(bad));
    EXPECT_EQ(r.status, 403u) << bad.value_or("(none)");
    EXPECT_EQ(r.body, R"({"error":"invalid_setup_code"})");
  }
  EXPECT_EQ(test::read_file(users), "# no users yet\n");

  Reply ok = s.call("POST", "/auth/setup", setup_body(code));
  ASSERT_EQ(ok.status, 200u) << ok.body;
  EXPECT_EQ(ok.body, R"({"ok":true,"user":"alice"})");
  ASSERT_EQ(ok.count("set-cookie"), 1u);
  static const std::regex cookie_re(R"(^session=[A-Za-z0-9_-]+\.[0-9a-f]{64}; HttpOnly; SameSite=Lax; Path=/; Max-Age=43200$)");
  EXPECT_TRUE(std::regex_match(ok.header("set-cookie").value(), cookie_re)) << *ok.header("set-cookie");
  // Matches the whole file: the placeholder comment is gone and one admin line remains, with a
  // bcrypt hash of cost 12 (53 characters of salt and digest).
  static const std::regex file_re(R"(^alice:admin:\$2b\$12\$[./A-Za-z0-9]{53}\n$)");
  EXPECT_TRUE(std::regex_match(test::read_file(users), file_re)) << test::read_file(users);

  // The right code now gets 409, not the 403 of a wrong one.
  Reply again = s.call("POST", "/auth/setup", setup_body(code));
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.body, R"({"error":"already_initialized"})");

  // Signed in by the setup's own cookie.
  ASSERT_TRUE(ok.header("set-cookie"));
  Reply state = s.call("GET", "/auth/admin/state", {}, {{"cookie", ok.cookie()}});
  EXPECT_NE(state.body.find(R"("self":"alice")"), std::string::npos) << state.body;

  s.process().interrupt();
  // The old process must be gone before the next one opens the same state folder.
  ASSERT_TRUE(s.process().wait_exit(20s));
  SetupServer after(dir, env);
  ASSERT_TRUE(after.listening()) << after.process().text();
  EXPECT_TRUE(after.code_lines().empty());
  EXPECT_EQ(after.call("GET", "/auth/setup/status").body, R"({"needs_setup":false})");
}

TEST(SetupE2e, ARotatedTokenLastsUntilTheProcessEnds) {
  TempDir dir;
  const std::map<std::string, std::string> env = {{"AUTH_MODE", "token"}, {"VESTREL_API_TOKEN", "env-token"}};
  auto admitted = [](SetupServer& s, const std::string& token) {
    return s.call("GET", "/auth/admin/state", {}, {{"authorization", "Bearer " + token}}).status;
  };
  std::string rotated;
  {
    SetupServer s(dir, env);
    ASSERT_TRUE(s.listening()) << s.process().text();
    EXPECT_TRUE(s.code_lines().empty());
    Reply r = s.call("POST", "/auth/admin/token/rotate", {}, {{"authorization", "Bearer env-token"}});
    ASSERT_EQ(r.status, 200u) << r.body;
    rotated = nlohmann::json::parse(r.body)["token"].get<std::string>();
    // The shape of two version 4 UUIDs written without dashes, 64 hex digits in all.
    EXPECT_TRUE(std::regex_match(rotated, std::regex("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{27}4[0-9a-f]{3}[89ab][0-9a-f]{15}$")))
        << rotated;
    EXPECT_EQ(admitted(s, "env-token"), 401u);
    EXPECT_EQ(admitted(s, rotated), 200u);
  }
  SetupServer s(dir, env);
  ASSERT_TRUE(s.listening()) << s.process().text();
  // Same folder and environment, yet the environment's token is valid again and the rotated one is
  // refused: rotation does not outlive the process.
  EXPECT_EQ(admitted(s, "env-token"), 200u);
  EXPECT_EQ(admitted(s, rotated), 401u);
}

}  // namespace
}  // namespace vestrel
