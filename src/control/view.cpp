// The numbered control view: destination numbers from the list order, source numbers from the
// permanent slots, and numbered crosspoints applied through the one crosspoint operation.
#include "control/view.hpp"

#include <mutex>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "router/destinations.hpp"
#include "util/log.hpp"
#include "router/routing.hpp"
#include "control/source_slots.hpp"
#include "util/rate_limit.hpp"

namespace vestrel {

namespace {
// Translates between the numbers that control panels use and the names the engine uses. A
// destination's number is its current list position, while a source's number is its slot, looked
// up by source id. Views for display run through number_sources or routing, which may append slots
// even though they are const; a crosspoint is first resolved to names by crosspoint_of and then
// handed to the routing functions. New slots pass through append_slots, which adds none while the
// numbering is frozen.
constexpr std::string_view kTarget = "vestrel::control";

using NameSet = RouterOutputs;
}  // namespace

std::string ControlError::debug() const {
  switch (kind) {
    case Kind::BadDest: return fmt::format("BadDest({})", number);
    case Kind::BadSource: return fmt::format("BadSource({})", number);
    case Kind::Ndi: return fmt::format("Ndi({})", ndi.debug());
  }
  return "BadDest";
}

// Destination names may contain brackets themselves, so the text after each "(" is tried from the
// right. For "BOX (Cam (A))" the candidates are "A)" and then "Cam (A)", which matches a
// destination of that name.
bool RouterOutputs::contains(std::string_view source) const {
  if (set_.empty() || source.size() < 2 || source.back() != ')') return false;
  std::string_view head = source.substr(0, source.size() - 1);
  // The test for p == 0 ends the search: p - 1 would wrap around to npos, and rfind would start
  // again from the end and never finish.
  for (std::size_t p = head.rfind('('); p != std::string_view::npos; p = p == 0 ? std::string_view::npos : head.rfind('(', p - 1)) {
    if (set_.contains(head.substr(p + 1))) return true;
  }
  return false;
}

bool is_router_output(std::string_view source_name, const std::vector<std::string>& dest_names) {
  return RouterOutputs(dest_names).contains(source_name);
}

// Held through a shared_ptr because a mutex cannot be copied, while the context must be, and so
// that its copies add to the same count.
struct ControlContext::Refusals {
  std::mutex mutex;
  util::RateLimitedCount count{std::chrono::minutes(1)};
};

// The standby test and the change gate start out empty, which means not a standby and changes
// admitted. Copies take both as they are at that moment, so set them before copying the context.
ControlContext::ControlContext(std::shared_ptr<ndi::NdiBackend> backend, Shared<Destinations> destinations,
                               Shared<SourceSlots> source_slots, std::optional<std::filesystem::path> source_slots_path,
                               EventSender events)
    : backend_(std::move(backend)),
      destinations_(std::move(destinations)),
      source_slots_(std::move(source_slots)),
      source_slots_path_(std::move(source_slots_path)),
      events_(std::move(events)),
      refusals_(std::make_shared<Refusals>()) {}

std::vector<std::string> ControlContext::dest_names() const {
  return destinations_->read([](const Destinations& d) { return d.names(); });
}

std::optional<std::size_t> ControlContext::dest_index(std::string_view name) const {
  return destinations_->read([&](const Destinations& d) -> std::optional<std::size_t> {
    // If two entries share a name, the first position wins.
    for (std::size_t i = 0; i < d.entries.size(); ++i)
      if (d.entries[i].name == name) return i;
    return std::nullopt;
  });
}

std::optional<std::string> ControlContext::dest_name(std::size_t number) const {
  return destinations_->read([&](const Destinations& d) -> std::optional<std::string> {
    if (number >= d.entries.size()) return std::nullopt;
    return d.entries[number].name;
  });
}

std::optional<std::size_t> ControlContext::source_number(std::string_view source_name) const {
  const std::string id = source_id(source_name);
  return source_slots_->read([&](const SourceSlots& s) { return s.position(id); });
}

bool ControlContext::numbering_frozen() const { return is_standby_ && is_standby_(); }

boost::asio::awaitable<std::optional<ControlContext::ChangeTicket>> ControlContext::admit_change() const {
  // A gate replaces the standby test entirely, so its own answer must cover a standby. In the
  // result, nullopt refuses and an empty ticket admits.
  if (admit_) co_return co_await admit_();
  if (standby()) co_return std::nullopt;
  co_return ChangeTicket{};
}

std::optional<std::size_t> ControlContext::count_standby_refusal() const {
  std::lock_guard lock(refusals_->mutex);
  return refusals_->count.add();
}

std::pair<std::vector<std::size_t>, std::size_t> ControlContext::append_slots(const std::vector<std::string>& ids) const {
  // The freeze on numbering is enforced here, so code in this class that needs a slot must come
  // through this method and be ready for kNoSlot.
  if (numbering_frozen()) return known_ids(*source_slots_, ids, kNoSlot);
  return append_ids(*source_slots_, ids, source_slots_path_, kTarget, "control: failed to persist source slots");
}

ControlContext::Numbered ControlContext::number_sources() const {
  // Kept in a local because NameSet holds views into these strings; building it from a temporary
  // list would leave them dangling.
  const auto names = dest_names();
  Numbered n;
  n.sources = backend_->list_sources();
  const NameSet outputs(names);
  // Removed before the ids are collected, so that the router's own outputs never use up a slot.
  std::erase_if(n.sources, [&](const ndi::SourceInfo& s) { return outputs.contains(s.name); });
  std::vector<std::string> ids;
  ids.reserve(n.sources.size());
  for (const auto& s : n.sources) ids.push_back(s.id);
  std::tie(n.slots, n.slot_count) = append_slots(ids);
  // Sources and slots are parallel and must lose the same index. Going backwards keeps the indexes
  // still to be visited unshifted: slots {4, kNoSlot, 2} become {4, 2}. A kNoSlot left in would be
  // used by source_map as an index far out of range.
  for (std::size_t i = n.slots.size(); i-- > 0;) {
    if (n.slots[i] != kNoSlot) continue;
    n.slots.erase(n.slots.begin() + static_cast<std::ptrdiff_t>(i));
    n.sources.erase(n.sources.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return n;
}

std::optional<std::size_t> ControlContext::number_source(std::string_view source_name) const {
  // A known slot is returned without asking the network, so a source that has gone offline keeps
  // its number.
  if (auto known = source_number(source_name)) return known;
  const auto names = dest_names();
  if (NameSet(names).contains(source_name)) return std::nullopt;
  for (const auto& s : backend_->list_sources()) {
    if (s.name == source_name) {
      const std::size_t slot = append_slots({s.id}).first.front();
      return slot == kNoSlot ? std::nullopt : std::optional<std::size_t>(slot);
    }
  }
  return std::nullopt;
}

SourceMap ControlContext::source_map() const {
  auto n = number_sources();
  SourceMap map;
  map.slot_count = n.slot_count;
  map.slot_names.resize(n.slot_count);
  map.slot_of.reserve(n.sources.size());
  for (std::size_t i = 0; i < n.sources.size(); ++i) {
    // The name is copied here because the next line moves it away. If two sources hold one slot,
    // the later one names it; crosspoint_of must choose the same way. Slots without a discovered
    // source stay empty.
    map.slot_names[n.slots[i]] = n.sources[i].name;
    map.slot_of.insert_or_assign(std::move(n.sources[i].name), n.slots[i]);
  }
  return map;
}

std::vector<std::pair<std::size_t, std::optional<std::size_t>>> ControlContext::routing() const {
  std::vector<std::optional<std::string>> current;
  std::vector<std::string> names;
  // Sources and names are taken under one read, so that index i means the same destination in
  // both.
  destinations_->read([&](const Destinations& d) {
    auto sources = routing::current_sources(*backend_, d);
    names = d.names();
    current.resize(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
      if (auto it = sources.find(names[i]); it != sources.end()) current[i] = it->second;
  });
  // Ids are computed before the slots are locked, so the slots' lock is held only to look up.
  std::vector<std::optional<std::string>> ids(names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    if (current[i]) ids[i] = source_id(*current[i]);
  std::vector<std::pair<std::size_t, std::optional<std::size_t>>> out;
  out.reserve(names.size());
  bool unnumbered = false;
  source_slots_->read([&](const SourceSlots& s) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      out.emplace_back(i, ids[i] ? s.position(*ids[i]) : std::nullopt);
      unnumbered = unnumbered || (ids[i] && !out.back().second);
    }
  });
  if (!unnumbered) return out;
  // Only sources on the network are numbered, in the engine's order, as `source_map` would.
  const NameSet outputs(names);
  std::vector<std::string> wanted;
  for (const auto& s : backend_->list_sources()) {
    if (outputs.contains(s.name)) continue;
    // The break adds a source once however many outputs show it. If outputs 0 and 3 both carry a
    // new source, it is wanted once, and the loops below fill in both outputs from that one slot.
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!out[i].second && current[i] == s.name) {
        wanted.push_back(s.id);
        break;
      }
    }
  }
  if (wanted.empty()) return out;
  auto [slots, count] = append_slots(wanted);
  for (std::size_t k = 0; k < wanted.size(); ++k)
    for (std::size_t i = 0; i < names.size(); ++i)
      if (!out[i].second && ids[i] == wanted[k] && slots[k] != kNoSlot) out[i].second = slots[k];
  return out;
}

std::expected<std::pair<std::string, std::string>, ControlError> ControlContext::crosspoint_of(std::size_t dest,
                                                                                                std::size_t slot) const {
  auto name = dest_name(dest);
  if (!name) return std::unexpected(ControlError::bad_dest(dest));
  // Only discovered sources are searched, so a slot whose source is offline gives BadSource
  // although the slot still exists. New sources are numbered first and can be found here at once.
  auto numbered = number_sources();
  // The last discovered source holding the slot, as the source map names it.
  std::optional<std::string> found;
  for (std::size_t i = 0; i < numbered.sources.size(); ++i)
    if (numbered.slots[i] == slot) found = std::move(numbered.sources[i].name);
  if (!found) return std::unexpected(ControlError::bad_source(slot));
  return std::pair{std::move(*name), std::move(*found)};
}

std::expected<std::pair<std::string, std::string>, ControlError> ControlContext::apply_route(std::size_t dest,
                                                                                              std::size_t slot) const {
  auto crosspoint = crosspoint_of(dest, slot);
  if (!crosspoint) return crosspoint;
  // These are references into crosspoint, which the event callback captures too, so crosspoint
  // must not be moved from before the switch is done.
  const auto& [name, source] = *crosspoint;
  if (auto r = routing::route_crosspoint(*backend_, *destinations_, name, source,
                                         [&] { events_.send(Event::routed(name, source)); });
      !r) {
    return std::unexpected(ControlError::engine(r.error()));
  }
  return crosspoint;
}

boost::asio::awaitable<std::expected<std::pair<std::string, std::string>, ControlError>>
ControlContext::apply_route_in_turn(std::size_t dest, std::size_t slot) const {
  // Numbered here, as the state dumps number; the switch as the API's routes make theirs.
  auto crosspoint = crosspoint_of(dest, slot);
  if (!crosspoint) co_return crosspoint;
  // The references and the callback point into this coroutine's frame, which stays alive across
  // the await. The context itself is not copied, so the caller must keep it alive until the switch
  // completes.
  const auto& [name, source] = *crosspoint;
  auto r = co_await routing::change_crosspoint(*backend_, *destinations_, name, source,
                                               [&] { events_.send(Event::routed(name, source)); });
  if (!r) co_return std::unexpected(ControlError::engine(r.error()));
  co_return crosspoint;
}

}  // namespace vestrel
