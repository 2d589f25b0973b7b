// The tally record: what the one vision mixer has on program and preview, in the router's own
// terms (router outputs by destination name, network sources taken directly by source name).
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "app/state.hpp"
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

}  // namespace vestrel::tally
