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
#include "ha/peer/protocol.hpp"
#include "network/ndi_config.hpp"
#include "network/studio_monitor.hpp"
#include "router/routing.hpp"
#include "util/log.hpp"
#include "util/quoted.hpp"
#include "util/text.hpp"

namespace vestrel::peer {

namespace {

constexpr std::string_view kTarget = "vestrel::peer";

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
MirrorAccept accept_locked(const AppState& state, const StateSnapshot& snap,
                           const std::set<std::string, std::less<>>& keep = {}) {
  if (state.failover->mirror_is_stale(snap.epoch, snap.generation)) return MirrorAccept::Stale;
  apply_snapshot_unlocked(state, snap, keep);
  state.failover->note_mirror_applied(snap.generation, snap.epoch);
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

}  // namespace vestrel::peer
