// The NDI SDK's configuration file, "ndi-config.v1.json", generated from the access configuration.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "network/access.hpp"

namespace vestrel {

// The members generated into "ndi-config.v1.json".
nlohmann::json ndi_config_value(const AccessConfig& a);
// Merges the generated members into "ndi-config.v1.json" in `dir`. A file that already holds
// what they mean (the same groups, addresses and servers, whatever their spacing) is left
// untouched, byte for byte.
std::expected<void, AccessError> write_ndi_config(const AccessConfig& a, const std::filesystem::path& dir);

// The copies of unreadable "ndi-config.v1.json" files that earlier starts set aside in `dir`
// and that still stand, each noted as a store fault.
void note_ndi_config_copies(const std::filesystem::path& dir);

// What a "ndi-config.v1.json" means of the members the box generates, each list as the NDI
// runtime reads it (comma-separated, blanks around items and empty items ignored; groups and
// addresses once each).
struct NdiConfigMeaning {
  std::vector<std::string> send_groups;
  std::vector<std::string> recv_groups;
  std::vector<std::string> ips;
  std::vector<std::string> discovery;  // the servers in file order
  bool empty() const { return send_groups.empty() && recv_groups.empty() && ips.empty() && discovery.empty(); }
  bool operator==(const NdiConfigMeaning&) const = default;
};
// Of the access configuration, as write_ndi_config would generate it.
NdiConfigMeaning ndi_config_meaning(const AccessConfig& a);
// Of the file in `dir` as it stands; nothing when there is no file, or it cannot be read, is not
// JSON, or holds one of these members as anything but text.
std::optional<NdiConfigMeaning> read_ndi_config_meaning(const std::filesystem::path& dir);

}  // namespace vestrel
