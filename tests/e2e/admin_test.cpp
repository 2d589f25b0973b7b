// The administration endpoints on the running server: /healthz without a credential, the
// update check against a fake manifest server and an untrusted TLS server, and PUT /settings
// with its exact refusals, its normalising, its events and its files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "fakes/manifest_server.hpp"
#include "auth/password.hpp"
#include "support/certs.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/tcp_client.hpp"
#include "support/vestrel_server.hpp"

namespace vestrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Fields;
using test::HttpClient;
using test::Reply;
using test::TempDir;

// The server in users_file mode with one admin ("ada", password "pw"), its stores in `dir`.
class Vestrel : public test::VestrelServer {
 public:
  // The state folder and the environment are arguments to the base constructor, so env() writes
  // the users file before the server starts. A failed start is only an EXPECT here, since gtest's
  // ASSERT macros cannot be used in a constructor.
  Vestrel(const TempDir& dir, const std::map<std::string, std::string>& extra = {})
      : VestrelServer(dir / "state", env(dir, extra)), dir_(dir) {
    EXPECT_TRUE(listening());
  }

  // Logs in on first use and keeps the session cookie for the later calls; an empty cookie_ means
  // no login yet. The user and password must match the line env() writes.
  std::string cookie() {
    if (cookie_.empty()) {
      HttpClient c(port());
      auto r = c.request("POST", "/auth/login", {{"content-type", "application/json"}}, R"({"user":"ada","pass":"pw"})");
      EXPECT_EQ(r.status, 200u) << r.body;
      cookie_ = r.cookie();
    }
    return cookie_;
  }
  // Opens a connection of its own for each request. The first call also logs in, because cookie()
  // runs while the headers are built.
  Reply call(std::string_view method, std::string_view path, std::string_view body = {}) {
    HttpClient c(port());
    return c.request(method, path, {{"cookie", cookie()}, {"content-type", "application/json"}}, body);
  }
  // Opens the event socket under the same session. The result can be null after a refused upgrade,
  // with status and body in the failure message, so a caller asserts it before reading.
  std::unique_ptr<test::WsClient> events() {
    Reply reply;
    auto ws = test::WsClient::connect(port(), "/ws", {{"cookie", cookie()}}, &reply);
    EXPECT_TRUE(ws) << reply.status << " " << reply.body;
    return ws;
  }
  test::Process& proc() { return process(); }
  std::filesystem::path state(std::string_view name) const { return dir_ / "state" / name; }

 private:
  // Static because it runs before dir_ and cookie_ are constructed; it may use only its arguments.
  static test::Env env(const TempDir& dir, const std::map<std::string, std::string>& extra) {
    auto hash = auth::hash_password("pw", 4);
    EXPECT_TRUE(hash);
    // One line per user, as name:role:hash. value_or keeps a failed hash from being dereferenced,
    // as the EXPECT above does not stop the function.
    test::write_file(dir / "users.txt", "ada:admin:" + hash.value_or("") + "\n");
    test::Env env = {{"AUTH_MODE", "users_file"},
                     {"VESTREL_API_TOKEN", std::nullopt},
                     {"VESTREL_USERS_FILE", (dir / "users.txt").string()},
                     {"VESTREL_SESSION_SECRET", "e2e-secret"},
                     {"VESTREL_SIM_SOURCES", "CAM 1=bars,Mic=tone"},
                     {"VESTREL_DESTINATIONS", "Out 1"}};
    // Applied last, so a test's own value replaces a default of the same name.
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }

  // A reference, so the TempDir must outlive the server; the tests declare it first and it is
  // destroyed last.
  const TempDir& dir_;
  std::string cookie_;
};

TEST(AdminE2e, HealthWithoutCredential) {
  TempDir dir;
  Vestrel v(dir);
  HttpClient c(v.port());
  Reply r = c.get("/healthz");
  ASSERT_EQ(r.status, 200u) << r.body;
  json h = json::parse(r.body);
  // Generic value: keys sorted.
  std::vector<std::string> keys;
  for (auto it = h.begin(); it != h.end(); ++it) keys.push_back(it.key());
  // Compared as a whole list, so a key added to or dropped from the document fails here.
  // destinations_off_network is not among them, as no destination is off the network.
  EXPECT_EQ(keys, (std::vector<std::string>{"amplifiers", "destinations", "directed_connect", "discovery_server",
                                            "failover", "failovers", "git_hash", "preview_active", "sources", "status",
                                            "uptime_secs", "version"}));
  EXPECT_EQ(h["git_hash"], "unknown");
  EXPECT_EQ(h["status"], "ok");
  EXPECT_EQ(h["version"], "0.1.0");
  EXPECT_EQ(h["directed_connect"], false);
  EXPECT_EQ(h["destinations"], 1);
  EXPECT_EQ(h["preview_active"], false);
  EXPECT_EQ(h["failover"].dump(), R"({"in_sync":false,"peer_addr":"","peer_up":false,"role":"standalone","state":"active"})");
  // Sources turn up some time after the port opens, so this polls for about 4 s (200 times 20 ms).
  // Running out of time is not a failure by itself; the comparison below decides.
  for (int i = 0; i < 200; ++i) {
    h = json::parse(c.get("/healthz").body);
    if (h["sources"] >= 2) break;
    std::this_thread::sleep_for(20ms);
  }
  // Compared with the length of the list rather than with 2, since the loop accepts any count from
  // 2 upwards.
  EXPECT_EQ(h["sources"], json::parse(v.call("GET", "/sources").body).size());
}

TEST(AdminE2e, UpdateCheck) {
  test::ManifestServer manifest;
  manifest.on("/m.json", {200, {}, R"({"version":"0.1.1"})"});
  {
    // The first server gets no manifest URL, and the scope stops it before the second one starts
    // with a folder of its own.
    TempDir dir;
    Vestrel v(dir);
    EXPECT_EQ(v.call("GET", "/update/check").body,
              R"({"current_version":"0.1.0","current_build_date":"2026-07-02","checked":false,"update_available":false})");
  }
  TempDir dir;
  // The URL is fixed at start-up, but the document behind it is not: the cases below swap the
  // manifest under this one running server.
  Vestrel v(dir, {{"VESTREL_UPDATE_MANIFEST_URL", manifest.url("/m.json")}});
  // Compared as text, which pins the key order too. latest_version appears here and is left out of
  // the unchecked answer above.
  EXPECT_EQ(v.call("GET", "/update/check").body,
            R"({"current_version":"0.1.0","current_build_date":"2026-07-02","checked":true,"update_available":true,"latest_version":"0.1.1"})");
  struct Case {
    const char* version;
    bool newer;
  };
  for (const auto& c : std::initializer_list<Case>{{"0.1", false},
                                                   {"0.1.0.0", false},
                                                   {"0.0.9", false},
                                                   {"0.1.1", true},
                                                   {"0.2", true},
                                                   {"0.1.0.1", true},
                                                   {"0.2.0-beta", true},
                                                   {"v0.2", true}}) {
    // Replaced before each request, so a result remembered from the previous case would fail the
    // checks below.
    manifest.on("/m.json", {200, {}, json{{"version", c.version}}.dump()});
    json r = json::parse(v.call("GET", "/update/check").body);
    EXPECT_EQ(r["checked"], true) << c.version;
    EXPECT_EQ(r["update_available"], c.newer) << c.version;
    // The manifest's text comes back unchanged: v0.2 keeps its v although the comparison reads
    // past it.
    EXPECT_EQ(r["latest_version"], c.version);
  }
}

TEST(AdminE2e, UpdateCheckTrustsNoSelfSignedServer) {
  TempDir dir;
  // Leaves self.crt and self.key in the folder, the two paths handed to s_server below.
  test::TestPki::get().rogue_ca.write(dir.path(), "self");
  const auto port = test::free_port();
  test::Process s_server(test::ProcessOptions{
      .program = "/usr/bin/openssl",
      .args = {"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", (dir / "self.crt").string(), "-key",
               (dir / "self.key").string(), "-www", "-quiet"}});
  // Waits until the TLS server accepts connections. Without this, a refused connection would give
  // the same "checked":false and the test would say nothing about the certificate.
  for (int i = 0; i < 200 && !test::Client(port).connected(); ++i) std::this_thread::sleep_for(20ms);
  Vestrel v(dir, {{"VESTREL_UPDATE_MANIFEST_URL", "https://127.0.0.1:" + std::to_string(port) + "/m.json"}});
  Reply r = v.call("GET", "/update/check");
  EXPECT_EQ(r.status, 200u);
  // A failed check is still a 200, with the same body as when no manifest URL is set.
  EXPECT_EQ(r.body, R"({"current_version":"0.1.0","current_build_date":"2026-07-02","checked":false,"update_available":false})");
  s_server.terminate();
}

TEST(AdminE2e, SettingsRefusalsNormalisingEventsAndFiles) {
  TempDir dir;
  Vestrel v(dir);
  const std::string http_port = std::to_string(v.port());
  // The HTTP port is known only once the server runs, so both the request and the expected text
  // are built from it.
  Reply r = v.call("PUT", "/settings", R"({"swp08_port":)" + http_port + "}");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, R"({"error":"SW-P-08 port )" + http_port + R"( collides with the HTTP port"})");
  r = v.call("PUT", "/settings", R"({"swp08_port":2008,"videohub_port":2008})");
  EXPECT_EQ(r.body, R"({"error":"invalid settings: SW-P-08 and Videohub ports must differ"})");
  r = v.call("PUT", "/settings", R"({"failover":{"role":"primary","peer_addr":"127.0.0.1:9"}})");
  EXPECT_EQ(r.body, R"({"error":"invalid settings: a Primary/Backup/Processor needs a peer secret"})");
  // A value of the wrong type fails while the body is being read, hence 422 instead of the 400 for
  // values that conflict. Only the start of the text is compared, up to the path of the field.
  r = v.call("PUT", "/settings", R"({"tally":{"port":"x"}})");
  EXPECT_EQ(r.status, 422u);
  EXPECT_TRUE(r.body.starts_with("Failed to deserialize the JSON body into the target type: tally.port: ")) << r.body;

  // Opened after the refusals, so the first event read belongs to the accepted PUT below.
  auto ws = v.events();
  ASSERT_TRUE(ws);
  r = v.call("PUT", "/settings",
             R"({"discovery":{"manage":true,"server_addr":"  "},"failover":{"role":"primary","peer_addr":"127.0.0.1:9","peer_secret":"s3cret"},
                 "tally":{"kind":"obs","host":"127.0.0.1","port":4455,"password":"obs-pw"}})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json::parse(r.body)["settings"]["discovery"]["server_addr"], "127.0.0.1:5959");
  // The primary's sync task now runs and reports every tick with failover_changed of its own.
  auto next_besides_ticks = [&](std::chrono::milliseconds limit) {
    for (auto m = ws->read(limit); m; m = ws->read(limit))
      if (*m != R"({"event":"failover_changed"})") return m;
    return std::optional<std::string>();
  };
  // The order matters: the role change is announced before settings_changed, so this one is read
  // directly and not through the helper that would skip it.
  EXPECT_EQ(ws->read(), R"({"event":"failover_changed"})");
  EXPECT_EQ(next_besides_ticks(5s), R"({"event":"settings_changed"})");
  // The file holds the normalised address, not the blanks that were sent.
  EXPECT_NE(test::read_file(v.state("ndi-config.v1.json")).find("127.0.0.1:5959"), std::string::npos);

  // GET's view sent back: the secret and the OBS password stay, nothing is applied.
  json view = json::parse(v.call("GET", "/settings").body);
  // Neither secret is in the view, so the PUT below cannot send them back and the server has to
  // keep its own.
  EXPECT_EQ(view.dump().find("s3cret"), std::string::npos);
  EXPECT_EQ(view.dump().find("obs-pw"), std::string::npos);
  // With both files gone, whether each one exists after the next PUT tells whether that PUT wrote
  // it.
  std::filesystem::remove(v.state("ndi-config.v1.json"));
  std::filesystem::remove(v.state("vestrel-settings.json"));
  r = v.call("PUT", "/settings", view["settings"].dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(next_besides_ticks(5s), R"({"event":"settings_changed"})");
  // One settings_changed and no more; ticks of the sync task do not count.
  EXPECT_FALSE(next_besides_ticks(300ms));
  // The NDI file stays absent because the settings were identical, while the settings file is
  // written again with both secrets in it.
  EXPECT_FALSE(std::filesystem::exists(v.state("ndi-config.v1.json")));
  const std::string file = test::read_file(v.state("vestrel-settings.json"));
  // The search text has a space after the colon, so it depends on the file's indented JSON layout.
  EXPECT_NE(file.find("\"peer_secret\": \"s3cret\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"password\": \"obs-pw\""), std::string::npos) << file;
  EXPECT_EQ(v.proc().text().find("s3cret"), std::string::npos);

  // A settings file that cannot be replaced: 500 "applied but not saved", an ERROR line, and
  // the new values in force.
  std::filesystem::remove(v.state("vestrel-settings.json"));
  // A directory with something in it cannot be replaced by a file, and unlike permission bits this
  // also holds when the tests run as root.
  std::filesystem::create_directories(v.state("vestrel-settings.json") / "blocker");
  r = v.call("PUT", "/settings", R"({"videohub_port":9990})");
  EXPECT_EQ(r.status, 500u) << r.body;
  EXPECT_TRUE(r.body.starts_with(R"({"error":"applied but not saved: )")) << r.body;
  // The log line reaches the test by another way than the HTTP answer, so it may come later and is
  // waited for.
  EXPECT_TRUE(v.proc().wait_for_line("failed to persist settings", 5s));
  // The settings file cannot have taken 9990, so this value comes from the running server.
  EXPECT_EQ(json::parse(v.call("GET", "/settings").body)["settings"]["videohub_port"], 9990);
}

// The record's own refusals answer before the rule of texts, the tally host alike for every
// kind; an NDI configuration file that cannot be written is 500 "applied but not saved".
TEST(AdminE2e, SettingsTextsFollowTheRecordAndAnUnwritableNdiFileIsReported) {
  TempDir dir;
  Vestrel v(dir);
  const std::string malformed = R"({"error":"invalid settings: switcher host is empty or malformed"})";
  // The raw literal sends the six characters of the JSON escape, so the host holds a NUL only
  // after the server has parsed it.
  for (const char* kind : {"none", "tricaster", "vmix"}) {
    Reply r = v.call("PUT", "/settings",
                     std::string(R"({"tally":{"kind":")") + kind + R"(","host":"a\u0000b","port":80}})");
    EXPECT_EQ(r.status, 400u) << kind;
    EXPECT_EQ(r.body, malformed) << kind;
  }
  // Both a malformed host and a discovery address with a control character: the record's text.
  Reply both = v.call("PUT", "/settings", R"({"tally":{"kind":"none","host":"a b"},"discovery":{"server_addr":"x\u0001"}})");
  EXPECT_EQ(both.body, malformed);
  // The same address sent without the bad host gets its own refusal, which shows that above the
  // host was merely judged first.
  EXPECT_EQ(v.call("PUT", "/settings", R"({"discovery":{"server_addr":"x\u0001"}})").body,
            R"({"error":"discovery.server_addr: contains a control character"})");
  // A host of spaces alone passes with kind none, unlike "a b". This accepted PUT also writes the
  // file that the next line searches.
  EXPECT_EQ(v.call("PUT", "/settings", R"({"tally":{"kind":"none","host":"  "}})").status, 200u);
  EXPECT_EQ(test::read_file(v.state("vestrel-settings.json")).find("a\\u0000b"), std::string::npos);

  // The two obstacles differ: a directory cannot be opened for writing, while opening a FIFO that
  // has no reader normally blocks. The PUT has to answer 500 for both and not hang.
  for (const char* blocker : {"directory", "fifo"}) {
    SCOPED_TRACE(blocker);
    const auto ndi_file = v.state("ndi-config.v1.json");
    // remove_all, because the first pass leaves a directory that is not empty.
    std::filesystem::remove_all(ndi_file);
    if (std::string_view(blocker) == "directory") {
      std::filesystem::create_directories(ndi_file / "blocker");
    } else {
      ASSERT_EQ(::mkfifo(ndi_file.c_str(), 0600), 0);
    }
    const std::string addr = std::string("10.0.0.") + (blocker[0] == 'd' ? "1" : "2") + ":5959";
    Reply r = v.call("PUT", "/settings", R"({"discovery":{"server_addr":")" + addr + R"("}})");
    EXPECT_EQ(r.status, 500u) << r.body;
    EXPECT_TRUE(r.body.starts_with(R"({"error":"applied but not saved: ndi-config.v1.json: )")) << r.body;
    EXPECT_EQ(json::parse(v.call("GET", "/settings").body)["settings"]["discovery"]["server_addr"], addr);
    // The failed NDI file does not hold up the others: vestrel-access.json already has the new
    // address.
    EXPECT_NE(test::read_file(v.state("vestrel-access.json")).find(addr), std::string::npos);
  }
}

// A PUT identical to the stored settings leaves the managed discovery child running as it was.
TEST(AdminE2e, IdenticalSettingsKeepTheManagedDiscoveryChild) {
  TempDir dir;
  const auto pids = dir / "ds-pids";
  Vestrel v(dir, {{"NDI_DISCOVERY_SERVER_BIN", std::string(VESTREL_SOURCE_DIR) + "/tests/fakes/ndi-discovery-server"},
                  {"NDI_DISCOVERY_MANAGE", "on"},
                  {"NDI_DISCOVERY_SERVER", "127.0.0.1:5960"},
                  {"FAKE_DS_PIDFILE", pids.string()}});
  // Reads the pid file anew on each call. Each line is one start of the fake child, so a restart
  // shows as a second line.
  auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(test::read_file(pids));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  // The child starts on its own schedule; this allows it about 5 s (250 times 20 ms).
  for (int i = 0; i < 250 && lines().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(lines().size(), 1u);
  json view = json::parse(v.call("GET", "/settings").body);
  EXPECT_EQ(view["can_host_discovery"], true);
  EXPECT_EQ(view["discovery_status"]["managed"], true);
  Reply r = v.call("PUT", "/settings", view["settings"].dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  // A restart could come after the answer, so a second pid gets half a second to show up before
  // the count.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_EQ(json::parse(r.body)["discovery_status"]["running"], true);
  // Signal 0 delivers nothing and only tests that the process exists.
  EXPECT_EQ(::kill(std::stoi(lines()[0]), 0), 0);  // still the same, running child
}

// A standalone box given its peer secret by the environment (a controller of processing
// nodes): the settings GET shows, sent back as they are, change nothing, so the secret stays
// and the peer endpoints keep answering, after a restart too. Moving the box to standalone
// from a pair role still drops the pair's secret.
TEST(AdminE2e, SettingsSentBackKeepAStandaloneBoxsEnvironmentSecret) {
  TempDir dir;
  const std::map<std::string, std::string> env = {{"VESTREL_PEER_SECRET", "node-secret"}};
  // Sends the peer secret and no cookie, so the status depends on that secret alone: 200 when it
  // is the box's own, 401 otherwise.
  auto heartbeat = [](Vestrel& v, const std::string& secret) {
    HttpClient c(v.port());
    return c.request("GET", "/peer/heartbeat", {{"x-peer-secret", secret}}).status;
  };
  {
    // The scope ends this server before the next block starts another on the same folder, which
    // makes that one the restart.
    Vestrel v(dir, env);
    json view = json::parse(v.call("GET", "/settings").body);
    // The view shows only the flag peer_secret_set, so what is sent back below has no secret in
    // it.
    ASSERT_EQ(view["settings"]["failover"], json({{"peer_addr", ""}, {"peer_secret_set", true}, {"role", "standalone"}}));
    EXPECT_EQ(heartbeat(v, "node-secret"), 200u);
    auto events = v.events();
    Reply r = v.call("PUT", "/settings", view["settings"].dump());
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(json::parse(r.body)["settings"]["failover"]["peer_secret_set"], true);
    // A plain read is enough here: a failover_changed would arrive first and fail the comparison.
    EXPECT_EQ(events->read(2s), R"({"event":"settings_changed"})");  // no failover_changed
    EXPECT_EQ(heartbeat(v, "node-secret"), 200u);
    EXPECT_EQ(heartbeat(v, "wrong"), 401u);
  }
  {
    Vestrel v(dir, env);
    EXPECT_EQ(json::parse(v.call("GET", "/settings").body)["settings"]["failover"]["peer_secret_set"], true);
    EXPECT_EQ(heartbeat(v, "node-secret"), 200u);
    // A secret named with the role standalone is not taken, as before: the box has none.
    Reply r = v.call("PUT", "/settings", R"({"failover":{"role":"standalone","peer_secret":"other"}})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(json::parse(r.body)["settings"]["failover"]["peer_secret_set"], false);
    // Neither secret works any more: the offered one was not taken, and the one from the
    // environment was dropped by the same PUT.
    EXPECT_EQ(heartbeat(v, "node-secret"), 401u);
    EXPECT_EQ(heartbeat(v, "other"), 401u);
  }
  // A fresh folder, so that nothing stored by the standalone box reaches the pair box.
  TempDir pair_dir;
  Vestrel p(pair_dir, {{"VESTREL_PEER_SECRET", "pair-secret"}, {"VESTREL_ROLE", "primary"}, {"VESTREL_PEER", "127.0.0.1:9"}});
  json view = json::parse(p.call("GET", "/settings").body);
  // Only the role changes; the rest of the view goes back as it came. Leaving the pair role is
  // enough to drop the secret.
  view["settings"]["failover"]["role"] = "standalone";
  Reply r = p.call("PUT", "/settings", view["settings"].dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json::parse(r.body)["settings"]["failover"]["peer_secret_set"], false);
  EXPECT_EQ(heartbeat(p, "pair-secret"), 401u);
}

}  // namespace
}  // namespace vestrel
