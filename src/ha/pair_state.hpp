// What a pair member keeps on disk beside its stores (whether it was active, and the promotion
// count that says which box was active more recently) and the one rule that decides which box
// of a pair is active when they meet.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/failover_role.hpp"

namespace vestrel::peer {

inline constexpr std::string_view kPairStateFile = "vestrel-pair-state.json";

struct PairRecord {
  bool active = false;
  // Grows at every promotion of either box: the box with the higher count was active later.
  std::uint64_t promotions = 0;
  bool operator==(const PairRecord&) const = default;
};

// Nothing when there is no file or it cannot be read (a fresh pair).
std::optional<PairRecord> load_pair_record(const std::filesystem::path& path);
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

}  // namespace vestrel::peer
