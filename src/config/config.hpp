// The start-up configuration, read once from the environment.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/mode.hpp"
#include "config/failover_role.hpp"
#include "util/net.hpp"

namespace vestrel {

struct ConfigError {
  enum class Kind { Invalid, MissingForAuth };
  Kind kind = Kind::Invalid;
  std::string key;
  std::string value;     // Invalid: the offending value
  std::string expected;  // Invalid: what was expected
  std::string mode;      // MissingForAuth: the mode that needs the key

  static ConfigError invalid(std::string key, std::string value, std::string expected);
  static ConfigError missing_for_auth(std::string key, std::string mode);
  // "invalid {key}={quoted value}: {expected}" or "{key} is required when AUTH_MODE={mode}".
  std::string message() const;
};

// The NDI runtime the engine calls (VESTREL_NDI_RUNTIME): the library installed on the
// machine ("sdk", unset or empty), the simulated network ("sim"), or the library file at a path.
struct NdiRuntimeChoice {
  enum class Kind { Installed, Simulated, File };
  Kind kind = Kind::Installed;
  std::filesystem::path file;  // File only

  bool operator==(const NdiRuntimeChoice&) const = default;
};

struct Config {
  using Path = std::filesystem::path;

  util::SocketAddr bind;
  std::vector<std::string> destinations;
  std::string discovery_server;
  std::string discovery_server_backup;
  std::optional<Path> discovery_server_bin;
  bool discovery_manage = false;
  std::optional<std::string> update_manifest_url;
  std::optional<Path> config_dir;
  std::optional<Path> access_state_path;
  std::optional<Path> nicknames_path;
  std::optional<Path> salvos_path;
  std::optional<Path> source_slots_path;
  std::optional<Path> destinations_path;
  std::optional<Path> amplifiers_path;
  std::optional<Path> failovers_path;
  std::optional<Path> failover_config_path;
  std::optional<Path> settings_path;
  std::optional<std::string> tally_vmix;
  std::vector<std::string> groups_send;
  std::vector<std::string> groups_recv;
  auth::AuthMode auth_mode = auth::AuthMode::UsersFile;
  std::optional<std::string> api_token;
  std::optional<Path> users_file;
  std::optional<std::string> session_secret;
  std::optional<std::uint16_t> swp08;
  std::optional<std::uint16_t> videohub;
  std::optional<std::string> tsl;
  FailoverRole role = FailoverRole::Standalone;
  std::string node_id = "local";
  std::optional<std::string> peer;
  std::optional<std::string> peer_secret;
  std::optional<std::string> advertise_addr;
  bool trust_proxy = false;
  bool cookie_secure = false;
  Path web_dir = "web";
  NdiRuntimeChoice ndi_runtime;
  // The folders the installed runtime's own variables name, each absent when unset or empty.
  std::optional<Path> ndi_runtime_dir_v6;
  std::optional<Path> ndi_runtime_dir_v5;

  using Lookup = std::function<std::optional<std::string>(std::string_view)>;

  // Reads every variable once, in a fixed order, through `lookup`; stops at the first fault.
  static std::expected<Config, ConfigError> from_fn(const Lookup& lookup);
  // `from_fn` over the process environment (a value that is not UTF-8 counts as unset).
  static std::expected<Config, ConfigError> from_env();
};

namespace config {

// Absent: the default; blank: false; "1", "on", "yes", "true" (any case): true; else false.
bool parse_bool(const std::optional<std::string>& value, bool fallback);

// Absent or blank: off; on-words: the default port; off-words: off; else a port 1-65535.
std::expected<std::optional<std::uint16_t>, ConfigError> parse_server_port(const std::optional<std::string>& value,
                                                                           std::uint16_t default_port,
                                                                           std::string_view key);

// Split at ",", trim each piece, drop empty pieces.
std::vector<std::string> split_csv(std::string_view text);

// VESTREL_NDI_RUNTIME: absent or blank and "sdk" the installed runtime, "sim" the simulated
// network (both words in any capitals), anything else the path of a runtime library file.
NdiRuntimeChoice parse_ndi_runtime(const std::optional<std::string>& value);

// An unsigned 16-bit decimal, as every port of the configuration, the settings, the TSL
// target and URLs is read: digits only (no sign, no white space, no other base), leading
// zeros allowed. Port 0 is the caller's to refuse.
std::optional<std::uint16_t> parse_u16(std::string_view text);

}  // namespace config

}  // namespace vestrel
