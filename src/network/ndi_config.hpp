// The NDI SDK's configuration file, "ndi-config.v1.json", generated from the access configuration.
#pragma once
#include <expected>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "network/access.hpp"

namespace vestrel {

// The members generated into "ndi-config.v1.json".
nlohmann::json ndi_config_value(const AccessConfig& a);
// Merges the generated members into "ndi-config.v1.json" in `dir`.
std::expected<void, AccessError> write_ndi_config(const AccessConfig& a, const std::filesystem::path& dir);

}  // namespace vestrel
