// Evaluating the update manifest.
#include "config/update.hpp"

#include <algorithm>
#include <limits>

#include "util/text.hpp"

namespace vestrel::update {

// Turns a parsed release manifest and the running version into the status that is reported. The
// manifest, once read, goes to evaluate, which takes its verdict from version_is_newer; that in
// turn compares the numbers version_parts extracts. to_ordered_json then writes the finished
// status. Nothing is shared between calls, and an unreadable version is handled by return value.
json::Status json_read(json::Reader& r, UpdateManifest& m) {
  return r.record("UpdateManifest", m, json::field("version", &UpdateManifest::version),
                  json::field("build_date", &UpdateManifest::build_date),
                  json::field("notes_url", &UpdateManifest::notes_url));
}

nlohmann::ordered_json to_ordered_json(const UpdateStatus& s) {
  nlohmann::ordered_json o;
  o["current_version"] = s.current_version;
  o["current_build_date"] = s.current_build_date;
  o["checked"] = s.checked;
  o["update_available"] = s.update_available;
  if (s.latest_version) o["latest_version"] = *s.latest_version;
  if (s.latest_build_date) o["latest_build_date"] = *s.latest_build_date;
  if (s.notes_url) o["notes_url"] = *s.notes_url;
  return o;
}

UpdateStatus evaluate(std::string_view current_version, std::string_view current_build_date,
                      std::optional<UpdateManifest> manifest) {
  UpdateStatus s;
  s.current_version = std::string(current_version);
  s.current_build_date = std::string(current_build_date);
  // Without a manifest, checked stays false and the three latest values stay empty, so their keys
  // are missing from the reply.
  if (!manifest) return s;
  s.checked = true;
  // Must run before the moves below, which take the text out of the manifest.
  s.update_available = version_is_newer(manifest->version, current_version);
  s.latest_version = std::move(manifest->version);
  s.latest_build_date = std::move(manifest->build_date);
  s.notes_url = std::move(manifest->notes_url);
  return s;
}

std::optional<std::vector<std::uint64_t>> version_parts(std::string_view version) {
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = version.find('.', start);
    std::string_view piece =
        util::trim(version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    // An empty piece spoils the whole version: "1..2", "1." and "" all give nothing.
    if (piece.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests for overflow before multiplying: after 1844674407370955161 a digit 5 still fits, a 6
      // is refused.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    out.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

bool version_is_newer(std::string_view latest, std::string_view current) {
  auto a = version_parts(latest);
  auto b = version_parts(current);
  if (!a || !b) return latest != current;
  std::size_t n = std::max(a->size(), b->size());
  // With equal lengths "1.2" and "1.2.0" tie, so neither is newer; "0.10.2" beats "0.9.9" because
  // 10 > 9.
  a->resize(n, 0);
  b->resize(n, 0);
  return *a > *b;
}

}  // namespace vestrel::update
