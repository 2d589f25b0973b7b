// The server's start-up and shutdown as an operator meets them: the stores written back, the
// listening line, Ctrl+C and the order of the last lines, failures that stop start-up, and
// restarts after damaged store files.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>

#include <csignal>

#include "support/process.hpp"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ExitStatus;
using test::Process;
using test::TempDir;

const std::vector<std::string> kStoreFiles = {
    "vestrel-destinations.json", "vestrel-settings.json",   "vestrel-access.json", "vestrel-nicknames.json",
    "vestrel-salvos.json",       "vestrel-amplifiers.json", "vestrel-failover.json", "ndi-config.v1.json"};

struct Server {
  explicit Server(const TempDir& dir, std::map<std::string, std::string> extra = {}) : port(test::free_port()) {
    std::map<std::string, std::string> env = {{"AUTH_MODE", "none"},
                                              {"BIND_ADDR", "127.0.0.1"},
                                              {"PORT", std::to_string(port)},
                                              {"NDI_CONFIG_DIR", dir.path().string()},
                                              {"NO_COLOR", "1"}};
    for (auto& [k, v] : extra) env[k] = v;
    proc = std::make_unique<Process>(test::ProcessOptions{.env = env});
  }
  bool listening() { return proc->wait_for_line("vestrel listening", 20s).has_value(); }
  std::optional<ExitStatus> stop() {
    proc->interrupt();
    return proc->wait_exit(20s);
  }
  std::uint16_t port;
  std::unique_ptr<Process> proc;
};

std::map<std::string, std::string> snapshot(const TempDir& dir) {
  std::map<std::string, std::string> out;
  for (const auto& f : kStoreFiles) out[f] = test::read_file(dir / f);
  return out;
}

TEST(Startup, WritesTheStoresListensAndStopsInOrder) {
  TempDir dir;
  Server s(dir, {{"VESTREL_DESTINATIONS", "Out 1,Out 2"}});
  ASSERT_TRUE(s.listening()) << s.proc->text();
  auto line = s.proc->wait_for_line("vestrel listening");
  EXPECT_NE(line->find("addr=127.0.0.1:" + std::to_string(s.port)), std::string::npos) << *line;
  for (const auto& f : kStoreFiles) EXPECT_TRUE(fs::exists(dir / f)) << f;
  EXPECT_FALSE(fs::exists(dir / "vestrel-source-slots.json"));
  EXPECT_FALSE(fs::exists(dir / "vestrel-failover-config.json"));
  EXPECT_NE(test::read_file(dir / "vestrel-destinations.json").find("Out 2"), std::string::npos);

  auto st = s.stop();
  ASSERT_TRUE(st) << s.proc->text();
  EXPECT_EQ(*st, ExitStatus::exited(0)) << s.proc->text();
  auto lines = s.proc->lines();
  auto pos = [&](std::string_view text) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
    return -1L;
  };
  EXPECT_GE(pos("shutdown signal received"), 0) << s.proc->text();
  EXPECT_LT(pos("shutdown signal received"), pos("draining"));
  EXPECT_LT(pos("draining"), pos("vestrel stopped"));
}

TEST(Startup, ARestartKeepsEveryStoreByteForByte) {
  TempDir dir;
  {
    Server s(dir, {{"VESTREL_DESTINATIONS", "A,B"}, {"NDI_GROUPS_SEND", "Studio"}});
    ASSERT_TRUE(s.listening()) << s.proc->text();
    ASSERT_EQ(s.stop(), ExitStatus::exited(0));
  }
  auto first = snapshot(dir);
  {
    Server s(dir, {{"VESTREL_DESTINATIONS", "C"}});  // a seed no longer applies
    ASSERT_TRUE(s.listening()) << s.proc->text();
    ASSERT_EQ(s.stop(), ExitStatus::exited(0));
  }
  EXPECT_EQ(snapshot(dir), first);
}

TEST(Startup, APortInUseIsFatal) {
  TempDir dir;
  Server first(dir);
  ASSERT_TRUE(first.listening()) << first.proc->text();
  TempDir other;
  Server second(other, {{"PORT", std::to_string(first.port)}});
  auto st = second.proc->wait_exit(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, ExitStatus::exited(1));
  auto fatal = second.proc->wait_for_line("fatal", 1s);
  ASSERT_TRUE(fatal) << second.proc->text();
  EXPECT_NE(fatal->find("Address already in use"), std::string::npos) << *fatal;
  EXPECT_FALSE(second.proc->wait_for_line("draining", 1s));
}

TEST(Startup, AnUnreadableUsersFileIsFatal) {
  TempDir dir;
  auto users = dir / "users.txt";
  Server s(dir, {{"AUTH_MODE", "users_file"}, {"VESTREL_USERS_FILE", users.string()}, {"VESTREL_SESSION_SECRET", "s"}});
  auto st = s.proc->wait_exit(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, ExitStatus::exited(1));
  auto fatal = s.proc->wait_for_line("fatal", 1s);
  ASSERT_TRUE(fatal) << s.proc->text();
  EXPECT_NE(fatal->find("error=users file " + users.string() + ": No such file or directory"), std::string::npos) << *fatal;
}

// Each damaged store: the start logs it and goes on; the next start is clean and the damaged
// content is still there to inspect.
TEST(Startup, DamagedStoresAreKeptAsideAndTheNextStartIsClean) {
  TempDir dir;
  for (const auto& f : kStoreFiles) {
    if (f != "ndi-config.v1.json") test::write_file(dir / f, "{ damaged");
  }
  {
    Server s(dir, {{"VESTREL_DESTINATIONS", "Seed"}});
    ASSERT_TRUE(s.listening()) << s.proc->text();
    for (const char* line : {"destinations file unreadable", "failed to load settings", "failed to load access state",
                             "failed to load nicknames", "salvos file unreadable", "amplifiers file unreadable",
                             "failovers file unreadable"}) {
      EXPECT_TRUE(s.proc->wait_for_line(line, 1s)) << line;
    }
    ASSERT_EQ(s.stop(), ExitStatus::exited(0));
  }
  for (const auto& f : kStoreFiles) {
    if (f == "ndi-config.v1.json") continue;
    EXPECT_EQ(test::read_file(util::aside_path(dir / f)), "{ damaged") << f;
  }
  EXPECT_NE(test::read_file(dir / "vestrel-destinations.json").find("Seed"), std::string::npos);
  Server again(dir);
  ASSERT_TRUE(again.listening()) << again.proc->text();
  for (const auto& l : again.proc->lines()) {
    EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
    EXPECT_EQ(l.find("WARN"), std::string::npos) << l;
  }
  ASSERT_EQ(again.stop(), ExitStatus::exited(0));
}

}  // namespace
}  // namespace vestrel
