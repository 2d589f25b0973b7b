// The tally record and its replace rule.
#include "tally/model.hpp"

#include "util/text.hpp"

namespace vestrel {

// Turns the names a switcher reports into tally flags, stores the result and renders it as JSON.
// build_scene_tally() sends program and preview names through one NameMatcher, which looks them up
// in indexes of the engine's destinations and sources, and sets flags on the entries they match.
// replace() then stores the finished state and announces a change; clear_tally() takes the same
// path with an empty state.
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
  // Comparing and storing under one write lock leaves no gap for another writer. The result is
  // carried out of the lambda so that the event is sent after the lock is released; storing an
  // equal state again sends nothing.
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

namespace {

// Bytes outside A to Z pass unchanged, so UTF-8 sequences stay intact and the locale plays no
// part.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The lowest position of a destination that `text` ends with in parentheses.
std::optional<std::size_t> output_of(std::string_view text, const std::unordered_map<std::string_view, std::size_t>& dests) {
  if (dests.empty() || text.size() < 2 || text.back() != ')') return std::nullopt;
  std::optional<std::size_t> best;
  const std::string_view head = text.substr(0, text.size() - 1);
  // Tries every "(" from the right, since a destination may hold parentheses itself: "PC (Cam
  // (1))" offers "1)" and then "Cam (1)". The test for p == 0 ends the walk, as p - 1 would wrap
  // around and start the search at the end again.
  for (std::size_t p = head.rfind('('); p != std::string_view::npos; p = p == 0 ? std::string_view::npos : head.rfind('(', p - 1)) {
    if (auto it = dests.find(head.substr(p + 1)); it != dests.end() && (!best || it->second < *best)) best = it->second;
  }
  return best;
}

}  // namespace

NameMatcher::NameMatcher(const std::vector<std::string>& sources, const std::vector<std::string>& destinations)
    : sources_(sources), destinations_(destinations) {
  dest_index_.reserve(destinations.size());
  // The keys are views into the caller's strings, so changing or freeing the list breaks the
  // index. try_emplace keeps the first position when a name occurs twice.
  for (std::size_t i = 0; i < destinations.size(); ++i) dest_index_.try_emplace(destinations[i], i);
  source_index_.reserve(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) source_index_.try_emplace(ascii_lower(util::trim(sources[i])), i);
}

std::optional<NameMatch> NameMatcher::classify(std::string_view name) const {
  const std::string_view full = util::trim(name);
  std::string_view short_form = full;
  if (full.size() >= 4 && full.substr(0, 4) == "NDI ") short_form = util::trim(full.substr(4));
  // Either form may match, and the lower list position wins; an empty side gives way to the other.
  auto first = [](std::optional<std::size_t> a, std::optional<std::size_t> b) {
    if (!a) return b;
    if (!b) return a;
    return std::optional<std::size_t>(std::min(*a, *b));
  };
  // Outputs are settled before sources are looked at, so an output match wins whatever its
  // position.
  if (auto d = first(output_of(full, dest_index_), output_of(short_form, dest_index_)))
    return NameMatch{NameMatch::Kind::Output, destinations_[*d]};
  auto source_of = [&](std::string_view form) -> std::optional<std::size_t> {
    auto it = source_index_.find(ascii_lower(form));
    return it == source_index_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
  };
  // The listed spelling is returned, not the mixer's: "NDI STUDIO (CAM 1)" finds the source
  // "Studio (Cam 1)" through its short form and yields that name, provided no destination matched
  // above.
  if (auto s = first(source_of(full), source_of(short_form))) return NameMatch{NameMatch::Kind::Source, sources_[*s]};
  return std::nullopt;
}

std::optional<NameMatch> classify_name(std::string_view name, const std::vector<std::string>& sources,
                                       const std::vector<std::string>& destinations) {
  return NameMatcher(sources, destinations).classify(name);
}

Tally& entry_for(TallyState& state, const NameMatch& match) {
  return (match.kind == NameMatch::Kind::Output ? state.outputs : state.direct)[match.name];
}

TallyState build_scene_tally(const std::vector<std::string>& program, const std::vector<std::string>& preview,
                             const std::vector<std::string>& sources, const std::vector<std::string>& destinations) {
  TallyState state;
  const NameMatcher matcher(sources, destinations);
  for (const auto& n : program)
    if (auto m = matcher.classify(n)) entry_for(state, *m).program = true;
  // A name that is also on program reaches the same entry, which then carries both flags.
  for (const auto& n : preview)
    if (auto m = matcher.classify(n)) entry_for(state, *m).preview = true;
  return state;
}

}  // namespace vestrel::tally

namespace vestrel::settings {

nlohmann::json switcher_kind_to_json(SwitcherKind kind) { return std::string(switcher_kind_name(kind)); }

}  // namespace vestrel::settings
