// The pair record's file and the decision rule.
#include "ha/pair_state.hpp"

#include <nlohmann/json.hpp>

#include "util/atomic_file.hpp"
#include "util/json.hpp"

namespace vestrel::peer {

std::optional<PairRecord> load_pair_record(const std::filesystem::path& path) {
  auto text = util::read_text_file(path);
  if (!text || !*text) return std::nullopt;
  auto parsed = json::parse<nlohmann::json>(**text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& v = *parsed;
  auto active = v.find("active");
  auto promotions = v.find("promotions");
  if (active == v.end() || !active->is_boolean()) return std::nullopt;
  if (promotions == v.end() || !promotions->is_number_unsigned()) return std::nullopt;
  return PairRecord{active->get<bool>(), promotions->get<std::uint64_t>()};
}

std::expected<void, std::string> save_pair_record(const PairRecord& r, const std::filesystem::path& path) {
  nlohmann::ordered_json v = {{"active", r.active}, {"promotions", r.promotions}};
  return util::atomic_write(path, v.dump(2) + "\n");
}

PairDecision decide(const PairSide& self, PeerSeen peer, std::uint64_t peer_promotions) {
  switch (peer) {
    case PeerSeen::Active: return PairDecision::Standby;
    case PeerSeen::Unreachable: return self.was_active ? PairDecision::Active : PairDecision::Standby;
    case PeerSeen::Standby: break;
  }
  if (self.promotions != peer_promotions)
    return self.promotions > peer_promotions ? PairDecision::Active : PairDecision::Standby;
  return self.role == FailoverRole::Primary ? PairDecision::Active : PairDecision::Standby;
}

}  // namespace vestrel::peer
