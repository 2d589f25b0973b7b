// Change events and their JSON form.
#include "app/state.hpp"

#include "util/json.hpp"

namespace vestrel {

std::string_view Event::name() const {
  switch (kind) {
    case Kind::Routed: return "routed";
    case Kind::PreviewChanged: return "preview_changed";
    case Kind::AccessChanged: return "access_changed";
    case Kind::NicknamesChanged: return "nicknames_changed";
    case Kind::DestinationsChanged: return "destinations_changed";
    case Kind::AmplifiersChanged: return "amplifiers_changed";
    case Kind::FailoversChanged: return "failovers_changed";
    case Kind::TallyChanged: return "tally_changed";
    case Kind::SettingsChanged: return "settings_changed";
    case Kind::FailoverChanged: return "failover_changed";
  }
  return "settings_changed";
}

std::string Event::to_json() const {
  nlohmann::ordered_json o;
  o["event"] = std::string(name());
  auto src = source ? nlohmann::ordered_json(*source) : nlohmann::ordered_json(nullptr);
  if (kind == Kind::Routed) {
    o["dest"] = dest;
    o["source"] = src;
  } else if (kind == Kind::PreviewChanged) {
    o["source"] = src;
  }
  return json::compact(o);
}

}  // namespace vestrel
