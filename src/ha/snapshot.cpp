// Writers and readers of the crosspoint and snapshot records.
#include "ha/snapshot.hpp"

namespace vestrel::peer {

Crosspoint Crosspoint::of(const ndi::DestInfo& d) {
  return {d.name, d.source, d.audio_source, d.audio_map, d.audio_extra, d.output_mode};
}

nlohmann::json crosspoint_to_json(const Crosspoint& c) {
  nlohmann::json o = nlohmann::json::object();
  o["dest"] = c.dest;
  if (c.source) o["source"] = *c.source;
  if (c.audio_source) o["audio_source"] = *c.audio_source;
  if (!c.audio_map.empty()) o["audio_map"] = ndi::patches_to_value(c.audio_map);
  if (!c.audio_extra.empty()) o["audio_extra"] = ndi::mix_inputs_to_value(c.audio_extra);
  if (c.output_mode != ndi::OutputMode::Follow) o["output_mode"] = std::string(ndi::output_mode_name(c.output_mode));
  return o;
}

nlohmann::ordered_json to_ordered_json(const Crosspoint& c) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["dest"] = c.dest;
  if (c.source) o["source"] = *c.source;
  if (c.audio_source) o["audio_source"] = *c.audio_source;
  if (!c.audio_map.empty()) {
    auto& a = o["audio_map"] = nlohmann::ordered_json::array();
    for (const auto& p : c.audio_map) a.push_back(vestrel::to_ordered_json(p));
  }
  if (!c.audio_extra.empty()) {
    auto& a = o["audio_extra"] = nlohmann::ordered_json::array();
    for (const auto& m : c.audio_extra) a.push_back(vestrel::to_ordered_json(m));
  }
  if (c.output_mode != ndi::OutputMode::Follow) o["output_mode"] = std::string(ndi::output_mode_name(c.output_mode));
  return o;
}

nlohmann::json snapshot_to_value(const StateSnapshot& s) {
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
  o["source_slots"] = {{"ids", s.source_slots.ids()}};
  o["amplifiers"] = amplifiers::list_to_json(s.amplifiers.entries);
  return o;
}

nlohmann::ordered_json to_ordered_json(const StateSnapshot& s) {
  nlohmann::ordered_json crosspoints = nlohmann::ordered_json::array();
  for (const auto& c : s.crosspoints) crosspoints.push_back(to_ordered_json(c));
  nlohmann::ordered_json nick = nlohmann::ordered_json::object();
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

json::Status json_read(json::Reader& r, Crosspoint& c) {
  return r.record("Crosspoint", c, json::field("dest", &Crosspoint::dest), json::field("source", &Crosspoint::source),
                  json::field("audio_source", &Crosspoint::audio_source),
                  json::defaulted("audio_map", &Crosspoint::audio_map),
                  json::defaulted("audio_extra", &Crosspoint::audio_extra),
                  json::defaulted("output_mode", &Crosspoint::output_mode));
}

json::Status json_read(json::Reader& r, StateSnapshot& s) {
  return r.record("StateSnapshot", s, json::field("generation", &StateSnapshot::generation),
                  json::defaulted("epoch", &StateSnapshot::epoch),
                  json::field("destinations", &StateSnapshot::destinations),
                  json::field("crosspoints", &StateSnapshot::crosspoints), json::field("salvos", &StateSnapshot::salvos),
                  json::field("access", &StateSnapshot::access), json::field("nicknames", &StateSnapshot::nicknames),
                  json::field("source_slots", &StateSnapshot::source_slots),
                  json::defaulted("amplifiers", &StateSnapshot::amplifiers));
}

json::Result<StateSnapshot> snapshot_from_json_tracked(std::string_view text) {
  return json::parse<StateSnapshot>(text, {.track_path = true, .allow_trailing = true});
}

json::Result<std::vector<Crosspoint>> crosspoints_from_value(const nlohmann::json& value) {
  return json::from_value<std::vector<Crosspoint>>(value);
}

json::Result<StateSnapshot> snapshot_from_value(const nlohmann::json& value) {
  return json::from_value<StateSnapshot>(value);
}

}  // namespace vestrel::peer
