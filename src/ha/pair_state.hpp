// What a pair member keeps on disk beside its stores (whether it was active, and the promotion
// count that says which box was active more recently) and the one rule that decides which box
// of a pair is active when they meet.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/failover_role.hpp"
#include "ha/changes.hpp"
#include "ha/snapshot.hpp"

namespace vestrel::peer {

inline constexpr std::string_view kPairStateFile = "vestrel-pair-state.json";
// The record with the stored part of the change records fits here with room to spare; a file
// larger than this is no record of ours and is set aside unread.
inline constexpr std::uintmax_t kPairStateMaxBytes = 64 * 1024;

// The highest promotion count a box takes: one more promotion past it would wrap, so a count
// above it is refused wherever it arrives (the record, a peer's query or heartbeat). Also the
// largest whole number a JSON reader of any language keeps exactly.
inline constexpr std::uint64_t kMaxPromotions = (std::uint64_t{1} << 53) - 1;

struct PairRecord {
  bool active = false;
  // Grows at every promotion of either box: the box with the higher count was active later.
  std::uint64_t promotions = 0;
  // What this box changed of the stores since it last shared them with its peer. Crosspoints
  // only of a hand-over not yet taken: the keys of the destinations it changed, and in
  // `crosspoints` what each of them carried when the box gave way (a destination it deleted
  // has a key and no crosspoint). A box's other crosspoints live in its engine: a restart loses
  // them.
  ChangeRecords changes;
  std::vector<Crosspoint> crosspoints;
  // The id of the hand-over those records are, made when the box gave way: the peer knows it
  // again when a restart hands the same records over twice. Empty in a record written before.
  std::string hand_over;
  bool operator==(const PairRecord&) const = default;
};

// Nothing when there is no file or it cannot be read (a fresh pair).
std::optional<PairRecord> load_pair_record(const std::filesystem::path& path);
// The record as a box reads it at start: a file that is there but unreadable (damaged,
// truncated, a count past `kMaxPromotions`) is moved aside like an unreadable store
// ("<name>.corrupt", then ".corrupt.1", ...) with a WARN naming the file, and reads as none.
std::optional<PairRecord> open_pair_record(const std::filesystem::path& path);
// The record's file text: {"active","promotions"}, "hand_over" when it has one, "changes" when there are any and
// "crosspoints" beside them when a hand-over holds some; a record that would pass
// `kPairStateMaxBytes` is written without the crosspoints, and past that as "every stored
// entry changed".
std::string pair_record_text(const PairRecord& r);
std::expected<void, std::string> save_pair_text(const std::string& text, const std::filesystem::path& path);
std::expected<void, std::string> save_pair_record(const PairRecord& r, const std::filesystem::path& path);

// What this box learned of its peer.
enum class PeerSeen { Active, Standby, Unreachable };

struct PairSide {
  FailoverRole role = FailoverRole::Primary;
  bool was_active = false;  // the record's state, or the role's when there is no record
  std::uint64_t promotions = 0;
};

enum class PairDecision { Active, Standby };

// The peer active: standby. The peer standby: the box active more recently (the higher count;
// a tie goes to the primary by role). The peer unreachable: the state the box stopped in.
PairDecision decide(const PairSide& self, PeerSeen peer, std::uint64_t peer_promotions);

// Both boxes active and hearing each other: the box with the higher count stays active, a tie
// goes to the primary; two boxes of the same role (a pair set up wrong) go by `wins_same_role`,
// which the two boxes compute the other way round. The reason is what the WARN says.
struct Settlement {
  PairDecision decision = PairDecision::Active;
  std::string reason;
};
Settlement settle_two_active(const PairSide& self, std::uint64_t peer_promotions, FailoverRole peer_role,
                             bool wins_same_role);

}  // namespace vestrel::peer
