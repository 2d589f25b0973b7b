// The editable settings store: discovery server, tally source, redundant-pair role, control
// ports and TSL target, kept in "vestrel-settings.json" and changed through the HTTP API.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/failover_role.hpp"
#include "config/switcher.hpp"
#include "util/json.hpp"

namespace vestrel {

struct Config;

struct DiscoverySettings {
  bool manage = false;
  std::string server_addr;
  std::string server_addr_backup;
  bool operator==(const DiscoverySettings&) const = default;
};

struct TallyTarget {
  SwitcherKind kind = SwitcherKind::None;
  std::string host;
  std::uint16_t port = 8099;
  std::string password;  // empty: none
  bool operator==(const TallyTarget&) const = default;
};

struct FailoverSettings {
  FailoverRole role = FailoverRole::Standalone;
  std::string peer_addr;
  std::string peer_secret;  // empty: none
  bool operator==(const FailoverSettings&) const = default;
};

struct SettingsError {
  enum class Kind { Io, Parse, Invalid };
  Kind kind = Kind::Io;
  std::string text;  // the system's text, the reader's message or the validation message
  // "settings io error: ...", "settings parse error: ..." or "invalid settings: ...".
  std::string message() const;
};

struct Settings {
  DiscoverySettings discovery;
  TallyTarget tally;
  FailoverSettings failover;
  std::optional<std::uint16_t> swp08_port;
  std::optional<std::uint16_t> videohub_port;
  std::optional<std::string> tsl_addr;
  bool operator==(const Settings&) const = default;

  // A missing file gives the default record; the record is returned as read, unvalidated.
  // With `refused`, a member holding a text over the length limit keeps its default and is
  // noted there.
  static std::expected<Settings, SettingsError> load(const std::filesystem::path& path,
                                                     std::vector<json::Refused>* refused = nullptr);
  // Replaces the file through a temporary file (mode 0600: it holds secrets) and a rename;
  // on failure the temporary file is removed and the old file stays as it was.
  std::expected<void, SettingsError> save(const std::filesystem::path& path) const;
  // The first failing check as `Invalid`; changes nothing.
  std::expected<void, SettingsError> validate() const;
  // The record a first start derives from the environment configuration.
  static Settings seed_from(const Config& config);
};

json::Status json_read(json::Reader& r, DiscoverySettings& d);
json::Status json_read(json::Reader& r, TallyTarget& t);
json::Status json_read(json::Reader& r, FailoverSettings& f);
json::Status json_read(json::Reader& r, Settings& s);

// The file form, in declared order; empty secrets and unset ports or target left out.
nlohmann::ordered_json to_ordered_json(const Settings& s);

}  // namespace vestrel

namespace vestrel::settings {

// "host:port": split at the last ":", a host without white space or control characters and
// a port 1-65535 (digits, optionally after one "+"). Nothing is looked up.
bool is_host_port(std::string_view text);

}  // namespace vestrel::settings
