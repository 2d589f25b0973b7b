// The discovery supervisor in process, against the fake server script: what the child is given,
// restarts, stopping (SIGKILL after the grace), and the manager's serialised replacements.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "util/log.hpp"
#include "network/discovery.hpp"
#include "support/await.hpp"
#include "support/files.hpp"

namespace vestrel::discovery {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The base directory has to be absolute, because the supervisor refuses a relative executable
// path.
const fs::path kFake = fs::path(VESTREL_SOURCE_DIR) / "tests/fakes/ndi-discovery-server";
// Short enough for quick tests. The lower bounds on elapsed time below, 150ms and 250ms, sit under
// these values to leave room for polling and timer slack.
const SuperviseOptions kQuick{.restart_pause = 200ms, .stop_grace = 300ms};

using test::eventually;
const auto alive = test::process_exists;

// Runs the supervisor's coroutines on two background threads while the test thread blocks or
// polls. The pid file in the temporary directory is the record of starts, which the tests compare
// with the manager's status.
class Discovery : public ::testing::Test {
 protected:
  // The variables must be set before a child is spawned, since it receives its environment at that
  // moment. The token is there to show that it is not passed on.
  void SetUp() override {
    ::setenv("FAKE_DS_PIDFILE", (dir.path() / "pids").c_str(), 1);
    ::setenv("FAKE_DS_MODE", "sleep", 1);
    ::setenv("VESTREL_API_TOKEN", "secret-token", 1);
    // Two threads let the overlapping replacements really run side by side.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  // The order matters: shutdown needs the io threads to complete it, and only after that may the
  // work guard go, so that io.run() returns and the joins finish. Some tests have shut the manager
  // down already, so a second shutdown has to complete too.
  void TearDown() override {
    if (manager) run(manager->shutdown());
    work.reset();
    for (auto& t : threads) t.join();
    ::unsetenv("FAKE_DS_PIDFILE");
    ::unsetenv("FAKE_DS_MODE");
    ::unsetenv("VESTREL_API_TOKEN");
  }

  // Blocks until the coroutine is done and rethrows what it threw. Call it from the test thread:
  // on an io thread it would hold up one of the threads the coroutine needs.
  void run(asio::awaitable<void> a) { asio::co_spawn(io, std::move(a), asio::use_future).get(); }

  // Gives the pids in the order of the file, one per start. While the file does not exist the
  // stream fails at once and the list is empty.
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    std::ifstream in(dir.path() / "pids");
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }
  // Counts starts from 1, so wait_pid(2) waits for the first restart.
  pid_t wait_pid(std::size_t n) {
    EXPECT_TRUE(eventually([&] { return pids().size() >= n; })) << "start " << n << " never came";
    auto p = pids();
    return p.size() >= n ? p[n - 1] : -1;
  }

  // The first child is spawned here and its handle passed in; the manager also gets the executable
  // and the options, for the handles it creates later.
  void start_managed(fs::path bin, SuperviseOptions opts = kQuick) {
    manager = std::make_shared<DiscoveryManager>(io.get_executor(), bin, DiscoveryHandle::spawn(io.get_executor(), bin, "127.0.0.1:5959", opts), opts);
  }

  test::TempDir dir;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  // Declared last and so destroyed first, before the io_context whose executor it was given.
  std::shared_ptr<DiscoveryManager> manager;
};

TEST_F(Discovery, ChildGetsOnlyNullStreamsAndNoVestrelVariables) {
  start_managed(kFake);
  pid_t pid = wait_pid(1);
  ASSERT_TRUE(eventually([&] { return manager->status().running; }));
  EXPECT_EQ(manager->status(), (DiscoveryStatus{true, true, "127.0.0.1:5959"}));
  // The script has exec'd sleep once its fds settle.
  ASSERT_TRUE(eventually([&] { return test::read_file(fs::path("/proc") / std::to_string(pid) / "comm") == "sleep\n"; }));
  // The program opens and closes files of its own as it starts; what it inherited stays.
  const std::vector<std::string> inherited{"0=/dev/null", "1=/dev/null", "2=/dev/null"};
  // The full list is compared, so any descriptor leaked from the test process, such as one of the
  // io_context's, would fail it.
  EXPECT_TRUE(eventually([&] { return test::open_fds(pid) == inherited; })) << ::testing::PrintToString(test::open_fds(pid));
  std::string environ = test::read_file(fs::path("/proc") / std::to_string(pid) / "environ");
  // Shows that the environment was read and ordinary variables do get through; without this an
  // empty string would satisfy the next check.
  EXPECT_NE(environ.find("FAKE_DS_MODE=sleep"), std::string::npos);
  EXPECT_EQ(environ.find("VESTREL_"), std::string::npos);
}

TEST_F(Discovery, KilledChildIsRestartedAfterThePause) {
  log::Capture logs;
  start_managed(kFake);
  pid_t first = wait_pid(1);
  ASSERT_TRUE(eventually([&] { return manager->status().running; }));
  ::kill(first, SIGKILL);
  // The clock starts once the stop has been seen, which may be a little after the pause began. If
  // it is noticed 20ms late, about 180ms of the 200ms are left, still above the 150ms asked for.
  ASSERT_TRUE(eventually([&] { return !manager->status().running; }));
  auto stopped_at = std::chrono::steady_clock::now();
  pid_t second = wait_pid(2);
  EXPECT_GE(std::chrono::steady_clock::now() - stopped_at, 150ms);
  EXPECT_NE(first, second);
  EXPECT_TRUE(eventually([&] { return manager->status().running; }));
  EXPECT_TRUE(logs.contains("ndi-discovery-server exited; restarting status=signal: 9 (SIGKILL)"))
      << ::testing::PrintToString(logs.lines());
}

TEST_F(Discovery, UnstartableExecutableIsRetriedAndNeverRuns) {
  // The relative path ends like kFake, so it would find the script if the tests ran from the
  // source root. It must be refused for being relative, while the second path fails because the
  // file is missing.
  for (fs::path bin : {fs::path("tests/fakes/ndi-discovery-server"), dir.path() / "missing"}) {
    SCOPED_TRACE(bin.string());
    log::Capture logs;
    start_managed(bin);
    // Two failure lines prove a retry, as one could come from the first attempt alone.
    ASSERT_TRUE(eventually([&] {
      auto lines = logs.lines();
      return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
               return l.find("failed to spawn ndi-discovery-server") != std::string::npos;
             }) >= 2;
    }));
    EXPECT_EQ(manager->status(), (DiscoveryStatus{true, false, "127.0.0.1:5959"}));
    const std::string why = bin.is_absolute() ? "No such file or directory" : "executable path is not absolute";
    EXPECT_TRUE(logs.contains(why)) << ::testing::PrintToString(logs.lines());
    // Stops the retries before the next round, which starts with a fresh manager and a fresh log
    // capture.
    run(manager->shutdown());
    manager.reset();
  }
  EXPECT_TRUE(pids().empty());
}

TEST_F(Discovery, StopSendsTermThenKillAndReaps) {
  ::setenv("FAKE_DS_MODE", "stubborn", 1);
  start_managed(kFake);
  pid_t pid = wait_pid(1);
  // Waits until sleep has replaced the script, so that the stop does not reach a script still
  // setting itself up.
  ASSERT_TRUE(eventually([&] { return test::read_file(fs::path("/proc") / std::to_string(pid) / "comm") == "sleep\n"; }));
  auto start = std::chrono::steady_clock::now();
  run(manager->shutdown());
  // A child that gave in to SIGTERM would let shutdown return early; lasting nearly the whole
  // 300ms grace shows that SIGKILL was needed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(manager->status(), (DiscoveryStatus{true, false, "127.0.0.1:5959"}));
}

// The pause of 5s is far longer than the 2s allowed for shutdown, so a supervisor that slept it
// out would fail the test.
TEST_F(Discovery, CancelDuringThePauseStopsWithoutAnotherStart) {
  ::setenv("FAKE_DS_MODE", "exit", 1);
  start_managed(kFake, {.restart_pause = 5s, .stop_grace = 300ms});
  wait_pid(1);
  // Status can also read as not running around the start itself, so the sleep that follows makes
  // sure the pause has been reached.
  ASSERT_TRUE(eventually([&] { return pids().size() == 1 && !manager->status().running; }));
  std::this_thread::sleep_for(400ms);  // the child has exited: the supervisor pauses
  auto start = std::chrono::steady_clock::now();
  run(manager->shutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(pids().size(), 1u);
}

TEST_F(Discovery, ReplacementsStopEveryOldChildAndShutdownIsFinal) {
  start_managed(kFake);
  pid_t first = wait_pid(1);
  run(manager->set_managed(false, "10.0.0.1:5959"));
  // Checked without polling: set_managed must have stopped the old child by the time it completes.
  EXPECT_FALSE(alive(first));
  EXPECT_EQ(manager->status(), (DiscoveryStatus{false, false, "10.0.0.1:5959"}));

  // Two overlapping changes: each replaced handle is stopped, one child is left.
  auto a = asio::co_spawn(io, manager->set_managed(true, "a"), asio::use_future);
  auto b = asio::co_spawn(io, manager->set_managed(true, "b"), asio::use_future);
  a.get();
  b.get();
  ASSERT_TRUE(eventually([&] { return manager->status().running; }));
  // Needs at least two recorded starts, the first child and a replacement, so that the check
  // cannot pass before a new one has come up.
  ASSERT_TRUE(eventually([&] {
    auto p = pids();
    return std::count_if(p.begin(), p.end(), alive) == 1 && p.size() >= 2;
  }));
  // Gives a surplus child time to appear before the count is taken again.
  std::this_thread::sleep_for(100ms);
  auto p = pids();
  EXPECT_EQ(std::count_if(p.begin(), p.end(), alive), 1);

  run(manager->shutdown());
  for (pid_t pid : pids()) EXPECT_FALSE(alive(pid));
  // After shutdown the call must still complete, but start nothing. The 300ms wait outlasts the
  // 200ms restart pause, and p, read before the shutdown, shows that no start was added since.
  run(manager->set_managed(true, "c"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pids(), p);
  EXPECT_FALSE(manager->status().running);
}

// Without an executable the request to manage is turned down with a warning, yet the new address
// is still taken over.
TEST_F(Discovery, ManageWithoutExecutableWarnsAndStaysUnmanaged) {
  log::Capture logs;
  manager = std::make_shared<DiscoveryManager>(io.get_executor(), std::nullopt, DiscoveryHandle::unmanaged(""));
  EXPECT_EQ(manager->status(), (DiscoveryStatus{false, false, ""}));
  run(manager->set_managed(true, "x:1"));
  EXPECT_TRUE(logs.contains("discovery manage requested but no server binary configured"));
  EXPECT_EQ(manager->status(), (DiscoveryStatus{false, false, "x:1"}));
  EXPECT_EQ(status_to_json(manager->status()).dump(), R"({"addr":"x:1","managed":false,"running":false})");
}

}  // namespace
}  // namespace vestrel::discovery
