// The snapshot's two texts as JSON value trees give them: the reference that the direct
// writers must match byte for byte.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "ha/snapshot.hpp"
#include "util/json.hpp"

namespace vestrel::peer::reference {

// Builds the text of a StateSnapshot in two ways, each as a JSON tree that json::compact turns
// into a string. pushed_text goes through snapshot_to_value and plain nlohmann::json, which sorts
// its keys, so the order of assignments does not show. served_text goes through the ordered_json
// overloads, which keep insertion order, so there the order of assignments is the key order of the
// text and moving a line changes the bytes.
inline nlohmann::ordered_json to_ordered_json(const Crosspoint& c) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["dest"] = c.dest;
  // An unset option or empty list leaves out its key instead of writing null or []. With only dest
  // "D0" set and the mode at Follow, the result is {"dest":"D0"}.
  if (c.source) o["source"] = *c.source;
  if (c.audio_source) o["audio_source"] = *c.audio_source;
  if (!c.audio_map.empty()) {
    auto& a = o["audio_map"] = nlohmann::ordered_json::array();
    // Qualified because the overloads of this namespace hide those of vestrel from ordinary name
    // lookup.
    for (const auto& p : c.audio_map) a.push_back(vestrel::to_ordered_json(p));
  }
  if (!c.audio_extra.empty()) {
    auto& a = o["audio_extra"] = nlohmann::ordered_json::array();
    for (const auto& m : c.audio_extra) a.push_back(vestrel::to_ordered_json(m));
  }
  if (c.output_mode != ndi::OutputMode::Follow) o["output_mode"] = std::string(ndi::output_mode_name(c.output_mode));
  return o;
}

inline nlohmann::json snapshot_to_value(const StateSnapshot& s) {
  nlohmann::json crosspoints = nlohmann::json::array();
  for (const auto& c : s.crosspoints) crosspoints.push_back(crosspoint_to_json(c));
  nlohmann::json o = nlohmann::json::object();
  o["generation"] = s.generation;
  o["epoch"] = s.epoch;
  o["destinations"] = destinations::entries_to_value(s.destinations);
  o["crosspoints"] = std::move(crosspoints);
  o["salvos"] = salvos::salvos_to_value(s.salvos);
  o["access"] = access::config_to_json(s.access);
  o["nicknames"] = nicknames::to_value(s.nicknames);
  // nlohmann reads a braced list of pairs that start with a string as an object, so this gives
  // {"ids": ...}, not nested arrays.
  o["source_slots"] = {{"ids", s.source_slots.ids()}};
  o["amplifiers"] = amplifiers::list_to_json(s.amplifiers.entries);
  return o;
}

inline nlohmann::ordered_json to_ordered_json(const StateSnapshot& s) {
  nlohmann::ordered_json crosspoints = nlohmann::ordered_json::array();
  for (const auto& c : s.crosspoints) crosspoints.push_back(to_ordered_json(c));
  nlohmann::ordered_json nick = nlohmann::ordered_json::object();
  // Keys appear in the order in which the entries are iterated.
  for (const auto& [id, name] : s.nicknames.entries) nick[id] = name;
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["generation"] = s.generation;
  o["epoch"] = s.epoch;
  o["destinations"] = vestrel::to_ordered_json(s.destinations);
  o["crosspoints"] = std::move(crosspoints);
  o["salvos"] = vestrel::to_ordered_json(s.salvos);
  o["access"] = vestrel::to_ordered_json(s.access);
  o["nicknames"] = std::move(nick);
  o["source_slots"] = s.source_slots.to_json();
  o["amplifiers"] = vestrel::to_ordered_json(s.amplifiers);
  return o;
}

// The texts as the push and the GET reply sent them: compact, invalid bytes replaced.
inline std::string pushed_text(const StateSnapshot& s) { return json::compact(snapshot_to_value(s)); }
inline std::string served_text(const StateSnapshot& s) { return json::compact(to_ordered_json(s)); }

}  // namespace vestrel::peer::reference
