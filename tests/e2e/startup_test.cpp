// The server's start-up and shutdown as an operator meets them: the stores written back, the
// listening line, Ctrl+C and the order of the last lines, failures that stop start-up, and
// restarts after damaged store files.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "support/process.hpp"
#include "util/atomic_file.hpp"
#include "util/text_limit.hpp"
#include "support/vestrel_server.hpp"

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

// The server in `none` mode, without simulated sources or seed destinations.
struct StartupServer : test::VestrelServer {
  explicit StartupServer(const TempDir& dir, test::Env extra = {}, test::Launch launch = {})
      : VestrelServer(dir, with_defaults(std::move(extra)), launch) {}
  static test::Env with_defaults(test::Env extra) {
    test::Env env = {{"AUTH_MODE", "none"}, {"VESTREL_SIM_SOURCES", std::nullopt}, {"VESTREL_DESTINATIONS", std::nullopt}};
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }
};

std::map<std::string, std::string> snapshot(const TempDir& dir) {
  std::map<std::string, std::string> out;
  for (const auto& f : kStoreFiles) out[f] = test::read_file(dir / f);
  return out;
}

TEST(Startup, WritesTheStoresListensAndStopsInOrder) {
  TempDir dir;
  StartupServer s(dir, {{"VESTREL_DESTINATIONS", "Out 1,Out 2"}});
  ASSERT_TRUE(s.listening()) << s.process().text();
  auto line = s.process().wait_for_line("vestrel listening");
  EXPECT_NE(line->find("addr=127.0.0.1:" + std::to_string(s.port())), std::string::npos) << *line;
  for (const auto& f : kStoreFiles) EXPECT_TRUE(fs::exists(dir / f)) << f;
  EXPECT_FALSE(fs::exists(dir / "vestrel-source-slots.json"));
  EXPECT_FALSE(fs::exists(dir / "vestrel-failover-config.json"));
  EXPECT_NE(test::read_file(dir / "vestrel-destinations.json").find("Out 2"), std::string::npos);

  auto st = s.stop();
  ASSERT_TRUE(st) << s.process().text();
  EXPECT_EQ(*st, ExitStatus::exited(0)) << s.process().text();
  auto lines = s.process().lines();
  auto pos = [&](std::string_view text) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
    return -1L;
  };
  EXPECT_GE(pos("shutdown signal received"), 0) << s.process().text();
  EXPECT_LT(pos("shutdown signal received"), pos("draining"));
  EXPECT_LT(pos("draining"), pos("vestrel stopped"));
}

TEST(Startup, ARestartKeepsEveryStoreByteForByte) {
  TempDir dir;
  {
    StartupServer s(dir, {{"VESTREL_DESTINATIONS", "A,B"}, {"NDI_GROUPS_SEND", "Studio"}});
    ASSERT_TRUE(s.listening()) << s.process().text();
    ASSERT_EQ(s.stop(), ExitStatus::exited(0));
  }
  auto first = snapshot(dir);
  {
    StartupServer s(dir, {{"VESTREL_DESTINATIONS", "C"}});  // a seed no longer applies
    ASSERT_TRUE(s.listening()) << s.process().text();
    ASSERT_EQ(s.stop(), ExitStatus::exited(0));
  }
  EXPECT_EQ(snapshot(dir), first);
}

TEST(Startup, APortInUseIsFatal) {
  TempDir dir;
  StartupServer first(dir);
  ASSERT_TRUE(first.listening()) << first.process().text();
  TempDir other;
  StartupServer second(other, {}, {.port = first.port()});
  auto st = second.process().wait_exit(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, ExitStatus::exited(1));
  auto fatal = second.process().wait_for_line("fatal", 1s);
  ASSERT_TRUE(fatal) << second.process().text();
  EXPECT_NE(fatal->find("Address already in use"), std::string::npos) << *fatal;
  EXPECT_FALSE(second.process().wait_for_line("draining", 1s));
}

TEST(Startup, AnUnreadableUsersFileIsFatal) {
  TempDir dir;
  auto users = dir / "users.txt";
  StartupServer s(dir, {{"AUTH_MODE", "users_file"}, {"VESTREL_USERS_FILE", users.string()}, {"VESTREL_SESSION_SECRET", "s"}});
  auto st = s.process().wait_exit(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, ExitStatus::exited(1));
  auto fatal = s.process().wait_for_line("fatal", 1s);
  ASSERT_TRUE(fatal) << s.process().text();
  EXPECT_NE(fatal->find("error=users file " + users.string() + ": No such file or directory"), std::string::npos) << *fatal;
}

// What saves of a killed process left behind is removed before the stores are read; the
// temporary files of a running process, and files of other names, stay.
TEST(Startup, TemporaryFilesOfDeadProcessesAreRemovedAtStart) {
  TempDir dir;
  // A process id no process has any more: a child that has ended and been reaped.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const std::string d = std::to_string(dead), live = std::to_string(::getpid());
  const std::vector<std::string> stale = {"vestrel-destinations.tmp" + d + ".0", "vestrel-salvos.tmp." + d + ".3",
                                          "vestrel-settings.tmp" + d + ".12", "vestrel-source-slots.tmp" + d + ".1",
                                          "vestrel-failover-config.tmp" + d + ".0"};
  const std::vector<std::string> kept = {"vestrel-nicknames.tmp" + live + ".0", "vestrel-destinations.tmpx.0",
                                         "vestrel-destinations.tmp" + d, "notes.tmp" + d + ".0"};
  for (const auto& f : stale) test::write_file(dir / f, "{ partial");
  for (const auto& f : kept) test::write_file(dir / f, "{ partial");
  StartupServer s(dir);
  ASSERT_TRUE(s.listening());
  for (const auto& f : stale) {
    EXPECT_FALSE(fs::exists(dir / f)) << f;
    EXPECT_TRUE(s.process().wait_for_line("removed a stale temporary file path=" + (dir / f).string(), 1s)) << f;
  }
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(dir / f)) << f;
  // None was taken for a damaged store.
  EXPECT_FALSE(s.process().wait_for_line("unreadable", 0ms));
}

// Each damaged store: the start logs it and goes on; the next start is clean and the damaged
// content is still there to inspect.
TEST(Startup, DamagedStoresAreKeptAsideAndStayReportedWhileTheCopiesStand) {
  TempDir dir;
  for (const auto& f : kStoreFiles) {
    if (f != "ndi-config.v1.json") test::write_file(dir / f, "{ damaged");
  }
  test::write_file(dir / "vestrel-failover-config.json", "{ damaged");
  {
    StartupServer s(dir, {{"VESTREL_DESTINATIONS", "Seed"}});
    ASSERT_TRUE(s.listening()) << s.process().text();
    for (const char* line : {"destinations file unreadable", "failed to load settings", "failed to load access state",
                             "failed to load nicknames", "salvos file unreadable", "amplifiers file unreadable",
                             "failovers file unreadable", "failed to load failover timing; using defaults"}) {
      EXPECT_TRUE(s.process().wait_for_line(line, 1s)) << line;
    }
    // The timing file was moved aside before the server listened: the first timing saved
    // replaces nothing.
    EXPECT_FALSE(fs::exists(dir / "vestrel-failover-config.json"));
    EXPECT_EQ(s.call("PUT", "/failovers/config", R"({"dead_ms":2000,"debounce_ms":100})").status, 200u);
    ASSERT_EQ(s.stop(), ExitStatus::exited(0));
  }
  for (const auto& f : kStoreFiles) {
    if (f == "ndi-config.v1.json") continue;
    EXPECT_EQ(test::read_file(util::aside_path(dir / f)), "{ damaged") << f;
  }
  EXPECT_EQ(test::read_file(dir / "vestrel-failover-config.corrupt"), "{ damaged");
  EXPECT_NE(test::read_file(dir / "vestrel-failover-config.json").find("2000"), std::string::npos);
  EXPECT_NE(test::read_file(dir / "vestrel-destinations.json").find("Seed"), std::string::npos);
  StartupServer again(dir);
  ASSERT_TRUE(again.listening()) << again.process().text();
  for (const auto& l : again.process().lines()) {
    EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
    EXPECT_EQ(l.find("WARN"), std::string::npos) << l;
  }
  // The files load again, but each copy says that its store lost what the damaged file held.
  const auto health = nlohmann::json::parse(again.get("/healthz").body);
  std::map<std::string, nlohmann::json> faults;
  for (const auto& f : health["store_faults"]) faults[f["store"].get<std::string>()] = f;
  const std::map<std::string, std::string> files = {
      {"destinations", "vestrel-destinations.json"}, {"settings", "vestrel-settings.json"},
      {"access", "vestrel-access.json"},             {"nicknames", "vestrel-nicknames.json"},
      {"salvos", "vestrel-salvos.json"},             {"amplifiers", "vestrel-amplifiers.json"},
      {"failovers", "vestrel-failover.json"},        {"failover_timing", "vestrel-failover-config.json"}};
  EXPECT_EQ(faults.size(), files.size()) << health.dump();
  for (const auto& [store, file] : files) {
    SCOPED_TRACE(store);
    const auto& f = faults[store];
    EXPECT_EQ(f["set_aside"], true);
    EXPECT_EQ(f["path"], (dir / file).string());
    EXPECT_EQ(f["kept"], util::aside_path(dir / file).string());
    EXPECT_TRUE(f["kept_age_secs"].is_number());
    EXPECT_NE(f.value("error", "").find("line 1 column"), std::string::npos) << f.dump();
  }
  ASSERT_EQ(again.stop(), ExitStatus::exited(0));
}

// A store file from a build that took longer texts (a salvo route of 1,100 bytes): the entry
// holding one is left out, named in a WARN and kept in a copy of the whole file; every other
// entry loads (a settings member takes its default alone), and /healthz says so, naming the
// entries, at this start and at every later one while the copy stands.
TEST(Startup, AnEntryOverTheLengthLimitIsLeftOutKeptAndReportedWhileTheCopyStands) {
  const std::string over(util::kMaxTextBytes + 76, 'L');
  const std::string shown = std::string(96, 'L') + "...";  // a long name is shown by its start
  struct Case {
    const char* store;
    const char* file;
    std::string text;
    std::string entry;  // as the WARN names it
    std::string name;   // as /healthz names it
    std::vector<std::string> kept;  // in the file written back at start-up
  };
  const std::vector<Case> cases = {
      {"destinations", "vestrel-destinations.json", R"(["Out A", ")" + over + R"(", "Out B"])",
       "\"" + shown + "\" at=[1]", shown, {"Out A", "Out B"}},
      {"amplifiers", "vestrel-amplifiers.json",
       R"([{"source": "CAM 1", "name": "Amp A"}, {"source": ")" + over + R"(", "name": "Amp L"},
           {"source": "CAM 2", "name": "Amp B", "audio": "strip"}])",
       R"("Amp L" at=[1])", "Amp L", {"Amp A", "Amp B", "strip"}},
      {"failovers", "vestrel-failover.json",
       R"([{"name": "FO A", "inputs": ["CAM 1"]}, {"name": "FO L", "inputs": ["CAM 1", ")" + over + R"("]},
           {"name": "FO B", "inputs": ["CAM 2"]}])",
       R"("FO L" at=[1])", "FO L", {"FO A", "FO B"}},
      {"salvos", "vestrel-salvos.json",
       R"([{"name": "S A", "routes": [{"dest": "Out 1", "source": "CAM 1"}]},
           {"name": "S L", "routes": [{"dest": "Out 1", "source": ")" + over + R"("}]},
           {"name": "S B", "routes": []}])",
       R"("S L" at=[1])", "S L", {"S A", "S B", "CAM 1"}},
      {"nicknames", "vestrel-nicknames.json", R"({"id-a": "Nick A", "id-l": ")" + over + R"(", "id-b": "Nick B"})", "id-l",
       "id-l", {"Nick A", "Nick B"}},
      {"access", "vestrel-access.json",
       R"({"send_groups": ["g1", ")" + over + R"(", "g2"], "recv_groups": ["r1"],
           "external_sources": [{"name": "E", "ip": "10.0.0.9"}]})",
       "\"" + shown + "\" at=send_groups[1]", shown, {"g1", "g2", "r1", "10.0.0.9"}},
      {"settings", "vestrel-settings.json",
       R"({"discovery": {"manage": false, "server_addr": ")" + over + R"(", "server_addr_backup": "10.0.0.2:5959"},
           "tally": {"kind": "none", "host": "mixer", "port": 8100}, "failover": {"role": "standalone", "peer_addr": ""}})",
       "discovery.server_addr", "discovery.server_addr", {R"("server_addr": "")", "10.0.0.2:5959", R"("host": "mixer")", "8100"}},
  };
  TempDir dir;
  for (const auto& c : cases) test::write_file(dir / c.file, c.text);
  auto fault_of = [](const nlohmann::json& health, const std::string& store) {
    nlohmann::json fault;
    for (const auto& f : health.value("store_faults", nlohmann::json::array()))
      if (f["store"] == store) fault = f;
    return fault;
  };
  {
    StartupServer s(dir);
    ASSERT_TRUE(s.listening()) << s.process().text();
    const auto health = nlohmann::json::parse(s.get("/healthz").body);
    EXPECT_EQ(health["status"], "ok");
    ASSERT_TRUE(health.contains("store_faults")) << health.dump();
    EXPECT_EQ(health["store_faults"].size(), cases.size()) << health.dump();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.store);
      const std::string written = test::read_file(dir / c.file);
      EXPECT_EQ(written.find("LLLL"), std::string::npos) << written;
      for (const auto& k : c.kept) EXPECT_NE(written.find(k), std::string::npos) << k << " in " << written;
      const fs::path copy = util::with_extension(dir / c.file, "refused");
      EXPECT_EQ(test::read_file(copy), c.text);
      const std::string warn = std::string("store entry refused; the rest of the store loaded store=") + c.store +
                               " entry=" + c.entry + " reason=";
      auto line = s.process().wait_for_line(warn, 1s);
      ASSERT_TRUE(line) << s.process().text();
      EXPECT_NE(line->find(" WARN "), std::string::npos) << *line;
      EXPECT_NE(line->find("text longer than 1024 bytes at line"), std::string::npos) << *line;
      EXPECT_NE(line->find("kept=" + copy.string()), std::string::npos) << *line;
      nlohmann::json fault = fault_of(health, c.store);
      ASSERT_TRUE(fault.contains("kept_age_secs")) << fault.dump();
      EXPECT_TRUE(fault["kept_age_secs"].is_number_unsigned()) << fault.dump();
      fault.erase("kept_age_secs");
      EXPECT_EQ(fault, (nlohmann::json{{"store", c.store}, {"path", (dir / c.file).string()}, {"set_aside", false},
                                       {"refused", 1}, {"kept", copy.string()}, {"entries", {c.name}}}));
    }
    EXPECT_EQ(nlohmann::json::parse(s.get("/salvos").body).size(), 2u);
    ASSERT_EQ(s.stop(), ExitStatus::exited(0));
  }
  // Later starts find nothing to refuse in the files, but the copies stand: each is reported
  // with what it holds that the store lacks, and none is copied again.
  for (int start = 2; start <= 4; ++start) {
    SCOPED_TRACE(start);
    StartupServer again(dir);
    ASSERT_TRUE(again.listening()) << again.process().text();
    const auto health = nlohmann::json::parse(again.get("/healthz").body);
    EXPECT_EQ(health["store_faults"].size(), cases.size()) << health.dump();
    for (const auto& c : cases) {
      const nlohmann::json fault = fault_of(health, c.store);
      EXPECT_EQ(fault["kept"], util::with_extension(dir / c.file, "refused").string()) << fault.dump();
      EXPECT_EQ(fault["entries"], nlohmann::json::array({c.name})) << fault.dump();
      EXPECT_EQ(fault["refused"], 1) << fault.dump();
    }
    EXPECT_FALSE(again.process().wait_for_line("store entry refused", 0s));
    ASSERT_EQ(again.stop(), ExitStatus::exited(0));
  }
  for (const auto& c : cases) {
    EXPECT_EQ(test::read_file(util::with_extension(dir / c.file, "refused")), c.text);
    EXPECT_FALSE(fs::exists(util::with_extension(dir / c.file, "refused.1"))) << c.file;
  }
  // A copy someone has looked at and removed ends its fault, while the server runs too.
  StartupServer last(dir);
  ASSERT_TRUE(last.listening()) << last.process().text();
  fs::remove(util::with_extension(dir / "vestrel-salvos.json", "refused"));
  const auto health = nlohmann::json::parse(last.get("/healthz").body);
  EXPECT_EQ(health["store_faults"].size(), cases.size() - 1) << health.dump();
  EXPECT_TRUE(fault_of(health, "salvos").is_null());
  ASSERT_EQ(last.stop(), ExitStatus::exited(0));
}

// Files written by hand or by an older version may publish one NDI name twice: they load as
// they stand, with one warning per such name.
TEST(Startup, StoresThatPublishANameTwiceLoadWithOneWarning) {
  TempDir dir;
  test::write_file(dir / "vestrel-destinations.json", R"(["A", "B"])");
  test::write_file(dir / "vestrel-amplifiers.json", R"([{"source": "Mic", "name": "A"}])");
  StartupServer s(dir);
  ASSERT_TRUE(s.listening()) << s.process().text();
  std::vector<std::string> warned;
  for (const auto& l : s.process().lines())
    if (l.find("NDI output name used twice") != std::string::npos) warned.push_back(l);
  ASSERT_EQ(warned.size(), 1u) << s.process().text();
  EXPECT_NE(warned[0].find("WARN"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find(R"(name="A" owners=destination "A", amplifier "A")"), std::string::npos) << warned[0];
  EXPECT_EQ(nlohmann::json::parse(s.get("/destinations").body).size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(s.get("/amplifiers").body)[0]["name"], "A");
  ASSERT_EQ(s.stop(), ExitStatus::exited(0));
}

// A store found unreadable at two starts in a row: each start keeps its own copy, the second
// never replacing the first (a moved store and a copied one).
TEST(Startup, EachUnreadableStartKeepsItsOwnCopy) {
  TempDir dir;
  const std::vector<std::string> files = {"vestrel-salvos.json", "vestrel-access.json"};
  for (const char* damaged : {"{ first", "{ second"}) {
    for (const auto& f : files) test::write_file(dir / f, damaged);
    StartupServer s(dir);
    ASSERT_TRUE(s.listening()) << s.process().text();
    ASSERT_EQ(s.stop(), ExitStatus::exited(0));
  }
  for (const auto& f : files) {
    const auto aside = util::aside_path(dir / f);
    EXPECT_EQ(test::read_file(aside), "{ first") << f;
    EXPECT_EQ(test::read_file(fs::path(aside.string() + ".1")), "{ second") << f;
  }
}

// A second server started by mistake on the stores of a running one, on another port or on
// the same: it ends at once with one fatal line naming the folder, before it reads or writes
// anything; no store file is replaced and the first server goes on.
TEST(Startup, ASecondServerOnTheSameStoresChangesNothing) {
  TempDir dir;
  test::write_file(dir / "vestrel-amplifiers.json", R"([{"source": "CAM 1", "name": "DA 1"}])");
  StartupServer first(dir, {{"VESTREL_DESTINATIONS", "Out 1"}});
  ASSERT_TRUE(first.listening()) << first.process().text();
  auto inodes = [&] {
    std::map<std::string, std::pair<ino_t, std::string>> out;
    for (const auto& f : kStoreFiles) {
      struct stat st {};
      EXPECT_EQ(::stat((dir / f).c_str(), &st), 0) << f;
      out[f] = {st.st_ino, test::read_file(dir / f)};
    }
    return out;
  };
  const auto before = inodes();
  for (const bool same_port : {false, true}) {
    SCOPED_TRACE(same_port ? "same port" : "another port");
    test::Launch launch;
    if (same_port) launch.port = first.port();
    StartupServer second(dir, {{"VESTREL_DESTINATIONS", "Out 1"}}, launch);
    auto st = second.process().wait_exit(20s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, ExitStatus::exited(1));
    std::vector<std::string> said;
    for (const auto& l : second.process().lines())
      if (l.find(" DEBUG ") == std::string::npos) said.push_back(l);
    ASSERT_EQ(said.size(), 1u) << second.process().text();
    EXPECT_NE(said[0].find("ERROR vestrel: fatal error=store folder in use by another vestrel process (pid " +
                           std::to_string(first.process().pid()) + ")"),
              std::string::npos)
        << said[0];
    EXPECT_NE(said[0].find("dir=" + dir.path().string()), std::string::npos) << said[0];
    EXPECT_EQ(inodes(), before);
  }
  EXPECT_EQ(first.get("/healthz").status, 200u);
  ASSERT_EQ(first.stop(), ExitStatus::exited(0));
  // The lock goes with the process that held it.
  StartupServer again(dir);
  ASSERT_TRUE(again.listening()) << again.process().text();
  ASSERT_EQ(again.stop(), ExitStatus::exited(0));
}

// A FIFO where a store file belongs would hold a reading start-up for ever: it is taken for
// an unreadable file (moved aside, or replaced by the store written back), and a users file
// that is one stops start-up with a fatal line naming it.
TEST(Startup, AFifoAtAStorePathNeverBlocksStartUp) {
  TempDir dir;
  for (const char* f : {"vestrel-salvos.json", "vestrel-settings.json", "vestrel-source-slots.json"})
    ASSERT_EQ(::mkfifo((dir / f).c_str(), 0600), 0) << f;
  {
    StartupServer s(dir);
    ASSERT_TRUE(s.listening()) << s.process().text();
    auto salvos = s.process().wait_for_line("salvos file unreadable", 1s);
    ASSERT_TRUE(salvos) << s.process().text();
    EXPECT_NE(salvos->find("not a regular file"), std::string::npos) << *salvos;
    auto settings = s.process().wait_for_line("failed to load settings", 1s);
    ASSERT_TRUE(settings) << s.process().text();
    EXPECT_NE(settings->find("not a regular file"), std::string::npos) << *settings;
    EXPECT_TRUE(fs::is_fifo(util::aside_path(dir / "vestrel-salvos.json")));
    EXPECT_TRUE(fs::is_regular_file(dir / "vestrel-salvos.json"));
    EXPECT_TRUE(fs::is_regular_file(dir / "vestrel-settings.json"));
    EXPECT_EQ(s.get("/salvos").status, 200u);
    ASSERT_EQ(s.stop(), ExitStatus::exited(0));
  }
  const auto users = dir / "users.txt";
  ASSERT_EQ(::mkfifo(users.c_str(), 0600), 0);
  StartupServer s(dir, {{"AUTH_MODE", "users_file"},
                 {"VESTREL_USERS_FILE", users.string()},
                 {"VESTREL_SESSION_SECRET", std::string(32, 's')}});
  auto st = s.process().wait_exit(20s);
  ASSERT_TRUE(st) << s.process().text();
  EXPECT_EQ(*st, ExitStatus::exited(1));
  auto fatal = s.process().wait_for_line("fatal", 1s);
  ASSERT_TRUE(fatal) << s.process().text();
  EXPECT_NE(fatal->find("error=users file " + users.string() + ": not a regular file"), std::string::npos) << *fatal;
}

// What start-up found in the stores, from /healthz.
std::map<std::string, nlohmann::json> faults_of(test::VestrelServer& s) {
  std::map<std::string, nlohmann::json> out;
  const auto health = nlohmann::json::parse(s.get("/healthz").body);
  const auto faults = health.value("store_faults", nlohmann::json::array());
  for (const auto& f : faults) out[f["store"].get<std::string>()] = f;
  return out;
}

// A source failover the store cannot take (no inputs) is refused as an entry too long is, and a
// slot file with one id that is no text keeps every other source at its number: panels that
// know CAM 2 as source 2 still find it there, and a new source takes the next number.
TEST(Startup, ARefusedFailoverAndABadSlotIdAreReportedAndTheSlotsKeepTheirNumbers) {
  constexpr const char* kCam1 = "b38d00b9-d4f4-553e-9fa6-03879cee5721";
  constexpr const char* kCam2 = "a50e17ca-b86e-523e-acd7-90b2abede20c";
  constexpr const char* kGone = "00000000-0000-5000-8000-000000000000";
  TempDir dir;
  const std::string failovers = R"([{"name": "FO A", "inputs": ["CAM 1"]}, {"name": "FO N"}])";
  const std::string slots = std::string(R"({"ids": [")") + kGone + R"(", 17, ")" + kCam2 + R"(", ")" + kCam1 + R"("]})";
  test::write_file(dir / "vestrel-failover.json", failovers);
  test::write_file(dir / "vestrel-source-slots.json", slots);
  auto indexes = [](test::VestrelServer& s) {
    std::map<std::string, int> out;
    const auto doc = nlohmann::json::parse(s.get("/companion/state").body);
    for (const auto& src : doc["sources"]) {
      // The failover output is a source on the network too: numbered after CAM 3.
      if (src["name"].get<std::string>().starts_with("CAM")) out[src["name"].get<std::string>()] = src["index"].get<int>();
    }
    return out;
  };
  const test::Env env = {{"VESTREL_SIM_SOURCES", "CAM 1=bars,CAM 2=moving,CAM 3=bars"}};
  {
    test::VestrelServer s(dir, env);
    ASSERT_TRUE(s.ready()) << s.process().text();
    auto fo = s.process().wait_for_line("store entry refused; the rest of the store loaded store=failovers", 1s);
    ASSERT_TRUE(fo) << s.process().text();
    EXPECT_NE(fo->find(R"(entry="FO N" at=[1] reason=[1]: invalid failover channel: at least one input is required)"),
              std::string::npos) << *fo;
    auto slot = s.process().wait_for_line("store entry refused; the rest of the store loaded store=source_slots", 1s);
    ASSERT_TRUE(slot) << s.process().text();
    EXPECT_NE(slot->find(R"(entry="slot 1" at=ids[1] reason=ids[1]: invalid type: integer `17`, expected a string)"),
              std::string::npos) << *slot;
    EXPECT_FALSE(s.process().wait_for_line("source-slots parse failed", 0s));
    EXPECT_EQ(test::read_file(dir / "vestrel-failover.refused"), failovers);
    EXPECT_EQ(test::read_file(dir / "vestrel-source-slots.refused"), slots);
    EXPECT_EQ(nlohmann::json::parse(s.get("/failovers").body).size(), 1u);

    // Slot numbers from 1 in the control-surface state: CAM 2 is in slot 2, CAM 1 in slot 3,
    // CAM 3 is new and takes slot 4 after them.
    EXPECT_EQ(indexes(s), (std::map<std::string, int>{{"CAM 1", 4}, {"CAM 2", 3}, {"CAM 3", 5}}));
    auto faults = faults_of(s);
    EXPECT_EQ(faults["failovers"]["entries"], nlohmann::json::array({"FO N"}));
    EXPECT_EQ(faults["failovers"]["kept"], (dir / "vestrel-failover.refused").string());
    EXPECT_EQ(faults["source_slots"]["entries"], nlohmann::json::array({"slot 1"}));
    EXPECT_EQ(faults["source_slots"]["refused"], 1);
    EXPECT_EQ(faults["source_slots"]["kept"], (dir / "vestrel-source-slots.refused").string());
    ASSERT_EQ(s.stop(), ExitStatus::exited(0));
  }
  // The free slot was written as "", so the file loads whole now; the copy still stands.
  const auto written = nlohmann::json::parse(test::read_file(dir / "vestrel-source-slots.json"));
  EXPECT_EQ(written["ids"].size(), 6u);
  EXPECT_EQ(written["ids"][1], "");
  EXPECT_EQ(written["ids"][2], kCam2);
  test::VestrelServer again(dir, env);
  ASSERT_TRUE(again.ready()) << again.process().text();
  EXPECT_FALSE(again.process().wait_for_line("store entry refused", 0s));
  EXPECT_EQ(indexes(again), (std::map<std::string, int>{{"CAM 1", 4}, {"CAM 2", 3}, {"CAM 3", 5}}));
  auto faults = faults_of(again);
  EXPECT_EQ(faults["source_slots"]["entries"], nlohmann::json::array({"slot 1"}));
  EXPECT_EQ(faults["failovers"]["entries"], nlohmann::json::array({"FO N"}));
  ASSERT_EQ(again.stop(), ExitStatus::exited(0));
}

// A store path where a symbolic link leads nowhere (a share not mounted yet) starts the store
// as a missing file does, but says so.
TEST(Startup, AStoreThatIsADanglingLinkIsReported) {
  TempDir dir;
  for (const char* f : {"vestrel-salvos.json", "vestrel-settings.json", "vestrel-source-slots.json"})
    fs::create_symlink(dir / "share" / f, dir / f);
  StartupServer s(dir);
  ASSERT_TRUE(s.listening()) << s.process().text();
  auto faults = faults_of(s);
  for (const char* store : {"salvos", "settings", "source_slots"}) {
    SCOPED_TRACE(store);
    const std::string file = store == std::string("source_slots") ? "vestrel-source-slots.json"
                             : "vestrel-" + std::string(store) + ".json";
    auto line = s.process().wait_for_line(
        std::string("store file is a symbolic link that leads nowhere; the store starts as without its file store=") + store, 1s);
    ASSERT_TRUE(line) << s.process().text();
    EXPECT_NE(line->find(" WARN "), std::string::npos) << *line;
    EXPECT_NE(line->find("target=" + (dir / "share" / file).string()), std::string::npos) << *line;
    EXPECT_EQ(faults[store], (nlohmann::json{{"store", store}, {"path", (dir / file).string()}, {"set_aside", false},
                                             {"refused", 0}, {"kept", nullptr}, {"kept_age_secs", nullptr},
                                             {"error", "symbolic link to a missing file: " + (dir / "share" / file).string()}}));
  }
  EXPECT_EQ(nlohmann::json::parse(s.get("/salvos").body), nlohmann::json::array());
  ASSERT_EQ(s.stop(), ExitStatus::exited(0));
}

// The destination seed list: cut at the limit with a WARN, and once a stored list exists, the
// names it lacks are named in a WARN (the stored list wins).
TEST(Startup, TheDestinationSeedListSaysWhatItDoesNotTake) {
  TempDir dir;
  std::string names;
  for (int i = 1; i <= 300; ++i) names += (i > 1 ? "," : "") + std::string("Out ") + std::to_string(i);
  {
    StartupServer s(dir, {{"VESTREL_DESTINATIONS", names}});
    ASSERT_TRUE(s.listening()) << s.process().text();
    auto line = s.process().wait_for_line("VESTREL_DESTINATIONS names more destinations than the limit", 1s);
    ASSERT_TRUE(line) << s.process().text();
    EXPECT_NE(line->find(" WARN "), std::string::npos) << *line;
    EXPECT_NE(line->find(R"(limit=256 left_out=44 names="Out 257", "Out 258",)"), std::string::npos) << *line;
    EXPECT_NE(line->find(R"("Out 264", and 36 more)"), std::string::npos) << *line;
    EXPECT_EQ(nlohmann::json::parse(s.get("/destinations").body).size(), 256u);
    EXPECT_FALSE(s.process().wait_for_line("the stored list lacks", 0s));
    ASSERT_EQ(s.stop(), ExitStatus::exited(0));
  }
  {
    StartupServer s(dir, {{"VESTREL_DESTINATIONS", "Out 1,Out 2"}});
    ASSERT_TRUE(s.listening()) << s.process().text();
    EXPECT_FALSE(s.process().wait_for_line("VESTREL_DESTINATIONS", 0s)) << s.process().text();
    ASSERT_EQ(s.stop(), ExitStatus::exited(0));
  }
  StartupServer s(dir, {{"VESTREL_DESTINATIONS", "Out 1, Studio B ,Out 300,Studio B"}});
  ASSERT_TRUE(s.listening()) << s.process().text();
  auto line = s.process().wait_for_line("VESTREL_DESTINATIONS names destinations the stored list lacks; the stored list wins", 1s);
  ASSERT_TRUE(line) << s.process().text();
  EXPECT_NE(line->find(" WARN "), std::string::npos) << *line;
  EXPECT_NE(line->find(R"(missing=2 names="Studio B", "Out 300" path=)" + (dir / "vestrel-destinations.json").string()),
            std::string::npos) << *line;
  EXPECT_EQ(nlohmann::json::parse(s.get("/destinations").body).size(), 256u);
  ASSERT_EQ(s.stop(), ExitStatus::exited(0));
}

}  // namespace
}  // namespace vestrel
