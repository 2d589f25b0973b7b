// Start-up loading: stores from their files, seeds from the environment, unreadable files
// kept aside with their log lines.
#include <gtest/gtest.h>

#include "support/files.hpp"

#include "util/log.hpp"
#include "util/store_faults.hpp"
#include "util/text_limit.hpp"
#include "app/startup.hpp"
#include "ha/pair_state.hpp"
#include "network/ndi_config.hpp"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

Config config_in(const TempDir& dir, std::map<std::string, std::string> env = {}) {
  env.emplace("AUTH_MODE", "none");
  env.emplace("NDI_CONFIG_DIR", dir.path().string());
  auto c = Config::from_fn([&](std::string_view k) -> std::optional<std::string> {
    auto it = env.find(std::string(k));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_TRUE(c.has_value());
  return *c;
}

TEST(Startup, NothingConfiguredGivesSeedsAndEmptyStoresSilently) {
  log::Capture cap;
  auto c = Config::from_fn([](std::string_view k) -> std::optional<std::string> {
    if (k == "AUTH_MODE") return "none";
    if (k == "VESTREL_DESTINATIONS") return "A, B,A,,C";
    if (k == "NDI_GROUPS_SEND") return " Cams ,Cams";
    return std::nullopt;
  });
  ASSERT_TRUE(c);
  EXPECT_EQ(load_or_seed_destinations(*c).names(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(load_or_seed_access(*c).send_groups, std::vector<std::string>{"Cams"});
  EXPECT_EQ(load_or_seed_settings(*c), Settings::seed_from(*c));
  EXPECT_TRUE(load_nicknames(*c) == Nicknames{});
  EXPECT_TRUE(load_salvos(*c) == Salvos{});
  EXPECT_TRUE(load_or_seed_amplifiers(*c) == Amplifiers{});
  EXPECT_TRUE(load_or_seed_failovers(*c) == Failovers{});
  EXPECT_FALSE(load_failover_timing(*c));  // no path: the engine keeps its own timing
  EXPECT_TRUE(cap.lines().empty());
}

TEST(Startup, SeedStopsAtTheDestinationLimit) {
  TempDir dir;
  std::string names;
  for (int i = 0; i < 300; ++i) names += "D" + std::to_string(i) + ",";
  auto d = load_or_seed_destinations(config_in(dir, {{"VESTREL_DESTINATIONS", names}}));
  ASSERT_EQ(d.names().size(), 256u);
  EXPECT_EQ(d.names().back(), "D255");
}

TEST(Startup, LoadedFilesAreUsedAsReadWithTheirInfoLines) {
  TempDir dir;
  write_file(dir / "vestrel-destinations.json", "[]");
  write_file(dir / "vestrel-salvos.json", "[]");
  log::Capture cap;
  auto c = config_in(dir, {{"VESTREL_DESTINATIONS", "Seed"}});
  EXPECT_TRUE(load_or_seed_destinations(c).names().empty());  // an empty file is not seeded
  EXPECT_TRUE(load_salvos(c) == Salvos{});
  EXPECT_EQ(load_failover_timing(c), FailoverConfig{});  // a missing timing file: the defaults
  write_file(dir / "vestrel-failover-config.json", R"({"dead_ms": 100, "debounce_ms": 700})");
  EXPECT_EQ(load_failover_timing(c), (FailoverConfig{300, 700}));
  EXPECT_TRUE(cap.contains("INFO vestrel: loaded persisted destinations path=" + (dir / "vestrel-destinations.json").string()));
  // The seed list is not consulted, and the operator hears that its name was not taken.
  EXPECT_TRUE(cap.contains(R"(WARN vestrel: VESTREL_DESTINATIONS names destinations the stored list lacks; the stored list wins missing=1 names="Seed")"));
  EXPECT_EQ(cap.lines().size(), 2u);  // a loaded salvos file logs nothing
}

// Unreadable files: the moved stores go aside, the others stay and are copied aside; a copy
// set aside at an earlier start stays, the new one takes the next free name.
TEST(Startup, UnreadableFiles) {
  struct Case {
    std::string file;
    std::function<bool(const Config&)> loads_fallback;
    bool moved;
    std::string line;
  };
  const Case cases[] = {
      {"vestrel-destinations.json", [](const Config& c) { return load_or_seed_destinations(c).names() == std::vector<std::string>{"Seed"}; },
       true, "ERROR vestrel: destinations file unreadable; preserved aside, seeding from env error=destinations parse error: "},
      {"vestrel-salvos.json", [](const Config& c) { return load_salvos(c) == Salvos{}; }, true,
       "ERROR vestrel: salvos file unreadable; preserved aside, starting empty error=salvo parse error: "},
      {"vestrel-amplifiers.json", [](const Config& c) { return load_or_seed_amplifiers(c) == Amplifiers{}; }, true,
       "ERROR vestrel: amplifiers file unreadable; preserved aside, starting empty error=amplifiers parse error: "},
      {"vestrel-failover.json", [](const Config& c) { return load_or_seed_failovers(c) == Failovers{}; }, true,
       "ERROR vestrel: failovers file unreadable; preserved aside, starting empty error=failover parse error: "},
      {"vestrel-settings.json", [](const Config& c) { return load_or_seed_settings(c) == Settings::seed_from(c); }, false,
       "WARN vestrel: failed to load settings; seeding from env error=settings parse error: "},
      {"vestrel-access.json", [](const Config& c) { return load_or_seed_access(c).send_groups == std::vector<std::string>{"G"}; },
       false, "WARN vestrel: failed to load access state; seeding from env error=access config parse error: "},
      {"vestrel-nicknames.json", [](const Config& c) { return load_nicknames(c) == Nicknames{}; }, false,
       "WARN vestrel: failed to load nicknames; starting empty error=nicknames parse error: "},
      // Not written back at start-up: moved, so that the next timing saved replaces nothing.
      {"vestrel-failover-config.json", [](const Config& c) { return !load_failover_timing(c); }, true,
       "ERROR vestrel: failed to load failover timing; using defaults error=failover parse error: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto cfg = config_in(dir, {{"VESTREL_DESTINATIONS", "Seed"}, {"NDI_GROUPS_SEND", "G"}});
    auto path = dir / c.file;
    auto aside = util::aside_path(path);
    auto next = fs::path(aside.string() + ".1");
    write_file(aside, "older copy");  // set aside at an earlier start
    write_file(path, "");              // zero bytes: not JSON
    log::Capture cap;
    EXPECT_TRUE(c.loads_fallback(cfg)) << c.file;
    EXPECT_EQ(fs::exists(path), !c.moved) << c.file;
    EXPECT_EQ(read_file(aside), "older copy") << c.file;
    EXPECT_EQ(read_file(next), "") << c.file;
    ASSERT_EQ(cap.lines().size(), 1u) << c.file;
    EXPECT_NE(cap.lines()[0].find(c.line), std::string::npos) << cap.lines()[0];
    EXPECT_NE(cap.lines()[0].find(" preserved=" + next.string()), std::string::npos) << cap.lines()[0];
  }
}

TEST(Startup, AFolderAtAStorePathIsUnreadable) {
  TempDir dir;
  fs::create_directories(dir / "vestrel-salvos.json");
  fs::create_directories(dir / "vestrel-settings.json");
  auto cfg = config_in(dir);
  log::Capture cap;
  EXPECT_TRUE(load_salvos(cfg) == Salvos{});
  EXPECT_TRUE(fs::is_directory(dir / "vestrel-salvos.corrupt"));
  EXPECT_EQ(load_or_seed_settings(cfg), Settings::seed_from(cfg));
  EXPECT_TRUE(fs::is_directory(dir / "vestrel-settings.json"));  // left in place
  ASSERT_EQ(cap.lines().size(), 2u);
  EXPECT_NE(cap.lines()[0].find(" preserved=" + (dir / "vestrel-salvos.corrupt").string()), std::string::npos);
  // A folder cannot be copied aside: the line names no copy and says why.
  EXPECT_EQ(cap.lines()[1].find("preserved="), std::string::npos) << cap.lines()[1];
  EXPECT_NE(cap.lines()[1].find("; not kept aside: "), std::string::npos) << cap.lines()[1];
  EXPECT_FALSE(fs::exists(dir / "vestrel-settings.corrupt"));
}

TEST(Startup, ADestinationNamedTwiceInTheFileLoadsOnce) {
  TempDir dir;
  write_file(dir / "vestrel-destinations.json",
             R"(["A", "B", {"name": "A", "kind": "directed_connect", "target": {"name": "R", "address": "h"}}, "B", "C", "A"])");
  log::Capture cap;
  auto d = load_or_seed_destinations(config_in(dir));
  EXPECT_EQ(d.names(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(d.entries[0].kind.is_ndi());  // the first entry stands
  EXPECT_TRUE(cap.contains("WARN vestrel: destinations file names a destination more than once; later entries dropped path=" +
                           (dir / "vestrel-destinations.json").string() + " names=\"A\", \"B\""))
      << cap.lines()[0];
}

TEST(Startup, BuildAuth) {
  TempDir dir;
  auto users = dir / "users.txt";
  auto missing = dir / "none.txt";
  // token mode never reads the file but keeps its path
  auto token = config_in(dir, {{"AUTH_MODE", "token"}, {"VESTREL_API_TOKEN", "t"}, {"VESTREL_USERS_FILE", missing.string()}});
  auto a = build_auth(token);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->users_path(), missing);
  EXPECT_EQ((*a)->user_count(), 0u);

  auto users_mode = [&](const fs::path& file) {
    return config_in(dir, {{"AUTH_MODE", "users_file"}, {"VESTREL_USERS_FILE", file.string()}, {"VESTREL_SESSION_SECRET", "s"}});
  };
  auto err = build_auth(users_mode(missing));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), "users file " + missing.string() + ": No such file or directory (os error 2)");

  write_file(users, "alice:admin:$2b$04$abcdefghijklmnopqrstuu5Ue0c4wS6yqLqsmDGbsQSrGm2qSwH9W\n# comment\n");
  auto ok = build_auth(users_mode(users));
  ASSERT_TRUE(ok);
  EXPECT_TRUE((*ok)->has_user("alice"));
  EXPECT_EQ((*ok)->users_path(), users);
}

// A short session secret (in users_file mode) or API token starts the box with one WARN each,
// which never shows the secret.
TEST(Startup, ShortSecretsAreWarnedOf) {
  TempDir dir;
  auto users = dir / "users.txt";
  write_file(users, "");
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> warned;
  };
  const std::string secret_warn = "VESTREL_SESSION_SECRET is shorter than 32 bytes; session cookies are easier to forge";
  const std::string token_warn = "VESTREL_API_TOKEN is shorter than 16 characters; it is easier to guess";
  std::string accented;  // 15 characters of two bytes each
  for (int i = 0; i < 15; ++i) accented += "\xc3\xa9";
  const Case cases[] = {
      {{{"AUTH_MODE", "users_file"}, {"VESTREL_USERS_FILE", users.string()}, {"VESTREL_SESSION_SECRET", "k"}},
       {secret_warn + " bytes=1"}},
      {{{"AUTH_MODE", "users_file"}, {"VESTREL_USERS_FILE", users.string()}, {"VESTREL_SESSION_SECRET", std::string(31, 'k')},
        {"VESTREL_API_TOKEN", "t"}},
       {secret_warn + " bytes=31", token_warn + " characters=1"}},
      {{{"AUTH_MODE", "users_file"}, {"VESTREL_USERS_FILE", users.string()}, {"VESTREL_SESSION_SECRET", std::string(32, 'k')}},
       {}},
      // Characters, not bytes: 15 two-byte letters are still short.
      {{{"AUTH_MODE", "token"}, {"VESTREL_API_TOKEN", accented}}, {token_warn + " characters=15"}},
      {{{"AUTH_MODE", "token"}, {"VESTREL_API_TOKEN", std::string(16, 't')}, {"VESTREL_SESSION_SECRET", "k"}}, {}},
      {{{"AUTH_MODE", "none"}, {"VESTREL_API_TOKEN", "t"}}, {}},
  };
  for (const auto& c : cases) {
    log::Capture log;
    ASSERT_TRUE(build_auth(config_in(dir, c.env)));
    std::vector<std::string> warned;
    for (const auto& l : log.lines())
      if (l.find(" WARN ") != std::string::npos && l.find("VESTREL_") != std::string::npos)
        warned.push_back(l.substr(l.find("vestrel: ") + 9));
    EXPECT_EQ(warned, c.warned);
    EXPECT_FALSE(log.contains("kkkk"));
  }
}

// What a store holds, in a short form, or the loader's error.
using Loaded = std::vector<std::string>;
using Load = std::function<Loaded(const fs::path&, std::vector<json::Refused>*)>;

// Loads a file as `Store` and writes down what it holds with `each`.
template <class Store, class Each>
Load loader(Each each) {
  return [each](const fs::path& p, std::vector<json::Refused>* refused) {
    auto store = Store::load(p, refused);
    if (!store) return Loaded{store.error().message()};
    Loaded out;
    each(*store, out);
    return out;
  };
}

// Each loader holds its file to the API's text rules entry by entry: what a request could not
// bring in is left out and named where it stood (after an entry the reader refused as too long,
// so positions count from the file), and the rest loads as it is.
TEST(Startup, LoadersLeaveOutWhatTheApiRefuses) {
  const std::string over(util::kMaxTextBytes + 1, 'L');
  struct Refusal {
    std::string entry, name, reason;
  };
  struct Case {
    const char* store;
    std::string text;
    Load load;
    Loaded loaded;
    std::vector<Refusal> refused;  // after the reader's own refusals, which are not listed here
  };
  const Load destinations = loader<Destinations>([](const Destinations& d, Loaded& out) {
    for (const auto& e : d.entries) out.push_back(e.name);
  });
  const Load salvos = loader<Salvos>([](const Salvos& s, Loaded& out) {
    for (const auto& salvo : s.salvos) out.push_back(salvo.name);
  });
  const Load nicknames = loader<Nicknames>([](const Nicknames& n, Loaded& out) {
    for (const auto& [id, nick] : n.entries) out.push_back(id + "=" + nick);
  });
  const Load access = loader<AccessConfig>([](const AccessConfig& a, Loaded& out) {
    for (const auto& g : a.send_groups) out.push_back("send " + g);
    for (const auto& g : a.recv_groups) out.push_back("recv " + g);
    for (const auto& e : a.external_sources) out.push_back(e.name + "@" + e.ip);
  });
  const Load amplifiers = loader<Amplifiers>([](const Amplifiers& a, Loaded& out) {
    for (const auto& e : a.entries) out.push_back(e.name);
  });
  const Load failovers = loader<Failovers>([](const Failovers& f, Loaded& out) {
    for (const auto& e : f.entries) out.push_back(e.name);
  });
  const std::vector<Case> cases = {
      {"destinations", R"([")" + over + R"(", "Out\u0007B", "Out C", " Out D ",
         {"name": "DC", "kind": "directed_connect", "target": {"name": "R", "address": "10.0.0.1\u0000"}}])",
       destinations, {"Out C", " Out D "},
       {{"[1]", "Out\aB", "[1]: contains a control character"},
        {"[4]", "DC", "[4]: target.address: contains a control character"}}},
      {"salvos", R"([{"name": "S\u001bA", "routes": []}, {"name": "S B", "routes": [{"dest": "Out 1", "source": "CAM 1"},
         {"dest": "Out 2", "source": "CAM\u00002"}]}, {"name": "S C", "routes": [{"dest": "Out 1", "source": "CAM 1"}]}])",
       salvos, {"S C"},
       {{"[0]", "S\x1b" "A", "[0]: name: contains a control character"},
        {"[1]", "S B", "[1]: routes[1].source: contains a control character"}}},
      {"nicknames", R"({"id-a": "Nick\u0085A", "": "Nobody", "  ": "Blank", "id\u0001b": "Nick B", "id-c": "Nick C"})",
       nicknames, {"id-c=Nick C"},
       {{"", "", "id: empty"},
        {"  ", "  ", "  : id: empty"},
        {"id\x01" "b", "id\x01" "b", "id\x01" "b: id: contains a control character"},
        {"id-a", "id-a", "id-a: nickname: contains a control character"}}},
      {"access", R"({"send_groups": ["g1", "g,2", "g\u00073"], "recv_groups": [")" + over + R"(", "r\u00001", "r2"],
         "external_sources": [{"name": "E\u0001", "ip": "10.0.0.1"}, {"name": "F", "ip": "10.0.0.1,10.0.0.2"},
                              {"name": "G", "ip": "10.0.0.3"}]})",
       access, {"send g1", "recv r2", "G@10.0.0.3"},
       {{"send_groups[1]", "g,2", "send_groups[1]: contains a comma"},
        {"send_groups[2]", "g\a3", "send_groups[2]: contains a control character"},
        {"recv_groups[1]", std::string("r\0" "1", 3), "recv_groups[1]: contains a control character"},
        {"external_sources[0]", "E\x01", "external_sources[0]: name: contains a control character"},
        {"external_sources[1]", "F", "external_sources[1]: ip: contains a comma"}}},
      {"amplifiers", R"([{"source": "CAM\u00071", "name": "Amp A"}, {"source": "CAM 2", "name": "Amp B", "groups": "a\u0001"},
         {"source": "CAM 2", "name": "Amp C"}, {"source": "CAM 3", "name": "Amp C"},
         {"source": "", "kind": "mix", "name": "Mix", "out_channels": 2, "mix_inputs": [{"source": "Mic\u00071"}]}])",
       amplifiers, {"Amp C"},
       {{"[0]", "Amp A", "[0]: source: contains a control character"},
        {"[1]", "Amp B", "[1]: groups: contains a control character"},
        {"[3]", "Amp C", "[3]: output name already in use: Amp C"},
        {"[4]", "Mix", "[4]: mix_inputs[0].source: contains a control character"}}},
      {"failovers", R"([{"name": "FO\u0007A", "inputs": ["CAM 1"]}, {"name": "FO B", "inputs": ["CAM 1", "CAM\u00002"]},
         {"name": "FO C", "inputs": ["CAM 1"]}])",
       failovers, {"FO C"},
       {{"[0]", "FO\aA", "[0]: name: contains a control character"},
        {"[1]", "FO B", "[1]: inputs[1]: contains a control character"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store);
    TempDir dir;
    write_file(dir / "store.json", c.text);
    std::vector<json::Refused> refused;
    EXPECT_EQ(c.load(dir / "store.json", &refused), c.loaded);
    // The over-long texts the reader refused itself come first.
    std::erase_if(refused, [](const json::Refused& r) { return r.reason.find("longer than") != std::string::npos; });
    ASSERT_EQ(refused.size(), c.refused.size());
    for (std::size_t i = 0; i < refused.size(); ++i) {
      EXPECT_EQ(refused[i].entry, c.refused[i].entry);
      EXPECT_EQ(refused[i].name, c.refused[i].name);
      EXPECT_EQ(refused[i].reason, c.refused[i].reason);
    }
  }
}

// The NDI configuration file and the pair record set aside: each copy is a store fault from
// the start that made it, and at a later start it is listed once more, never twice.
TEST(Startup, TheNdiConfigurationAndPairRecordCopiesAreListed) {
  auto faults_at = [](const fs::path& path) {
    std::vector<util::StoreFault> out;
    for (auto& f : util::store_faults())
      if (f.path == path.string()) out.push_back(std::move(f));
    return out;
  };
  {
    TempDir dir;
    const auto file = dir / "ndi-config.v1.json";
    write_file(file, "{ not json");
    ASSERT_TRUE(write_ndi_config(AccessConfig{}, dir.path()));
    note_ndi_config_copies(dir.path());  // the same start: noted once
    auto faults = faults_at(file);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].store, "ndi_config");
    EXPECT_TRUE(faults[0].set_aside);
    EXPECT_EQ(faults[0].kept, util::aside_path(file).string());
    EXPECT_EQ(read_file(util::aside_path(file)), "{ not json");
    EXPECT_NE(faults[0].error.find("line 1 column"), std::string::npos) << faults[0].error;
  }
  {
    TempDir dir;  // a copy an earlier start made, found as the access store loads
    write_file(dir / "ndi-config.v1.corrupt", "{ earlier");
    (void)load_or_seed_access(config_in(dir), {});
    auto faults = faults_at(dir / "ndi-config.v1.json");
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].kept, (dir / "ndi-config.v1.corrupt").string());
    EXPECT_NE(faults[0].error.find("line 1 column"), std::string::npos) << faults[0].error;
  }
  // Damaged, too large, or a link to a device: each set aside and listed.
  const std::string big(2 * peer::kPairStateMaxBytes, '{');
  for (const std::string kind : {"garbage", "large", "device"}) {
    SCOPED_TRACE(kind);
    TempDir dir;
    const auto file = dir / "vestrel-pair-state.json";
    if (kind == "device") {
      fs::create_symlink("/dev/zero", file);
    } else {
      write_file(file, kind == "large" ? big : "\x01 garbage");
    }
    EXPECT_FALSE(peer::open_pair_record(file));
    auto faults = faults_at(file);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].store, "pair_state");
    EXPECT_TRUE(faults[0].set_aside);
    EXPECT_EQ(faults[0].kept, util::aside_path(file).string());
    EXPECT_FALSE(faults[0].error.empty());
  }
}

}  // namespace
}  // namespace vestrel
