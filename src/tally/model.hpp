// The tally record: what the one vision mixer has on program and preview, in the router's own
// terms (router outputs by destination name, network sources taken directly by source name).
#pragma once
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/state.hpp"
#include "config/switcher.hpp"
#include "util/locked.hpp"

namespace vestrel {

struct Tally {
  bool program = false;
  bool preview = false;
  bool operator==(const Tally&) const = default;
};

struct TallyState {
  std::unordered_map<std::string, Tally> outputs;  // destination name
  std::unordered_map<std::string, Tally> direct;   // source name
  bool operator==(const TallyState&) const = default;
};

// {"direct": {...}, "outputs": {...}}, names sorted, each {"preview": b, "program": b}.
nlohmann::json to_json(const TallyState& t);

}  // namespace vestrel

namespace vestrel::tally {

// Stores `next` unless it equals the stored state; publishes tally_changed (after the lock is
// released) only when something changed.
void replace(util::RwLocked<TallyState>& tally, const EventSender& events, TallyState next);

// `connected` false first, then the empty state by the replace rule.
void clear_tally(util::RwLocked<TallyState>& tally, const EventSender& events, std::atomic<bool>& connected);

// What a mixer's input name stands for: one of the router's outputs (by destination name) or a
// network source (by its name as listed).
struct NameMatch {
  enum class Kind { Output, Source };
  Kind kind;
  std::string name;
  bool operator==(const NameMatch&) const = default;
};

// Router outputs first (the trimmed name, or the name without a leading "NDI ", ends with
// "(" + destination + ")", byte-exact), then sources (equal ignoring ASCII case to either form,
// the listed name trimmed). The first match in list order wins.
std::optional<NameMatch> classify_name(std::string_view name, const std::vector<std::string>& sources,
                                       const std::vector<std::string>& destinations);

// The same rule with the lists indexed once, for many names; the lists must outlive it.
class NameMatcher {
 public:
  NameMatcher(const std::vector<std::string>& sources, const std::vector<std::string>& destinations);
  std::optional<NameMatch> classify(std::string_view name) const;

 private:
  const std::vector<std::string>& sources_;
  const std::vector<std::string>& destinations_;
  std::unordered_map<std::string_view, std::size_t> dest_index_;  // name -> first position
  std::unordered_map<std::string, std::size_t> source_index_;     // trimmed, ASCII lower case -> first position
};

// Program names set `program`, preview names `preview`, of the entry each name matches;
// unmatched names are dropped.
TallyState build_scene_tally(const std::vector<std::string>& program, const std::vector<std::string>& preview,
                             const std::vector<std::string>& sources, const std::vector<std::string>& destinations);

// The entry a match lands on, created with both flags false.
Tally& entry_for(TallyState& state, const NameMatch& match);

}  // namespace vestrel::tally

namespace vestrel::settings {

// "none", "vmix", "obs", "tricaster" as a JSON string.
nlohmann::json switcher_kind_to_json(SwitcherKind kind);

}  // namespace vestrel::settings
