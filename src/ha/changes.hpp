// What a pair member changed itself since the state it last shared with its peer, entry by
// entry, whatever value each entry ends on: the merge after a split decides from these
// records, not from values. The recorder watches the box's own changes as they happen and
// forgets what the peer has acknowledged.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/state.hpp"
#include "router/amplifiers.hpp"
#include "router/destinations.hpp"
#include "router/salvos.hpp"
#include "network/access.hpp"
#include "util/json.hpp"

namespace vestrel::peer {

struct StateSnapshot;

// Entries keyed by name (destinations and crosspoints by their current name); each with the
// number of its last change, so that an acknowledgement of the state as it was at change N
// forgets only what was changed up to N.
struct ChangeRecords {
  using Keys = std::map<std::string, std::uint64_t, std::less<>>;
  Keys destinations, crosspoints, salvos, nicknames, amplifiers;
  std::optional<std::uint64_t> access, source_slots;
  // Destination renames in the order they were made: a renamed destination stays the entry it
  // was in the shared state.
  struct Rename {
    std::uint64_t seq = 0;
    std::string from, to;
    bool operator==(const Rename&) const = default;
  };
  std::vector<Rename> renames;
  // False for a side that sent no records (a peer of an older build): every entry that
  // differs counts as its change.
  bool known = true;
  // False on a box restarted since the shared state: its engine lost what was routed before,
  // so it knows only the crosspoints it recorded since.
  bool crosspoints_known = true;
  // The records did not fit the pair state file: after the restart every stored entry counts
  // as changed.
  bool all_stores = false;

  bool operator==(const ChangeRecords&) const = default;

  // The name the destination now called `name` had in the shared state (its own when it is
  // new since).
  std::string identity(std::string_view name) const;
  // The peer took the state as it was at change `seq`.
  void forget_through(std::uint64_t seq);
  void forget_crosspoints_through(const std::vector<std::string>& dests, std::uint64_t seq);
  bool stores_empty() const;
  bool empty() const { return stores_empty() && crosspoints.empty(); }
  // Another box's (or an earlier hand-over's) records joined to these, under number `seq`.
  void add(const ChangeRecords& other, std::uint64_t seq);
};

// {"access":..,"amplifiers":[..],"crosspoints":[..],"crosspoints_known":..,"destinations":[..],
// "nicknames":[..],"renames":[{"from","to"}],"salvos":[..],"source_slots":..}, sorted; the
// numbers stay with the box. Without the crosspoints for the pair state file.
nlohmann::json changes_to_json(const ChangeRecords& c, bool with_crosspoints = true);
json::Status json_read(json::Reader& r, ChangeRecords& c);
std::optional<ChangeRecords> changes_from_value(const nlohmann::json& v);

// The mirrored stores as the recorder last saw them, to tell which entries a change touched.
struct SeenStores {
  std::vector<std::pair<std::string, DestKind>> destinations;
  std::map<std::string, std::vector<SalvoRoute>, std::less<>> salvos;
  std::map<std::string, std::string, std::less<>> nicknames;
  std::map<std::string, AmpEntry, std::less<>> amplifiers;
  AccessConfig access;  // without this box's own discovery server
  std::vector<std::string> source_slots;
};

// The entries that differ between two states of the stores and crosspoints: what a merge
// actually changed on this box.
struct Differences {
  std::set<std::string, std::less<>> destinations, crosspoints, salvos, nicknames, amplifiers;
  bool access = false, source_slots = false;
  std::size_t count() const {
    return destinations.size() + crosspoints.size() + salvos.size() + nicknames.size() + amplifiers.size() + access +
           source_slots;
  }
};
Differences differences(const StateSnapshot& before, const StateSnapshot& after);

// Watches this box's own changes. A subscription of its own is read at once after each gated
// change (so a change and its undoing are both seen), by a task between them, and before the
// box's state is sent or handed over; a store event makes it compare that store with what it
// saw last. Records are kept only while the box is active and recording.
class ChangeRecorder {
 public:
  // Once; the stores as they are now are what it has seen.
  void attach(const AppState& state);
  bool attached() const;
  // Reads what has been published since the last look. True when the stored records changed
  // (they then need saving).
  bool drain(const AppState& state);
  // Salvos have no event: their endpoints say so here.
  void note_salvos();
  // An acknowledged change of one entry, recorded whatever value it leaves (a delete of what
  // was not there, a save of the value there already): the operator chose that value.
  enum class Entry { Salvo, Nickname, Access };
  void touch(Entry e, std::string_view key = {});
  // The number of the latest change.
  std::uint64_t mark();
  void forget_through(std::uint64_t seq);
  void forget_crosspoints_through(const std::vector<std::string>& dests, std::uint64_t seq);
  ChangeRecords records() const;
  // Turns recording on or off (after a last look with the old setting).
  void set_recording(const AppState& state, bool on);
  bool recording() const;
  // The records handed over or shared: none left.
  void reset(bool crosspoints_known);
  // A mirror was applied: the engine's crosspoints are the shared ones again.
  void note_crosspoints_shared();
  void restore(ChangeRecords r);
  // Records kept over what was handed over and never taken.
  void add(const ChangeRecords& r);
  bool crosspoint_changed(std::string_view dest) const;
  // A merge took these entries from the peer: they are what the peer holds, no change of this
  // box's own (the records read since change `since` are dropped for them).
  void forget_merged(const Differences& d, std::uint64_t since);

 private:
  void diff_destinations(const AppState& state);
  void diff_salvos(const AppState& state);
  void diff_nicknames(const AppState& state);
  void diff_amplifiers(const AppState& state);
  void diff_access(const AppState& state);
  void diff_slots(const AppState& state, bool always);
  void note(ChangeRecords::Keys& keys, std::string_view key);
  // Notes every key of `was` or `now` whose value differs or that only one of them has, then
  // keeps `now` as what was seen.
  template <class Map>
  void note_differences(ChangeRecords::Keys& keys, Map& was, Map now);
  mutable std::mutex mutex_;
  std::optional<EventReceiver> events_;
  SeenStores seen_;
  ChangeRecords records_;
  std::uint64_t seq_ = 0;
  bool recording_ = false;
  bool salvos_dirty_ = false;
  bool stores_touched_ = false;
};

}  // namespace vestrel::peer
