// Change events and their JSON form.
#include "app/state.hpp"

#include "util/json.hpp"
#include "util/names.hpp"

namespace vestrel {

namespace {

using Kind = Event::Kind;
// Pairs each event kind with the name clients see: name() looks a kind up here and to_json()
// writes the result as "event". A kind added to the enum needs its row too. "failovers_changed"
// and "failover_changed" are separate kinds, one letter apart.
constexpr auto kKindNames = util::name_table<Kind>({{"routed", Kind::Routed},
                                                    {"preview_changed", Kind::PreviewChanged},
                                                    {"access_changed", Kind::AccessChanged},
                                                    {"nicknames_changed", Kind::NicknamesChanged},
                                                    {"destinations_changed", Kind::DestinationsChanged},
                                                    {"amplifiers_changed", Kind::AmplifiersChanged},
                                                    {"failovers_changed", Kind::FailoversChanged},
                                                    {"tally_changed", Kind::TallyChanged},
                                                    {"settings_changed", Kind::SettingsChanged},
                                                    {"failover_changed", Kind::FailoverChanged}});

}  // namespace

std::string_view Event::name() const { return kKindNames.name(kind); }

std::string Event::to_json() const {
  // The ordered type keeps insertion order; plain nlohmann::json would sort the keys and put
  // "dest" before "event".
  nlohmann::ordered_json o;
  o["event"] = std::string(name());
  // An absent source is written as null, not left out:
  // {"event":"routed","dest":"A","source":null}.
  auto src = source ? nlohmann::ordered_json(*source) : nlohmann::ordered_json(nullptr);
  // Other kinds carry no payload, even if their fields are set.
  if (kind == Kind::Routed) {
    o["dest"] = dest;
    o["source"] = src;
  } else if (kind == Kind::PreviewChanged) {
    o["source"] = src;
  }
  return json::compact(o);
}

}  // namespace vestrel
