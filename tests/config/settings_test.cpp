// The settings store: reading rules, the written layout, saves that fail, validation and the
// first-start seed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/config.hpp"
#include "config/settings.hpp"
#include "support/process.hpp"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Checks the settings store in its separate steps: load turns a file into a Settings value,
// validate judges such a value, save writes it out, and seed_from builds one from the environment
// configuration. Loading does not validate, so a value can load well and still be refused later,
// and several tests depend on that split. The layout constants are compared byte for byte with
// what save writes, so a change in member order, indentation or escaping shows up here. File tests
// work in a temporary folder of their own and also look at which names are left in it.
const std::string kDefaultLayout = R"({
  "discovery": {
    "manage": false,
    "server_addr": "",
    "server_addr_backup": ""
  },
  "tally": {
    "kind": "none",
    "host": "",
    "port": 8099
  },
  "failover": {
    "role": "standalone",
    "peer_addr": ""
  }
})";

// Every member set, texts with characters that need escaping and some that do not.
const std::string kFullLayout = R"({
  "discovery": {
    "manage": true,
    "server_addr": "10.0.0.1:5959",
    "server_addr_backup": "d\"2\\"
  },
  "tally": {
    "kind": "tricaster",
    "host": "tc-1",
    "port": 80,
    "password": "pä\u0001ss\n"
  },
  "failover": {
    "role": "backup",
    "peer_addr": "[::1]:8088",
    "peer_secret": "s3cret"
  },
  "swp08_port": 2008,
  "videohub_port": 9990,
  "tsl_addr": "10.0.0.9:4000"
})";

// Goes through a real file, so the reading and the UTF-8 check are covered along with the parser.
// The same name is used on each call, so a later text replaces the earlier one in that folder.
std::expected<Settings, SettingsError> load_text(const TempDir& dir, std::string_view text) {
  auto path = dir / "vestrel-settings.json";
  write_file(path, text);
  return Settings::load(path);
}

// A directory_iterator gives entries in no fixed order, so the names are sorted before tests
// compare them with a list. Subfolders are named but not entered.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SettingsLoad, DefaultsForMissingFileEmptyObjectAndAbsentMembers) {
  TempDir dir;
  // The parent folder is missing too, and this still counts as a first start with defaults and not
  // as an I/O error.
  auto missing = Settings::load(dir / "nope" / "vestrel-settings.json");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, Settings{});
  EXPECT_EQ(load_text(dir, "{}").value(), Settings{});

  // Members absent from an object that is present keep their own defaults, so naming the kind
  // alone leaves the port at 8099.
  auto obs = load_text(dir, R"({"tally":{"kind":"obs"}})");
  ASSERT_TRUE(obs.has_value());
  Settings want;
  want.tally.kind = SwitcherKind::Obs;
  EXPECT_EQ(*obs, want);
  EXPECT_EQ(obs->tally.port, 8099);

  // For the optional members null means unset, whereas 0 is a value that is kept. It fits the
  // port's integer type, so load accepts it and validate is the step that refuses it.
  auto ports = load_text(dir, R"({"swp08_port":null,"videohub_port":0,"tsl_addr":null})");
  ASSERT_TRUE(ports.has_value());
  EXPECT_FALSE(ports->swp08_port);
  EXPECT_EQ(ports->videohub_port, 0);
  EXPECT_FALSE(ports->tsl_addr);
  EXPECT_EQ(ports->validate().error().message(), "invalid settings: Videohub port must be 1-65535");

  // Read as it stands: nothing trimmed or validated.
  auto raw = load_text(dir, R"({"tally":{"kind":"vmix","host":"  ","port":0},"failover":{"role":"primary"}})");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->tally.host, "  ");
  EXPECT_EQ(raw->failover.role, FailoverRole::Primary);
}

TEST(SettingsLoad, RefusedTexts) {
  TempDir dir;
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Positions point at the last character read when the error is found, with columns counted from
  // 1. In {"tally":null} the null fills columns 10 to 13, so column 13 is reported; empty input
  // has read nothing and gives column 0. A duplicate is reported at the closing quote of the
  // second key, before its value is read. The last case is the array form: the six members take
  // six elements, so the seventh, at column 26, is trailing.
  const Case cases[] = {
      {"", "settings parse error: EOF while parsing a value at line 1 column 0"},
      {" \n ", "settings parse error: EOF while parsing a value at line 2 column 1"},
      {"null", "settings parse error: invalid type: null, expected struct Settings at line 1 column 4"},
      {"5", "settings parse error: invalid type: integer `5`, expected struct Settings at line 1 column 1"},
      {R"({"tally":null})", "settings parse error: invalid type: null, expected struct TallyTarget at line 1 column 13"},
      {R"({"discovery":"x"})",
       "settings parse error: invalid type: string \"x\", expected struct DiscoverySettings at line 1 column 16"},
      {R"({"failover":true})",
       "settings parse error: invalid type: boolean `true`, expected struct FailoverSettings at line 1 column 16"},
      {R"({"tally":{"kind":"VMIX"}})",
       "settings parse error: unknown variant `VMIX`, expected one of `none`, `vmix`, `obs`, `tricaster` at line 1 "
       "column 23"},
      {R"({"failover":{"role":"Primary"}})",
       "settings parse error: unknown variant `Primary`, expected one of `standalone`, `primary`, `backup`, "
       "`processor` at line 1 column 29"},
      {R"({"tally":{"port":70000}})",
       "settings parse error: invalid value: integer `70000`, expected u16 at line 1 column 22"},
      {R"({"tally":{"host":null}})",
       "settings parse error: invalid type: null, expected a string at line 1 column 21"},
      {R"({"discovery":{"manage":"yes"}})",
       "settings parse error: invalid type: string \"yes\", expected a boolean at line 1 column 28"},
      {R"({"swp08_port":-1})", "settings parse error: invalid value: integer `-1`, expected u16 at line 1 column 16"},
      {R"({"tsl_addr":5})", "settings parse error: invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"({"tally":{},"tally":{}})", "settings parse error: duplicate field `tally` at line 1 column 19"},
      {R"({"tally":{"host":"a","host":"b"}})", "settings parse error: duplicate field `host` at line 1 column 27"},
      {R"({} {})", "settings parse error: trailing characters at line 1 column 4"},
      {R"([{},{},{},null,null,null,1])", "settings parse error: trailing characters at line 1 column 26"},
  };
  for (const auto& c : cases) {
    auto r = load_text(dir, c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, SettingsError::Kind::Parse) << c.text;
    // The whole text is compared, so the wording, the list of variants and the position are all
    // part of what callers may rely on.
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(SettingsLoad, IoErrors) {
  TempDir dir;
  // The byte 0xFF cannot occur in UTF-8. The error is of the I/O kind with no line or column, so
  // the encoding is judged before the JSON is parsed.
  auto bad = load_text(dir, "{\"tally\":{\"host\":\"\xff\"}}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "settings io error: stream did not contain valid UTF-8");

  fs::create_directories(dir / "folder.json");
  // A folder exists at the path, so this must not be mistaken for a missing file, which would
  // quietly give defaults. The number 21 is Linux's EISDIR.
  auto folder = Settings::load(dir / "folder.json");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind, SettingsError::Kind::Io);
  EXPECT_EQ(folder.error().message(), "settings io error: Is a directory (os error 21)");
}

TEST(SettingsLoad, ArrayFormAndIgnoredKeys) {
  TempDir dir;
  // Arrays fill members by position, in the order of the written layout. Both levels may stop
  // early: the backup address, the password and the whole failover part are absent here and keep
  // their defaults.
  auto arr = load_text(dir, R"([[true,"d1"],["vmix","h",1]])");
  ASSERT_TRUE(arr.has_value()) << arr.error().message();
  EXPECT_TRUE(arr->discovery.manage);
  EXPECT_EQ(arr->discovery.server_addr, "d1");
  EXPECT_EQ(arr->discovery.server_addr_backup, "");
  EXPECT_EQ(arr->tally.kind, SwitcherKind::Vmix);
  EXPECT_EQ(arr->tally.port, 1);
  EXPECT_EQ(arr->failover, FailoverSettings{});

  // Unknown keys at every level are skipped, whatever their value, and not written back.
  auto extra = load_text(dir, R"({"x":{"deep":[1,null]},"tally":{"password_set":true,"kind":"obs","y":null},
                                  "failover":{"peer_secret_set":false}})");
  ASSERT_TRUE(extra.has_value()) << extra.error().message();
  EXPECT_EQ(extra->tally.kind, SwitcherKind::Obs);
  // Saving what was loaded shows that unknown keys are dropped at reading and are not carried
  // along. The search for "_set" covers password_set and peer_secret_set together.
  ASSERT_TRUE(extra->save(dir / "out.json").has_value());
  auto text = read_file(dir / "out.json");
  EXPECT_EQ(text.find("_set"), std::string::npos);
  EXPECT_EQ(text.find("\"x\""), std::string::npos);
}

TEST(SettingsBody, ErrorsNameTheMemberPath) {
  // These options differ from load in two ways: the message starts with the path of the member
  // that failed, and reading stops after the first complete value, so text behind it is no error.
  const json::ReadOptions body{.track_path = true, .allow_trailing = true};
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Object members are joined with dots and array elements are shown by index from 0, so [1][2] is
  // the third element of the second part, the tally port. Errors about a key of the outermost
  // object, such as a duplicate or a missing quote, carry no path. Numbers are not converted from
  // text, so "80" is refused as a port.
  const Case cases[] = {
      {R"({"tally":{"port":"80"}})", "tally.port: invalid type: string \"80\", expected u16 at line 1 column 21"},
      {R"({"failover":{"role":"master"}})",
       "failover.role: unknown variant `master`, expected one of `standalone`, `primary`, `backup`, `processor` at "
       "line 1 column 28"},
      {R"({"swp08_port":1.5})", "swp08_port: invalid type: floating point `1.5`, expected u16 at line 1 column 17"},
      {R"({"tally":{"host":"a"},"tally":1})", "duplicate field `tally` at line 1 column 29"},
      {R"({x})", "key must be a string at line 1 column 2"},
      {R"([[],["obs","h",-5]])", "[1][2]: invalid value: integer `-5`, expected u16 at line 1 column 17"},
  };
  for (const auto& c : cases) {
    auto r = json::parse<Settings>(c.text, body);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.message) << c.text;
  }
  // A body may be followed by anything.
  auto ok = json::parse<Settings>(R"({"tally":{"kind":"obs"}} trailing)", body);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->tally.kind, SwitcherKind::Obs);
}

TEST(SettingsSave, DefaultLayoutAndRoundTripByteForByte) {
  TempDir dir;
  // Neither a nor b exists yet, so save has to create the whole chain of parent folders.
  auto path = dir / "a" / "b" / "vestrel-settings.json";
  ASSERT_TRUE(Settings{}.save(path).has_value());
  EXPECT_EQ(read_file(path), kDefaultLayout);

  write_file(path, kFullLayout);
  auto full = Settings::load(path);
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->tally.password, "p\xC3\xA4\x01ss\n");
  EXPECT_EQ(full->discovery.server_addr_backup, "d\"2\\");
  ASSERT_TRUE(full->save(path).has_value());
  // Equality here also fixes that the file ends at the closing brace, with no newline after it.
  EXPECT_EQ(read_file(path), kFullLayout);
  EXPECT_EQ(Settings::load(path).value(), *full);

  // Empty secrets are left out and read back as empty.
  Settings no_secrets = *full;
  no_secrets.tally.password.clear();
  no_secrets.failover.peer_secret.clear();
  ASSERT_TRUE(no_secrets.save(path).has_value());
  auto text = read_file(path);
  // The keys themselves must be gone. An empty string written for them would load to the same
  // value, so the comparison of loaded settings alone would not notice it.
  EXPECT_EQ(text.find("password"), std::string::npos);
  EXPECT_EQ(text.find("peer_secret"), std::string::npos);
  EXPECT_EQ(Settings::load(path).value(), no_secrets);
}

TEST(SettingsSave, PrivateModeAndNoTemporaryLeft) {
  TempDir dir;
  auto path = dir / "vestrel-settings.json";
  write_file(path, "{}");
  ::chmod(path.c_str(), 0644);
  // The file was opened up to 0644 just before, so a result of 0600 must come from save and cannot
  // be left over from the old file or the umask.
  ASSERT_TRUE(Settings{}.save(path).has_value());
  // The struct keyword is needed because a function named stat hides the type of the same name.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also holds, leaving the nine permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"vestrel-settings.json"});
}

TEST(SettingsSave, FailuresKeepTheOldFileAndLeaveNoTemporary) {
  TempDir dir;
  auto path = dir / "vestrel-settings.json";
  // This text loads as the defaults but differs from the layout save writes, so a file that was
  // overwritten can be told from one that was kept.
  const std::string old = "{\"tally\":{}}";
  write_file(path, old);
  {
    // The write of the temporary file fails half-way.
    test::ScopedFileSizeLimit limit(64);
    auto r = Settings{}.save(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "settings io error: File too large (os error 27)");
  }
  // The old content survives because the new text goes to a temporary file first and takes the
  // real name only once it is complete.
  EXPECT_EQ(read_file(path), old);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"vestrel-settings.json"});

  // The rename fails: a non-empty folder stands at the path.
  fs::create_directories(dir / "taken.json" / "x");
  auto r = Settings{}.save(dir / "taken.json");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SettingsError::Kind::Io);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"taken.json", "vestrel-settings.json"}));

  // The parent folder cannot be created: a file stands in its place.
  auto p = Settings{}.save(path / "inner.json");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "settings io error: Not a directory (os error 20)");
}

TEST(SettingsValidate, FirstFailingCheck) {
  // Starts from settings that pass validation, so a refusal in a case comes from what its change
  // function altered.
  auto base = [] {
    Settings s;
    s.tally = {SwitcherKind::Vmix, "10.0.0.5", 8099, ""};
    return s;
  };
  struct Case {
    std::string_view what;
    std::function<void(Settings&)> change;
    std::string_view message;  // empty: accepted
  };
  // Blanks at the ends are trimmed before a value is judged: " host " passes, "my host" does not.
  // Kind none allows a blank host and port 0, but a host with text in it must still be well
  // formed. The string with a NUL is given its length of 3, since a plain literal would end at the
  // NUL. A blank TSL target counts as unset, and a port such as 05000 is accepted as digits, while
  // signs, blanks and hex forms are not.
  const Case cases[] = {
      {"valid vmix", [](Settings&) {}, ""},
      {"kind none takes an empty host and any port", [](Settings& s) { s.tally = {SwitcherKind::None, "  ", 0, ""}; }, ""},
      {"kind none keeps the host rule", [](Settings& s) { s.tally = {SwitcherKind::None, " a b ", 0, ""}; },
       "switcher host is empty or malformed"},
      {"kind none refuses a NUL in the host",
       [](Settings& s) { s.tally = {SwitcherKind::None, std::string("a\0b", 3), 8099, ""}; },
       "switcher host is empty or malformed"},
      {"blank host", [](Settings& s) { s.tally.host = "  "; }, "switcher host is empty or malformed"},
      {"host with a blank inside", [](Settings& s) { s.tally.host = "my host"; }, "switcher host is empty or malformed"},
      {"host with a control character", [](Settings& s) { s.tally.host = "h\x7f"; },
       "switcher host is empty or malformed"},
      {"host with a no-break space", [](Settings& s) { s.tally.host = "a\xC2\xA0" "b"; },
       "switcher host is empty or malformed"},
      {"host trimmed", [](Settings& s) { s.tally.host = " host "; }, ""},
      {"switcher port 0", [](Settings& s) { s.tally.port = 0; }, "switcher port must be 1-65535"},
      {"bad host before equal ports",
       [](Settings& s) {
         // Two rules are broken at once, an empty host and equal ports, to show that the host
         // check comes first and decides the message.
         s.tally.host = "";
         s.swp08_port = s.videohub_port = 5000;
       },
       "switcher host is empty or malformed"},
      {"managed discovery without address",
       [](Settings& s) {
         // The single blank shows that the address is judged after trimming. Without manage the
         // address is not required, as the next case shows.
         s.discovery.manage = true;
         s.discovery.server_addr = " ";
       },
       "a managed discovery server needs an address"},
      {"unmanaged discovery without address", [](Settings& s) { s.discovery.server_addr_backup = " "; }, ""},
      {"swp08 0", [](Settings& s) { s.swp08_port = 0; }, "SW-P-08 port must be 1-65535"},
      {"videohub 0", [](Settings& s) { s.videohub_port = 0; }, "Videohub port must be 1-65535"},
      {"equal control ports", [](Settings& s) { s.swp08_port = s.videohub_port = 2008; },
       "SW-P-08 and Videohub ports must differ"},
      {"one control port", [](Settings& s) { s.videohub_port = 9990; }, ""},
      {"tsl blank", [](Settings& s) { s.tsl_addr = "   "; }, ""},
      {"tsl ipv6", [](Settings& s) { s.tsl_addr = " [::1]:5000 "; }, ""},
      {"tsl zero-led port", [](Settings& s) { s.tsl_addr = "tsl:05000"; }, ""},
      // A port is digits only.
      {"tsl plus port", [](Settings& s) { s.tsl_addr = "tsl:+5000"; }, "TSL UMD target must be host:port"},
      {"tsl blank after colon", [](Settings& s) { s.tsl_addr = "tsl: 5000"; }, "TSL UMD target must be host:port"},
      {"tsl hex port", [](Settings& s) { s.tsl_addr = "tsl:0x50"; }, "TSL UMD target must be host:port"},
      {"peer plus port", [](Settings& s) { s.failover = {FailoverRole::Primary, "10.0.0.2:+8088", "k"}; },
       "a Primary/Backup/Processor needs a peer address (host:port)"},
      {"tsl without port", [](Settings& s) { s.tsl_addr = "tsl-box"; }, "TSL UMD target must be host:port"},
      {"tsl port 0", [](Settings& s) { s.tsl_addr = "tsl-box:0"; }, "TSL UMD target must be host:port"},
      {"tsl port too big", [](Settings& s) { s.tsl_addr = "tsl-box:70000"; }, "TSL UMD target must be host:port"},
      {"tsl without host", [](Settings& s) { s.tsl_addr = ":5000"; }, "TSL UMD target must be host:port"},
      {"tsl blank before colon", [](Settings& s) { s.tsl_addr = "tsl :5000"; }, "TSL UMD target must be host:port"},
      {"tsl empty port", [](Settings& s) { s.tsl_addr = "tsl:"; }, "TSL UMD target must be host:port"},
      {"tsl signed port", [](Settings& s) { s.tsl_addr = "tsl:-1"; }, "TSL UMD target must be host:port"},
      {"standalone without peer", [](Settings& s) { s.failover.peer_addr = "junk"; }, ""},
      {"backup without peer", [](Settings& s) { s.failover.role = FailoverRole::Backup; },
       "a Primary/Backup/Processor needs a peer address (host:port)"},
      {"processor with a peer without port",
       [](Settings& s) {
         // A secret is supplied, so the missing port in the peer address is the sole fault here.
         s.failover = {FailoverRole::Processor, "ctrl", "x"};
       },
       "a Primary/Backup/Processor needs a peer address (host:port)"},
      {"backup with a blank secret",
       [](Settings& s) {
         // The address is good once trimmed, so the check moves on to the secret, where blanks
         // alone count as none.
         s.failover = {FailoverRole::Backup, " 10.0.0.2:8088 ", "  "};
       },
       "a Primary/Backup/Processor needs a peer secret"},
      {"primary complete", [](Settings& s) { s.failover = {FailoverRole::Primary, "10.0.0.2:8088", "k"}; }, ""},
  };
  for (const auto& c : cases) {
    Settings s = base();
    c.change(s);
    auto r = s.validate();
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().kind, SettingsError::Kind::Invalid);
      EXPECT_EQ(r.error().message(), "invalid settings: " + std::string(c.message)) << c.what;
    }
  }
  // The defaults must pass, or a first start with no settings file would begin from a value that
  // could not be accepted.
  EXPECT_TRUE(Settings{}.validate().has_value());
}

TEST(SettingsSeed, FromConfig) {
  auto config = [](std::map<std::string, std::string> env) {
    env["AUTH_MODE"] = "none";
    auto c = Config::from_fn([&](std::string_view k) -> std::optional<std::string> {
      auto it = env.find(std::string(k));
      return it == env.end() ? std::nullopt : std::optional(it->second);
    });
    // EXPECT is used because ASSERT returns without a value and does not compile in a lambda that
    // returns a Config. After a failure value_or supplies a default, so the test can go on.
    EXPECT_TRUE(c.has_value());
    return c.value_or(Config{});
  };
  EXPECT_EQ(Settings::seed_from(config({})), Settings{});

  // The blanks around the server address are carried over as they stand, since trimming belongs to
  // validation. The word "on" for VESTREL_SWP08 selects port 2008, and the Videohub port, which is
  // not named, stays unset.
  auto s = Settings::seed_from(config({{"NDI_DISCOVERY_MANAGE", "yes"},
                                       {"NDI_DISCOVERY_SERVER", " 10.0.0.1 "},
                                       {"NDI_DISCOVERY_SERVER_BACKUP", "b"},
                                       {"VESTREL_TALLY_VMIX", "10.0.0.5:8088"},
                                       {"VESTREL_ROLE", "backup"},
                                       {"VESTREL_PEER", "p:1"},
                                       {"VESTREL_PEER_SECRET", "k"},
                                       {"VESTREL_SWP08", "on"},
                                       {"VESTREL_TSL", "t:2"}}));
  EXPECT_EQ(s.discovery, (DiscoverySettings{true, " 10.0.0.1 ", "b"}));
  EXPECT_EQ(s.tally, (TallyTarget{SwitcherKind::Vmix, "10.0.0.5", 8088, ""}));
  EXPECT_EQ(s.failover, (FailoverSettings{FailoverRole::Backup, "p:1", "k"}));
  EXPECT_EQ(s.swp08_port, 2008);
  EXPECT_FALSE(s.videohub_port);
  EXPECT_EQ(s.tsl_addr, "t:2");

  struct VmixCase {
    std::string addr;
    std::string host;
    std::uint16_t port;
  };
  for (const auto& c : std::vector<VmixCase>{{"10.0.0.5:x", "10.0.0.5", 8099},
                                             {"10.0.0.5:0", "10.0.0.5", 0},
                                             {"10.0.0.5:", "10.0.0.5", 8099},
                                             {"10.0.0.5:-1", "10.0.0.5", 8099},
                                             {"10.0.0.5:70000", "10.0.0.5", 8099},
                                             {"[::1]:9000", "[::1]", 9000},
                                             {"[::1]:+9000", "[::1]", 8099},
                                             {"10.0.0.5: 80", "10.0.0.5", 8099},
                                             {"vmix", "vmix", 8099}}) {
    Config cfg = config({});
    // The address is set on the finished Config, so the cases test how seed_from splits it and not
    // how the environment is read.
    cfg.tally_vmix = c.addr;
    auto t = Settings::seed_from(cfg).tally;
    EXPECT_EQ(t, (TallyTarget{SwitcherKind::Vmix, c.host, c.port, ""})) << c.addr;
  }
}

}  // namespace
}  // namespace vestrel
