// Building and applying mirrors. The apply checks every mirrored entry against its store's own
// rules before anything is replaced, compares the checked content with what the box holds, and
// touches a store, its file, the engine and the event channel only where they differ: an
// identical snapshot changes nothing and announces nothing.
#include "ha/mirror.hpp"

#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "config/config.hpp"
#include "ha/failover_manager.hpp"
#include "ha/log_target.hpp"
#include "ha/peer/protocol.hpp"
#include "network/ndi_config.hpp"
#include "network/studio_monitor.hpp"
#include "router/routing.hpp"
#include "util/log.hpp"
#include "util/quoted.hpp"
#include "util/text.hpp"

namespace vestrel::peer {

namespace {

// The entries one store's rules refused in one apply: a single line per store, however many
// (a snapshot of a hundred thousand bad entries would otherwise flood the log).
class Dropped {
 public:
  explicit Dropped(std::string_view store) : store_(store) {}
  Dropped(const Dropped&) = delete;
  Dropped& operator=(const Dropped&) = delete;
  ~Dropped() {
    if (count_ == 0) return;
    log::warn(kTarget, "peer mirror: invalid entry dropped",
              {{"store", store_}, {"count", count_}, {"entry", first_entry_}, {"error", first_error_}});
  }
  void add(std::string_view entry, std::string_view error) {
    if (count_++ > 0) return;
    first_entry_ = entry;
    first_error_ = error;
  }

 private:
  std::string_view store_;
  std::size_t count_ = 0;
  std::string first_entry_;
  std::string first_error_;
};

std::string error_text(const std::string& e) { return e; }
template <class E>
std::string error_text(const E& e) {
  return e.message();
}

template <class Err>
void save_failed(std::string_view store, const Err& error, const std::filesystem::path& path) {
  log::warn(kTarget, "peer mirror: save failed", {{"store", store}, {"error", error_text(error)}, {"path", path}});
}

bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// --- the stores' rules -------------------------------------------------------------------

Destinations checked_destinations(const std::vector<DestEntry>& in) {
  Dropped dropped("destinations");
  Destinations out;
  for (const auto& e : in) {
    DestinationsResult<std::string> added;
    if (e.kind.is_directed_connect() && !studio_monitor::valid_host(routing::address_host(e.kind.target.address))) {
      added = std::unexpected(DestinationsError::invalid("target address is not a valid host or host:port"));
    } else {
      added = e.kind.is_ndi() ? out.add(e.name) : out.add_directed_connect(e.name, e.kind.target);
    }
    // A name the store would have cleaned is refused, not renamed: crosspoints, salvos and
    // panels on both boxes refer to the name as sent.
    if (added && *added != e.name) {
      out.entries.pop_back();
      added = std::unexpected(DestinationsError::invalid(
          "name must be trimmed, without control characters, and at most 64 characters"));
    }
    if (!added) dropped.add(e.name, added.error().message());
  }
  return out;
}

Salvos checked_salvos(const std::vector<Salvo>& in) {
  Dropped dropped("salvos");
  Salvos out;
  for (const auto& s : in)
    if (auto st = out.upsert(s.name, s.routes); !st) dropped.add(s.name, st.error().message());
  return out;
}

Nicknames checked_nicknames(const Nicknames& in) {
  Nicknames out;
  for (const auto& [id, name] : in.entries) out.set(id, name);
  return out;
}

SourceSlots checked_slots(const SourceSlots& in) {
  Dropped dropped("source_slots");
  std::vector<std::string> ids;
  std::unordered_set<std::string_view> seen;
  for (const auto& id : in.ids()) {
    if (!is_uuid_text(id)) {
      dropped.add(id, "not a source id: \"" + id + "\"");
    } else if (!seen.insert(id).second) {
      dropped.add(id, "source id given twice: " + id);
    } else {
      ids.push_back(id);
    }
  }
  return SourceSlots(std::move(ids));
}

AccessConfig checked_access(const AccessConfig& in, std::optional<std::string> own_discovery) {
  AccessConfig out = in;
  out.send_groups = access::normalise_groups(in.send_groups);
  out.recv_groups = access::normalise_groups(in.recv_groups);
  out.discovery_server = std::move(own_discovery);
  return out;
}

// What a store holds of a destination that the mirror carries (the directed-connect receiver's
// last source is this box's own memory).
bool same_destinations(const std::vector<DestEntry>& a, const std::vector<DestEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].kind != b[i].kind) return false;
  return true;
}

// Replaces the store's content when it differs; true when it did.
template <class T, class Same>
bool replace_if_different(util::RwLocked<T>& store, T checked, Same same) {
  return store.write([&](T& current) {
    if (same(current, checked)) return false;
    current = std::move(checked);
    return true;
  });
}

template <class T, class Save>
void save_store(const util::RwLocked<T>& store, const std::optional<std::filesystem::path>& path,
                std::string_view name, Save save) {
  if (!path) return;
  store.read([&](const T& v) {
    if (auto st = save(v, *path); !st) save_failed(name, st.error(), *path);
  });
}

// --- crosspoints ----------------------------------------------------------------------------

ndi::OutputMode mode_to_apply(const Crosspoint& c) {
  if (c.output_mode == ndi::OutputMode::Follow && c.audio_source) return ndi::OutputMode::Breakaway;
  return c.output_mode;
}

bool clears(const Crosspoint& c) { return !c.source || c.source->empty(); }

bool engine_matches(const Crosspoint& want, const ndi::DestInfo* have) {
  if (!have) return false;
  if (clears(want)) return !have->source || have->source->empty();
  return have->source == want.source && have->output_mode == mode_to_apply(want) &&
         have->audio_source == want.audio_source && have->audio_map == want.audio_map &&
         have->audio_extra == want.audio_extra;
}

// The crosspoints one apply could not bring into the engine: one line per apply with the count
// and the first refusal, however many.
class Refused {
 public:
  Refused() = default;
  Refused(const Refused&) = delete;
  Refused& operator=(const Refused&) = delete;
  ~Refused() {
    if (count_ == 0) return;
    log::warn(kTarget, "peer mirror: crosspoint apply failed",
              {{"dest", first_dest_}, {"error", first_error_}, {"count", count_}});
  }
  void add(std::string_view dest, std::string_view error) {
    if (count_++ > 0) return;
    first_dest_ = dest;
    first_error_ = error;
  }

 private:
  std::size_t count_ = 0;
  std::string first_dest_;
  std::string first_error_;
};

ApplyOutcome apply_unlocked(const AppState& state, const Crosspoint& c, const ndi::DestInfo* have, Refused& refused) {
  if (engine_matches(c, have)) return ApplyOutcome::Unchanged;
  ndi::NdiBackend& engine = *state.backend;
  ndi::NdiResult<> st;
  if (clears(c)) {
    st = engine.clear(c.dest);
  } else {
    st = engine.route(c.dest, *c.source);
    if (st) st = engine.set_output_mode(c.dest, mode_to_apply(c), c.audio_source, c.audio_map, c.audio_extra);
  }
  if (!st) {
    refused.add(c.dest, st.error().message());
    return ApplyOutcome::Refused;
  }
  return ApplyOutcome::Applied;
}

const ndi::DestInfo* find_dest(const std::vector<ndi::DestInfo>& list, std::string_view name) {
  for (const auto& d : list)
    if (d.name == name) return &d;
  return nullptr;
}

// `keep`: destinations whose engine state is newer than the snapshot's (left as they are).
void apply_snapshot_unlocked(const AppState& state, const StateSnapshot& snap,
                             const std::set<std::string, std::less<>>& keep = {}) {
  const Config& cfg = *state.config;
  ndi::NdiBackend& engine = *state.backend;

  // The checked content of every store, made before any lock is taken for writing.
  auto own_discovery = state.access->read([](const AccessConfig& a) { return a.discovery_server; });
  AccessConfig access = checked_access(snap.access, own_discovery);
  Nicknames nicknames = checked_nicknames(snap.nicknames);
  Salvos salvos = checked_salvos(snap.salvos);
  SourceSlots slots = checked_slots(snap.source_slots);
  Destinations dests = checked_destinations(snap.destinations);
  // The failovers are this box's own; destinations go before amplifiers.
  NameClaims claims;
  state.failovers->read([&](const Failovers& f) {
    for (const auto& e : f.entries) claims.own(published_names(e));
  });
  std::erase_if(dests.entries, [&](const DestEntry& e) { return !claims.claim(published_names(e)); });
  std::vector<AmpEntry> amps;
  amps.reserve(snap.amplifiers.entries.size());
  for (const auto& e : snap.amplifiers.entries)
    if (claims.claim(published_names(e, cfg.node_id))) amps.push_back(e);
  std::vector<std::string> ndi_names;
  for (const auto& e : dests.entries)
    if (e.kind.is_ndi()) ndi_names.push_back(e.name);

  const bool access_changed = replace_if_different(*state.access, access, std::equal_to<>{});
  const bool nicknames_changed = replace_if_different(*state.nicknames, std::move(nicknames), std::equal_to<>{});
  const bool salvos_changed = replace_if_different(*state.salvos, std::move(salvos), std::equal_to<>{});
  const bool slots_changed = replace_if_different(*state.source_slots, std::move(slots), std::equal_to<>{});
  const bool dests_changed = state.destinations->write([&](Destinations& d) {
    if (same_destinations(d.entries, dests.entries)) return false;
    for (auto& e : dests.entries) {
      for (const auto& old : d.entries)
        if (old.name == e.name && old.kind == e.kind) e.last_source = old.last_source;
    }
    d = std::move(dests);
    return true;
  });
  std::vector<AmpEntry> old_amps;
  const bool amps_changed = state.amplifiers->write([&](Amplifiers& a) {
    if (a.entries == amps) return false;
    old_amps = std::exchange(a.entries, amps);
    return true;
  });

  if (access_changed)
    save_store(*state.access, cfg.access_state_path, "access", [](const AccessConfig& a, const auto& p) { return a.save(p); });
  if (nicknames_changed)
    save_store(*state.nicknames, cfg.nicknames_path, "nicknames", [](const Nicknames& n, const auto& p) { return n.save(p); });
  if (salvos_changed)
    save_store(*state.salvos, cfg.salvos_path, "salvos", [](const Salvos& s, const auto& p) { return s.save(p); });
  if (slots_changed)
    save_store(*state.source_slots, cfg.source_slots_path, "source_slots", [](const SourceSlots& s, const auto& p) { return SourceSlots::save(s, p); });
  if (dests_changed)
    save_store(*state.destinations, cfg.destinations_path, "destinations", [](const Destinations& d, const auto& p) { return d.save(p); });
  if (amps_changed)
    save_store(*state.amplifiers, cfg.amplifiers_path, "amplifiers", [](const Amplifiers& a, const auto& p) { return a.save(p); });

  // Engine destinations: the routing destinations of the list; a directed-connect destination
  // is a receiver elsewhere and has no routing output here.
  {
    const auto reported = engine.destinations();
    std::unordered_set<std::string_view> wanted(ndi_names.begin(), ndi_names.end());
    std::unordered_set<std::string_view> have;
    for (const auto& d : reported) {
      have.insert(d.name);
      if (!wanted.contains(d.name)) (void)engine.remove_destination(d.name);
    }
    for (const auto& name : ndi_names) {
      if (have.contains(name)) continue;
      if (auto st = engine.add_destination(name); !st)
        log::warn(kTarget, "peer mirror: add_destination failed", {{"dest", name}, {"error", st.error().message()}});
    }
  }

  if (amps_changed) reconcile_amplifiers(engine, old_amps, amps, "peer mirror: add_amplifier failed");

  std::vector<const Crosspoint*> routed;
  {
    Refused refused;
    const auto reported = engine.destinations();
    for (const auto& c : snap.crosspoints) {
      if (keep.contains(c.dest)) continue;
      if (apply_unlocked(state, c, find_dest(reported, c.dest), refused) == ApplyOutcome::Applied) routed.push_back(&c);
    }
  }

  if (access_changed) {
    state.access->read([&](const AccessConfig& a) {
      engine.apply_access(a.finder_access());
      if (cfg.config_dir) {
        if (auto st = write_ndi_config(a, *cfg.config_dir); !st)
          log::warn(kTarget, "peer mirror: write ndi-config failed", {{"error", st.error().message()}});
      }
    });
  }

  if (dests_changed) state.events.send(Event::of(Event::Kind::DestinationsChanged));
  if (access_changed) state.events.send(Event::of(Event::Kind::AccessChanged));
  if (nicknames_changed) state.events.send(Event::of(Event::Kind::NicknamesChanged));
  if (amps_changed) state.events.send(Event::of(Event::Kind::AmplifiersChanged));
  for (const Crosspoint* c : routed) state.events.send(Event::routed(c->dest, clears(*c) ? std::nullopt : c->source));
}

}  // namespace

NameClaims::~NameClaims() {
  if (refused_ == 0) return;
  log::warn(kTarget, "NDI output name used twice",
            {{"name", util::quoted(first_name_)}, {"owners", first_owners_}, {"left_out", refused_}});
}

void NameClaims::own(const std::vector<PublishedName>& names) {
  for (const auto& n : names) taken_.try_emplace(n.name, n);
}

bool NameClaims::claim(const std::vector<PublishedName>& wanted) {
  for (const auto& n : wanted) {
    auto it = taken_.find(n.name);
    if (it == taken_.end()) continue;
    if (refused_++ == 0) {
      first_name_ = n.name;
      first_owners_ = it->second.owner_text() + ", " + n.owner_text();
    }
    return false;
  }
  own(wanted);
  return true;
}

void reconcile_amplifiers(ndi::NdiBackend& engine, const std::vector<AmpEntry>& old, const std::vector<AmpEntry>& fresh,
                          std::string_view add_failed) {
  auto named = [](const std::vector<AmpEntry>& list, std::string_view name) -> const AmpEntry* {
    for (const auto& e : list)
      if (e.name == name) return &e;
    return nullptr;
  };
  for (const auto& e : old)
    if (!named(fresh, e.name)) (void)engine.remove_amplifier(e.name);
  for (const auto& e : fresh) {
    const AmpEntry* before = named(old, e.name);
    if (before && *before == e) continue;
    if (before) (void)engine.remove_amplifier(e.name);
    if (auto st = engine.add_amplifier(e); !st)
      log::warn(kTarget, add_failed, {{"output", e.name}, {"error", st.error().message()}});
  }
}

StateSnapshot build_snapshot(const AppState& state, std::uint64_t generation) {
  StateSnapshot s;
  s.generation = generation;
  if (state.failover) s.epoch = state.failover->boot_epoch();
  auto reported = state.backend->destinations();
  s.crosspoints.reserve(reported.size());
  for (auto& d : reported) s.crosspoints.push_back(Crosspoint::of(std::move(d)));
  state.destinations->read([&](const Destinations& dests) {
    state.salvos->read([&](const Salvos& salvos) {
      state.access->read([&](const AccessConfig& access) {
        state.nicknames->read([&](const Nicknames& nicknames) {
          state.source_slots->read([&](const SourceSlots& slots) {
            state.amplifiers->read([&](const Amplifiers& amps) {
              // A directed-connect destination's last source is this box's own memory.
              s.destinations.reserve(dests.entries.size());
              for (const auto& e : dests.entries) s.destinations.push_back({e.name, e.kind, std::nullopt});
              s.salvos = salvos.salvos;
              s.access = access;
              s.nicknames = nicknames;
              s.source_slots = slots;
              s.amplifiers = amps;
            });
          });
        });
      });
    });
  });
  return s;
}

Crosspoint crosspoint_for(const AppState& state, std::string_view dest) {
  const auto reported = state.backend->destinations();
  if (const ndi::DestInfo* d = find_dest(reported, dest)) return Crosspoint::of(*d);
  Crosspoint none;
  none.dest = dest;
  return none;
}

namespace {
// A forwarded crosspoint, under the mirror mutex.
ApplyOutcome apply_forwarded(const AppState& state, const Crosspoint& c) {
  state.failover->note_crosspoint_received(c.dest);
  const auto reported = state.backend->destinations();
  Refused refused;
  return apply_unlocked(state, c, find_dest(reported, c.dest), refused);
}
}  // namespace

ApplyOutcome apply_crosspoint(const AppState& state, const Crosspoint& c) {
  std::lock_guard lock(state.failover->mirror_mutex());
  return apply_forwarded(state, c);
}

std::optional<ApplyOutcome> accept_crosspoint(const AppState& state, const Crosspoint& c) {
  std::lock_guard lock(state.failover->mirror_mutex());
  if (!state.failover->accepts_mirror()) return std::nullopt;
  return apply_forwarded(state, c);
}

void apply_snapshot(const AppState& state, const StateSnapshot& snap) {
  std::lock_guard lock(state.failover->mirror_mutex());
  apply_snapshot_unlocked(state, snap);
}

namespace {
// What the box holds right after an apply is what both boxes hold: a later merge tells each
// side's own changes from it. Taken from the box itself, since an apply may leave entries out.
void note_shared_state(const AppState& state, std::uint64_t generation) {
  state.failover->set_base(std::make_shared<const StateSnapshot>(build_snapshot(state, generation)), true);
}

MirrorAccept accept_locked(const AppState& state, const StateSnapshot& snap,
                           const std::set<std::string, std::less<>>& keep = {}) {
  if (state.failover->mirror_is_stale(snap.epoch, snap.generation)) return MirrorAccept::Stale;
  apply_snapshot_unlocked(state, snap, keep);
  state.failover->note_mirror_applied(snap.generation, snap.epoch);
  note_shared_state(state, snap.generation);
  return MirrorAccept::Applied;
}
}  // namespace

MirrorAccept accept_snapshot(const AppState& state, const StateSnapshot& snap) {
  std::lock_guard lock(state.failover->mirror_mutex());
  if (!state.failover->accepts_mirror()) return MirrorAccept::NotStandby;
  return accept_locked(state, snap);
}

bool accept_pulled_snapshot(const AppState& state, const StateSnapshot& snap) {
  std::lock_guard lock(state.failover->mirror_mutex());
  const auto keep = state.failover->end_pull_record();
  return accept_locked(state, snap, keep) == MirrorAccept::Applied;
}

bool accept_handed_over(const AppState& state, const StateSnapshot& snap) {
  std::lock_guard lock(state.failover->mirror_mutex());
  // Taken whatever its generation: it holds what the peer acknowledged after its last push,
  // under that push's number.
  apply_snapshot_unlocked(state, snap);
  state.failover->note_mirror_applied(snap.generation, snap.epoch);
  note_shared_state(state, snap.generation);
  return true;
}

std::size_t merge_crosspoints(const AppState& state, const StateSnapshot& snap) {
  std::vector<const Crosspoint*> taken;
  {
    std::lock_guard lock(state.failover->mirror_mutex());
    const auto reported = state.backend->destinations();
    Refused refused;
    for (const auto& c : snap.crosspoints) {
      if (clears(c) || state.failover->switched(c.dest)) continue;
      const ndi::DestInfo* have = find_dest(reported, c.dest);
      // A destination routed here since the start is this box's own.
      if (!have || (have->source && !have->source->empty())) continue;
      if (apply_unlocked(state, c, have, refused) == ApplyOutcome::Applied) taken.push_back(&c);
    }
  }
  for (const Crosspoint* c : taken) state.events.send(Event::routed(c->dest, c->source));
  return taken.size();
}

std::optional<std::string> state_room(const AppState& state, std::size_t growth) {
  // A state assembled without some store (a router serving part of the groups) holds none of it.
  AppState whole = state;
  auto fill = [](auto& store) {
    if (!store) store = std::make_shared<typename std::decay_t<decltype(store)>::element_type>();
  };
  fill(whole.destinations);
  fill(whole.salvos);
  fill(whole.access);
  fill(whole.nicknames);
  fill(whole.source_slots);
  fill(whole.amplifiers);
  const std::size_t now = snapshot_to_text(build_snapshot(whole, 0)).size();
  if (now + growth + kStateReserve <= kReplyLimit) return std::nullopt;
  return "the mirrored state would pass " + std::to_string(kReplyLimit / (1024 * 1024)) +
         " MiB, what a peer takes in one push (it holds " + std::to_string(now) + " bytes now)";
}

// --- merging when one box gives way ------------------------------------------------------

namespace {

enum class Pick { Mine, Theirs, Conflict };

// Three-way choice for one entry (null: absent). A side with no base counts every entry that
// differs from the other side's as its own change.
template <class V, class Same>
Pick pick(const V* mine, const V* my_base, bool my_base_known, const V* theirs, const V* their_base,
          bool their_base_known, Same same) {
  auto eq = [&](const V* a, const V* b) { return (!a || !b) ? a == b : same(*a, *b); };
  if (eq(mine, theirs)) return Pick::Mine;
  const bool they_changed = !their_base_known || !eq(theirs, their_base);
  if (!they_changed) return Pick::Mine;
  const bool i_changed = my_base_known ? !eq(mine, my_base) : (!their_base_known || !eq(mine, their_base));
  return i_changed ? Pick::Conflict : Pick::Theirs;
}

// One WARN per entry both boxes changed, and the counts.
struct MergeLog {
  std::string_view peer;
  MergeOutcome outcome;
  void conflict(std::string_view store, std::string_view entry, const std::string& kept, const std::string& other) {
    ++outcome.conflicts;
    log::warn(kTarget, "pair merge: both boxes changed this entry; the active box keeps its own",
              {{"store", store}, {"entry", util::quoted(entry)}, {"kept", kept}, {"peer_value", other}, {"peer", peer}});
  }
};

std::string absent_text() { return "(none)"; }

template <class F>
std::string snapshot_member_text(F fill, const char* member, bool first_of_list) {
  StateSnapshot t;
  fill(t);
  auto v = nlohmann::json::parse(snapshot_to_text(t), nullptr, false);
  if (!v.is_object() || !v.contains(member)) return absent_text();
  const nlohmann::json& m = v[member];
  if (first_of_list) return m.is_array() && !m.empty() ? m[0].dump() : absent_text();
  return m.dump();
}

// Entries of a list keyed by name: this box's order, then the peer's new ones in its order.
template <class E, class Key, class Same, class Text>
std::vector<E> merge_keyed(const std::vector<E>& mine, const std::vector<E>* my_base, const std::vector<E>& theirs,
                           const std::vector<E>* their_base, Key key, Same same, Text text, std::string_view store,
                           MergeLog& log) {
  using K = std::decay_t<decltype(key(std::declval<const E&>()))>;
  auto index = [&](const std::vector<E>* list) {
    std::unordered_map<K, const E*> m;
    if (list)
      for (const auto& e : *list) m.try_emplace(key(e), &e);
    return m;
  };
  const auto im = index(&mine), ib = index(my_base), it = index(&theirs), tb = index(their_base);
  auto at = [](const std::unordered_map<K, const E*>& m, const K& k) -> const E* {
    auto f = m.find(k);
    return f == m.end() ? nullptr : f->second;
  };
  std::vector<K> keys;
  std::unordered_set<K> seen;
  for (const auto& e : mine)
    if (seen.insert(key(e)).second) keys.push_back(key(e));
  for (const auto& e : theirs)
    if (seen.insert(key(e)).second) keys.push_back(key(e));
  std::vector<E> out;
  for (const auto& k : keys) {
    const E* m = at(im, k);
    const E* t = at(it, k);
    switch (pick(m, at(ib, k), my_base != nullptr, t, at(tb, k), their_base != nullptr, same)) {
      case Pick::Mine:
        if (m) out.push_back(*m);
        break;
      case Pick::Theirs:
        ++log.outcome.taken;
        if (t) out.push_back(*t);
        break;
      case Pick::Conflict:
        log.conflict(store, k, m ? text(*m) : absent_text(), t ? text(*t) : absent_text());
        if (m) out.push_back(*m);
        break;
    }
  }
  return out;
}

// A store merged as one entry.
template <class V, class Same, class Text>
V merge_whole(const V& mine, const V* my_base, const V& theirs, const V* their_base, Same same, Text text,
              std::string_view store, MergeLog& log) {
  switch (pick(&mine, my_base, my_base != nullptr, &theirs, their_base, their_base != nullptr, same)) {
    case Pick::Mine: return mine;
    case Pick::Theirs: ++log.outcome.taken; return theirs;
    case Pick::Conflict: log.conflict(store, store, text(mine), text(theirs)); return mine;
  }
  return mine;
}

bool same_crosspoint(const Crosspoint& a, const Crosspoint& b) {
  if (clears(a) || clears(b)) return clears(a) && clears(b);
  return a.source == b.source && mode_to_apply(a) == mode_to_apply(b) && a.audio_source == b.audio_source &&
         a.audio_map == b.audio_map && a.audio_extra == b.audio_extra;
}

Crosspoint crosspoint_in(const std::vector<Crosspoint>& list, std::string_view dest) {
  for (const auto& c : list)
    if (c.dest == dest) return c;
  Crosspoint none;
  none.dest = dest;
  return none;
}

// One destination's crosspoint. A side "knows" a destination when its base knows the
// crosspoints or it switched the destination since it started.
Crosspoint merge_crosspoint(std::string_view dest, const StateSnapshot& mine, const StateSnapshot* my_base, bool my_known_all,
                            const std::set<std::string, std::less<>>& my_switched, const MergeSide& theirs,
                            const std::set<std::string, std::less<>>& their_switched, MergeLog& log) {
  const Crosspoint m = crosspoint_in(mine.crosspoints, dest);
  const Crosspoint t = crosspoint_in(theirs.state.crosspoints, dest);
  const bool my_known = my_known_all || my_switched.contains(dest);
  const bool their_known = theirs.base_crosspoints || their_switched.contains(dest);
  auto theirs_if = [&](bool take) {
    if (!take) return m;
    if (!same_crosspoint(m, t)) ++log.outcome.taken;
    return t;
  };
  // A restarted box's own crosspoints are only those it made since: every other destination
  // takes what the other box has.
  if (!my_known) return theirs_if(!clears(t));
  if (!their_known) return theirs_if(clears(m) && !clears(t));
  std::optional<Crosspoint> mb, tb;
  if (my_base && my_known_all) mb = crosspoint_in(my_base->crosspoints, dest);
  if (theirs.base && theirs.base_crosspoints) tb = crosspoint_in(theirs.base->crosspoints, dest);
  switch (pick(&m, mb ? &*mb : nullptr, mb.has_value(), &t, tb ? &*tb : nullptr, tb.has_value(), same_crosspoint)) {
    case Pick::Mine: return m;
    case Pick::Theirs: return theirs_if(true);
    case Pick::Conflict: break;
  }
  log.conflict("crosspoints", dest, crosspoint_to_json(m).dump(), crosspoint_to_json(t).dump());
  // Routed on one box, cleared on the other: the destination keeps a source.
  return theirs_if(clears(m));
}

AccessConfig without_own_discovery(AccessConfig a) {
  a.discovery_server.reset();
  return a;
}

}  // namespace

MergeSide capture_merge_side(const AppState& state) {
  MergeSide m;
  m.state = build_snapshot(state, state.failover->generation().load());
  auto [base, crosspoints] = state.failover->base();
  if (base) m.base = *base;
  m.base_crosspoints = base && crosspoints;
  for (const auto& d : state.failover->switched_all()) m.switched.push_back(d);
  return m;
}

std::string merge_side_to_text(const MergeSide& m) {
  std::string out = "{";
  if (m.base) out += R"("base":)" + snapshot_to_text(*m.base) + ",";
  out += R"("base_crosspoints":)";
  out += m.base_crosspoints ? "true" : "false";
  out += R"(,"state":)" + snapshot_to_text(m.state);
  out += R"(,"switched":)" + nlohmann::json(m.switched).dump() + "}";
  return out;
}

json::Status json_read(json::Reader& r, MergeSide& m) {
  return r.record("MergeSide", m, json::field("state", &MergeSide::state), json::field("base", &MergeSide::base),
                  json::defaulted("base_crosspoints", &MergeSide::base_crosspoints),
                  json::defaulted("switched", &MergeSide::switched));
}

std::optional<MergeSide> merge_side_from_value(const nlohmann::json& v) {
  auto m = json::from_value<MergeSide>(v);
  if (!m) return std::nullopt;
  if (!m->base) m->base_crosspoints = false;
  return std::move(*m);
}

MergeOutcome merge_peer_changes(const AppState& state, const MergeSide& theirs, std::string_view peer) {
  std::lock_guard lock(state.failover->mirror_mutex());
  const StateSnapshot mine = build_snapshot(state, state.failover->generation().load());
  const auto [base_ptr, my_crosspoints_known] = state.failover->base();
  const StateSnapshot* mb = base_ptr.get();
  const StateSnapshot* tb = theirs.base ? &*theirs.base : nullptr;
  const auto my_switched = state.failover->switched_all();
  MergeLog log{peer, {}};

  StateSnapshot merged;
  merged.generation = mine.generation;
  merged.epoch = mine.epoch;
  merged.destinations = merge_keyed(
      mine.destinations, mb ? &mb->destinations : nullptr, theirs.state.destinations, tb ? &tb->destinations : nullptr,
      [](const DestEntry& e) { return e.name; }, [](const DestEntry& a, const DestEntry& b) { return a.kind == b.kind; },
      [](const DestEntry& e) { return snapshot_member_text([&](StateSnapshot& t) { t.destinations = {e}; }, "destinations", true); },
      "destinations", log);
  merged.salvos = merge_keyed(
      mine.salvos, mb ? &mb->salvos : nullptr, theirs.state.salvos, tb ? &tb->salvos : nullptr,
      [](const Salvo& s) { return s.name; }, std::equal_to<>{},
      [](const Salvo& s) { return snapshot_member_text([&](StateSnapshot& t) { t.salvos = {s}; }, "salvos", true); }, "salvos",
      log);
  merged.amplifiers.entries = merge_keyed(
      mine.amplifiers.entries, mb ? &mb->amplifiers.entries : nullptr, theirs.state.amplifiers.entries,
      tb ? &tb->amplifiers.entries : nullptr, [](const AmpEntry& e) { return e.name; }, std::equal_to<>{},
      [](const AmpEntry& e) {
        return snapshot_member_text([&](StateSnapshot& t) { t.amplifiers.entries = {e}; }, "amplifiers", true);
      },
      "amplifiers", log);
  {
    using Nick = std::pair<std::string, std::string>;
    auto list = [](const Nicknames& n) { return std::vector<Nick>(n.entries.begin(), n.entries.end()); };
    const auto nm = list(mine.nicknames), nt = list(theirs.state.nicknames);
    std::optional<std::vector<Nick>> nmb, ntb;
    if (mb) nmb = list(mb->nicknames);
    if (tb) ntb = list(tb->nicknames);
    auto out = merge_keyed(
        nm, nmb ? &*nmb : nullptr, nt, ntb ? &*ntb : nullptr, [](const Nick& n) { return n.first; }, std::equal_to<>{},
        [](const Nick& n) { return nlohmann::json(n.second).dump(); }, "nicknames", log);
    merged.nicknames.entries = std::map<std::string, std::string>(out.begin(), out.end());
  }
  {
    const AccessConfig am = without_own_discovery(mine.access), at = without_own_discovery(theirs.state.access);
    std::optional<AccessConfig> amb, atb;
    if (mb) amb = without_own_discovery(mb->access);
    if (tb) atb = without_own_discovery(tb->access);
    merged.access = merge_whole(
        am, amb ? &*amb : nullptr, at, atb ? &*atb : nullptr, std::equal_to<>{},
        [](const AccessConfig& a) { return snapshot_member_text([&](StateSnapshot& t) { t.access = a; }, "access", false); },
        "access", log);
    merged.access.discovery_server = mine.access.discovery_server;
  }
  merged.source_slots = merge_whole(
      mine.source_slots, mb ? &mb->source_slots : nullptr, theirs.state.source_slots, tb ? &tb->source_slots : nullptr,
      std::equal_to<>{},
      [](const SourceSlots& s) { return snapshot_member_text([&](StateSnapshot& t) { t.source_slots = s; }, "source_slots", false); },
      "source_slots", log);

  // Every destination either engine reports that the merged list keeps, in this box's order.
  std::vector<std::string> dests;
  {
    std::unordered_set<std::string_view> kept;
    for (const auto& e : merged.destinations)
      if (e.kind.is_ndi()) kept.insert(e.name);
    std::unordered_set<std::string_view> seen;
    for (const auto* list : {&mine.crosspoints, &theirs.state.crosspoints})
      for (const auto& c : *list)
        if (kept.contains(c.dest) && seen.insert(c.dest).second) dests.push_back(c.dest);
  }
  const std::set<std::string, std::less<>> their_switched(theirs.switched.begin(), theirs.switched.end());
  for (const auto& d : dests)
    merged.crosspoints.push_back(
        merge_crosspoint(d, mine, mb, mb && my_crosspoints_known, my_switched, theirs, their_switched, log));

  apply_snapshot_unlocked(state, merged);
  log::info(kTarget, "pair merge: the peer's changes taken",
            {{"peer", peer}, {"taken", log.outcome.taken}, {"conflicts", log.outcome.conflicts}});
  return log.outcome;
}

void merge_own_pending(const AppState& state) {
  const auto pending = state.failover->pending_merge();
  if (!pending) return;
  merge_peer_changes(state, *pending, "this box, before it gave way");
  state.failover->clear_pending_merge(pending.get());
}

}  // namespace vestrel::peer
