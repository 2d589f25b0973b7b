// Turning the live router into the records of a redundant pair and back: the snapshot and the
// crosspoint an active box sends, and their apply on the standby, which changes (and saves and
// announces) only what differs from what the box already holds.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/state.hpp"
#include "ha/snapshot.hpp"
#include "router/output_names.hpp"

namespace vestrel::peer {

// The engine's crosspoints first, then the six stores under their read locks, taken together in
// the order destinations, salvos, access, nicknames, source slots, amplifiers. The epoch is the
// box's boot epoch.
StateSnapshot build_snapshot(const AppState& state, std::uint64_t generation);

// The engine's report of that destination; a name it does not list gives the name alone.
Crosspoint crosspoint_for(const AppState& state, std::string_view dest);

// One NDI name per output for what an apply publishes: the box's own outputs are claimed first
// (`own`), then each incoming entry in turn (`claim`); an entry one of whose names is taken is
// refused whole, and at the end of the apply one WARN "NDI output name used twice" names the
// first such name, its owners and how many entries were left out.
class NameClaims {
 public:
  NameClaims() = default;
  NameClaims(const NameClaims&) = delete;
  NameClaims& operator=(const NameClaims&) = delete;
  ~NameClaims();

  void own(const std::vector<PublishedName>& names);
  bool claim(const std::vector<PublishedName>& wanted);

 private:
  std::unordered_map<std::string, PublishedName> taken_;
  std::size_t refused_ = 0;
  std::string first_name_;
  std::string first_owners_;
};

enum class ApplyOutcome { Unchanged, Applied, Refused };

// Applies one crosspoint when it differs from the engine's report of its destination; a
// refusal is logged. Under the mirror mutex.
ApplyOutcome apply_crosspoint(const AppState& state, const Crosspoint& c);

// Brings the mirrored stores, their files, the engine and the subscribers in line with the
// snapshot. Entries that the stores' own rules refuse, and destinations and amplifiers whose
// NDI name another output of the box publishes (its own failovers, or an earlier entry), are
// dropped with a warning. Under the mirror mutex.
void apply_snapshot(const AppState& state, const StateSnapshot& snap);

// Brings the engine's amplifier channels from `old` to `fresh`, matched by output name: gone
// ones removed, changed ones restarted, new ones added, equal ones left running. A refused
// addition is logged with `add_failed`.
void reconcile_amplifiers(ndi::NdiBackend& engine, const std::vector<AmpEntry>& old, const std::vector<AmpEntry>& fresh,
                          std::string_view add_failed);

// The standby's acceptance of a mirror: false (nothing applied) for a stale one, else the
// apply and the record of its generation and epoch, all under the mirror mutex.
bool accept_snapshot(const AppState& state, const StateSnapshot& snap);
// As accept_snapshot, for a snapshot this box pulled: also refused when a crosspoint arrived
// after `crosspoints_seen` was read, since the snapshot may have been built before it.
bool accept_pulled_snapshot(const AppState& state, const StateSnapshot& snap, std::uint64_t crosspoints_seen);

}  // namespace vestrel::peer
