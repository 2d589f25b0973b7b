// The settings store: reading, the file layout, validation and the first-start seed.
#include "config/settings.hpp"

#include <atomic>

#include "config/config.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vestrel {

namespace fs = std::filesystem;

namespace {

// Numbers the temporary files of settings saves; with the process id every name is unique.
std::atomic<std::uint64_t> SEQ{0};

SettingsError io_error(std::string text) { return SettingsError{SettingsError::Kind::Io, std::move(text)}; }
SettingsError invalid(std::string text) { return SettingsError{SettingsError::Kind::Invalid, std::move(text)}; }

// Text of nothing but white space counts as missing, so in `validate` an address or secret of
// three spaces fails just as an empty one does.
bool blank(std::string_view s) { return util::trim(s).empty(); }

// Each member is an entry of its own: one that a file holds too long takes its default alone.
template <class T, class M>
auto member_entry(std::string_view key, M T::*member) {
  return json::field_with(key, member, false, json::EntryRead{});
}

}  // namespace

// The switch has a case for each `Kind`. The return after it serves only a value outside the
// enumeration and gives the bare text without a prefix.
std::string SettingsError::message() const {
  switch (kind) {
    case Kind::Io: return "settings io error: " + text;
    case Kind::Parse: return "settings parse error: " + text;
    case Kind::Invalid: return "invalid settings: " + text;
  }
  return text;
}

json::Status json_read(json::Reader& r, DiscoverySettings& d) {
  return r.record("DiscoverySettings", d, member_entry("manage", &DiscoverySettings::manage),
                  member_entry("server_addr", &DiscoverySettings::server_addr),
                  member_entry("server_addr_backup", &DiscoverySettings::server_addr_backup));
}

json::Status json_read(json::Reader& r, TallyTarget& t) {
  return r.record("TallyTarget", t, member_entry("kind", &TallyTarget::kind),
                  member_entry("host", &TallyTarget::host), member_entry("port", &TallyTarget::port),
                  member_entry("password", &TallyTarget::password));
}

json::Status json_read(json::Reader& r, FailoverSettings& f) {
  return r.record("FailoverSettings", f, member_entry("role", &FailoverSettings::role),
                  member_entry("peer_addr", &FailoverSettings::peer_addr),
                  member_entry("peer_secret", &FailoverSettings::peer_secret));
}

// The three groups are read through their own `json_read` overloads, while the ports and the TSL
// target are entries of this record itself.
json::Status json_read(json::Reader& r, Settings& s) {
  return r.record("Settings", s, json::defaulted("discovery", &Settings::discovery),
                  json::defaulted("tally", &Settings::tally), json::defaulted("failover", &Settings::failover),
                  member_entry("swp08_port", &Settings::swp08_port),
                  member_entry("videohub_port", &Settings::videohub_port),
                  member_entry("tsl_addr", &Settings::tsl_addr));
}

// `ordered_json` keeps insertion order, so the order of the assignments is the order in the file.
// The keys must stay spelled as in the `json_read` functions above, or a saved value would not be
// found by the next load.
nlohmann::ordered_json to_ordered_json(const Settings& s) {
  nlohmann::ordered_json discovery;
  discovery["manage"] = s.discovery.manage;
  discovery["server_addr"] = s.discovery.server_addr;
  discovery["server_addr_backup"] = s.discovery.server_addr_backup;

  nlohmann::ordered_json tally;
  tally["kind"] = std::string(switcher_kind_name(s.tally.kind));
  tally["host"] = s.tally.host;
  tally["port"] = s.tally.port;
  if (!s.tally.password.empty()) tally["password"] = s.tally.password;

  nlohmann::ordered_json failover;
  failover["role"] = std::string(role_name(s.failover.role));
  failover["peer_addr"] = s.failover.peer_addr;
  if (!s.failover.peer_secret.empty()) failover["peer_secret"] = s.failover.peer_secret;

  nlohmann::ordered_json o;
  o["discovery"] = std::move(discovery);
  o["tally"] = std::move(tally);
  o["failover"] = std::move(failover);
  if (s.swp08_port) o["swp08_port"] = *s.swp08_port;
  if (s.videohub_port) o["videohub_port"] = *s.videohub_port;
  if (s.tsl_addr) o["tsl_addr"] = *s.tsl_addr;
  return o;
}

std::expected<Settings, SettingsError> Settings::load(const fs::path& path, std::vector<json::Refused>* refused) {
  auto text = util::read_file(path);
  if (!text) {
    // Presence is checked only after the read has failed, to tell a missing file from one that
    // exists but cannot be read. The second must be an error: taken as defaults, it could later be
    // saved over the real settings.
    if (!util::is_present(path)) return Settings{};
    return std::unexpected(io_error(text.error()));
  }
  // Checked before parsing, so bad encoding is reported as `Io` and not as `Parse`.
  if (!util::is_valid_utf8(*text)) return std::unexpected(io_error("stream did not contain valid UTF-8"));
  auto parsed = json::parse<Settings>(*text, {.refused = refused});
  if (!parsed) return std::unexpected(SettingsError{SettingsError::Kind::Parse, parsed.error().to_string()});
  return std::move(*parsed);
}

// Writes the record as it stands and does not call `validate`. A caller that wants only valid
// settings on disk has to check first.
std::expected<void, SettingsError> Settings::save(const fs::path& path) const {
  std::string text = json::pretty(to_ordered_json(*this));
  auto st = util::atomic_write(path, text, "tmp", SEQ);
  if (!st) return std::unexpected(io_error(st.error()));
  return {};
}

// Checks run from top to bottom and stop at the first failure. Trimming applies only to the views
// being tested: a host of " mixer " passes and stays stored with its spaces, so code that uses the
// value must allow for them.
std::expected<void, SettingsError> Settings::validate() const {
  auto fail = [](std::string msg) { return std::unexpected(invalid(std::move(msg))); };
  {
    // A host kept while no tally is collected is the one used when a kind is chosen again: it
    // meets the same rule, only that it may be empty.
    std::string_view host = util::trim(tally.host);
    const bool collected = tally.kind != SwitcherKind::None;
    // With kind `None` an empty host passes but "my host" fails; with any other kind both fail.
    if ((collected && host.empty()) || util::has_whitespace_or_control(host))
      return fail("switcher host is empty or malformed");
    // The upper bound needs no test because the field has 16 bits. Port 0 is accepted while no
    // tally is collected.
    if (collected && tally.port == 0) return fail("switcher port must be 1-65535");
  }
  if (discovery.manage && blank(discovery.server_addr)) return fail("a managed discovery server needs an address");
  // An unset optional never equals 0, so a port left out passes here and only a stored 0 fails.
  if (swp08_port == 0) return fail("SW-P-08 port must be 1-65535");
  if (videohub_port == 0) return fail("Videohub port must be 1-65535");
  // Both ports must be set before they are dereferenced. Two unset ports do not clash.
  if (swp08_port && videohub_port && *swp08_port == *videohub_port) {
    return fail("SW-P-08 and Videohub ports must differ");
  }
  // A blank target passes like an unset one.
  if (tsl_addr && !blank(*tsl_addr) && !settings::is_host_port(util::trim(*tsl_addr))) {
    return fail("TSL UMD target must be host:port");
  }
  // A standalone instance skips these checks, so a peer address or secret left from an earlier
  // role does not block it.
  if (failover.role != FailoverRole::Standalone) {
    if (!settings::is_host_port(util::trim(failover.peer_addr))) {
      return fail("a Primary/Backup/Processor needs a peer address (host:port)");
    }
    if (blank(failover.peer_secret)) return fail("a Primary/Backup/Processor needs a peer secret");
  }
  return {};
}

// Members not assigned here keep their defaults: without a vMix address the tally kind stays
// `None` and the port 8099. The result is not validated here.
Settings Settings::seed_from(const Config& c) {
  Settings s;
  s.discovery.manage = c.discovery_manage;
  s.discovery.server_addr = c.discovery_server;
  s.discovery.server_addr_backup = c.discovery_server_backup;
  if (c.tally_vmix) {
    const std::string& addr = *c.tally_vmix;
    s.tally.kind = SwitcherKind::Vmix;
    std::size_t colon = addr.rfind(':');
    if (colon == std::string::npos) {
      s.tally.host = addr;
    } else {
      s.tally.host = addr.substr(0, colon);
      s.tally.port = config::parse_u16(std::string_view(addr).substr(colon + 1)).value_or(8099);
    }
  }
  s.failover.role = c.role;
  // The record has no unset state for the peer fields, so a missing value becomes the empty
  // string. The ports and TSL target below stay optional and are copied as they are.
  s.failover.peer_addr = c.peer.value_or("");
  s.failover.peer_secret = c.peer_secret.value_or("");
  s.swp08_port = c.swp08;
  s.videohub_port = c.videohub;
  s.tsl_addr = c.tsl;
  return s;
}

}  // namespace vestrel

namespace vestrel::settings {

// Splitting at the last colon lets the host contain colons: "::1:5000" gives host "::1" and port
// 5000.
bool is_host_port(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  // The first test rejects ":80", the second "my host:80". Outer spaces are rejected too, which is
  // why `validate` trims before calling.
  if (util::trim(host).empty() || util::has_whitespace_or_control(host)) return false;
  auto port = config::parse_u16(text.substr(colon + 1));
  // Zero fits in 16 bits and needs its own test, so "mixer:0" is refused.
  return port && *port != 0;
}

}  // namespace vestrel::settings
