// Store files at start-up as an operator meets them: what the API would refuse stays out of the
// stores, and every copy set aside stands in /healthz at each start while it is there.
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/vestrel_server.hpp"
#include "util/atomic_file.hpp"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ExitStatus;
using test::TempDir;

// The server in `none` mode, without seed destinations.
struct Server : test::VestrelServer {
  explicit Server(const TempDir& dir)
      : VestrelServer(dir, {{"AUTH_MODE", "none"}, {"VESTREL_DESTINATIONS", std::nullopt}}) {}

  std::map<std::string, nlohmann::json> faults() {
    std::map<std::string, nlohmann::json> out;
    const auto health = nlohmann::json::parse(get("/healthz").body);
    for (const auto& f : health.value("store_faults", nlohmann::json::array())) out[f["store"].get<std::string>()] = f;
    return out;
  }
};

// The NDI configuration file and the pair record, not JSON: each is set aside with its WARN,
// and listed at that start and at the next (which says nothing more of them), until the copy
// is removed.
TEST(StoreLoading, TheNdiConfigurationAndThePairRecordSetAsideAreListedAtEveryStart) {
  TempDir dir;
  test::write_file(dir / "ndi-config.v1.json", "{ not json");
  test::write_file(dir / "vestrel-pair-state.json", "garbage\x01");
  const std::map<std::string, fs::path> files = {{"ndi_config", dir / "ndi-config.v1.json"},
                                                 {"pair_state", dir / "vestrel-pair-state.json"}};
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    Server s(dir);
    ASSERT_TRUE(s.listening()) << s.process().text();
    EXPECT_EQ(s.process().wait_for_line("ndi-config.v1.json is not JSON; preserved aside", 0s).has_value(), start == 1);
    EXPECT_EQ(s.process().wait_for_line("pair state file unreadable; preserved aside", 0s).has_value(), start == 1);
    auto faults = s.faults();
    for (const auto& [store, file] : files) {
      SCOPED_TRACE(store);
      ASSERT_TRUE(faults.contains(store)) << s.get("/healthz").body << s.process().text();
      const auto& f = faults[store];
      EXPECT_EQ(f["path"], file.string());
      EXPECT_EQ(f["set_aside"], true);
      EXPECT_EQ(f["kept"], util::aside_path(file).string());
      EXPECT_TRUE(f["kept_age_secs"].is_number()) << f.dump();
      EXPECT_FALSE(f.value("error", "").empty()) << f.dump();
    }
    EXPECT_EQ(faults.size(), files.size()) << s.get("/healthz").body;
    if (start == 2) {
      fs::remove(util::aside_path(dir / "ndi-config.v1.json"));
      EXPECT_FALSE(s.faults().contains("ndi_config"));
    }
    ASSERT_EQ(s.stop(), ExitStatus::exited(0));
  }
  EXPECT_EQ(test::read_file(util::aside_path(dir / "vestrel-pair-state.json")), "garbage\x01");
  EXPECT_FALSE(fs::exists(util::with_extension(dir / "vestrel-pair-state.json", "corrupt.1")));
}

// A destination name and a nickname holding a control character, and a nickname under an
// empty id: left out with a WARN each, kept in the .refused copy and listed; the rest loads.
TEST(StoreLoading, EntriesTheApiRefusesAreLeftOutKeptAndListed) {
  TempDir dir;
  const std::string destinations = "[\"Out A\", \"Out\\u0007B\", \"Out C\"]";
  const std::string nicknames = R"({"id-a": "Nick A", "id-b": "Nick\u001b[2JB", "": "Nobody"})";
  test::write_file(dir / "vestrel-destinations.json", destinations);
  test::write_file(dir / "vestrel-nicknames.json", nicknames);
  Server s(dir);
  ASSERT_TRUE(s.listening()) << s.process().text();
  std::vector<std::string> names;
  for (const auto& d : nlohmann::json::parse(s.get("/destinations").body)) names.push_back(d["dest"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Out A", "Out C"}));
  EXPECT_EQ(nlohmann::json::parse(s.get("/nicknames").body), (nlohmann::json{{"id-a", "Nick A"}}));

  const std::vector<std::pair<std::string, std::string>> warns = {
      {"destinations", R"(entry="Out\u{7}B" at=[1] reason=[1]: contains a control character kept=)"},
      {"nicknames", "entry=id-b reason=id-b: nickname: contains a control character kept="},
      {"nicknames", "entry= reason=id: empty kept="},
  };
  for (const auto& [store, said] : warns) {
    const std::string line = "store entry refused; the rest of the store loaded store=" + store + " " + said;
    EXPECT_TRUE(s.process().wait_for_line(line, 1s)) << line << "\n" << s.process().text();
  }
  auto faults = s.faults();
  EXPECT_EQ(faults["destinations"]["entries"], nlohmann::json::array({"Out\aB"}));
  EXPECT_EQ(faults["destinations"]["kept"], (dir / "vestrel-destinations.refused").string());
  EXPECT_EQ(faults["nicknames"]["entries"], nlohmann::json::array({"", "id-b"}));
  EXPECT_EQ(faults["nicknames"]["refused"], 2);
  EXPECT_EQ(test::read_file(dir / "vestrel-destinations.refused"), destinations);
  EXPECT_EQ(test::read_file(dir / "vestrel-nicknames.refused"), nicknames);
  ASSERT_EQ(s.stop(), ExitStatus::exited(0));
  EXPECT_EQ(test::read_file(dir / "vestrel-destinations.json").find("Out\\u0007B"), std::string::npos);
}

}  // namespace
}  // namespace vestrel
