// The control-surface document.
#include "control/companion.hpp"

#include "config/settings.hpp"
#include "control/source_slots.hpp"
#include "control/view.hpp"
#include "ndi/backend.hpp"
#include "router/destinations.hpp"
#include "router/nicknames.hpp"
#include "router/routing.hpp"
#include "config/config.hpp"
#include "config/update.hpp"
#include "tally/manager.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/siphash.hpp"

namespace vestrel::companion {

namespace {

// Builds the control-surface document from the live router state and answers whether a client's
// copy is still current. state_snapshot first copies what it needs from the engine and the stores,
// then numbers the sources, joins routes with tally through SourceTallies, and writes the JSON.
// content_version hashes the finished document, and if_none_match compares that number with the
// one a client sends back. The lookup tables hold views into the local copies, so those copies
// must stay in place until the document is written.
constexpr const char* kTarget = "vestrel::companion";

nlohmann::json tally_json(const Tally& t) { return {{"preview", t.preview}, {"program", t.program}}; }

}  // namespace

// Folds the outputs tally of each destination into the source it carries. The object keeps a
// reference to the tally and, as keys, views of the source names in the pairs, so both arguments
// must outlive it unchanged.
SourceTallies::SourceTallies(const TallyState& tally, const RoutePairs& pairs) : tally_(tally) {
  for (const auto& [dest, source] : pairs) {
    if (!source) continue;
    const auto out = tally.outputs.find(dest);
    if (out == tally.outputs.end()) continue;
    // Several destinations may carry one source, so flags are only ever added: one output on
    // program and another on preview give the source both.
    Tally& t = routed_[*source];
    t.program = t.program || out->second.program;
    t.preview = t.preview || out->second.preview;
  }
}

Tally SourceTallies::of(std::string_view name) const {
  Tally t;
  // Skips building a string for the lookup when there is no direct tally.
  if (!tally_.direct.empty()) {
    if (auto d = tally_.direct.find(std::string(name)); d != tally_.direct.end()) t = d->second;
  }
  if (auto r = routed_.find(name); r != routed_.end()) {
    t.program = t.program || r->second.program;
    t.preview = t.preview || r->second.preview;
  }
  return t;
}

// Builds the whole table for a single lookup; a caller with many names should keep one
// SourceTallies, as state_snapshot does. Program comes first in the pair.
std::pair<bool, bool> source_tally(std::string_view name, const TallyState& tally, const RoutePairs& pairs) {
  const Tally t = SourceTallies(tally, pairs).of(name);
  return {t.program, t.preview};
}

// nlohmann::json keeps object keys sorted, so the order in which fields were assigned does not
// affect the hash; array order does.
std::uint64_t content_version(const nlohmann::json& doc) {
  std::string text = json::compact(doc);
  text.push_back('\xff');
  return util::siphash13({}, text);
}

bool if_none_match(std::string_view header, std::uint64_t version) {
  // Checked over the whole header before splitting, so one bad byte rejects it even if another
  // piece would match.
  for (char c : header)
    if (!(c == ' ' || c == '\t' || (c > 0x20 && c < 0x7f))) return false;
  const std::string want = std::to_string(version);
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = header.find(',', start);
    std::string_view piece = header.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    while (piece.substr(0, 2) == "W/") piece.remove_prefix(2);
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    // Compared as text, not as a number: for version 34, the header W/"12", "34" matches at its
    // second piece, while "034" does not.
    if (piece == want) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

nlohmann::json state_snapshot(const AppState& state) {
  auto& engine = *state.backend;
  // 1-4: the engine's lists, the stores' copies one lock at a time, the preview
  auto sources = engine.list_sources();
  const auto reports = engine.destinations();
  const Destinations dests = state.destinations->snapshot();
  const auto dest_names = dests.names();
  const auto current = routing::current_sources(engine, dests);
  const Nicknames nicknames = state.nicknames->snapshot();
  const TallyState tally = state.tally->snapshot();
  const auto preview = engine.preview_source();
  // 5: the tally target
  const TallyTarget target = state.settings->read([](const Settings& s) { return s.tally; });
  // Without a tally manager the switcher counts as not connected.
  const bool connected = state.tally_manager && state.tally_manager->connected();
  const bool configured = target.kind != SwitcherKind::None;

  // 6-8: the listed sources, numbered, in slot order
  const RouterOutputs outputs(dest_names);
  // Removed before numbering, so the router's own outputs take up no source slots.
  std::erase_if(sources, [&](const ndi::SourceInfo& s) { return outputs.contains(s.name); });
  std::vector<std::string> ids;
  ids.reserve(sources.size());
  for (const auto& s : sources) ids.push_back(s.id);
  // Must be filtered out before any + 1 below, which would wrap it to 0.
  constexpr std::size_t kUnnumbered = static_cast<std::size_t>(-1);
  const bool frozen = state.numbering_frozen && state.numbering_frozen();
  // While numbering is frozen, ids are only looked up, and one without a slot comes back as
  // kUnnumbered. Otherwise new ids are appended, with the slots file's path passed along if one is
  // configured.
  const auto slots = frozen ? known_ids(*state.source_slots, ids, kUnnumbered).first
                            : append_ids(*state.source_slots, ids,
                                         state.config ? state.config->source_slots_path : std::nullopt, kTarget,
                                         "failed to persist source slots")
                                  .first;
  std::vector<std::size_t> order;  // a source a standby has no slot for is left out
  order.reserve(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i)
    if (slots[i] != kUnnumbered) order.push_back(i);
  // Sorts indices rather than the sources, because slots[i] belongs to sources[i] and the two must
  // stay aligned.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return slots[a] < slots[b]; });
  std::unordered_map<std::string_view, std::pair<std::string_view, std::size_t>> by_name;
  // When sources share a name, the first kept is the one with the lowest slot. Stored numbers
  // count from 1, so slot 0 is shown as 1.
  for (std::size_t i : order) by_name.try_emplace(sources[i].name, sources[i].id, slots[i] + 1);

  // 9-10: a destination off the network (its output refused by the runtime) is shown offline,
  // and neither it nor the source it carries takes tally from it.
  std::unordered_map<std::string_view, const ndi::DestInfo*> reported;
  for (const auto& r : reports) reported.try_emplace(r.name, &r);
  auto online = [&](std::string_view name) {
    auto r = reported.find(name);
    // A destination the engine has not reported counts as online.
    return r == reported.end() || r->second->on_network;
  };
  // Two lists in the same order: pairs holds what is routed and is shown, on_air holds what may
  // pass tally on. If an offline destination carries "Cam A", pairs keeps the name while on_air
  // has none.
  RoutePairs pairs;
  pairs.reserve(dest_names.size());
  RoutePairs on_air;
  on_air.reserve(dest_names.size());
  for (const auto& name : dest_names) {
    auto it = current.find(name);
    pairs.emplace_back(name, it == current.end() ? std::nullopt : it->second);
    on_air.emplace_back(name, online(name) ? pairs.back().second : std::nullopt);
  }
  const SourceTallies tallies(tally, on_air);
  nlohmann::json source_list = nlohmann::json::array();
  for (std::size_t i : order) {
    const auto& s = sources[i];
    nlohmann::json e = nlohmann::json::object();
    e["address"] = s.address;
    e["groups"] = s.groups;
    e["id"] = s.id;
    e["index"] = slots[i] + 1;
    e["name"] = s.name;
    const auto nick = nicknames.get(s.id);
    e["nickname"] = nick ? nlohmann::json(*nick) : nlohmann::json(nullptr);
    e["online"] = true;
    e["tally"] = tally_json(tallies.of(s.name));
    source_list.push_back(std::move(e));
  }

  // 11
  nlohmann::json dest_list = nlohmann::json::array();
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [name, source] = pairs[i];
    nlohmann::json e = nlohmann::json::object();
    auto r = reported.find(name);
    e["connections"] = r == reported.end() ? 0u : r->second->connections;
    e["current_source"] = source ? nlohmann::json(*source) : nlohmann::json(nullptr);
    // A routed source may be missing from the list; its name is still shown, but its id and number
    // are null.
    const auto listed = source ? by_name.find(*source) : by_name.end();
    e["current_source_id"] = listed == by_name.end() ? nlohmann::json(nullptr) : nlohmann::json(listed->second.first);
    e["current_source_index"] = listed == by_name.end() ? nlohmann::json(nullptr) : nlohmann::json(listed->second.second);
    e["index"] = i + 1;
    e["locked"] = false;
    e["name"] = name;
    const bool up = online(name);
    e["online"] = up;
    auto t = tally.outputs.find(name);
    // An offline destination, or one without an outputs tally, shows both flags false.
    e["tally"] = tally_json(!up || t == tally.outputs.end() ? Tally{} : t->second);
    dest_list.push_back(std::move(e));
  }

  // 12-13
  nlohmann::json doc = nlohmann::json::object();
  const auto pv = preview ? by_name.find(*preview) : by_name.end();
  doc["preview"] = {{"source", preview ? nlohmann::json(*preview) : nlohmann::json(nullptr)},
                    {"source_id", pv == by_name.end() ? nlohmann::json(nullptr) : nlohmann::json(pv->second.first)},
                    {"source_index", pv == by_name.end() ? nlohmann::json(nullptr) : nlohmann::json(pv->second.second)}};
  // The counts are read before the lists are moved into the document, which would leave them
  // empty.
  doc["counts"] = {{"destinations", dest_list.size()}, {"sources", source_list.size()}};
  doc["destinations"] = std::move(dest_list);
  doc["sources"] = std::move(source_list);
  doc["router"] = {{"git_hash", "unknown"}, {"version", std::string(update::kCurrentVersion)}};
  doc["salvos"] = nlohmann::json::array();
  // With no switcher configured this is true, so false means a configured one is not connected.
  doc["switcher_reachable"] = configured ? connected : true;
  doc["tally"] = {{"address", tally::switcher_address(target)},
                  {"configured", configured},
                  {"connected", connected},
                  {"kind", settings::switcher_kind_to_json(target.kind)}};
  // 14
  doc["version"] = content_version(doc);
  return doc;
}

}  // namespace vestrel::companion
