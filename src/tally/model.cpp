// The tally record and its replace rule.
#include "tally/model.hpp"

namespace vestrel {

nlohmann::json to_json(const TallyState& t) {
  auto map = [](const std::unordered_map<std::string, Tally>& m) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [name, tally] : m) o[name] = {{"preview", tally.preview}, {"program", tally.program}};
    return o;
  };
  return {{"direct", map(t.direct)}, {"outputs", map(t.outputs)}};
}

}  // namespace vestrel

namespace vestrel::tally {

void replace(util::RwLocked<TallyState>& tally, const EventSender& events, TallyState next) {
  const bool changed = tally.write([&](TallyState& stored) {
    if (stored == next) return false;
    stored = std::move(next);
    return true;
  });
  if (changed) events.send(Event::of(Event::Kind::TallyChanged));
}

void clear_tally(util::RwLocked<TallyState>& tally, const EventSender& events, std::atomic<bool>& connected) {
  connected.store(false);
  replace(tally, events, TallyState{});
}

}  // namespace vestrel::tally
