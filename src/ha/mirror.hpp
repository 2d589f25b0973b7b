// Turning the live router into the records of a redundant pair and back: the snapshot and the
// crosspoint an active box sends, and their apply on the standby, which changes (and saves and
// announces) only what differs from what the box already holds.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/state.hpp"
#include "ha/changes.hpp"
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

// Why a crosspoint names something no API request could: the API's text rule for each name it
// carries, as "member: reason"; none when all pass.
std::optional<std::string> crosspoint_fault(const Crosspoint& c);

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

enum class MirrorAccept { Applied, Stale, NotStandby, HandOverHeld };

// Applies a forwarded crosspoint on a box that takes mirrors (a standby not being promoted, and
// holding no hand-over); why not otherwise (NotStandby, HandOverHeld). Under the mirror mutex.
std::expected<ApplyOutcome, MirrorAccept> accept_crosspoint(const AppState& state, const Crosspoint& c);

// The standby's acceptance of a pushed mirror: refused on a box that takes no mirrors (or
// holds a hand-over), nothing applied for a stale one, else the apply and the record of its generation and epoch, all
// under the mirror mutex.
MirrorAccept accept_snapshot(const AppState& state, const StateSnapshot& snap);
// A snapshot this box pulled: the destinations of crosspoints forwarded since the pull began
// keep their state (it is at least as new). False for a stale one.
bool accept_pulled_snapshot(const AppState& state, const StateSnapshot& snap);
// The state a stepping-down peer handed over to this box while it is being promoted.
bool accept_handed_over(const AppState& state, const StateSnapshot& snap);

// What one box held when it gave way to the other: its state, and what it changed itself since
// the two last shared a state (records not known when the peer sent none).
struct MergeSide {
  StateSnapshot state;
  ChangeRecords changes;
  // The hand-over's id ("id" on the wire), made when the box gave way; empty when none was sent.
  std::string id;
};
json::Status json_read(json::Reader& r, MergeSide& m);
// This box's own side, as it is now (its records read up to this moment).
MergeSide capture_merge_side(const AppState& state);
// {"changes":..,"id":..,"state":..}, keys sorted, "id" only when there is one.
std::string merge_side_to_text(const MergeSide& m);
std::optional<MergeSide> merge_side_from_value(const nlohmann::json& v);

struct MergeOutcome {
  std::size_t taken = 0;      // entries and crosspoints this box now holds as the peer had them
  std::size_t conflicts = 0;  // changed on both boxes
};
// This box stays active and the peer gave way: per entry of every mirrored store (a crosspoint
// per destination, with its mode and breakaway audio), the records decide: changed on one box
// only, that box's value; on both, this box's with one WARN naming the entry and both values;
// on neither, the value they shared. A destination keeps its identity across a rename, so its
// crosspoint follows it. A destination on one box only (deleted on the other) is one entry with
// its crosspoint: a route, clear or mode change of it on the box that kept it is a change of
// that entry, and changed on both, this box's side wins whole with one WARN. A box restarted since the shared state knows no crosspoints but those
// it changed since: every other destination takes the other box's. A destination that carried
// a source on either box keeps one when the conflict is a clear against a route. Saved, applied
// and announced as a mirror apply is; under the mirror mutex.
MergeOutcome merge_peer_changes(const AppState& state, const MergeSide& theirs, std::string_view peer);
// The peer's hand-over merged once: a box restarted before it took the answer hands the same
// records over again, and that repeat (the same id) is answered as merged, with nothing taken.
// A hand-over without an id is merged as it comes.
MergeOutcome merge_hand_over(const AppState& state, const MergeSide& theirs, std::string_view peer);
// A box that becomes active again before its peer took what it held when it gave way merges
// that into the state it holds now (its peer's), so its own changes are not lost.
void merge_own_pending(const AppState& state);

// The peer's crosspoints of every destination that this box has neither changed since the
// shared state nor carries a source on; the stores stay this box's. Announced as `routed`. The
// count taken.
std::size_t merge_crosspoints(const AppState& state, const StateSnapshot& snap);

// Room in the mirrored state: a box holds no more than its peer takes in one reply or push
// (kReplyLimit), less kStateReserve kept for the crosspoints to change and the reply's framing.
// None when the state, grown by `growth` bytes of text, still fits; else the refusal's text.
inline constexpr std::size_t kStateReserve = 1024 * 1024;
std::optional<std::string> state_room(const AppState& state, std::size_t growth);

}  // namespace vestrel::peer
