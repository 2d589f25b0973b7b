// The NDI network services against the built server: the access endpoints and the two files
// they keep, the supervised discovery server (what the child gets, restarts, shutdown, kill -9,
// a failed start), the receiver endpoints on the simulated network, directed-connect targets
// that must be valid hosts, and the reconcile loop nudging a fake monitor on port 80.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/studio_monitor.hpp"
#include "network/studio_monitor.hpp"
#include "support/await.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/vestrel_server.hpp"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::Fields;
using test::HttpClient;
using test::Process;
using test::Reply;
using test::TempDir;

const Fields kBearer = {{"authorization", "Bearer e2e-token"}};
const Fields kJson = {{"authorization", "Bearer e2e-token"}, {"content-type", "application/json"}};
// The path starts at the source directory because the server does not start a relative executable,
// which UnstartableExecutableIsRetriedEveryTwoSeconds checks.
const fs::path kFakeDs = fs::path(VESTREL_SOURCE_DIR) / "tests/fakes/ndi-discovery-server";

using test::eventually;
const auto alive = test::process_exists;

// The server without destinations, its fake discovery server writing its pids beside the stores.
class Vestrel : public test::VestrelServer {
 public:
  // The directory is kept by reference, so the TempDir must outlive the server; the tests declare
  // it first. Two servers can follow each other on one directory, which is how a later start is
  // tested. The port is given only when a test wants a particular one.
  Vestrel(const TempDir& dir, const std::map<std::string, std::string>& extra = {}, std::uint16_t port = 0)
      : VestrelServer(dir, env(dir, extra), {.port = port}), dir_(dir) {}
  ::testing::AssertionResult ready() { return listening(); }
  Process& proc() { return process(); }
  // Pids come back in the order they were written, so [0] is the first child and [1] its
  // replacement. When no child has ever written the file the stream fails at once and the result
  // is empty, which the tests read as "nothing was started".
  std::vector<pid_t> ds_pids() const {
    std::vector<pid_t> out;
    std::ifstream in(dir_.path() / "ds-pids");
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }

 private:
  // Static and given the directory as an argument, because it runs while the base class is being
  // built, before dir_ is bound. The extra values go in last, so a test can replace a default as
  // well as add to it.
  static test::Env env(const TempDir& dir, const std::map<std::string, std::string>& extra) {
    test::Env env = {{"VESTREL_DESTINATIONS", std::nullopt}, {"FAKE_DS_PIDFILE", (dir.path() / "ds-pids").string()}};
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }
  const TempDir& dir_;
};

// ---- access ---------------------------------------------------------------------------------

TEST(E2eAccess, EditsReachBothFilesAndTheEventStream) {
  TempDir dir;
  Vestrel v(dir);
  ASSERT_TRUE(v.ready());
  // The whole body is compared, so this also fixes the order of the keys and the empty `ndi`
  // object of a box with nothing configured.
  EXPECT_EQ(v.get("/access/config").body,
            R"({"access":{"discovery_server":"","discovery_server_backup":"","external_sources":[],"recv_groups":[],"send_groups":[]},"ndi_config":{"ndi":{}}})");
  // Connected before the first change, so that its event cannot be missed.
  auto ws = test::WsClient::connect(v.port(), "/ws", kBearer);
  ASSERT_TRUE(ws);

  // Names are trimmed, then blanks and repeats are dropped: " A " and "A" become one A, "" and " "
  // vanish, and "b " becomes b, which stays beside B because case counts.
  Reply put = v.call("PUT", "/access/groups", R"({"send":[" A ","A","","B","b "," "],"recv":["r1"]})");
  EXPECT_EQ(put.status, 200u);
  EXPECT_EQ(put.body, R"({"recv":["r1"],"send":["A","B","b"]})");
  EXPECT_EQ(ws->read(5s).value_or("(none)"), R"({"event":"access_changed"})");
  // The NDI file holds the groups as one comma-joined string, while the access store keeps them as
  // an array.
  EXPECT_NE(v.file("ndi-config.v1.json").find(R"("send": "A,B,b")"), std::string::npos) << v.file("ndi-config.v1.json");
  EXPECT_EQ(v.get("/access/groups").body, R"({"recv":["r1"],"send":["A","B","b"]})");

  // A refused body writes and publishes nothing: the next event is the next change's.
  const std::string store_before = v.file("vestrel-access.json");
  Reply no_ip = v.call("POST", "/access/external-sources", R"({"name":"x"})");
  EXPECT_EQ(no_ip.status, 422u);
  EXPECT_EQ(v.file("vestrel-access.json"), store_before);

  // Both fields are trimmed, and the reply is the whole list rather than the new entry.
  EXPECT_EQ(v.call("POST", "/access/external-sources", R"({"name":" far ","ip":" 10.0.0.5 "})").body, R"([{"ip":"10.0.0.5","name":"far"}])");
  EXPECT_EQ(ws->read(5s).value_or("(none)"), R"({"event":"access_changed"})");

  // With both files gone, their return can only come from the DELETE. It matches no entry, yet it
  // writes both files and publishes an event, and the reply still lists "far" because the server
  // answers from memory.
  fs::remove(dir.path() / "ndi-config.v1.json");
  fs::remove(dir.path() / "vestrel-access.json");
  Reply del = v.call("DELETE", "/access/external-sources", R"({"name":"nobody"})");
  EXPECT_EQ(del.status, 200u);
  EXPECT_EQ(del.body, R"([{"ip":"10.0.0.5","name":"far"}])");
  EXPECT_EQ(ws->read(5s).value_or("(none)"), R"({"event":"access_changed"})");
  EXPECT_TRUE(fs::exists(dir.path() / "ndi-config.v1.json"));
  EXPECT_TRUE(fs::exists(dir.path() / "vestrel-access.json"));
}

// Any of the 32 changes may win. What matters is that the reply, the access store and the NDI file
// all name the same winner; writes of the two files that interleaved between requests could leave
// them naming different groups.
TEST(E2eAccess, ConcurrentChangesLeaveFilesAndRecordAgreeing) {
  TempDir dir;
  Vestrel v(dir);
  ASSERT_TRUE(v.ready());
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&, i] {
      HttpClient c(v.port(), 15s);
      // The pieces join into one body: for i = 7 it is {"send":["g7"],"recv":[]}. Each thread uses
      // a group of its own, so the name left at the end tells which change won.
      Reply r = c.request("PUT", "/access/groups", kJson, R"({"send":["g)" + std::to_string(i) + R"("],"recv":[]})");
      EXPECT_EQ(r.status, 200u);
    });
  }
  for (auto& t : threads) t.join();
  const json groups = json::parse(v.get("/access/groups").body);
  ASSERT_EQ(groups["send"].size(), 1u);
  const std::string last = groups["send"][0];
  EXPECT_EQ(json::parse(v.file("vestrel-access.json"))["send_groups"], json::array({last}));
  EXPECT_EQ(json::parse(v.file("ndi-config.v1.json"))["ndi"]["groups"]["send"], last);
}

// What other NDI tools left in the machine's file: groups, an address, a discovery server and
// members of their own, in their own layout.
constexpr std::string_view kMachineNdiConfig = R"({
    "ndi": {"groups": {"send": "Studio A, Studio B", "recv": "Public"},
            "networks": {"ips": "10.0.0.5", "discovery": "10.0.0.9:5959"},
            "rudp": {"send": {"enable": true}}},
    "other tool": [1, 2]
})";

// Two servers run one after the other on the same directory. The first finds only the machine's
// file and takes its values over; the second finds the access store the first one left. The inner
// scopes and the checked stop() keep the two from running at once.
TEST(E2eAccess, AFirstStartTakesTheMachineNdiSettingsAndLeavesTheirFile) {
  TempDir dir;
  const fs::path file = dir.path() / "ndi-config.v1.json";
  test::write_file(file, kMachineNdiConfig);
  {
    Vestrel v(dir);
    ASSERT_TRUE(v.ready());
    // Compared byte for byte: parsing and writing the file again would lose its layout, even with
    // equal values.
    EXPECT_EQ(v.file("ndi-config.v1.json"), kMachineNdiConfig);
    EXPECT_TRUE(v.process().wait_for_line(
        "first start: took the machine's NDI settings from ndi-config.v1.json taken=send_groups Studio A,Studio B; "
        "recv_groups Public; ips 10.0.0.5; discovery_server 10.0.0.9:5959", 1s))
        << v.process().text();
    const json access = json::parse(v.get("/access/config").body)["access"];
    EXPECT_EQ(access["send_groups"], json::array({"Studio A", "Studio B"}));
    EXPECT_EQ(access["recv_groups"], json::array({"Public"}));
    // The file gives an address without a name, so the address also serves as the name.
    EXPECT_EQ(access["external_sources"], json::parse(R"([{"ip":"10.0.0.5","name":"10.0.0.5"}])"));
    EXPECT_EQ(access["discovery_server"], "10.0.0.9:5959");
    EXPECT_EQ(json::parse(v.get("/settings").body)["settings"]["discovery"]["server_addr"], "10.0.0.9:5959");
    ASSERT_TRUE(v.stop());
  }
  {
    // The box now manages those values: a later start leaves the file, a change writes it.
    Vestrel v(dir);
    ASSERT_TRUE(v.ready());
    EXPECT_EQ(v.file("ndi-config.v1.json"), kMachineNdiConfig);
    // A zero wait looks only at what this second process has printed by the time it listens.
    EXPECT_FALSE(v.process().wait_for_line("first start", 0s));
    EXPECT_EQ(v.call("PUT", "/access/groups", R"({"send":["Studio C"],"recv":[]})").status, 200u);
    const json after = json::parse(v.file("ndi-config.v1.json"));
    // The empty recv list removes the key instead of leaving an empty string. The checks after
    // this one show that the change touches the groups alone: the address, the discovery server
    // and the other tools' members are kept.
    EXPECT_EQ(after["ndi"]["groups"], json::parse(R"({"send":"Studio C"})"));
    EXPECT_EQ(after["ndi"]["networks"], json::parse(R"({"discovery":"10.0.0.9:5959","ips":"10.0.0.5"})"));
    EXPECT_EQ(after["ndi"]["rudp"], json::parse(R"({"send":{"enable":true}})"));
    EXPECT_EQ(after["other tool"], json::parse("[1,2]"));
  }
}

// Precedence is decided value by value: the send groups and the discovery server come from the
// environment, while the recv groups and the address, which it does not set, still come from the
// file.
TEST(E2eAccess, TheEnvironmentWinsOverTheMachineNdiSettings) {
  TempDir dir;
  test::write_file(dir.path() / "ndi-config.v1.json", kMachineNdiConfig);
  Vestrel v(dir, {{"NDI_GROUPS_SEND", "Env Group"}, {"NDI_DISCOVERY_SERVER", "10.1.1.1:5959"}});
  ASSERT_TRUE(v.ready());
  const json access = json::parse(v.get("/access/config").body)["access"];
  EXPECT_EQ(access["send_groups"], json::array({"Env Group"}));
  EXPECT_EQ(access["recv_groups"], json::array({"Public"}));
  EXPECT_EQ(access["discovery_server"], "10.1.1.1:5959");
  // The file follows the box: the environment's values are written, the rest stays.
  const json file = json::parse(v.file("ndi-config.v1.json"));
  EXPECT_EQ(file["ndi"]["groups"], json::parse(R"({"recv":"Public","send":"Env Group"})"));
  EXPECT_EQ(file["ndi"]["networks"], json::parse(R"({"discovery":"10.1.1.1:5959","ips":"10.0.0.5"})"));
  EXPECT_EQ(file["other tool"], json::parse("[1,2]"));
}

TEST(E2eAccess, AStartWithoutAnNdiRuntimeLeavesTheMachineFileAlone) {
  TempDir dir;
  const fs::path file = dir.path() / "ndi-config.v1.json";
  const auto empty = dir.path() / "empty";
  fs::create_directory(empty);
  auto start_without_runtime = [&] {
    // The simulation is off and the runtime directory is empty, so there is no NDI library to load
    // and the process ends by itself with status 1.
    return test::run_to_end({.env = {{"AUTH_MODE", "none"},
                                     {"BIND_ADDR", "127.0.0.1"},
                                     {"PORT", std::to_string(test::free_port())},
                                     {"NDI_CONFIG_DIR", dir.path().string()},
                                     {"NDI_RUNTIME_DIR_V6", empty.string()},
                                     {"NO_COLOR", "1"}},
                             .simulated_ndi = false});
  };
  // A first start, and a later one whose access store no longer matches the file.
  test::write_file(file, kMachineNdiConfig);
  EXPECT_EQ(start_without_runtime().status, test::ExitStatus::exited(1));
  EXPECT_EQ(test::read_file(file), kMachineNdiConfig);
  // The access store is written even though the start fails; the NDI file is not. The order
  // matters: the machine's file may change only once the runtime has loaded.
  ASSERT_TRUE(fs::exists(dir.path() / "vestrel-access.json"));
  // The store now says Elsewhere where the file says Studio A and Studio B, so this start has a
  // difference to write out, and must still not do it.
  test::write_file(dir.path() / "vestrel-access.json", R"({"send_groups":["Elsewhere"]})");
  EXPECT_EQ(start_without_runtime().status, test::ExitStatus::exited(1));
  EXPECT_EQ(test::read_file(file), kMachineNdiConfig);
}

// ---- discovery ------------------------------------------------------------------------------

std::map<std::string, std::string> managed(const fs::path& bin, std::string mode = "sleep") {
  // The path is passed on unchanged, so a test can hand in a relative or missing one. The mode
  // reaches the fake through its environment.
  return {{"NDI_DISCOVERY_MANAGE", "true"},
          {"NDI_DISCOVERY_SERVER", "127.0.0.1:5959"},
          {"NDI_DISCOVERY_SERVER_BIN", bin.string()},
          {"FAKE_DS_MODE", mode}};
}

// Follows one supervised child through its whole life: started, inspected through /proc, killed,
// replaced after a pause, and stopped together with the server.
TEST(E2eDiscovery, ManagedChildIsSealedRestartedAndStoppedAtShutdown) {
  TempDir dir;
  Vestrel v(dir, managed(kFakeDs));
  ASSERT_TRUE(v.ready());
  // Listening does not mean that the child is up, so its state is polled.
  ASSERT_TRUE(eventually([&] { return v.get("/discovery/status").body.find(R"("running":true)") != std::string::npos; }));
  EXPECT_NE(v.get("/discovery/status").body.find(R"("server":{"addr":"127.0.0.1:5959","managed":true,"running":true})"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return v.ds_pids().size() == 1; }));
  const pid_t first = v.ds_pids()[0];
  const fs::path proc = fs::path("/proc") / std::to_string(first);
  // The pid is recorded before the process has become `sleep`. The checks below must look at the
  // program that finally runs, so they wait for its name, which /proc ends with a newline.
  ASSERT_TRUE(eventually([&] { return test::read_file(proc / "comm") == "sleep\n"; }));
  // The program opens and closes files of its own as it starts; what it inherited stays.
  const std::vector<std::string> inherited{"0=/dev/null", "1=/dev/null", "2=/dev/null"};
  // Exactly three descriptors, all on /dev/null: the server's sockets, logs and stores must not
  // leak into the child. A listening socket held there, for example, would keep the port taken
  // after the server has gone.
  EXPECT_TRUE(eventually([&] { return test::open_fds(first) == inherited; })) << ::testing::PrintToString(test::open_fds(first));
  // /proc shows the environment the program was started with. The FAKE_DS_ variables do get
  // through, as the pid file proves, so only the server's own settings are held back.
  EXPECT_EQ(test::read_file(proc / "environ").find("VESTREL_"), std::string::npos);

  ::kill(first, SIGKILL);
  ASSERT_TRUE(v.proc().wait_for_line("ndi-discovery-server exited; restarting", 5s));
  // The clock starts when the log line is seen, slightly after the exit itself, so the bound lies
  // below the two-second pause to leave room for that delay.
  auto died = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return v.ds_pids().size() == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - died, 1500ms);
  const pid_t second = v.ds_pids()[1];
  EXPECT_TRUE(alive(second));

  v.proc().interrupt();
  ASSERT_TRUE(v.proc().wait_exit(20s));
  const std::string out = v.proc().text();
  const auto draining = out.find("draining");
  ASSERT_NE(draining, std::string::npos) << out;
  // The search begins at "draining", so the supervisor must stop after draining has begun; the
  // same line printed earlier would not count.
  EXPECT_NE(out.find("discovery-server supervisor stopped", draining), std::string::npos) << out;
  EXPECT_FALSE(alive(second));
}

// SIGKILL gives the server no chance to run its shutdown, so the child's end cannot depend on any
// code in the server that runs at exit.
TEST(E2eDiscovery, ChildDiesWithAKilledRouter) {
  TempDir dir;
  Vestrel v(dir, managed(kFakeDs));
  ASSERT_TRUE(v.ready());
  ASSERT_TRUE(eventually([&] { return v.ds_pids().size() == 1; }));
  const pid_t child = v.ds_pids()[0];
  v.proc().signal(SIGKILL);
  ASSERT_TRUE(v.proc().wait_exit(10s));
  std::this_thread::sleep_for(1s);
  // Reparented to init or a subreaper, it may linger as a zombie only until reaped: not running.
  const std::string stat = test::read_file(fs::path("/proc") / std::to_string(child) / "stat");
  // In /proc stat the state letter follows the program name in parentheses, so ") Z " marks a
  // zombie. Empty text means that the entry is gone.
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
}

// Covers two causes: a path that is refused because it is relative, and an absolute one where no
// file exists. Neither may stop the server, which keeps answering and reports the child as managed
// but not running.
TEST(E2eDiscovery, UnstartableExecutableIsRetriedEveryTwoSeconds) {
  for (fs::path bin : {fs::path("tests/fakes/ndi-discovery-server"), fs::path("/nonexistent/ndi-discovery-server")}) {
    SCOPED_TRACE(bin.string());
    TempDir dir;
    Vestrel v(dir, managed(bin));
    ASSERT_TRUE(v.ready());
    auto errors = [&] {
      auto lines = v.proc().lines();
      return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("ERROR") != std::string::npos && l.find("failed to spawn ndi-discovery-server") != std::string::npos;
      });
    };
    // Waits for the second failure so that the time measured next runs from one retry to another
    // and leaves out the startup. The third must come at least 1500 ms later.
    ASSERT_TRUE(eventually([&] { return errors() >= 2; }, 8s)) << v.proc().text();
    auto second = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return errors() >= 3; }, 8s));
    EXPECT_GE(std::chrono::steady_clock::now() - second, 1500ms);
    EXPECT_NE(v.get("/discovery/status").body.find(R"("managed":true,"running":false)"), std::string::npos);
    if (!bin.is_absolute()) {
      EXPECT_NE(v.proc().text().find("error=executable path is not absolute"), std::string::npos);
    }
  }
}

TEST(E2eDiscovery, BusyHttpPortIsFatalAndLeavesNoChild) {
  TempDir dir;
  // Another server holds the port.
  Vestrel holder(dir);
  ASSERT_TRUE(holder.ready());
  TempDir dir2;
  // A directory of its own keeps this server's stores and pid file apart from the holder's.
  Vestrel v(dir2, managed(kFakeDs), holder.port());
  ASSERT_TRUE(v.proc().wait_exit(20s));
  // The wait above allows for a slow exit; this one only fetches the status.
  EXPECT_EQ(*v.proc().wait_exit(1s), test::ExitStatus::exited(1));
  EXPECT_NE(v.proc().text().find("fatal"), std::string::npos);
  // The child may or may not have been started before the port failed, so an empty list passes
  // too; a pid that was recorded must be gone.
  for (pid_t p : v.ds_pids()) EXPECT_FALSE(alive(p)) << p;
}

TEST(E2eDiscovery, UnmanagedStatusCountsTheNetwork) {
  TempDir dir;
  // The executable is named but management is not switched on, so the path alone must not start a
  // child.
  Vestrel v(dir, {{"NDI_DISCOVERY_SERVER", "127.0.0.1:5960"}, {"NDI_DISCOVERY_SERVER_BIN", kFakeDs.string()}});
  ASSERT_TRUE(v.ready());
  // The finder may still be adding sources: the count must match the list at some moment.
  std::string status;
  EXPECT_TRUE(eventually([&] {
    // Both requests are repeated in each round: if the list had 2 sources and the status already
    // counts 3, the round fails and the next one compares afresh. At least two are required so
    // that an empty network cannot pass.
    const std::size_t n = json::parse(v.get("/sources").body).size();
    status = v.get("/discovery/status").body;
    return n >= 2 && status == R"({"directed_connect":false,"registered_receivers":0,"registered_sources":)" + std::to_string(n) +
                                   R"(,"server":{"addr":"127.0.0.1:5960","managed":false,"running":false}})";
  })) << status;
  EXPECT_TRUE(v.ds_pids().empty());
}

// ---- receivers and directed-connect targets ----------------------------------------------

TEST(E2eReceivers, SimulatedNetworkHasNoneAndRefusesUnsafeTargets) {
  TempDir dir;
  Vestrel v(dir);
  ASSERT_TRUE(v.ready());
  EXPECT_EQ(v.get("/receivers").body, "[]");
  // A receiver id with a control character names no receiver: the engine's answer, as for any.
  for (const char* body : {R"({"receiver_uuid":"r1","source":"CAM 1"})", R"({"receiver_uuid":"r\u0001","source":"CAM 1"})"}) {
    Reply connect = v.call("POST", "/connect", body);
    EXPECT_EQ(connect.status, 503u) << body;
    EXPECT_TRUE(json::parse(connect.body)["error"].get<std::string>().starts_with("unavailable: ")) << connect.body;
  }
  // A missing parameter is a 400 and an unknown receiver a 404, both with plain text instead of a
  // JSON error.
  Reply no_query = v.get("/receivers/audio");
  EXPECT_EQ(no_query.status, 400u);
  EXPECT_EQ(no_query.body, "Failed to deserialize query string: missing field `receiver_uuid`");
  Reply unknown = v.get("/receivers/audio?receiver_uuid=zz");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, "unknown receiver");

  // Taken before the refused requests, to show at the end that none of them left a destination
  // behind.
  const std::string before = v.get("/destinations").body;
  const std::string not_host = R"({"error":"invalid destination: target address is not a valid host or host:port"})";
  for (auto [address, reply] : {std::pair<std::string, std::string>{"mon/x", not_host},
                                {"a@b", not_host},
                                {"m\r\nX: 1", not_host},
                                {":5960", not_host},
                                // the host's rule passes it; the rule of names does not
                                {"mon:12,3", R"({"error":"address: contains a comma"})"}}) {
    // The first four addresses are no host at all: a path, a user part, a line break and a port
    // without a host. The line break is a real CR LF, which in a Host header would begin a header
    // line of its own; dump() escapes it, so it reaches the server inside valid JSON.
    json body = {{"name", "Mon"}, {"kind", "directed_connect"}, {"receiver_name", "Mon"}, {"address", address}};
    Reply r = v.call("POST", "/destinations", body.dump());
    EXPECT_EQ(r.status, 400u) << address;
    EXPECT_EQ(r.body, reply);
  }
  EXPECT_EQ(v.get("/destinations").body, before);
}

// ---- reconcile ------------------------------------------------------------------------------

// A directed-connect destination "Mon" aimed at `host`:9999, with a fake monitor on `host`:80.
class E2eReconcile : public ::testing::Test {
 protected:
  // The monitor listens and the destination is on disk before the server starts, so its first
  // reconcile pass finds both. A skip or a failed assertion here leaves only this function, so
  // each test has to check for them before it goes on.
  void start(const std::string& host, test::FakeMonitor::Script script) {
    if (::geteuid() != 0) GTEST_SKIP() << "port 80 needs root";
    monitor = std::make_unique<test::FakeMonitor>(std::move(script), host, 80);
    if (!monitor->bound()) GTEST_SKIP() << "cannot listen on " << host << ":80";
    json dests = json::array({{{"name", "Mon"}, {"kind", "directed_connect"}, {"target", {{"name", "Mon"}, {"address", host + ":9999"}}}}});
    test::write_file(dir.path() / "vestrel-destinations.json", dests.dump());
    v = std::make_unique<Vestrel>(dir);
    ASSERT_TRUE(v->ready());
  }
  // Members are destroyed in reverse order, so the server goes first, then the monitor, and the
  // directory they use last.
  TempDir dir;
  std::unique_ptr<test::FakeMonitor> monitor;
  std::unique_ptr<Vestrel> v;
};

TEST_F(E2eReconcile, StaleMonitorIsSwitchedOffAndOnAgain) {
  start("127.0.0.2", [](const std::string&) { return test::FakeMonitor::reply(200); });
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(monitor->wait_requests(2, 10s));
  auto reqs = monitor->requests();
  EXPECT_EQ(test::FakeMonitor::body_of(reqs[0].bytes), studio_monitor::kAdvertiserOff);
  // The literal sizes pin the constants themselves: the comparison above would still pass if a
  // constant changed, since the server would send the new text too.
  EXPECT_EQ(test::FakeMonitor::body_of(reqs[0].bytes).size(), 69u);
  EXPECT_EQ(test::FakeMonitor::body_of(reqs[1].bytes), studio_monitor::kAdvertiserOn);
  EXPECT_EQ(test::FakeMonitor::body_of(reqs[1].bytes).size(), 68u);
  // The request goes to port 80 and its Host has no port: the 9999 of the destination's address
  // plays no part in the nudge.
  EXPECT_TRUE(reqs[0].bytes.starts_with("POST /v1/configuration HTTP/1.1\r\nHost: 127.0.0.2\r\n"));
  // The monitor needs time to act on "off" before "on" arrives, so the second request may not
  // follow straight after the first.
  EXPECT_GE(reqs[1].at - reqs[0].at, 900ms);
  EXPECT_TRUE(v->proc().wait_for_line(
      "reconcile: nudged monitor to re-register as controllable receiver dest=Mon monitor=127.0.0.2", 5s))
      << v->proc().text();
}

// The first request is never answered. The server must give up on it and still send "on", because
// a monitor that took the "off" without replying would otherwise stay switched off.
TEST_F(E2eReconcile, SilentMonitorStillGetsTheOnRequest) {
  int n = 0;
  start("127.0.0.3", [&](const std::string&) { return n++ == 0 ? test::FakeMonitor::stall() : test::FakeMonitor::reply(200); });
  if (IsSkipped() || HasFatalFailure()) return;
  // Longer than in the test above, since the server first has to run out of patience with the
  // stalled request.
  ASSERT_TRUE(monitor->wait_requests(2, 15s));
  EXPECT_EQ(test::FakeMonitor::body_of(monitor->requests()[1].bytes), studio_monitor::kAdvertiserOn);
  // The "on" request was answered, yet the nudge counts as failed: one silent half is enough for a
  // retry.
  EXPECT_TRUE(v->proc().wait_for_line("reconcile: monitor not reachable to nudge; will retry dest=Mon monitor=127.0.0.3", 5s))
      << v->proc().text();
}

}  // namespace
}  // namespace vestrel
