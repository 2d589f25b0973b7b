// The change records of a pair member and the recorder that keeps them.
#include "ha/changes.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "control/source_slots.hpp"
#include "ha/snapshot.hpp"
#include "router/nicknames.hpp"

namespace vestrel::peer {

namespace {

// Keeps track of which entries this box changed, each under a number from one counter, so that an
// acknowledgement up to number N leaves later changes recorded. ChangeRecorder is attached once,
// which takes a first look at the stores; drain then reads the events, notes routed crosspoints
// directly and compares a changed store with the last look in seen_. Its public methods take the
// mutex, while note and the diff helpers expect it to be held. The records travel as JSON without
// their numbers, and differences compares two snapshots to give forget_merged the entries to drop.
void forget_keys(ChangeRecords::Keys& keys, std::uint64_t seq) {
  std::erase_if(keys, [&](const auto& kv) { return kv.second <= seq; });
}

bool forget_one(std::optional<std::uint64_t>& v, std::uint64_t seq) {
  if (v && *v <= seq) v.reset();
  return true;
}

nlohmann::json key_list(const ChangeRecords::Keys& keys) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [k, _] : keys) out.push_back(k);
  return out;
}

// A missing member is accepted and adds nothing; a wrong type fails and may leave out partly
// filled. The keys get number 0, below any number the recorder gives, since its first change is 1.
bool read_keys(const nlohmann::json& v, const char* member, ChangeRecords::Keys& out) {
  auto it = v.find(member);
  if (it == v.end()) return true;
  if (!it->is_array()) return false;
  for (const auto& k : *it) {
    if (!k.is_string()) return false;
    out.emplace(k.get<std::string>(), 0);
  }
  return true;
}

// A missing member leaves out as it was, so the caller's preset value is the default.
bool read_flag(const nlohmann::json& v, const char* member, bool& out) {
  auto it = v.find(member);
  if (it == v.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Applied to both sides of each comparison, so a change of discovery_server alone counts as no
// change.
AccessConfig mirrored_access(AccessConfig a) {
  a.discovery_server.reset();
  return a;
}

}  // namespace

// Walks the renames from the newest back, since each step yields the name an older rename may have
// produced. With A to B and then B to C, the name C goes to B and then to A; walking forward would
// stop at B.
std::string ChangeRecords::identity(std::string_view name) const {
  std::string id(name);
  for (auto it = renames.rbegin(); it != renames.rend(); ++it)
    if (it->to == id) id = it->from;
  return id;
}

void ChangeRecords::forget_through(std::uint64_t seq) {
  for (Keys* k : {&destinations, &crosspoints, &salvos, &nicknames, &amplifiers}) forget_keys(*k, seq);
  forget_one(access, seq);
  forget_one(source_slots, seq);
  std::erase_if(renames, [&](const Rename& r) { return r.seq <= seq; });
  // The peer holds the state as it was then, crosspoints and all.
  crosspoints_known = true;
  all_stores = false;
}

// A crosspoint routed again after seq keeps its record: one noted at 7 survives an acknowledgement
// through 5.
void ChangeRecords::forget_crosspoints_through(const std::vector<std::string>& dests, std::uint64_t seq) {
  for (const auto& d : dests)
    if (auto it = crosspoints.find(d); it != crosspoints.end() && it->second <= seq) crosspoints.erase(it);
}

// Crosspoints are left out, as they are not part of the stores. all_stores counts as content even
// when no single entry is listed.
bool ChangeRecords::stores_empty() const {
  return destinations.empty() && salvos.empty() && nicknames.empty() && amplifiers.empty() && !access && !source_slots &&
         renames.empty() && !all_stores;
}

// Joined entries take the new number even where a record exists: a key noted at 4 and joined at 9
// is no longer dropped by an acknowledgement through 6.
void ChangeRecords::add(const ChangeRecords& other, std::uint64_t seq) {
  auto join = [&](Keys& to, const Keys& from) {
    for (const auto& [k, _] : from) to.insert_or_assign(k, seq);
  };
  join(destinations, other.destinations);
  join(crosspoints, other.crosspoints);
  join(salvos, other.salvos);
  join(nicknames, other.nicknames);
  join(amplifiers, other.amplifiers);
  if (other.access) access = seq;
  if (other.source_slots) source_slots = seq;
  // The other side's renames go after those already here, each side keeping its own order, which
  // identity depends on.
  for (auto r : other.renames) {
    r.seq = seq;
    renames.push_back(std::move(r));
  }
  // The less certain side wins for both flags: one side with unknown crosspoints makes the joined
  // set unknown, and one with all_stores marks it whole.
  crosspoints_known = crosspoints_known && other.crosspoints_known;
  all_stores = all_stores || other.all_stores;
}

nlohmann::json changes_to_json(const ChangeRecords& c, bool with_crosspoints) {
  nlohmann::json renames = nlohmann::json::array();
  for (const auto& r : c.renames) renames.push_back({{"from", r.from}, {"to", r.to}});
  nlohmann::json out = {{"access", c.access.has_value()},
                        {"amplifiers", key_list(c.amplifiers)},
                        {"destinations", key_list(c.destinations)},
                        {"nicknames", key_list(c.nicknames)},
                        {"renames", std::move(renames)},
                        {"salvos", key_list(c.salvos)},
                        {"source_slots", c.source_slots.has_value()}};
  // Written only when set; a reader that finds no such member keeps the default, false.
  if (c.all_stores) out["all_stores"] = true;
  if (with_crosspoints) {
    out["crosspoints"] = key_list(c.crosspoints);
    out["crosspoints_known"] = c.crosspoints_known;
  }
  return out;
}

// One member of the wrong form rejects the whole value, while missing members keep their defaults
// and unknown ones are ignored. Every number read is 0, so the caller must place the records in
// its own count, as add does, or accept that any acknowledgement covers them.
std::optional<ChangeRecords> changes_from_value(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  ChangeRecords c;
  bool access = false, slots = false;
  if (!read_keys(v, "destinations", c.destinations) || !read_keys(v, "crosspoints", c.crosspoints) ||
      !read_keys(v, "salvos", c.salvos) || !read_keys(v, "nicknames", c.nicknames) ||
      !read_keys(v, "amplifiers", c.amplifiers) || !read_flag(v, "access", access) ||
      !read_flag(v, "source_slots", slots) || !read_flag(v, "crosspoints_known", c.crosspoints_known) ||
      !read_flag(v, "all_stores", c.all_stores))
    return std::nullopt;
  if (access) c.access = 0;
  if (slots) c.source_slots = 0;
  if (auto it = v.find("renames"); it != v.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& r : *it) {
      if (!r.is_object() || !r.contains("from") || !r.contains("to") || !r["from"].is_string() || !r["to"].is_string())
        return std::nullopt;
      c.renames.push_back({0, r["from"].get<std::string>(), r["to"].get<std::string>()});
    }
  }
  return c;
}

json::Status json_read(json::Reader& r, ChangeRecords& c) {
  nlohmann::json v;
  if (auto st = r.read(v); !st) return st;
  auto read = changes_from_value(v);
  if (!read) return std::unexpected(r.data_error("change records are not in their form"));
  // Assigned only after the whole value has been read, so a failure leaves the caller's records
  // untouched.
  c = std::move(*read);
  return {};
}

Differences differences(const StateSnapshot& before, const StateSnapshot& after) {
  Differences d;
  // Indexes both lists by key, with pointers into the snapshots rather than copies; of two entries
  // with the same key the first counts. The first pass finds entries removed or altered, the
  // second those added.
  auto keyed = [](auto& out, const auto& a, const auto& b, auto key, auto same) {
    std::map<std::string, const std::decay_t<decltype(*a.begin())>*, std::less<>> ia, ib;
    for (const auto& e : a) ia.try_emplace(key(e), &e);
    for (const auto& e : b) ib.try_emplace(key(e), &e);
    for (const auto& [k, e] : ia)
      if (auto it = ib.find(k); it == ib.end() || !same(*e, *it->second)) out.insert(k);
    for (const auto& [k, _] : ib)
      if (!ia.contains(k)) out.insert(k);
  };
  // Only the kind is compared, so a destination that merely moved in the list is no difference. A
  // rename shows as two: the old name gone and the new one come.
  keyed(d.destinations, before.destinations, after.destinations, [](const DestEntry& e) { return e.name; },
        [](const DestEntry& x, const DestEntry& y) { return x.kind == y.kind; });
  keyed(d.salvos, before.salvos, after.salvos, [](const Salvo& s) { return s.name; }, std::equal_to<>{});
  keyed(d.amplifiers, before.amplifiers.entries, after.amplifiers.entries, [](const AmpEntry& e) { return e.name; },
        std::equal_to<>{});
  using Nick = std::pair<const std::string, std::string>;
  keyed(d.nicknames, before.nicknames.entries, after.nicknames.entries, [](const Nick& n) { return n.first; },
        std::equal_to<>{});
  d.access = !(mirrored_access(before.access) == mirrored_access(after.access));
  d.source_slots = before.source_slots.ids() != after.source_slots.ids();
  // Crosspoints by destination, only where both states list it: a destination added or
  // removed is counted once, above.
  std::unordered_map<std::string_view, const Crosspoint*> was;
  for (const auto& c : before.crosspoints) was.emplace(c.dest, &c);
  auto clear = [](const Crosspoint& c) { return !c.source || c.source->empty(); };
  for (const auto& c : after.crosspoints) {
    auto it = was.find(c.dest);
    if (it == was.end()) continue;
    const Crosspoint& b = *it->second;
    // A missing source and an empty one both mean clear, and two clear crosspoints are equal
    // whatever their other fields hold.
    if (clear(b) && clear(c)) continue;
    if (!(b == c)) d.crosspoints.insert(c.dest);
  }
  return d;
}

// --- the recorder ---------------------------------------------------------------------------

namespace {

// Keeps the list order, because diff_destinations recognises a rename by its position.
std::vector<std::pair<std::string, DestKind>> dest_list(const Destinations& d) {
  std::vector<std::pair<std::string, DestKind>> out;
  out.reserve(d.entries.size());
  for (const auto& e : d.entries) out.emplace_back(e.name, e.kind);
  return out;
}

template <class Map, class List, class Key, class Value>
Map keyed(const List& list, Key key, Value value) {
  Map m;
  for (const auto& e : list) m.try_emplace(key(e), value(e));
  return m;
}

}  // namespace

// Subscribes before reading the stores, so a change made during the reading still has its event;
// at worst the later comparison finds nothing new. In the other order such a change could slip
// between the look and the subscription. A second call does nothing.
void ChangeRecorder::attach(const AppState& state) {
  std::lock_guard lock(mutex_);
  if (events_) return;
  events_.emplace(state.events.subscribe());
  seen_.destinations = state.destinations->read(dest_list);
  seen_.salvos = state.salvos->read([](const Salvos& s) {
    return keyed<decltype(SeenStores::salvos)>(s.salvos, [](const Salvo& v) { return v.name; },
                                                [](const Salvo& v) { return v.routes; });
  });
  seen_.nicknames = state.nicknames->read([](const Nicknames& n) {
    return decltype(SeenStores::nicknames)(n.entries.begin(), n.entries.end());
  });
  seen_.amplifiers = state.amplifiers->read([](const Amplifiers& a) {
    return keyed<decltype(SeenStores::amplifiers)>(a.entries, [](const AmpEntry& e) { return e.name; },
                                                   [](const AmpEntry& e) { return e; });
  });
  seen_.access = state.access->read([](const AccessConfig& a) { return mirrored_access(a); });
  seen_.source_slots = state.source_slots->read([](const SourceSlots& s) { return s.ids(); });
}

bool ChangeRecorder::attached() const {
  std::lock_guard lock(mutex_);
  return events_.has_value();
}

// Runs with the mutex held. While recording is off it uses up no number, though the callers still
// bring seen_ up to date.
void ChangeRecorder::note(ChangeRecords::Keys& keys, std::string_view key) {
  if (!recording_) return;
  keys.insert_or_assign(std::string(key), ++seq_);
  // Told apart by address, so callers must pass the member of records_ itself, not a copy.
  // Crosspoints do not make drain ask for a save.
  if (&keys != &records_.crosspoints) stores_touched_ = true;
}

// Tells a rename from a removal and an addition by position and kind. From CAM, MON to CAM, TV,
// with MON and TV of one kind, removed and added both hold index 1, so MON became TV. If TV stood
// at another index or had another kind, MON would count as removed and TV as added.
void ChangeRecorder::diff_destinations(const AppState& state) {
  auto now = state.destinations->read(dest_list);
  auto& was = seen_.destinations;
  std::unordered_map<std::string_view, std::size_t> old_at, new_at;
  for (std::size_t i = 0; i < was.size(); ++i) old_at.try_emplace(was[i].first, i);
  for (std::size_t i = 0; i < now.size(); ++i) new_at.try_emplace(now[i].first, i);
  std::vector<std::size_t> removed, added;
  for (std::size_t i = 0; i < was.size(); ++i)
    if (!new_at.contains(was[i].first)) removed.push_back(i);
  for (std::size_t i = 0; i < now.size(); ++i)
    if (!old_at.contains(now[i].first)) added.push_back(i);
  // One name gone and one come, in the same place with the same kind: a rename, which keeps
  // the entry (and its crosspoint) what it was.
  if (removed.size() == 1 && added.size() == 1 && removed[0] == added[0] && was[removed[0]].second == now[added[0]].second) {
    const std::string& from = was[removed[0]].first;
    const std::string& to = now[added[0]].first;
    if (recording_) {
      const std::uint64_t seq = ++seq_;
      records_.renames.push_back({seq, from, to});
      if (auto it = records_.crosspoints.find(from); it != records_.crosspoints.end()) {
        // The crosspoint record moves to the new name with its old number, since a rename is no
        // new routing: routed at 3 and renamed at 8, it is still dropped by an acknowledgement
        // through 5.
        const std::uint64_t at = it->second;
        records_.crosspoints.erase(it);
        records_.crosspoints.insert_or_assign(to, at);
      }
      if (auto it = records_.destinations.find(from); it != records_.destinations.end()) records_.destinations.erase(it);
      // The entry shares the rename's number, so one acknowledgement drops both. note would give
      // it a number of its own, which is why stores_touched_ is set by hand here.
      records_.destinations.insert_or_assign(to, seq);
      stores_touched_ = true;
    }
  } else {
    // A destination removed or added takes its crosspoint with it: the entry and its routing
    // are one change.
    for (std::size_t i : removed) {
      note(records_.destinations, was[i].first);
      note(records_.crosspoints, was[i].first);
    }
    for (std::size_t i : added) {
      note(records_.destinations, now[i].first);
      note(records_.crosspoints, now[i].first);
    }
  }
  // Finds names present in both lists whose kind changed. It also runs after a rename, where the
  // new name is skipped because old_at does not know it.
  for (std::size_t i = 0; i < now.size(); ++i) {
    auto it = old_at.find(now[i].first);
    if (it != old_at.end() && !(was[it->second].second == now[i].second)) {
      note(records_.destinations, now[i].first);
      note(records_.crosspoints, now[i].first);
    }
  }
  // Must come last: from, to and the views in both indexes point into the two lists.
  was = std::move(now);
}

template <class Map>
void ChangeRecorder::note_differences(ChangeRecords::Keys& keys, Map& was, Map now) {
  for (const auto& [k, v] : now)
    if (auto it = was.find(k); it == was.end() || !(it->second == v)) note(keys, k);
  for (const auto& [k, _] : was)
    if (!now.contains(k)) note(keys, k);
  // Replaced even when recording is off, so changes made in that time do not surface as new once
  // it is turned on.
  was = std::move(now);
}

void ChangeRecorder::diff_salvos(const AppState& state) {
  note_differences(records_.salvos, seen_.salvos, state.salvos->read([](const Salvos& s) {
    return keyed<decltype(SeenStores::salvos)>(s.salvos, [](const Salvo& v) { return v.name; },
                                                [](const Salvo& v) { return v.routes; });
  }));
}

void ChangeRecorder::diff_nicknames(const AppState& state) {
  note_differences(records_.nicknames, seen_.nicknames, state.nicknames->read([](const Nicknames& n) {
    return decltype(SeenStores::nicknames)(n.entries.begin(), n.entries.end());
  }));
}

void ChangeRecorder::diff_amplifiers(const AppState& state) {
  note_differences(records_.amplifiers, seen_.amplifiers, state.amplifiers->read([](const Amplifiers& a) {
    return keyed<decltype(SeenStores::amplifiers)>(a.entries, [](const AmpEntry& e) { return e.name; },
                                                   [](const AmpEntry& e) { return e; });
  }));
}

void ChangeRecorder::diff_access(const AppState& state) {
  auto now = state.access->read([](const AccessConfig& a) { return mirrored_access(a); });
  // The access settings are one entry with a single number, however many fields changed.
  if (!(now == seen_.access) && recording_) {
    records_.access = ++seq_;
    stores_touched_ = true;
  }
  seen_.access = std::move(now);
}

void ChangeRecorder::diff_slots(const AppState& state, bool always) {
  // The slots only grow on an active box: a new size is a change; the whole list is compared
  // only after events were lost.
  const bool changed = state.source_slots->read([&](const SourceSlots& s) {
    // The cheap size check comes first; ids() builds or compares the list only on a new size or
    // when asked to.
    if (s.size() != seen_.source_slots.size() || (always && s.ids() != seen_.source_slots)) {
      seen_.source_slots = s.ids();
      return true;
    }
    return false;
  });
  if (changed && recording_) {
    records_.source_slots = ++seq_;
    stores_touched_ = true;
  }
}

// Store events only set flags, so a burst of them costs one comparison per store, made after the
// queue is read. Routed events are noted one by one, each with its own number, and a repeated
// route raises the number of its crosspoint.
bool ChangeRecorder::drain(const AppState& state) {
  std::lock_guard lock(mutex_);
  if (!events_) return false;
  bool dests = false, nicks = false, amps = false, access = false, lost = false;
  while (auto next = events_->try_recv()) {
    if (std::holds_alternative<util::Closed>(*next)) break;
    if (std::holds_alternative<util::Lagged>(*next)) {
      lost = true;
      // Goes on reading after a loss, since the events still queued are to be taken in this same
      // look.
      continue;
    }
    const Event& e = std::get<Event>(*next);
    switch (e.kind) {
      case Event::Kind::Routed: note(records_.crosspoints, e.dest); break;
      case Event::Kind::DestinationsChanged: dests = true; break;
      case Event::Kind::NicknamesChanged: nicks = true; break;
      case Event::Kind::AmplifiersChanged: amps = true; break;
      case Event::Kind::AccessChanged:
      // Settings events share the access comparison, which records nothing when the mirrored
      // access settings are unchanged.
      case Event::Kind::SettingsChanged: access = true; break;
      default: break;
    }
  }
  const bool salvos = std::exchange(salvos_dirty_, false);
  if (lost) {
    // What was lost is not known: every store is compared, and every crosspoint counts as
    // changed (a conflict is warned, a one-sided change of the peer's then gives way).
    dests = nicks = amps = access = true;
    diff_salvos(state);
    // These are the names of the last look. diff_destinations, run next, moves the record of a
    // renamed one and notes those added since.
    for (const auto& [name, _] : seen_.destinations) note(records_.crosspoints, name);
  }
  // Follows the event loop so that a crosspoint noted under an old name is already there to be
  // moved to the new one.
  if (dests) diff_destinations(state);
  if (salvos && !lost) diff_salvos(state);
  if (nicks) diff_nicknames(state);
  if (amps) diff_amplifiers(state);
  if (access) diff_access(state);
  diff_slots(state, lost);
  // Reports and clears in one step, so a touch made since the last drain is reported here too.
  return std::exchange(stores_touched_, false);
}

// Needs no comparison with seen_, so it records even where the value stayed the same. The key is
// ignored for Access.
void ChangeRecorder::touch(Entry e, std::string_view key) {
  std::lock_guard lock(mutex_);
  if (!recording_) return;
  switch (e) {
    case Entry::Salvo: note(records_.salvos, key); break;
    case Entry::Nickname: note(records_.nicknames, key); break;
    case Entry::Access:
      records_.access = ++seq_;
      stores_touched_ = true;
      break;
  }
}

void ChangeRecorder::note_salvos() {
  std::lock_guard lock(mutex_);
  salvos_dirty_ = true;
}

// Serves as a bound in two ways: forget_through drops records up to and including it, while
// forget_merged drops those after it.
std::uint64_t ChangeRecorder::mark() {
  std::lock_guard lock(mutex_);
  return seq_;
}

void ChangeRecorder::forget_through(std::uint64_t seq) {
  std::lock_guard lock(mutex_);
  records_.forget_through(seq);
}

void ChangeRecorder::forget_crosspoints_through(const std::vector<std::string>& dests, std::uint64_t seq) {
  std::lock_guard lock(mutex_);
  records_.forget_crosspoints_through(dests, seq);
}

ChangeRecords ChangeRecorder::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void ChangeRecorder::set_recording(const AppState& state, bool on) {
  (void)drain(state);
  std::lock_guard lock(mutex_);
  recording_ = on;
}

bool ChangeRecorder::recording() const {
  std::lock_guard lock(mutex_);
  return recording_;
}

// seq_ goes on counting, so a mark taken before the reset still compares correctly with later
// changes. seen_ also stays as it is.
void ChangeRecorder::reset(bool crosspoints_known) {
  std::lock_guard lock(mutex_);
  records_ = ChangeRecords{};
  records_.crosspoints_known = crosspoints_known;
}

void ChangeRecorder::note_crosspoints_shared() {
  std::lock_guard lock(mutex_);
  records_.crosspoints_known = true;
}

// Leaves seq_ alone, so the numbers in r must not exceed it, or an acknowledgement at mark() would
// miss them. Records read from JSON carry 0 and meet this.
void ChangeRecorder::restore(ChangeRecords r) {
  std::lock_guard lock(mutex_);
  records_ = std::move(r);
}

void ChangeRecorder::add(const ChangeRecords& r) {
  std::lock_guard lock(mutex_);
  // The whole set goes in under one fresh number and is therefore acknowledged together.
  records_.add(r, ++seq_);
}

// With since at 10, a taken entry noted at 12 is dropped as the merge's own trace, while one noted
// at 8 stays as a change made before it.
void ChangeRecorder::forget_merged(const Differences& d, std::uint64_t since) {
  std::lock_guard lock(mutex_);
  auto forget = [&](ChangeRecords::Keys& keys, const std::set<std::string, std::less<>>& taken) {
    for (const auto& k : taken)
      if (auto it = keys.find(k); it != keys.end() && it->second > since) keys.erase(it);
  };
  forget(records_.destinations, d.destinations);
  // A taken rename leaves the destination's crosspoint under its new name.
  forget(records_.crosspoints, d.crosspoints);
  // differences lists no crosspoint for a destination added or removed, yet diff_destinations
  // notes one, so these are dropped by destination name.
  forget(records_.crosspoints, d.destinations);
  forget(records_.salvos, d.salvos);
  forget(records_.nicknames, d.nicknames);
  forget(records_.amplifiers, d.amplifiers);
  if (d.access && records_.access && *records_.access > since) records_.access.reset();
  if (d.source_slots && records_.source_slots && *records_.source_slots > since) records_.source_slots.reset();
  // A rename appears in d.destinations as its old and new names, so finding either is enough to
  // drop it.
  std::erase_if(records_.renames, [&](const ChangeRecords::Rename& r) {
    return r.seq > since && (d.destinations.contains(r.from) || d.destinations.contains(r.to));
  });
}

bool ChangeRecorder::crosspoint_changed(std::string_view dest) const {
  std::lock_guard lock(mutex_);
  return records_.crosspoints.contains(dest);
}

}  // namespace vestrel::peer
