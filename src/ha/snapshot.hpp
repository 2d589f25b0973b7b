// The records a redundant pair exchanges: the crosspoint of one destination and the whole
// mirrored state, with their generic (sorted) and direct (declared order) JSON forms and
// their readers.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/source_slots.hpp"
#include "ndi/backend.hpp"
#include "network/access.hpp"
#include "router/amplifiers.hpp"
#include "router/destinations.hpp"
#include "router/nicknames.hpp"
#include "router/salvos.hpp"
#include "util/json.hpp"

namespace vestrel::peer {

struct Crosspoint {
  std::string dest;
  std::optional<std::string> source;
  std::optional<std::string> audio_source;
  std::vector<ChannelPatch> audio_map;
  std::vector<MixInput> audio_extra;
  ndi::OutputMode output_mode = ndi::OutputMode::Follow;
  bool operator==(const Crosspoint&) const = default;

  // The engine's report without its connection count.
  static Crosspoint of(const ndi::DestInfo& d);
  static Crosspoint of(ndi::DestInfo&& d);
};

struct StateSnapshot {
  std::uint64_t generation = 0;
  // Made once per start of the building box: a generation is only comparable within one epoch.
  std::string epoch;
  std::vector<DestEntry> destinations;
  std::vector<Crosspoint> crosspoints;
  std::vector<Salvo> salvos;
  AccessConfig access;
  Nicknames nicknames;
  SourceSlots source_slots;
  Amplifiers amplifiers;
  bool operator==(const StateSnapshot&) const = default;
};

// "dest" and each further member only when it carries something; keys sorted.
nlohmann::json crosspoint_to_json(const Crosspoint& c);

// The body of a full push: the snapshot's text as a generic value writes it, every object with
// sorted keys.
std::string snapshot_to_text(const StateSnapshot& s);
// The GET /peer/state reply: every record with its members in declared order.
std::string snapshot_to_ordered_text(const StateSnapshot& s);

json::Status json_read(json::Reader& r, Crosspoint& c);
json::Status json_read(json::Reader& r, StateSnapshot& s);

// A request body: errors name the member path and the position.
json::Result<StateSnapshot> snapshot_from_json_tracked(std::string_view text);
// Out of a parsed value: errors without path or position.
json::Result<std::vector<Crosspoint>> crosspoints_from_value(const nlohmann::json& value);
json::Result<StateSnapshot> snapshot_from_value(const nlohmann::json& value);

}  // namespace vestrel::peer
