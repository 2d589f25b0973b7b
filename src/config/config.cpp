// Reading the start-up configuration from the environment.
#include "config/config.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "config/switcher.hpp"
#include "util/quoted.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vestrel {

namespace fs = std::filesystem;

// Builds the start-up configuration from named text values and checks that they fit together.
// from_env supplies a lookup over the process environment, and from_fn takes each value from that
// lookup, passes it to the small parsers, and fills one Config. Sections run in a fixed order
// because later ones use earlier results: the store paths need the configuration folder, and the
// cross-checks need the ports, role and authentication mode. The first fault returns a ConfigError
// naming the variable, so a caller gets either a whole Config or one error.
ConfigError ConfigError::invalid(std::string key, std::string value, std::string expected) {
  return ConfigError{Kind::Invalid, std::move(key), std::move(value), std::move(expected), {}};
}

// value and expected stay empty, because message() prints just the key and the mode for this kind.
ConfigError ConfigError::missing_for_auth(std::string key, std::string mode) {
  return ConfigError{Kind::MissingForAuth, std::move(key), {}, {}, std::move(mode)};
}

// The kind picks the sentence: Invalid uses key, value and expected, while MissingForAuth gives,
// for instance, "VESTREL_API_TOKEN is required when AUTH_MODE=token".
std::string ConfigError::message() const {
  if (kind == Kind::Invalid) return fmt::format("invalid {}={}: {}", key, util::quoted(value), expected);
  return fmt::format("{} is required when AUTH_MODE={}", key, mode);
}

namespace config {

// The fallback covers an absent value alone. " TRUE " is trimmed and lower-cased to true, while an
// unknown word such as "enabled" gives false without an error, whatever the fallback.
bool parse_bool(const std::optional<std::string>& value, bool fallback) {
  if (!value) return fallback;
  std::string t = util::to_lower_ascii(util::trim(*value));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

// The sum is checked after each digit, so it is at most 65535 * 10 + 9 = 655359 before a check,
// and 32 bits hold any length of input. "65536" reaches 6553, then 65536, and is refused.
std::optional<std::uint16_t> parse_u16(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// Three outcomes: an error, a success holding no port (the server is off), and a success holding
// the port to listen on. Callers must test the outer result before they read the inner one.
std::expected<std::optional<std::uint16_t>, ConfigError> parse_server_port(const std::optional<std::string>& value,
                                                                           std::uint16_t default_port,
                                                                           std::string_view key) {
  if (!value) return std::optional<std::uint16_t>{};
  std::string_view trimmed = util::trim(*value);
  if (trimmed.empty()) return std::optional<std::uint16_t>{};
  std::string lower = util::to_lower_ascii(trimmed);
  // The words are tested before the number, so "1" means on with the default port, not port 1.
  // "01" is no such word and does give port 1.
  if (lower == "1" || lower == "on" || lower == "yes" || lower == "true") return std::optional<std::uint16_t>(default_port);
  if (lower == "0" || lower == "no" || lower == "off" || lower == "false") return std::optional<std::uint16_t>{};
  auto port = parse_u16(trimmed);
  // A plain "0" has already returned as off, so the zero test catches spellings such as "00".
  if (!port || *port == 0) {
    return std::unexpected(
        ConfigError::invalid(std::string(key), std::string(trimmed), "expected a TCP port (1-65535) or on/off"));
  }
  return std::optional<std::uint16_t>(*port);
}

NdiRuntimeChoice parse_ndi_runtime(const std::optional<std::string>& value) {
  if (!value) return {};
  // The two words in any capitals: a library file is a path, which neither word can be.
  const std::string word = util::to_lower_ascii(util::trim(*value));
  // Blank counts as unset here, so an empty variable selects the installed runtime and not a file
  // with an empty path.
  if (word.empty() || word == "sdk") return {};
  if (word == "sim") return {NdiRuntimeChoice::Kind::Simulated, {}};
  // The path is built from the value as given, not from the lower-cased word, since file names can
  // be case-sensitive.
  return {NdiRuntimeChoice::Kind::File, std::filesystem::path(*value)};
}

// Pieces are trimmed before the empty test, so "a, ,b," gives "a" and "b". Order and duplicates
// are kept.
std::vector<std::string> split_csv(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = util::trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    // After a trailing comma, start equals the text's length. substr allows that and gives an
    // empty piece, and the next round ends the loop.
    start = comma + 1;
  }
  return out;
}

}  // namespace config

namespace {

bool is_blank(const std::string& s) { return util::trim(s).empty(); }

// An IPv6 address must stand in brackets: "[::1]" has its first and last characters cut off and
// "::1" is parsed. Everything else must be IPv4, so a bare "::1" or a host name gives nothing.
std::optional<boost::asio::ip::address> parse_bind_ip(const std::string& text) {
  boost::system::error_code ec;
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    auto v6 = boost::asio::ip::make_address_v6(text.substr(1, text.size() - 2), ec);
    if (ec) return std::nullopt;
    return boost::asio::ip::address(v6);
  }
  auto v4 = boost::asio::ip::make_address_v4(text, ec);
  if (ec) return std::nullopt;
  return boost::asio::ip::address(v4);
}

}  // namespace

// Fields whose variable is absent keep the defaults of Config, so the code below assigns mostly
// when a lookup returns something. Every return before the last one drops the half-filled Config.
std::expected<Config, ConfigError> Config::from_fn(const Lookup& lookup) {
  using config::parse_bool;
  using config::split_csv;
  Config c;
  auto err = [](ConfigError e) { return std::unexpected(std::move(e)); };

  // 1-2: listen address
  std::uint16_t port = 8088;
  // A PORT that is set but empty is an error and does not fall back to 8088, because parse_u16
  // refuses empty text.
  if (auto v = lookup("PORT")) {
    auto p = config::parse_u16(*v);
    if (!p || *p == 0) return err(ConfigError::invalid("PORT", *v, "expected a TCP port 1-65535"));
    port = *p;
  }
  // The default stands in for an absent variable only; an empty BIND_ADDR reaches the parser and
  // is refused.
  std::string bind_text = lookup("BIND_ADDR").value_or("0.0.0.0");
  auto ip = parse_bind_ip(bind_text);
  if (!ip) return err(ConfigError::invalid("BIND_ADDR", bind_text, "expected an IP address"));
  c.bind = util::SocketAddr{*ip, port};

  // 3-8
  if (auto v = lookup("VESTREL_DESTINATIONS")) c.destinations = split_csv(*v);
  c.discovery_server = lookup("NDI_DISCOVERY_SERVER").value_or("");
  c.discovery_server_backup = lookup("NDI_DISCOVERY_SERVER_BACKUP").value_or("");
  if (auto v = lookup("NDI_DISCOVERY_SERVER_BIN")) c.discovery_server_bin = fs::path(*v);
  c.discovery_manage = parse_bool(lookup("NDI_DISCOVERY_MANAGE"), false);
  // The blank test only decides whether the value counts; what is stored is the untrimmed text.
  if (auto v = lookup("VESTREL_UPDATE_MANIFEST_URL"); v && !is_blank(*v)) c.update_manifest_url = *v;

  // 9-19: configuration folder and store paths
  if (auto v = lookup("NDI_CONFIG_DIR")) {
    c.config_dir = fs::path(*v);
  } else if (auto home = lookup("HOME")) {
    c.config_dir = fs::path(*home) / ".ndi";
  }
  // Must be called after config_dir is settled, as it reads it through the captured reference. The
  // variable of a store wins; otherwise HOME=/home/op gives /home/op/.ndi/vestrel-salvos.json for
  // the salvos. Without a folder the path is absent.
  auto store = [&](std::string_view var, std::string_view file) -> std::optional<fs::path> {
    if (auto v = lookup(var)) return fs::path(*v);
    if (c.config_dir) return *c.config_dir / file;
    return std::nullopt;
  };
  c.access_state_path = store("VESTREL_ACCESS_STATE", "vestrel-access.json");
  c.nicknames_path = store("VESTREL_NICKNAMES", "vestrel-nicknames.json");
  c.salvos_path = store("VESTREL_SALVOS", "vestrel-salvos.json");
  c.source_slots_path = store("VESTREL_SOURCE_SLOTS", "vestrel-source-slots.json");
  // The variable here ends in _FILE; VESTREL_DESTINATIONS, read above, holds the list itself.
  c.destinations_path = store("VESTREL_DESTINATIONS_FILE", "vestrel-destinations.json");
  c.amplifiers_path = store("VESTREL_AMPLIFIERS", "vestrel-amplifiers.json");
  c.failovers_path = store("VESTREL_FAILOVERS", "vestrel-failover.json");
  c.failover_config_path = store("VESTREL_FAILOVER_CONFIG", "vestrel-failover-config.json");
  c.settings_path = store("VESTREL_SETTINGS", "vestrel-settings.json");

  // 20-22
  if (auto v = lookup("VESTREL_TALLY_VMIX"); v && !is_blank(*v)) c.tally_vmix = tally::normalize_vmix_addr(*v);
  if (auto v = lookup("NDI_GROUPS_SEND")) c.groups_send = split_csv(*v);
  if (auto v = lookup("NDI_GROUPS_RECV")) c.groups_recv = split_csv(*v);

  // 23-26: authentication
  if (auto v = lookup("AUTH_MODE")) {
    auto m = auth::parse_auth_mode(*v);
    if (!m) return err(ConfigError::invalid("AUTH_MODE", m.error(), "expected none | token | users_file"));
    c.auth_mode = *m;
  }
  // An empty token counts as unset, which lets the check at the end report it as missing.
  if (auto v = lookup("VESTREL_API_TOKEN"); v && !v->empty()) c.api_token = *v;
  if (auto v = lookup("VESTREL_USERS_FILE")) c.users_file = fs::path(*v);
  if (auto v = lookup("VESTREL_SESSION_SECRET"); v && !v->empty()) c.session_secret = *v;

  // 27-29: control protocols
  auto swp = config::parse_server_port(lookup("VESTREL_SWP08"), 2008, "VESTREL_SWP08");
  if (!swp) return err(swp.error());
  c.swp08 = *swp;
  auto vh = config::parse_server_port(lookup("VESTREL_VIDEOHUB"), 9990, "VESTREL_VIDEOHUB");
  if (!vh) return err(vh.error());
  c.videohub = *vh;
  if (auto v = lookup("VESTREL_TSL"); v && !is_blank(*v)) c.tsl = *v;

  // 30-34: high availability
  if (auto v = lookup("VESTREL_ROLE")) {
    auto r = parse_failover_role(*v);
    if (!r) return err(ConfigError::invalid("VESTREL_ROLE", *v, r.error()));
    c.role = *r;
  }
  if (auto v = lookup("VESTREL_PEER"); v && !is_blank(*v)) c.peer = *v;
  if (auto v = lookup("VESTREL_PEER_SECRET"); v && !v->empty()) c.peer_secret = *v;
  // A blank id keeps the default "local" in place of an empty name.
  if (auto v = lookup("VESTREL_NODE_ID")) {
    std::string id(util::trim(*v));
    if (!id.empty()) c.node_id = id;
  }
  if (auto v = lookup("VESTREL_ADVERTISE_ADDR")) c.advertise_addr = std::string(util::trim(*v));

  // cross-checks 1-3
  if (c.role != FailoverRole::Standalone) {
    if (!c.peer) return err(ConfigError::invalid("VESTREL_PEER", "", "required when VESTREL_ROLE is primary/backup/processor"));
    if (!c.peer_secret) {
      return err(ConfigError::invalid("VESTREL_PEER_SECRET", "", "required when VESTREL_ROLE is primary/backup/processor"));
    }
  }
  // Compared with the port in effect, default or not: PORT=2008 with VESTREL_SWP08=on collides,
  // since "on" has already become 2008.
  auto collides = fmt::format("control-server port collides with the HTTP port ({})", port);
  if (c.swp08 && *c.swp08 == port) return err(ConfigError::invalid("VESTREL_SWP08", std::to_string(port), collides));
  if (c.videohub && *c.videohub == port) return err(ConfigError::invalid("VESTREL_VIDEOHUB", std::to_string(port), collides));
  // Reached with both servers on but neither on the HTTP port; the fault is reported against the
  // Videohub variable.
  if (c.swp08 && c.videohub && *c.swp08 == *c.videohub) {
    return err(ConfigError::invalid("VESTREL_VIDEOHUB", std::to_string(*c.videohub), "SW-P-08 and Videohub control ports must differ"));
  }

  // 35-37
  c.trust_proxy = parse_bool(lookup("TRUST_PROXY"), false);
  c.cookie_secure = parse_bool(lookup("VESTREL_COOKIE_SECURE"), false);
  if (auto v = lookup("VESTREL_WEB_DIR")) c.web_dir = fs::path(*v);

  // 38-40: the NDI runtime
  c.ndi_runtime = config::parse_ndi_runtime(lookup("VESTREL_NDI_RUNTIME"));
  if (auto v = lookup("NDI_RUNTIME_DIR_V6"); v && !v->empty()) c.ndi_runtime_dir_v6 = fs::path(*v);
  if (auto v = lookup("NDI_RUNTIME_DIR_V5"); v && !v->empty()) c.ndi_runtime_dir_v5 = fs::path(*v);

  // cross-check 4: what the authentication mode needs
  if (c.auth_mode == auth::AuthMode::Token && !c.api_token) {
    return err(ConfigError::missing_for_auth("VESTREL_API_TOKEN", "token"));
  }
  if (c.auth_mode == auth::AuthMode::UsersFile) {
    if (!c.users_file) return err(ConfigError::missing_for_auth("VESTREL_USERS_FILE", "users_file"));
    if (!c.session_secret) return err(ConfigError::missing_for_auth("VESTREL_SESSION_SECRET", "users_file"));
  }
  return c;
}

std::expected<Config, ConfigError> Config::from_env() {
  return from_fn([](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy of
    // the name. The result is copied as well, since a later change to the environment may
    // invalidate the pointer.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    std::string s(v);
    if (!util::is_valid_utf8(s)) return std::nullopt;
    return s;
  });
}

}  // namespace vestrel
