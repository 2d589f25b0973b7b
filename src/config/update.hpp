// The update check: compares a published release manifest with the running version and
// reports what it found. Nothing is downloaded or installed.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace vestrel::update {

inline constexpr std::string_view kCurrentVersion = VESTREL_VERSION;
inline constexpr std::string_view kCurrentBuildDate = "2026-07-02";

// The manifest a release publisher places at the configured URL; other keys are ignored.
struct UpdateManifest {
  std::string version;
  std::optional<std::string> build_date;
  std::optional<std::string> notes_url;
  bool operator==(const UpdateManifest&) const = default;
};

json::Status json_read(json::Reader& r, UpdateManifest& m);

struct UpdateStatus {
  std::string current_version;
  std::string current_build_date;
  bool checked = false;
  bool update_available = false;
  std::optional<std::string> latest_version;
  std::optional<std::string> latest_build_date;
  std::optional<std::string> notes_url;
  bool operator==(const UpdateStatus&) const = default;
};

// The reply form, in declared order; absent values leave their key out.
nlohmann::ordered_json to_ordered_json(const UpdateStatus& s);

// Build dates are only reported, never compared.
UpdateStatus evaluate(std::string_view current_version, std::string_view current_build_date,
                      std::optional<UpdateManifest> manifest);

// The pieces of a dotted decimal version ("0.10.2"), each trimmed and read as an unsigned
// 64-bit number (optionally after one "+"); nothing when any piece is not such a number.
std::optional<std::vector<std::uint64_t>> version_parts(std::string_view version);

// Dotted versions compare piece by piece, the shorter padded with zeros; when either is not
// a dotted version, any difference of the texts counts as newer.
bool version_is_newer(std::string_view latest, std::string_view current);

}  // namespace vestrel::update
