// Building and applying mirrors. The apply checks every mirrored entry against its store's own
// rules before anything is replaced, compares the checked content with what the box holds, and
// touches a store, its file, the engine and the event channel only where they differ: an
// identical snapshot changes nothing and announces nothing.
#include "ha/mirror.hpp"

#include <algorithm>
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
#include "util/text_limit.hpp"

namespace vestrel::peer {

namespace {

// The entries one store's rules refused in one apply: a single line per store, however many
// (a snapshot of a hundred thousand bad entries would otherwise flood the log).
class Dropped {
 public:
  explicit Dropped(std::string_view store) : store_(store) {}
  Dropped(const Dropped&) = delete;
  Dropped& operator=(const Dropped&) = delete;
  // The line is written when the checking function returns and its `Dropped` goes out of scope.
  // Copying is deleted because a second object would write it a second time.
  ~Dropped() {
    if (count_ == 0) return;
    log::warn(kTarget, "peer mirror: invalid entry dropped",
              {{"store", store_}, {"count", count_}, {"entry", first_entry_}, {"error", first_error_}});
  }
  void add(std::string_view entry, std::string_view error) {
    // Later refusals only raise the count: three bad entries give count 3 with the name and error
    // of the first. The texts are copied into strings because the views passed in may be gone by
    // the time the destructor logs.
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

// These two overloads let save_failed() take a store whose error is a plain string as well as one
// whose error has message(); for a std::string the non-template one wins.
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
  // The form is 8-4-4-4-12 hex digits, which is 32 digits and 4 dashes and puts the dashes at 8,
  // 13, 18 and 23. Both letter cases pass, and no digit is checked for a version or variant.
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

// The API's rule for every text that names something: what it refuses the mirror refuses too,
// so a peer plants nothing the API could not change or delete.
std::optional<std::string> text_fault(std::initializer_list<std::pair<std::string_view, std::string_view>> texts,
                                      bool comma_free = false) {
  // The first fault ends the check and is returned with its member in front, such as "target.name:
  // ...". The views in the list must stay valid for the length of the call, which a full
  // expression at the caller guarantees for its temporaries.
  for (const auto& [member, text] : texts)
    if (auto fault = util::name_fault(text, comma_free)) return std::string(member) + ": " + *fault;
  return std::nullopt;
}

Destinations checked_destinations(const std::vector<DestEntry>& in) {
  Dropped dropped("destinations");
  Destinations out;
  for (const auto& e : in) {
    // Holds either the name as the store took it or the reason for refusal, so all the ways to
    // fail meet in the one dropped.add() at the end of the loop.
    DestinationsResult<std::string> added;
    if (auto fault = text_fault({{"name", e.name}, {"target.name", e.kind.target.name}, {"target.address", e.kind.target.address}})) {
      added = std::unexpected(DestinationsError::invalid(*fault));
    } else if (e.kind.is_directed_connect() && !studio_monitor::valid_host(routing::address_host(e.kind.target.address))) {
      added = std::unexpected(DestinationsError::invalid("target address is not a valid host or host:port"));
    } else {
      // Adding to a fresh store runs the store's own checks against the entries accepted so far,
      // not against what the box holds now.
      added = e.kind.is_ndi() ? out.add(e.name) : out.add_directed_connect(e.name, e.kind.target);
    }
    // A name the store would have cleaned is refused, not renamed: crosspoints, salvos and
    // panels on both boxes refer to the name as sent.
    if (added && *added != e.name) {
      // The add has already appended the entry, under the changed name, so it is taken off the end
      // again. If the store turned "Wall  1" into "Wall 1", for example, neither spelling stays in
      // the result.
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
  for (const auto& s : in) {
    auto fault = text_fault({{"name", s.name}});
    // Stops at the first fault. One bad route drops the whole salvo, not just that route, so a
    // salvo is never recalled in part.
    for (std::size_t i = 0; !fault && i < s.routes.size(); ++i)
      fault = text_fault({{"dest", s.routes[i].dest}, {"source", s.routes[i].source}});
    if (fault) {
      dropped.add(s.name, *fault);
    } else if (auto st = out.upsert(s.name, s.routes); !st) {
      dropped.add(s.name, st.error().message());
    }
  }
  return out;
}

Nicknames checked_nicknames(const Nicknames& in) {
  Dropped dropped("nicknames");
  Nicknames out;
  for (const auto& [id, name] : in.entries) {
    if (auto fault = text_fault({{"id", id}, {"nickname", name}})) {
      dropped.add(id, *fault);
    } else if (util::trim(id) != id) {
      // An id that trimming would change is refused rather than altered, so each key that gets
      // through is exactly the one sent.
      dropped.add(id, "id: must be trimmed");
    } else {
      out.set(id, name);
    }
  }
  return out;
}

// Looks at the texts alone. Whether an output name collides with another output is decided later,
// by the NameClaims in apply_snapshot_unlocked().
std::vector<AmpEntry> checked_amplifiers(const std::vector<AmpEntry>& in) {
  Dropped dropped("amplifiers");
  std::vector<AmpEntry> out;
  for (const auto& e : in) {
    if (auto fault = text_fault({{"name", e.name}, {"source", e.source}})) {
      dropped.add(e.name, *fault);
    } else {
      out.push_back(e);
    }
  }
  return out;
}

SourceSlots checked_slots(const SourceSlots& in) {
  Dropped dropped("source_slots");
  std::vector<std::string> ids;
  // Finds repeats: the first of two equal ids keeps its slot, and the second is dropped, so the
  // ids after it move up by one.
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
  Dropped dropped("access");
  // Starts as a copy, so a member not handled below is taken as sent.
  AccessConfig out = in;
  auto groups = [&](const std::vector<std::string>& list) {
    std::vector<std::string> kept;
    for (const auto& g : list) {
      if (auto fault = text_fault({{"group", g}}, true)) {
        dropped.add(g, *fault);
      } else {
        kept.push_back(g);
      }
    }
    // Normalised after the bad groups are gone, so the comparison with the store later is between
    // lists in the same form.
    return access::normalise_groups(kept);
  };
  out.send_groups = groups(in.send_groups);
  out.recv_groups = groups(in.recv_groups);
  std::erase_if(out.external_sources, [&](const ExternalSource& x) {
    auto fault = text_fault({{"name", x.name}, {"ip", x.ip}});
    if (fault) dropped.add(x.name, *fault);
    return fault.has_value();
  });
  if (out.discovery_server_backup) {
    if (auto fault = text_fault({{"discovery_server_backup", *out.discovery_server_backup}}, true)) {
      dropped.add(*out.discovery_server_backup, *fault);
      // Only the backup server is unset; the rest of the access settings still goes through.
      out.discovery_server_backup.reset();
    }
  }
  // Whatever discovery server the peer sent is replaced by this box's own. Since the store holds
  // that same value, a difference between the boxes here does not count as a change and causes no
  // save, engine call or event.
  out.discovery_server = std::move(own_discovery);
  return out;
}

// What a store holds of a destination that the mirror carries (the directed-connect receiver's
// last source is this box's own memory).
bool same_destinations(const std::vector<DestEntry>& a, const std::vector<DestEntry>& b) {
  // Compared position by position, so the same destinations in another order count as different
  // and the new order is taken over.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].kind != b[i].kind) return false;
  return true;
}

// Replaces the store's content when it differs; true when it did.
template <class T, class Same>
bool replace_if_different(util::RwLocked<T>& store, T checked, Same same) {
  // Comparing and replacing happen under one write lock, so no other writer can come between them.
  // The result decides later whether the store is saved and announced.
  return store.write([&](T& current) {
    if (same(current, checked)) return false;
    current = std::move(checked);
    return true;
  });
}

template <class T, class Save>
void save_store(const util::RwLocked<T>& store, const std::optional<std::filesystem::path>& path,
                std::string_view name, Save save) {
  // Without a path the store lives in memory only.
  if (!path) return;
  // Written from inside the read lock, so the file gets one consistent state of the store. A
  // failed save is logged and the new content stays in force in memory.
  store.read([&](const T& v) {
    if (auto st = save(v, *path); !st) save_failed(name, st.error(), *path);
  });
}

// --- crosspoints ----------------------------------------------------------------------------

ndi::OutputMode mode_to_apply(const Crosspoint& c) {
  // A separate audio source means the audio does not follow the video: Follow with an audio source
  // becomes Breakaway, while Follow without one stays Follow. engine_matches() and
  // apply_unlocked() both go through this; if one of them used the raw mode, an identical
  // crosspoint would look different and be routed again on every mirror.
  if (c.output_mode == ndi::OutputMode::Follow && c.audio_source) return ndi::OutputMode::Breakaway;
  return c.output_mode;
}

// No source and an empty source mean the same, a cleared destination, and comparisons must treat
// them alike.
bool clears(const Crosspoint& c) { return !c.source || c.source->empty(); }

bool engine_matches(const Crosspoint& want, const ndi::DestInfo* have) {
  // A destination the engine does not list never matches, so the apply is attempted and the
  // engine's own error ends up in `Refused`.
  if (!have) return false;
  // For a cleared destination only the source counts. Its output mode and audio settings are not
  // compared, so leftovers there cause no further clear.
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
  // Logged when the object leaves its scope, which has to span the whole apply: one object per
  // crosspoint would give a line for each refusal.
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
  // Leaves before any engine call, so a mirror that repeats the present state does not disturb a
  // running output.
  if (engine_matches(c, have)) return ApplyOutcome::Unchanged;
  ndi::NdiBackend& engine = *state.backend;
  ndi::NdiResult<> st;
  if (clears(c)) {
    st = engine.clear(c.dest);
  } else {
    st = engine.route(c.dest, *c.source);
    // Reached only when the route was taken. `st` then carries the result of whichever call came
    // last, so a refusal of either one is reported as Refused.
    if (st) st = engine.set_output_mode(c.dest, mode_to_apply(c), c.audio_source, c.audio_map, c.audio_extra);
  }
  if (!st) {
    refused.add(c.dest, st.error().message());
    return ApplyOutcome::Refused;
  }
  return ApplyOutcome::Applied;
}

// The pointer refers into `list`. Callers therefore keep the engine's report in a local variable
// for as long as they use the result.
const ndi::DestInfo* find_dest(const std::vector<ndi::DestInfo>& list, std::string_view name) {
  for (const auto& d : list)
    if (d.name == name) return &d;
  return nullptr;
}

// `keep`: destinations whose engine state is newer than the snapshot's (left as they are).
void apply_snapshot_unlocked(const AppState& state, const StateSnapshot& snap,
                             const std::set<std::string, std::less<>>& keep = {}) {
  // The caller holds the mirror mutex. The order matters: entries are checked, stores replaced,
  // files saved, then the engine gets destinations, amplifiers, crosspoints and access, and events
  // go out last. Crosspoints need their destinations to exist, and a listener woken by an event
  // should find the new state in both the stores and the engine.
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
  for (const auto& e : checked_amplifiers(snap.amplifiers.entries))
    if (claims.claim(published_names(e, cfg.node_id))) amps.push_back(e);
  // Copied now because `dests` is moved into its store below, while the engine step still needs
  // the names. Directed-connect destinations are not in this list.
  std::vector<std::string> ndi_names;
  for (const auto& e : dests.entries)
    if (e.kind.is_ndi()) ndi_names.push_back(e.name);

  const bool access_changed = replace_if_different(*state.access, access, std::equal_to<>{});
  const bool nicknames_changed = replace_if_different(*state.nicknames, std::move(nicknames), std::equal_to<>{});
  const bool salvos_changed = replace_if_different(*state.salvos, std::move(salvos), std::equal_to<>{});
  const bool slots_changed = replace_if_different(*state.source_slots, std::move(slots), std::equal_to<>{});
  const bool dests_changed = state.destinations->write([&](Destinations& d) {
    if (same_destinations(d.entries, dests.entries)) return false;
    // The incoming entries have no last source, so this box's own is carried over where name and
    // kind are both unchanged. A receiver that now points to another target starts without one.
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
    // The previous list is kept because reconcile_amplifiers() needs old and new to tell what to
    // stop and what to start; `amps` is copied, not moved, for the same reason.
    old_amps = std::exchange(a.entries, amps);
    return true;
  });

  // Saving starts after every store has been replaced, and only for those that changed, so an
  // identical snapshot writes no file.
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
    // This step runs even when the destination list did not change, so an engine that has drifted
    // from the store is brought back in line. With the engine holding A and B and the list naming
    // B and C, A is removed, C is added and B is left alone.
    std::unordered_set<std::string_view> wanted(ndi_names.begin(), ndi_names.end());
    std::unordered_set<std::string_view> have;
    for (const auto& d : reported) {
      have.insert(d.name);
      if (!wanted.contains(d.name)) (void)engine.remove_destination(d.name);
    }
    for (const auto& name : ndi_names) {
      // Skipping what is already there keeps the output, and the crosspoint on it, untouched.
      if (have.contains(name)) continue;
      if (auto st = engine.add_destination(name); !st)
        log::warn(kTarget, "peer mirror: add_destination failed", {{"dest", name}, {"error", st.error().message()}});
    }
  }

  if (amps_changed) reconcile_amplifiers(engine, old_amps, amps, "peer mirror: add_amplifier failed");

  // Points into snap.crosspoints, which outlives this function. The events are sent from it at the
  // end.
  std::vector<const Crosspoint*> routed;
  {
    Refused refused;
    // Read again, because the step above may have added or removed destinations; with the earlier
    // report a new one would not be found.
    const auto reported = engine.destinations();
    for (const auto& c : snap.crosspoints) {
      // Skipped entirely: the destination is neither routed nor announced from this snapshot.
      if (keep.contains(c.dest)) continue;
      if (apply_unlocked(state, c, find_dest(reported, c.dest), refused) == ApplyOutcome::Applied) routed.push_back(&c);
    }
  }

  if (access_changed) {
    state.access->read([&](const AccessConfig& a) {
      // The engine and the NDI configuration file are given the same access settings, under one
      // read lock, so a change in between cannot split them.
      engine.apply_access(a.finder_access());
      if (cfg.config_dir) {
        if (auto st = write_ndi_config(a, *cfg.config_dir); !st)
          log::warn(kTarget, "peer mirror: write ndi-config failed", {{"error", st.error().message()}});
      }
    });
  }

  // Salvos announce nothing on the channel: the change records are told directly.
  if (salvos_changed && state.failover) state.failover->changes().note_salvos();
  if (dests_changed) state.events.send(Event::of(Event::Kind::DestinationsChanged));
  if (access_changed) state.events.send(Event::of(Event::Kind::AccessChanged));
  if (nicknames_changed) state.events.send(Event::of(Event::Kind::NicknamesChanged));
  if (amps_changed) state.events.send(Event::of(Event::Kind::AmplifiersChanged));
  // Sent only for crosspoints the engine took. A clear is announced with no source, even where the
  // snapshot had an empty string.
  for (const Crosspoint* c : routed) state.events.send(Event::routed(c->dest, clears(*c) ? std::nullopt : c->source));
}

}  // namespace

// Checks the texts a peer can send in one crosspoint and returns the first fault, or nothing when
// all pass. It does not ask whether the destination exists.
std::optional<std::string> crosspoint_fault(const Crosspoint& c) {
  if (auto f = text_fault({{"dest", c.dest}})) return f;
  if (c.source)
    if (auto f = text_fault({{"source", *c.source}})) return f;
  if (c.audio_source)
    if (auto f = text_fault({{"audio_source", *c.audio_source}})) return f;
  for (std::size_t i = 0; i < c.audio_extra.size(); ++i) {
    // A named string, since text_fault() takes views and this one must live through the call. The
    // second extra source is reported as "audio_extra[1].source".
    const std::string member = "audio_extra[" + std::to_string(i) + "].source";
    if (auto f = text_fault({{member, c.audio_extra[i].source}})) return f;
  }
  return std::nullopt;
}

NameClaims::~NameClaims() {
  // Like the other collectors, one line for the lifetime of the object: the first name with both
  // its owners, and how many entries were left out in total.
  if (refused_ == 0) return;
  log::warn(kTarget, "NDI output name used twice",
            {{"name", util::quoted(first_name_)}, {"owners", first_owners_}, {"left_out", refused_}});
}

void NameClaims::own(const std::vector<PublishedName>& names) {
  // Takes names without asking. try_emplace keeps an owner that is already there, so the first one
  // stays the owner in the log text.
  for (const auto& n : names) taken_.try_emplace(n.name, n);
}

bool NameClaims::claim(const std::vector<PublishedName>& wanted) {
  // All or nothing: the names are recorded only after every one was found free. If an entry
  // publishes A and B and B is taken, the entry is refused and A stays free for a later one.
  for (const auto& n : wanted) {
    auto it = taken_.find(n.name);
    if (it == taken_.end()) continue;
    // Counts refused entries, not names, since the loop returns at the first collision.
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
  // Brings the engine from `old` to `fresh` by name. With A and B before, and a changed B and a
  // new C now, A is removed, B is removed and added again, and C is added.
  for (const auto& e : old)
    if (!named(fresh, e.name)) (void)engine.remove_amplifier(e.name);
  for (const auto& e : fresh) {
    const AmpEntry* before = named(old, e.name);
    // An equal entry is left running. Any difference, in whatever member, means removing and
    // adding again, as there is no change in place here.
    if (before && *before == e) continue;
    if (before) (void)engine.remove_amplifier(e.name);
    if (auto st = engine.add_amplifier(e); !st)
      log::warn(kTarget, add_failed, {{"output", e.name}, {"error", st.error().message()}});
  }
}

StateSnapshot build_snapshot(const AppState& state, std::uint64_t generation) {
  StateSnapshot s;
  s.generation = generation;
  // Without a failover manager the epoch keeps its default; state_room() and others that only need
  // the content can still build a snapshot.
  if (state.failover) s.epoch = state.failover->boot_epoch();
  auto reported = state.backend->destinations();
  s.crosspoints.reserve(reported.size());
  // Crosspoints come from the engine, not from a store, and are read before the store locks are
  // taken. `reported` is not used afterwards, so its entries can be moved from.
  for (auto& d : reported) s.crosspoints.push_back(Crosspoint::of(std::move(d)));
  // All six read locks are held together while copying, so the stores in the snapshot belong to
  // one moment: no destination list from before a change next to salvos from after it. Code that
  // holds a write lock on one of them must not call this.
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
  // Noted before the engine is asked and whatever the outcome, so an Unchanged or Refused
  // crosspoint counts as received too.
  state.failover->note_crosspoint_received(c.dest);
  const auto reported = state.backend->destinations();
  Refused refused;
  return apply_unlocked(state, c, find_dest(reported, c.dest), refused);
}
}  // namespace

ApplyOutcome apply_crosspoint(const AppState& state, const Crosspoint& c) {
  // Applies without asking whether this box takes mirrors now; accept_crosspoint() is the variant
  // that asks first.
  std::lock_guard lock(state.failover->mirror_mutex());
  return apply_forwarded(state, c);
}

std::expected<ApplyOutcome, MirrorAccept> accept_crosspoint(const AppState& state, const Crosspoint& c) {
  // The questions and the apply share one hold of the mutex, so no other apply or merge under it
  // can come between the answer and the engine call.
  std::lock_guard lock(state.failover->mirror_mutex());
  // Asked first: a box that does not accept mirrors answers NotStandby even while it holds a
  // hand-over.
  if (!state.failover->accepts_mirror()) return std::unexpected(MirrorAccept::NotStandby);
  if (state.failover->holds_hand_over()) return std::unexpected(MirrorAccept::HandOverHeld);
  return apply_forwarded(state, c);
}

void apply_snapshot(const AppState& state, const StateSnapshot& snap) {
  // Takes the snapshot as it is: no check of role or generation, and the generation is not noted
  // as applied.
  std::lock_guard lock(state.failover->mirror_mutex());
  apply_snapshot_unlocked(state, snap);
}

namespace {
// What the box holds right after an apply is what both boxes hold, crosspoints and all; the
// apply's own events are read now, while the standby records nothing.
void note_shared_state(const AppState& state, std::uint64_t) {
  state.failover->changes().set_recording(state, false);
  state.failover->changes().note_crosspoints_shared();
}

MirrorAccept accept_locked(const AppState& state, const StateSnapshot& snap,
                           const std::set<std::string, std::less<>>& keep = {}) {
  // Tested before anything is touched, so a stale snapshot changes no store, engine output or
  // record.
  if (state.failover->mirror_is_stale(snap.epoch, snap.generation)) return MirrorAccept::Stale;
  apply_snapshot_unlocked(state, snap, keep);
  // Noted once the apply is done, so the number stands for content this box has already worked
  // through.
  state.failover->note_mirror_applied(snap.generation, snap.epoch);
  note_shared_state(state, snap.generation);
  return MirrorAccept::Applied;
}
}  // namespace

MirrorAccept accept_snapshot(const AppState& state, const StateSnapshot& snap) {
  std::lock_guard lock(state.failover->mirror_mutex());
  if (!state.failover->accepts_mirror()) return MirrorAccept::NotStandby;
  if (state.failover->holds_hand_over()) return MirrorAccept::HandOverHeld;
  return accept_locked(state, snap);
}

bool accept_pulled_snapshot(const AppState& state, const StateSnapshot& snap) {
  std::lock_guard lock(state.failover->mirror_mutex());
  // Called before the staleness test inside accept_locked(), so the record of the pull ends even
  // when the snapshot is then turned down. The destinations it returns are the ones the snapshot
  // must not overwrite.
  const auto keep = state.failover->end_pull_record();
  return accept_locked(state, snap, keep) == MirrorAccept::Applied;
}

bool accept_handed_over(const AppState& state, const StateSnapshot& snap) {
  std::lock_guard lock(state.failover->mirror_mutex());
  // Taken whatever its generation: it holds what the peer acknowledged after its last push,
  // under that push's number.
  apply_snapshot_unlocked(state, snap);
  // From here on, later snapshots are judged against this generation and epoch.
  state.failover->note_mirror_applied(snap.generation, snap.epoch);
  note_shared_state(state, snap.generation);
  return true;
}

std::size_t merge_crosspoints(const AppState& state, const StateSnapshot& snap) {
  // Fills gaps only: a crosspoint of the snapshot is taken where this box has the destination
  // without a source and has not changed it. With A empty and B carrying CAM 1 here, a snapshot
  // routing both affects A alone.
  std::vector<const Crosspoint*> taken;
  {
    std::lock_guard lock(state.failover->mirror_mutex());
    const auto reported = state.backend->destinations();
    Refused refused;
    for (const auto& c : snap.crosspoints) {
      // A clear has nothing to fill in, and a destination this box changed itself, even to
      // nothing, stays as it was set.
      if (clears(c) || state.failover->changes().crosspoint_changed(c.dest)) continue;
      const ndi::DestInfo* have = find_dest(reported, c.dest);
      // A destination that carries a source here is this box's own.
      if (!have || (have->source && !have->source->empty())) continue;
      if (apply_unlocked(state, c, have, refused) == ApplyOutcome::Applied) taken.push_back(&c);
    }
  }
  // Sent after the mirror mutex is released, so whoever reacts to an event does not meet it held.
  // The pointers refer to the caller's snapshot, which is still alive.
  for (const Crosspoint* c : taken) state.events.send(Event::routed(c->dest, c->source));
  return taken.size();
}

std::optional<std::string> state_room(const AppState& state, std::size_t growth) {
  // A state assembled without some store (a router serving part of the groups) holds none of it.
  AppState whole = state;
  // Works on the copy: `state` itself keeps its missing stores, while build_snapshot(), which
  // reads through each pointer without a check, finds an empty store instead of a null one.
  auto fill = [](auto& store) {
    if (!store) store = std::make_shared<typename std::decay_t<decltype(store)>::element_type>();
  };
  fill(whole.destinations);
  fill(whole.salvos);
  fill(whole.access);
  fill(whole.nicknames);
  fill(whole.source_slots);
  fill(whole.amplifiers);
  // Measured on the very text a push would send, not estimated, so escaping and member names are
  // counted. This builds and serialises the whole state, so the cost grows with it.
  const std::size_t now = snapshot_to_text(build_snapshot(whole, 0)).size();
  // Exactly reaching the limit still fits. `growth` is what the caller is about to add, so the
  // answer comes before the change is made.
  if (now + growth + kStateReserve <= kReplyLimit) return std::nullopt;
  return "the mirrored state would pass " + std::to_string(kReplyLimit / (1024 * 1024)) +
         " MiB, what a peer takes in one push (it holds " + std::to_string(now) + " bytes now)";
}

// --- merging when one box gives way ------------------------------------------------------

namespace {

enum class Pick { Mine, Theirs, Conflict };

// The rule for one entry: the records say who changed it; equal values need no choice.
Pick pick(bool i_changed, bool they_changed, bool equal) {
  // Equal values or a silent peer leave this box's value, even where the two differ without any
  // record of it. If the peer alone changed the entry its value is taken; if both did, to
  // different values, it is a conflict for the caller to settle.
  if (equal || !they_changed) return Pick::Mine;
  return i_changed ? Pick::Conflict : Pick::Theirs;
}

// One WARN per entry both boxes changed to different values, and the count.
struct MergeLog {
  std::string_view peer;
  MergeOutcome outcome;
  void conflict(std::string_view store, std::string_view entry, const std::string& mine, const std::string& theirs,
                bool kept_theirs = false) {
    // Counted here for both log texts. `mine` and `theirs` keep their meaning whichever side wins;
    // only their places as kept and dropped swap.
    ++outcome.conflicts;
    if (kept_theirs) {
      log::warn(kTarget, "pair merge: both boxes changed this entry; the peer's route is kept over this box's clear",
                {{"store", store}, {"entry", util::quoted(entry)}, {"kept", theirs}, {"dropped", mine}, {"peer", peer}});
    } else {
      log::warn(kTarget, "pair merge: both boxes changed this entry; the active box keeps its own",
                {{"store", store}, {"entry", util::quoted(entry)}, {"kept", mine}, {"dropped", theirs}, {"peer", peer}});
    }
  }
};

std::string absent_text() { return "(none)"; }

template <class F>
std::string snapshot_member_text(F fill, const char* member, bool first_of_list) {
  // Fills one member of an otherwise empty snapshot, writes it as a push would and cuts that
  // member out, so the log shows an entry exactly as it travels between the boxes. With
  // `first_of_list` the member is a list holding that one entry.
  StateSnapshot t;
  fill(t);
  // Parsed without exceptions: a failure gives a value that is not an object, and the text becomes
  // "(none)".
  auto v = nlohmann::json::parse(snapshot_to_text(t), nullptr, false);
  if (!v.is_object() || !v.contains(member)) return absent_text();
  const nlohmann::json& m = v[member];
  if (first_of_list) return m.is_array() && !m.empty() ? m[0].dump() : absent_text();
  return m.dump();
}

// Whether a side changed an entry: by its records, or, for a side that sent none, by the
// value differing from the other side's.
bool changed_in(const ChangeRecords& c, const ChangeRecords::Keys& keys, std::string_view key) {
  // Without records, or with all stores marked, every key counts as changed. pick() looks at
  // equality first, so only entries that really differ are then affected.
  return !c.known || c.all_stores || keys.contains(key);
}

// Entries of a list keyed by name: this box's order, then the peer's new ones in its order.
template <class E, class Key, class Same, class Text>
std::vector<E> merge_keyed(const std::vector<E>& mine, const ChangeRecords::Keys& my_keys, const ChangeRecords& my,
                           const std::vector<E>& theirs, const ChangeRecords::Keys& their_keys, const ChangeRecords& their,
                           Key key, Same same, Text text, std::string_view store, MergeLog& log) {
  using K = std::decay_t<decltype(key(std::declval<const E&>()))>;
  auto index = [&](const std::vector<E>& list) {
    std::unordered_map<K, const E*> m;
    // The first entry with a key counts. Later ones with the same key are in neither the index nor
    // the key list, so the result has each key once.
    for (const auto& e : list) m.try_emplace(key(e), &e);
    return m;
  };
  const auto im = index(mine), it = index(theirs);
  auto at = [](const std::unordered_map<K, const E*>& m, const K& k) -> const E* {
    auto f = m.find(k);
    return f == m.end() ? nullptr : f->second;
  };
  // Mine A, B and theirs C, B give the order A, B, C.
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
    // With one side missing the pointers differ, so an entry that exists on one box only is never
    // equal. Both cannot be missing, since each key came from one of the lists.
    const bool equal = (!m || !t) ? m == t : same(*m, *t);
    switch (pick(changed_in(my, my_keys, k), changed_in(their, their_keys, k), equal)) {
      case Pick::Mine:
        // No entry here means it stays absent. That covers one this box deleted while the peer
        // left it alone, and one the peer has without a record of having changed it.
        if (m) out.push_back(*m);
        break;
      case Pick::Theirs:
        // A key the peer changed but no longer has was deleted there, and the deletion is taken
        // over.
        if (t) out.push_back(*t);
        break;
      case Pick::Conflict:
        log.conflict(store, k, m ? text(*m) : absent_text(), t ? text(*t) : absent_text());
        // If this box deleted the entry while the peer edited it, the deletion stands and the log
        // shows "(none)" as the kept value.
        if (m) out.push_back(*m);
        break;
    }
  }
  return out;
}

// A store merged as one entry.
template <class V, class Text>
V merge_whole(const V& mine, bool i_changed, const V& theirs, bool they_changed, Text text, std::string_view store,
              MergeLog& log) {
  // The store has no keys to merge by, so one side's content is taken entire. On a conflict the
  // store's name serves as the entry in the log.
  switch (pick(i_changed, they_changed, mine == theirs)) {
    case Pick::Mine: return mine;
    case Pick::Theirs: return theirs;
    case Pick::Conflict: log.conflict(store, store, text(mine), text(theirs)); return mine;
  }
  return mine;
}

bool same_crosspoint(const Crosspoint& a, const Crosspoint& b) {
  // Two cleared crosspoints are equal whatever audio settings they still carry, and a cleared one
  // never equals a routed one. For the rest the modes are compared as they would be applied.
  if (clears(a) || clears(b)) return clears(a) && clears(b);
  return a.source == b.source && mode_to_apply(a) == mode_to_apply(b) && a.audio_source == b.audio_source &&
         a.audio_map == b.audio_map && a.audio_extra == b.audio_extra;
}

Crosspoint crosspoint_in(const std::vector<Crosspoint>& list, std::string_view dest) {
  for (const auto& c : list)
    if (c.dest == dest) return c;
  // A destination that is not listed reads as cleared, so callers need no separate case for it.
  Crosspoint none;
  none.dest = dest;
  return none;
}

std::string dest_text(const DestEntry& e) {
  return snapshot_member_text([&](StateSnapshot& t) { t.destinations = {e}; }, "destinations", true);
}

// One side's destinations by the entry each was in the shared state.
struct Identities {
  // Points into the list given to identities(), so the side's snapshot must outlive this object
  // and keep its destinations unchanged.
  std::unordered_map<std::string, const DestEntry*> current;  // identity -> entry
  std::unordered_map<std::string, std::string> name_of;        // identity -> current name
  std::unordered_set<std::string> changed;                     // identities whose entry changed
  std::unordered_set<std::string> crosspoint_changed;          // identities whose crosspoint changed
  std::vector<std::string> order;                              // identities in list order
};

Identities identities(const std::vector<DestEntry>& list, const ChangeRecords& c) {
  Identities out;
  for (const auto& e : list) {
    // The records translate today's name into the identity. If they say that "Wall 2" was "Wall 1"
    // in the shared state, the entry is filed under "Wall 1" and meets the other box's "Wall 1" as
    // the same destination.
    std::string id = c.identity(e.name);
    // Of two entries with the same identity the first counts; the later one is skipped in all
    // three collections, which keeps them in step.
    if (!out.current.try_emplace(id, &e).second) continue;
    out.name_of.emplace(id, e.name);
    out.order.push_back(std::move(id));
  }
  // Record keys are translated the same way. An identity can be in `changed` without being in
  // `current`, and that is how a deleted destination shows.
  for (const auto& [k, _] : c.destinations) out.changed.insert(c.identity(k));
  for (const auto& [k, _] : c.crosspoints) out.crosspoint_changed.insert(c.identity(k));
  return out;
}

// Renames one side still counts as changes may be shared already (a mirror the other box pulled
// before the records heard of it): an entry of each side that the other knows under no identity,
// but with the same name, is one entry.
void pair_up_by_name(const Identities& mine, Identities& theirs) {
  // Example: the records here file "Stage" under identity "Wall", the peer files its "Stage" under
  // "Stage". Neither knows the other's identity, yet the names agree, so the peer's "Stage" is
  // refiled as "Wall". Unpaired, they would come out of the merge as two destinations of one name.
  std::unordered_map<std::string, std::string> unpaired_mine;  // name -> identity
  for (const auto& [id, name] : mine.name_of)
    if (!theirs.current.contains(id)) unpaired_mine.emplace(name, id);
  // Collected first and carried out afterwards, because the loop above walks the very map that the
  // moves change.
  std::vector<std::pair<std::string, std::string>> remap;  // their identity -> mine
  for (const auto& [id, name] : theirs.name_of) {
    if (mine.current.contains(id)) continue;
    if (auto it = unpaired_mine.find(name); it != unpaired_mine.end()) remap.emplace_back(id, it->second);
  }
  for (const auto& [from, to] : remap) {
    auto move_key = [&](auto& m) {
      // An identity missing from a container gives an empty node, and that container is left as it
      // is.
      if (auto node = m.extract(from)) {
        // Nodes of a map offer key() and nodes of a set value(). The test is made at compile time,
        // so one lambda serves both kinds.
        if constexpr (requires { node.key(); }) {
          node.key() = to;
        } else {
          node.value() = to;
        }
        m.insert(std::move(node));
      }
    };
    move_key(theirs.current);
    move_key(theirs.name_of);
    move_key(theirs.changed);
    move_key(theirs.crosspoint_changed);
    // The order must carry the new identity too; merge_destinations() looks up each identity
    // listed there.
    std::replace(theirs.order.begin(), theirs.order.end(), from, to);
  }
}

AccessConfig without_own_discovery(AccessConfig a) {
  // Each box has its own discovery server, so it must be out of both sides before they are
  // compared; otherwise it alone could make a conflict. merge_peer_changes() puts this box's value
  // back.
  a.discovery_server.reset();
  return a;
}

// A destination as one entry of the merge: its crosspoint where it carries one, else its entry.
std::string entry_text(const DestEntry* e, const Identities& side, const std::vector<Crosspoint>& crosspoints,
                       const std::string& id) {
  if (!e) return "(deleted)";
  if (!e->kind.is_ndi()) return dest_text(*e);
  return crosspoint_to_json(crosspoint_in(crosspoints, side.name_of.at(id))).dump();
}

// The destinations, each by its identity, and beside each merged entry the identity it has.
// `whole`: the identities decided as one entry with their crosspoint (there on one box only and
// changed on both), whose crosspoint is this box's.
std::vector<std::pair<DestEntry, std::string>> merge_destinations(const StateSnapshot& mine, const ChangeRecords& my,
                                                                  const Identities& mi, const MergeSide& theirs,
                                                                  const Identities& ti, MergeLog& log,
                                                                  std::unordered_set<std::string>& whole) {
  // This box's destinations keep their order, the peer's additional ones follow in theirs, and
  // identities that only the records mention come last.
  std::vector<std::string> ids = mi.order;
  std::unordered_set<std::string> seen(ids.begin(), ids.end());
  for (const auto& id : ti.order)
    if (seen.insert(id).second) ids.push_back(id);
  // Entries removed on one side are known only by their records.
  for (const auto* side : {&mi, &ti})
    for (const auto& id : side->changed)
      if (seen.insert(id).second) ids.push_back(id);
  std::vector<std::pair<DestEntry, std::string>> out;
  for (const auto& id : ids) {
    auto m = mi.current.find(id);
    auto t = ti.current.find(id);
    const DestEntry* me = m == mi.current.end() ? nullptr : m->second;
    const DestEntry* te = t == ti.current.end() ? nullptr : t->second;
    // A rename shows here as a difference in name under one identity, so it is merged like any
    // other change of the entry.
    const bool equal = (!me || !te) ? me == te : me->name == te->name && me->kind == te->kind;
    bool i_changed = !my.known || my.all_stores || mi.changed.contains(id);
    bool they_changed = !theirs.changes.known || theirs.changes.all_stores || ti.changed.contains(id);
    // Deleted on one box, kept on the other: the kept destination's crosspoint is part of the
    // entry, so a route, clear or mode change there is a change of it too.
    const bool one_side = (me == nullptr) != (te == nullptr);
    // Example: the peer deleted "Wall" while this box only switched its source. The list entry
    // here is unchanged, but the switch counts as a change, so this is a conflict that keeps
    // "Wall" instead of a quiet deletion.
    if (one_side && me) i_changed = i_changed || mi.crosspoint_changed.contains(id);
    if (one_side && te) they_changed = they_changed || ti.crosspoint_changed.contains(id);
    // Mine and Conflict both end with this box's entry. A null pointer means it does not exist
    // here, and then nothing is added below.
    const DestEntry* chosen = me;
    switch (pick(i_changed, they_changed, equal)) {
      case Pick::Mine: break;
      case Pick::Theirs: chosen = te; break;
      case Pick::Conflict:
        if (one_side) {
          // Remembered so that merge_peer_changes() takes this box's crosspoint with the entry and
          // does not log a second conflict for it.
          whole.insert(id);
          log.conflict("destinations", id, entry_text(me, mi, mine.crosspoints, id),
                       entry_text(te, ti, theirs.state.crosspoints, id));
        } else {
          log.conflict("destinations", id, me ? dest_text(*me) : absent_text(), te ? dest_text(*te) : absent_text());
        }
        break;
    }
    // The last source is left out, as in every snapshot; apply_snapshot_unlocked() brings back
    // this box's own.
    if (chosen) out.emplace_back(DestEntry{chosen->name, chosen->kind, std::nullopt}, id);
  }
  return out;
}

// One destination's crosspoint, by the identity of its entry. A side "knows" a crosspoint when
// it has kept its crosspoints since the shared state or changed this one since.
Crosspoint merge_crosspoint(const std::string& id, const std::string& name, const StateSnapshot& mine,
                            const ChangeRecords& my, const Identities& mi, const MergeSide& theirs,
                            const Identities& ti, MergeLog& log) {
  // Each side is looked up under its own current name and the result carries the merged name, so a
  // rename on one box does not separate the destination from its crosspoint.
  auto named = [&](const Identities& side, const std::vector<Crosspoint>& list) {
    auto it = side.name_of.find(id);
    Crosspoint c = it == side.name_of.end() ? Crosspoint{} : crosspoint_in(list, it->second);
    c.dest = name;
    return c;
  };
  const Crosspoint m = named(mi, mine.crosspoints);
  const Crosspoint t = named(ti, theirs.state.crosspoints);
  const bool i_changed = !my.known || mi.crosspoint_changed.contains(id);
  const bool they_changed = !theirs.changes.known || ti.crosspoint_changed.contains(id);
  // Example: a box that restarted and has since switched only "Wall" knows the crosspoint of
  // "Wall" and of no other destination.
  const bool my_known = my.crosspoints_known || i_changed;
  const bool their_known = theirs.changes.crosspoints_known || they_changed;
  // A restarted box's own crosspoints are only those it made since: every other destination
  // takes what the other box has.
  if (!my_known) return clears(t) ? m : t;
  // The mirror case of the line above: this box's crosspoint is kept, except that where it is
  // clear a route of the peer fills it.
  if (!their_known) return clears(m) && !clears(t) ? t : m;
  switch (pick(i_changed, they_changed, same_crosspoint(m, t))) {
    case Pick::Mine: return m;
    case Pick::Theirs: return t;
    case Pick::Conflict: break;
  }
  // Routed on one box, cleared on the other: the destination keeps a source.
  const bool keep_theirs = clears(m) && !clears(t);
  // The one conflict that the peer can win: a clear here against a route there. With two different
  // routes this box keeps its own.
  log.conflict("crosspoints", id, crosspoint_to_json(m).dump(), crosspoint_to_json(t).dump(), keep_theirs);
  return keep_theirs ? t : m;
}

struct MergeSideWire {
  StateSnapshot state;
  // Optional, so that absent records can be told from empty ones: empty records say that nothing
  // changed, absent ones that nobody knows.
  std::optional<ChangeRecords> changes;
  std::optional<std::string> id;
};
json::Status json_read(json::Reader& r, MergeSideWire& m) {
  return r.record("MergeSide", m, json::field("state", &MergeSideWire::state),
                  json::field("changes", &MergeSideWire::changes), json::field("id", &MergeSideWire::id));
}

MergeSide from_wire(MergeSideWire w) {
  MergeSide m{std::move(w.state), {}, std::move(w.id).value_or(std::string())};
  if (w.changes) {
    m.changes = std::move(*w.changes);
  } else {
    // With `known` false every entry of the peer counts as changed, so each one that differs is
    // either taken or a conflict, depending on this box's own records.
    m.changes.known = false;
    m.changes.crosspoints_known = false;
  }
  return m;
}

}  // namespace

MergeSide capture_merge_side(const AppState& state) {
  ChangeRecorder& rec = state.failover->changes();
  (void)rec.drain(state);
  MergeSide m;
  // Built after the drain above, so events still waiting in the channel are already turned into
  // records of the changes that this state contains.
  m.state = build_snapshot(state, state.failover->generation().load());
  m.changes = rec.records();
  return m;
}

std::string merge_side_to_text(const MergeSide& m) {
  // Left out entirely when empty; from_wire() reads a missing id as an empty one. dump() does the
  // quoting and escaping.
  const std::string id = m.id.empty() ? std::string() : R"(,"id":)" + nlohmann::json(m.id).dump();
  // Joined as text so that the state, by far the largest part, is not parsed and written again.
  // The members stand in sorted order: changes, id, state.
  return R"({"changes":)" + changes_to_json(m.changes).dump() + id + R"(,"state":)" + snapshot_to_text(m.state) + "}";
}

json::Status json_read(json::Reader& r, MergeSide& m) {
  MergeSideWire w;
  if (auto st = json_read(r, w); !st) return st;
  // `m` is assigned only after the whole value was read; on an error it keeps what it had.
  m = from_wire(std::move(w));
  return {};
}

std::optional<MergeSide> merge_side_from_value(const nlohmann::json& v) {
  auto m = json::from_value<MergeSideWire>(v);
  if (!m) return std::nullopt;
  return from_wire(std::move(*m));
}

MergeOutcome merge_peer_changes(const AppState& state, const MergeSide& theirs, std::string_view peer) {
  // Held from reading this box's state to settling its records, so no mirror or forwarded
  // crosspoint slips in between. This is why the unlocked apply is used below.
  std::lock_guard lock(state.failover->mirror_mutex());
  ChangeRecorder& rec = state.failover->changes();
  (void)rec.drain(state);
  // Kept unchanged to the end: the identities point into it, and the final comparison needs the
  // state from before the merge.
  const StateSnapshot mine = build_snapshot(state, state.failover->generation().load());
  const ChangeRecords my = rec.records();
  const ChangeRecords& their = theirs.changes;
  MergeLog log{peer, {}};

  StateSnapshot merged;
  merged.generation = mine.generation;
  merged.epoch = mine.epoch;
  const Identities mi = identities(mine.destinations, my);
  Identities ti = identities(theirs.state.destinations, their);
  // Has to come before merge_destinations(): from here on both sides use the same identity for the
  // same destination.
  pair_up_by_name(mi, ti);
  std::unordered_set<std::string> whole;
  // Destinations go first, as the crosspoints below are made for exactly the ones that survive
  // this step.
  const auto dests = merge_destinations(mine, my, mi, theirs, ti, log, whole);
  for (const auto& [e, _] : dests) merged.destinations.push_back(e);
  merged.salvos = merge_keyed(
      mine.salvos, my.salvos, my, theirs.state.salvos, their.salvos, their, [](const Salvo& s) { return s.name; },
      std::equal_to<>{},
      [](const Salvo& s) { return snapshot_member_text([&](StateSnapshot& t) { t.salvos = {s}; }, "salvos", true); }, "salvos",
      log);
  merged.amplifiers.entries = merge_keyed(
      mine.amplifiers.entries, my.amplifiers, my, theirs.state.amplifiers.entries, their.amplifiers, their,
      [](const AmpEntry& e) { return e.name; }, std::equal_to<>{},
      [](const AmpEntry& e) {
        return snapshot_member_text([&](StateSnapshot& t) { t.amplifiers.entries = {e}; }, "amplifiers", true);
      },
      "amplifiers", log);
  {
    using Nick = std::pair<std::string, std::string>;
    // The merge works on lists, so the map is copied into id and name pairs, keyed by id, and
    // turned back into a map afterwards.
    auto list = [](const Nicknames& n) { return std::vector<Nick>(n.entries.begin(), n.entries.end()); };
    auto out = merge_keyed(
        list(mine.nicknames), my.nicknames, my, list(theirs.state.nicknames), their.nicknames, their,
        [](const Nick& n) { return n.first; }, std::equal_to<>{}, [](const Nick& n) { return nlohmann::json(n.second).dump(); },
        "nicknames", log);
    merged.nicknames.entries = std::map<std::string, std::string>(out.begin(), out.end());
  }
  // Access and source slots are merged whole, so their record is one optional number: present
  // means changed.
  auto whole_changed = [](const ChangeRecords& c, const std::optional<std::uint64_t>& v) {
    return !c.known || c.all_stores || v.has_value();
  };
  merged.access = merge_whole(
      without_own_discovery(mine.access), whole_changed(my, my.access), without_own_discovery(theirs.state.access),
      whole_changed(their, their.access),
      [](const AccessConfig& a) { return snapshot_member_text([&](StateSnapshot& t) { t.access = a; }, "access", false); },
      "access", log);
  merged.access.discovery_server = mine.access.discovery_server;
  merged.source_slots = merge_whole(
      mine.source_slots, whole_changed(my, my.source_slots), theirs.state.source_slots,
      whole_changed(their, their.source_slots),
      [](const SourceSlots& s) { return snapshot_member_text([&](StateSnapshot& t) { t.source_slots = s; }, "source_slots", false); },
      "source_slots", log);

  for (const auto& [e, id] : dests) {
    // A directed-connect destination has no output in the engine and so no crosspoint to merge.
    if (!e.kind.is_ndi()) continue;
    if (whole.contains(id)) {
      // Decided with its entry: this box's crosspoint, already named in the entry's WARN.
      Crosspoint c = crosspoint_in(mine.crosspoints, mi.name_of.at(id));
      c.dest = e.name;
      merged.crosspoints.push_back(std::move(c));
      continue;
    }
    merged.crosspoints.push_back(merge_crosspoint(id, e.name, mine, my, mi, theirs, ti, log));
  }

  // Marked before the apply, so the records that the apply itself causes can be told from this
  // box's earlier ones.
  const std::uint64_t since = rec.mark();
  apply_snapshot_unlocked(state, merged);
  // What the box holds now against what it held: the entries it actually took. They are the
  // peer's, not changes of this box's own.
  const Differences took = differences(mine, build_snapshot(state, mine.generation));
  (void)rec.drain(state);
  // Without this the peer's entries would count as changes made here and would wrongly win or
  // conflict in a later merge. Entries the apply refused are not in `took`, since the box's state
  // shows no difference for them.
  rec.forget_merged(took, since);
  // Counts what really arrived, not what the merge chose, so a refused entry does not inflate it.
  log.outcome.taken = took.count();
  log::info(kTarget, "pair merge: the peer's changes taken",
            {{"peer", peer}, {"taken", log.outcome.taken}, {"conflicts", log.outcome.conflicts}});
  return log.outcome;
}

MergeOutcome merge_hand_over(const AppState& state, const MergeSide& theirs, std::string_view peer) {
  // The id is noted before the merge runs, so the same hand-over arriving again, for example after
  // a lost reply, merges nothing and returns an outcome of zeros. One without an id is merged each
  // time.
  if (!theirs.id.empty() && !state.failover->note_hand_over_merged(theirs.id)) {
    log::info(kTarget, "pair merge: this hand-over is merged already; not merged again",
              {{"peer", peer}, {"hand_over", theirs.id}});
    return {};
  }
  return merge_peer_changes(state, theirs, peer);
}

void merge_own_pending(const AppState& state) {
  // Held in a local for the whole function, as the merge, the records and the final clearing all
  // refer to it.
  const auto pending = state.failover->pending_merge();
  if (!pending) return;
  // Plays the pending side as if it came from a peer, which removes the entries taken from this
  // box's records; the step below adds them back.
  merge_peer_changes(state, *pending, "this box, before it gave way");
  // Still not shared with the peer: this box's own changes again.
  state.failover->changes().add(pending->changes);
  // Cleared only after the merge and the records are done. The pointer says which pending merge
  // was dealt with.
  state.failover->clear_pending_merge(pending.get());
  state.failover->persist_record_later();
}

}  // namespace vestrel::peer
