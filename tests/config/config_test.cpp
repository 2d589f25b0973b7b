// The start-up configuration read from a table of variables: errors, defaults, reading order.
#include <gtest/gtest.h>

#include <map>

#include "config/config.hpp"

namespace vestrel {
namespace {

using Env = std::map<std::string, std::string>;

// Feeds the configuration from a map instead of the real environment, so tests neither depend on
// the machine nor disturb each other.
std::expected<Config, ConfigError> read(const Env& env, std::vector<std::string>* looked_up = nullptr) {
  return Config::from_fn([&](std::string_view name) -> std::optional<std::string> {
    // Recorded before the search, so names that are absent from the map are listed too; the order
    // test relies on it.
    if (looked_up) looked_up->emplace_back(name);
    auto it = env.find(std::string(name));
    // An absent variable is nullopt and one set to nothing is an empty text. Several settings
    // treat the two differently, so the distinction must survive this function.
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Nothing in it fails, so no lookup is skipped.
Env full_env() {
  return {{"AUTH_MODE", "none"}};
}

TEST(ConfigErrors, EachMessageExact) {
  struct Case {
    Env env;
    std::string_view message;
  };
  // The empty table fails on the users file, which shows that users_file is the default mode.
  // Quoted values follow the setting: PORT appears as given, the control ports trimmed, and the
  // role both raw and normalised. A collision names the port in use, so "on" for VESTREL_SWP08 is
  // reported as 2008. An empty token or session secret counts as missing.
  const Case cases[] = {
      {{}, "VESTREL_USERS_FILE is required when AUTH_MODE=users_file"},
      {{{"VESTREL_USERS_FILE", "/u"}}, "VESTREL_SESSION_SECRET is required when AUTH_MODE=users_file"},
      {{{"VESTREL_USERS_FILE", "/u"}, {"VESTREL_SESSION_SECRET", ""}},
       "VESTREL_SESSION_SECRET is required when AUTH_MODE=users_file"},
      {{{"AUTH_MODE", "Token"}}, "VESTREL_API_TOKEN is required when AUTH_MODE=token"},
      {{{"AUTH_MODE", "token"}, {"VESTREL_API_TOKEN", ""}}, "VESTREL_API_TOKEN is required when AUTH_MODE=token"},
      {{{"AUTH_MODE", " TOKENS "}}, "invalid AUTH_MODE=\"tokens\": expected none | token | users_file"},
      {{{"AUTH_MODE", ""}}, "invalid AUTH_MODE=\"\": expected none | token | users_file"},
      {{{"PORT", "80a"}}, "invalid PORT=\"80a\": expected a TCP port 1-65535"},
      {{{"PORT", "0"}}, "invalid PORT=\"0\": expected a TCP port 1-65535"},
      {{{"PORT", ""}}, "invalid PORT=\"\": expected a TCP port 1-65535"},
      {{{"PORT", " 8088"}}, "invalid PORT=\" 8088\": expected a TCP port 1-65535"},
      {{{"PORT", "65536"}}, "invalid PORT=\"65536\": expected a TCP port 1-65535"},
      {{{"PORT", "+-1"}}, "invalid PORT=\"+-1\": expected a TCP port 1-65535"},
      {{{"PORT", "+8088"}}, "invalid PORT=\"+8088\": expected a TCP port 1-65535"},
      {{{"PORT", "0x50"}}, "invalid PORT=\"0x50\": expected a TCP port 1-65535"},
      {{{"BIND_ADDR", "::"}}, "invalid BIND_ADDR=\"::\": expected an IP address"},
      {{{"BIND_ADDR", "localhost"}}, "invalid BIND_ADDR=\"localhost\": expected an IP address"},
      {{{"BIND_ADDR", "127.0.0.1:80"}}, "invalid BIND_ADDR=\"127.0.0.1:80\": expected an IP address"},
      {{{"AUTH_MODE", "none"}, {"VESTREL_SWP08", "00"}},
       "invalid VESTREL_SWP08=\"00\": expected a TCP port (1-65535) or on/off"},
      {{{"AUTH_MODE", "none"}, {"VESTREL_SWP08", "+0"}},
       "invalid VESTREL_SWP08=\"+0\": expected a TCP port (1-65535) or on/off"},
      {{{"AUTH_MODE", "none"}, {"VESTREL_SWP08", "+2009"}},
       "invalid VESTREL_SWP08=\"+2009\": expected a TCP port (1-65535) or on/off"},
      {{{"AUTH_MODE", "none"}, {"VESTREL_VIDEOHUB", " 70000 "}},
       "invalid VESTREL_VIDEOHUB=\"70000\": expected a TCP port (1-65535) or on/off"},
      {{{"AUTH_MODE", "none"}, {"VESTREL_SWP08", "Maybe"}},
       "invalid VESTREL_SWP08=\"Maybe\": expected a TCP port (1-65535) or on/off"},
      {{{"AUTH_MODE", "none"}, {"PORT", "2008"}, {"VESTREL_SWP08", "on"}},
       "invalid VESTREL_SWP08=\"2008\": control-server port collides with the HTTP port (2008)"},
      {{{"AUTH_MODE", "none"}, {"VESTREL_VIDEOHUB", "8088"}},
       "invalid VESTREL_VIDEOHUB=\"8088\": control-server port collides with the HTTP port (8088)"},
      {{{"AUTH_MODE", "none"}, {"VESTREL_SWP08", "9990"}, {"VESTREL_VIDEOHUB", "yes"}},
       "invalid VESTREL_VIDEOHUB=\"9990\": SW-P-08 and Videohub control ports must differ"},
      {{{"AUTH_MODE", "none"}, {"VESTREL_ROLE", "Primary"}},
       "invalid VESTREL_PEER=\"\": required when VESTREL_ROLE is primary/backup/processor"},
      {{{"AUTH_MODE", "none"}, {"VESTREL_ROLE", "backup"}, {"VESTREL_PEER", "  "}},
       "invalid VESTREL_PEER=\"\": required when VESTREL_ROLE is primary/backup/processor"},
      {{{"AUTH_MODE", "none"}, {"VESTREL_ROLE", "backup"}, {"VESTREL_PEER", "b:9"}, {"VESTREL_PEER_SECRET", ""}},
       "invalid VESTREL_PEER_SECRET=\"\": required when VESTREL_ROLE is primary/backup/processor"},
      {{{"AUTH_MODE", "none"}, {"VESTREL_ROLE", " Master "}},
       "invalid VESTREL_ROLE=\" Master \": expected standalone | primary | backup | processor, got \"master\""},
      // Reading stops at the first fault: the role is read before the authentication checks,
      // the port collision before them too.
      {{{"VESTREL_ROLE", "x"}}, "invalid VESTREL_ROLE=\"x\": expected standalone | primary | backup | processor, got \"x\""},
      {{{"VESTREL_SWP08", "8088"}}, "invalid VESTREL_SWP08=\"8088\": control-server port collides with the HTTP port (8088)"},
      {{{"PORT", "x"}, {"BIND_ADDR", "x"}}, "invalid PORT=\"x\": expected a TCP port 1-65535"},
  };
  for (const auto& c : cases) {
    auto r = read(c.env);
    // Stops here on success, because asking a value for its error would be undefined.
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ConfigDefaults, OnlyAuthModeNone) {
  auto c = read({{"AUTH_MODE", "none"}});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // Without BIND_ADDR and PORT the server listens on all IPv4 interfaces at 8088; the collision
  // messages above rely on the same number.
  EXPECT_EQ(c->bind.to_string(), "0.0.0.0:8088");
  EXPECT_TRUE(c->destinations.empty());
  EXPECT_EQ(c->discovery_server, "");
  EXPECT_EQ(c->discovery_server_backup, "");
  EXPECT_FALSE(c->discovery_server_bin);
  EXPECT_FALSE(c->discovery_manage);
  EXPECT_FALSE(c->update_manifest_url);
  // Neither NDI_CONFIG_DIR nor HOME is set, so there is no folder from which to build file names,
  // and the nine paths checked next stay unset as well.
  EXPECT_FALSE(c->config_dir);
  // Pointers to the members, so that one loop can go through them without copying.
  for (const auto* p : {&c->access_state_path, &c->nicknames_path, &c->salvos_path, &c->source_slots_path,
                        &c->destinations_path, &c->amplifiers_path, &c->failovers_path, &c->failover_config_path,
                        &c->settings_path}) {
    EXPECT_FALSE(*p);
  }
  EXPECT_FALSE(c->tally_vmix);
  EXPECT_TRUE(c->groups_send.empty());
  EXPECT_TRUE(c->groups_recv.empty());
  EXPECT_EQ(c->auth_mode, auth::AuthMode::None);
  EXPECT_FALSE(c->api_token || c->users_file || c->session_secret);
  EXPECT_FALSE(c->swp08 || c->videohub || c->tsl);
  EXPECT_EQ(c->role, FailoverRole::Standalone);
  // The one text here with a default other than empty, apart from the web folder: the node has a
  // name even when it runs alone.
  EXPECT_EQ(c->node_id, "local");
  EXPECT_FALSE(c->peer || c->peer_secret || c->advertise_addr);
  EXPECT_FALSE(c->trust_proxy || c->cookie_secure);
  EXPECT_EQ(c->web_dir, "web");
  EXPECT_EQ(c->ndi_runtime, NdiRuntimeChoice{});
  EXPECT_FALSE(c->ndi_runtime_dir_v6 || c->ndi_runtime_dir_v5);
}

TEST(ConfigValues, NdiRuntimeChoice) {
  using Kind = NdiRuntimeChoice::Kind;
  // Unset, empty, blank and "sdk" come to the same choice. The two words are matched whole, so
  // "./sim" is how a file named like the word can be given.
  const std::pair<std::optional<std::string>, NdiRuntimeChoice> cases[] = {
      {std::nullopt, {Kind::Installed, {}}},
      {"", {Kind::Installed, {}}},
      {"  ", {Kind::Installed, {}}},
      {"sdk", {Kind::Installed, {}}},
      {"sim", {Kind::Simulated, {}}},
      {"/opt/ndi/libndi.so.6", {Kind::File, "/opt/ndi/libndi.so.6"}},
      {"SIM", {Kind::Simulated, {}}},  // the two words in any capitals, blanks around them aside
      {" Sdk ", {Kind::Installed, {}}},
      {"./sim", {Kind::File, "./sim"}},  // anything else is a file
  };
  for (const auto& [value, expected] : cases) {
    Env env = {{"AUTH_MODE", "none"}};
    // For nullopt the variable is left out of the table altogether, which is a different case from
    // the empty text in the second row.
    if (value) env["VESTREL_NDI_RUNTIME"] = *value;
    auto c = read(env);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->ndi_runtime, expected) << value.value_or("(unset)");
  }
  auto dirs = read({{"AUTH_MODE", "none"}, {"NDI_RUNTIME_DIR_V6", "/opt/ndi6"}, {"NDI_RUNTIME_DIR_V5", ""}});
  ASSERT_TRUE(dirs.has_value());
  EXPECT_EQ(dirs->ndi_runtime_dir_v6, std::filesystem::path("/opt/ndi6"));
  // An empty value counts as unset for these folders, unlike VESTREL_USERS_FILE or
  // NDI_DISCOVERY_SERVER_BIN, where it is kept as an empty path.
  EXPECT_FALSE(dirs->ndi_runtime_dir_v5);
}

TEST(ConfigValues, AcceptedForms) {
  // Adds the mode that needs no further variables unless the case names one, so each case lists
  // just what it is about. The table is taken by value because of that addition.
  auto ok = [](Env env) {
    if (!env.contains("AUTH_MODE")) env["AUTH_MODE"] = "none";
    auto c = read(env);
    // The streamed part runs just when the check fails, so error() is not called on a good result.
    EXPECT_TRUE(c.has_value()) << c.error().message();
    // After a failure an empty configuration is returned, and the remaining checks can still run.
    return c.value_or(Config{});
  };
  // Leading zeros are allowed and the number stays decimal: "08089" is 8089, not a faulty octal
  // number.
  EXPECT_EQ(ok({{"PORT", "08089"}}).bind.port, 8089);
  // An IPv6 address has to be given in brackets; the bare "::" is among the refused values above.
  EXPECT_EQ(ok({{"BIND_ADDR", "[::]"}, {"PORT", "9000"}}).bind.to_string(), "[::]:9000");
  EXPECT_EQ(ok({{"BIND_ADDR", "127.0.0.1"}}).bind.to_string(), "127.0.0.1:8088");

  struct PortCase {
    std::string value;
    std::optional<std::uint16_t> port;
  };
  // "1" and "0" are read as on and off before they could be ports, so port 1 cannot be chosen by
  // that text. On means the default port 2008, and off, empty and blank leave the server out.
  // Blanks around a number are removed here, in contrast to PORT.
  for (const auto& [value, port] : std::vector<PortCase>{{"on ", 2008},
                                                         {"ON", 2008},
                                                         {"True", 2008},
                                                         {"1", 2008},
                                                         {"0", std::nullopt},
                                                         {"off", std::nullopt},
                                                         {"", std::nullopt},
                                                         {"  ", std::nullopt},
                                                         {"2009", 2009},
                                                         {" 02009 ", 2009}}) {
    EXPECT_EQ(ok({{"VESTREL_SWP08", value}}).swp08, port) << '"' << value << '"';
  }
  // Videohub has a default port of its own, 9990, so both servers can be switched on with a plain
  // "yes" without colliding.
  EXPECT_EQ(ok({{"VESTREL_VIDEOHUB", "yes"}}).videohub, 9990);

  // The role is trimmed and folded, but peer and secret keep their blanks. A blank secret is
  // enough to pass, while a blank peer is refused, as the error table shows.
  auto roles = ok({{"VESTREL_ROLE", " PRIMARY "}, {"VESTREL_PEER", " b:1 "}, {"VESTREL_PEER_SECRET", "  "}});
  EXPECT_EQ(roles.role, FailoverRole::Primary);
  EXPECT_EQ(roles.peer, " b:1 ");
  EXPECT_EQ(roles.peer_secret, "  ");
  EXPECT_EQ(ok({{"VESTREL_ROLE", "   "}}).role, FailoverRole::Standalone);

  // Just an empty token is refused. Blanks are a value like others and are kept unchanged, because
  // trimming would alter the secret.
  auto token = ok({{"AUTH_MODE", "token"}, {"VESTREL_API_TOKEN", "  "}});
  EXPECT_EQ(token.auth_mode, auth::AuthMode::Token);
  EXPECT_EQ(token.api_token, "  ");
  // The users file has to be set but may be empty, whereas the session secret must have at least
  // one character.
  auto users = ok({{"AUTH_MODE", " Users_File"}, {"VESTREL_USERS_FILE", ""}, {"VESTREL_SESSION_SECRET", "s"}});
  EXPECT_EQ(users.auth_mode, auth::AuthMode::UsersFile);
  EXPECT_EQ(users.users_file, std::filesystem::path(""));

  // Pieces are trimmed and empty ones dropped, but order and repeats stay: the second "A" is not
  // removed.
  auto lists = ok({{"VESTREL_DESTINATIONS", " A , ,B,A "}, {"NDI_GROUPS_SEND", ""}, {"NDI_GROUPS_RECV", "x,,y"}});
  EXPECT_EQ(lists.destinations, (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_TRUE(lists.groups_send.empty());
  EXPECT_EQ(lists.groups_recv, (std::vector<std::string>{"x", "y"}));

  // The usual port 8099 is added when the address has none; a port that is given wins, and a blank
  // value leaves the tally off.
  EXPECT_EQ(ok({{"VESTREL_TALLY_VMIX", " 10.0.0.5 "}}).tally_vmix, "10.0.0.5:8099");
  EXPECT_EQ(ok({{"VESTREL_TALLY_VMIX", "10.0.0.5:9000"}}).tally_vmix, "10.0.0.5:9000");
  EXPECT_FALSE(ok({{"VESTREL_TALLY_VMIX", "  "}}).tally_vmix);

  // Trimming differs from setting to setting. The node name and the advertised address are
  // trimmed; the discovery server, the manifest address, the TSL target and the web folder keep
  // their blanks. A switch with an unknown word such as "sure" is off and raises no error.
  auto misc = ok({{"VESTREL_NODE_ID", " n1 "},
                  {"VESTREL_ADVERTISE_ADDR", "   "},
                  {"TRUST_PROXY", "YES"},
                  {"VESTREL_COOKIE_SECURE", "sure"},
                  {"NDI_DISCOVERY_MANAGE", " "},
                  {"VESTREL_UPDATE_MANIFEST_URL", " http://u/m.json "},
                  {"VESTREL_TSL", " 10.0.0.9:4000"},
                  {"NDI_DISCOVERY_SERVER", " d:5959 "},
                  {"NDI_DISCOVERY_SERVER_BIN", ""},
                  {"VESTREL_WEB_DIR", " w "}});
  EXPECT_EQ(misc.node_id, "n1");
  // A blank address ends up set but empty, which is not the same as unset.
  EXPECT_EQ(misc.advertise_addr, "");
  EXPECT_TRUE(misc.trust_proxy);
  EXPECT_FALSE(misc.cookie_secure);
  EXPECT_FALSE(misc.discovery_manage);
  EXPECT_EQ(misc.update_manifest_url, " http://u/m.json ");
  EXPECT_EQ(misc.tsl, " 10.0.0.9:4000");
  EXPECT_EQ(misc.discovery_server, " d:5959 ");
  EXPECT_EQ(misc.discovery_server_bin, std::filesystem::path(""));
  EXPECT_EQ(misc.web_dir, " w ");
  // A blank name falls back to the default, so the node is not left without one.
  EXPECT_EQ(ok({{"VESTREL_NODE_ID", "   "}}).node_id, "local");
  // Blank means no address at all, although a value with content is kept with the blanks around
  // it.
  EXPECT_FALSE(ok({{"VESTREL_UPDATE_MANIFEST_URL", "  "}}).update_manifest_url);
  EXPECT_TRUE(ok({{"NDI_DISCOVERY_MANAGE", "On"}}).discovery_manage);
}

TEST(ConfigPaths, DefaultsFollowTheConfigFolder) {
  // Three sources at once: most files take the default below HOME, one is set to nothing, and one
  // is given in full.
  auto home = read({{"AUTH_MODE", "none"}, {"HOME", "/home/op"}, {"VESTREL_SALVOS", ""}, {"VESTREL_SETTINGS", "/s.json"}});
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(home->config_dir, std::filesystem::path("/home/op/.ndi"));
  EXPECT_EQ(home->access_state_path, std::filesystem::path("/home/op/.ndi/vestrel-access.json"));
  EXPECT_EQ(home->nicknames_path, std::filesystem::path("/home/op/.ndi/vestrel-nicknames.json"));
  EXPECT_EQ(home->salvos_path, std::filesystem::path(""));  // set but empty: no fallback
  EXPECT_EQ(home->source_slots_path, std::filesystem::path("/home/op/.ndi/vestrel-source-slots.json"));
  EXPECT_EQ(home->destinations_path, std::filesystem::path("/home/op/.ndi/vestrel-destinations.json"));
  EXPECT_EQ(home->amplifiers_path, std::filesystem::path("/home/op/.ndi/vestrel-amplifiers.json"));
  EXPECT_EQ(home->failovers_path, std::filesystem::path("/home/op/.ndi/vestrel-failover.json"));
  EXPECT_EQ(home->failover_config_path, std::filesystem::path("/home/op/.ndi/vestrel-failover-config.json"));
  // A path given by its own variable is used as it is and not joined to the folder.
  EXPECT_EQ(home->settings_path, std::filesystem::path("/s.json"));

  // An empty configuration folder does not fall back to HOME: bare file names.
  auto empty = read({{"AUTH_MODE", "none"}, {"HOME", "/home/op"}, {"NDI_CONFIG_DIR", ""}});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->config_dir, std::filesystem::path(""));
  // Joining an empty folder and a file name gives the bare name, so the file is looked for in the
  // working directory.
  EXPECT_EQ(empty->settings_path, std::filesystem::path("vestrel-settings.json"));
}

TEST(ConfigReading, EachVariableOnceInOrder) {
  // Add a new variable at the place where it is read. The position matters because reading ends at
  // the first fault, so it decides which of several mistakes is reported.
  const std::vector<std::string> order = {
      "PORT", "BIND_ADDR", "VESTREL_DESTINATIONS", "NDI_DISCOVERY_SERVER", "NDI_DISCOVERY_SERVER_BACKUP",
      "NDI_DISCOVERY_SERVER_BIN", "NDI_DISCOVERY_MANAGE", "VESTREL_UPDATE_MANIFEST_URL", "NDI_CONFIG_DIR", "HOME",
      "VESTREL_ACCESS_STATE", "VESTREL_NICKNAMES", "VESTREL_SALVOS", "VESTREL_SOURCE_SLOTS",
      "VESTREL_DESTINATIONS_FILE", "VESTREL_AMPLIFIERS", "VESTREL_FAILOVERS", "VESTREL_FAILOVER_CONFIG",
      "VESTREL_SETTINGS", "VESTREL_TALLY_VMIX", "NDI_GROUPS_SEND", "NDI_GROUPS_RECV", "AUTH_MODE",
      "VESTREL_API_TOKEN", "VESTREL_USERS_FILE", "VESTREL_SESSION_SECRET", "VESTREL_SWP08", "VESTREL_VIDEOHUB",
      "VESTREL_TSL", "VESTREL_ROLE", "VESTREL_PEER", "VESTREL_PEER_SECRET", "VESTREL_NODE_ID",
      "VESTREL_ADVERTISE_ADDR", "TRUST_PROXY", "VESTREL_COOKIE_SECURE", "VESTREL_WEB_DIR", "VESTREL_NDI_RUNTIME",
      "NDI_RUNTIME_DIR_V6", "NDI_RUNTIME_DIR_V5"};
  std::vector<std::string> seen;
  ASSERT_TRUE(read(full_env(), &seen).has_value());
  // Comparing the complete lists also catches a variable that is read twice or one that is missing
  // here.
  EXPECT_EQ(seen, order);

  // HOME is not consulted when the configuration folder is given.
  seen.clear();
  ASSERT_TRUE(read({{"AUTH_MODE", "none"}, {"NDI_CONFIG_DIR", "/c"}}, &seen).has_value());
  auto expected = order;
  // Just this entry goes; the rest must be read in the same order whether or not the folder is
  // given.
  std::erase(expected, "HOME");
  EXPECT_EQ(seen, expected);

  // Reading stops at the first fault.
  seen.clear();
  EXPECT_FALSE(read({{"PORT", "x"}}, &seen).has_value());
  // Nothing after PORT is looked up, not even the variables that do not depend on it.
  EXPECT_EQ(seen, std::vector<std::string>{"PORT"});
  seen.clear();
  EXPECT_FALSE(read({{"VESTREL_ROLE", "primary"}}, &seen).has_value());
  // The missing peer is not reported right after the role. The node's name and advertised address
  // are still read first, so the check comes after the whole group of role variables.
  EXPECT_EQ(seen.back(), "VESTREL_ADVERTISE_ADDR");
}

TEST(ConfigHelpers, ParseBoolAndSplitCsv) {
  // The default applies just to an absent variable. A blank one is a value and means false, even
  // where the default is true, and so does an unknown text such as "2".
  EXPECT_TRUE(config::parse_bool(std::nullopt, true));
  EXPECT_FALSE(config::parse_bool(std::string(" "), true));
  EXPECT_TRUE(config::parse_bool(std::string(" TRUE "), false));
  EXPECT_FALSE(config::parse_bool(std::string("2"), true));
  EXPECT_TRUE(config::split_csv("").empty());
  // Separators without content give an empty list, not a list of empty names.
  EXPECT_TRUE(config::split_csv(" , ,").empty());
  EXPECT_EQ(config::split_csv("a,b , a"), (std::vector<std::string>{"a", "b", "a"}));
}

}  // namespace
}  // namespace vestrel
