// The control-surface state: the router in one numbered document (sources by slot, destinations
// by position, both counted from 1, the preview, the tally and whether the switcher answers)
// with a content hash that stays the same while nothing changes.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/state.hpp"
#include "tally/model.hpp"

namespace vestrel::companion {

// (destination name, the name of the source it carries, none when nothing is routed).
using RoutePairs = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Every source's tally at once: its direct tally OR the outputs tally of each destination
// that carries it.
class SourceTallies {
 public:
  SourceTallies(const TallyState& tally, const RoutePairs& pairs);
  Tally of(std::string_view name) const;

 private:
  const TallyState& tally_;
  std::unordered_map<std::string_view, Tally> routed_;
};

// (program, preview) of one source.
std::pair<bool, bool> source_tally(std::string_view name, const TallyState& tally, const RoutePairs& pairs);

// The document, "version" included; numbers newly seen sources (and saves the slots file when
// it did).
nlohmann::json state_snapshot(const AppState& state);

// The content hash of a document without its "version": SipHash-1-3 (zero key) of its compact
// text followed by one 0xFF byte.
std::uint64_t content_version(const nlohmann::json& doc);

// True when an If-None-Match value names `version` (weak prefixes and quotes dropped; "*"
// matches nothing; a value with bytes other than visible ASCII, space and tab is ignored).
bool if_none_match(std::string_view header, std::uint64_t version);

}  // namespace vestrel::companion
