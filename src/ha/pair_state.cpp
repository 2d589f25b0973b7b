// The pair record's file and the decision rule.
#include "ha/pair_state.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/store_faults.hpp"

namespace vestrel::peer {

namespace {

// No file: nothing. A file that is no record: the reason.
std::expected<std::optional<PairRecord>, std::string> read_record(const std::filesystem::path& path) {
  std::error_code ec;
  // The size is checked first so that an oversized file is never loaded. An error here, such as a
  // missing file, is passed over and left to the read below to sort out.
  if (const auto size = std::filesystem::file_size(path, ec); !ec && size > kPairStateMaxBytes)
    return std::unexpected("larger than " + std::to_string(kPairStateMaxBytes) + " bytes");
  auto text = util::read_text_file(path);
  if (!text) return std::unexpected(text.error());
  // The outer value is good and the inner one empty: callers can tell "no file" from "unreadable",
  // and only the latter is set aside.
  if (!*text) return std::nullopt;
  auto parsed = json::parse<nlohmann::json>(**text);
  if (!parsed) return std::unexpected(std::string("not JSON"));
  if (!parsed->is_object()) return std::unexpected(std::string("not a JSON object"));
  const nlohmann::json& v = *parsed;
  auto active = v.find("active");
  auto promotions = v.find("promotions");
  if (active == v.end() || !active->is_boolean()) return std::unexpected(std::string("\"active\" is not a boolean"));
  // The parser gives -1 a signed type and 3.0 a floating one, so both are refused; 0 and 3 pass.
  if (promotions == v.end() || !promotions->is_number_unsigned())
    return std::unexpected(std::string("\"promotions\" is not a whole number"));
  if (promotions->get<std::uint64_t>() > kMaxPromotions)
    return std::unexpected("\"promotions\" is past " + std::to_string(kMaxPromotions));
  PairRecord out{active->get<bool>(), promotions->get<std::uint64_t>(), {}, {}, {}};
  // This key and the two after it may be absent and then stay empty, but one that is present in
  // the wrong form refuses the whole record, `active` and `promotions` included.
  if (auto id = v.find("hand_over"); id != v.end()) {
    if (!id->is_string()) return std::unexpected(std::string("\"hand_over\" is not a text"));
    out.hand_over = id->get<std::string>();
  }
  if (auto changes = v.find("changes"); changes != v.end()) {
    auto read = changes_from_value(*changes);
    if (!read) return std::unexpected(std::string("\"changes\" are not change records"));
    out.changes = std::move(*read);
  }
  if (auto crosspoints = v.find("crosspoints"); crosspoints != v.end()) {
    auto read = crosspoints_from_value(*crosspoints);
    if (!read) return std::unexpected(std::string("\"crosspoints\" are not crosspoints"));
    out.crosspoints = std::move(*read);
  }
  return out;
}

}  // namespace

// Folds "no file" and "unreadable" into one empty result, and neither logs nor moves the file;
// `open_pair_record` is the variant that does.
std::optional<PairRecord> load_pair_record(const std::filesystem::path& path) {
  auto r = read_record(path);
  if (!r) return std::nullopt;
  return *r;
}

namespace {

// Its name among the stores in /healthz.
constexpr std::string_view kStore = "pair_state";

// Renames the file to a free name beside it. When the rename fails the file stays where it is, the
// warning carries both errors, and the fault is still noted, with an empty `kept`.
void set_aside(const std::filesystem::path& path, const std::string& error, std::string_view what) {
  const std::filesystem::path aside = util::free_aside_path(path);
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) {
    log::warn("vestrel::peer", std::string(what) + " unreadable",
              {{"path", path}, {"error", error + "; not kept aside: " + util::os_error_text(ec.value())}});
  } else {
    log::warn("vestrel::peer", std::string(what) + " unreadable; preserved aside",
              {{"path", path}, {"error", error}, {"preserved", aside}});
  }
  util::note_store_fault({.store = std::string(kStore),
                          .path = path.string(),
                          .set_aside = true,
                          .kept = ec ? std::string() : aside.string(),
                          .error = error});
}

}  // namespace

// Reads once and keeps that result: the file may have been renamed by the time the function
// returns, so it is not read again. The kept copies are gone through after the rename.
std::optional<PairRecord> open_pair_record(const std::filesystem::path& path) {
  auto r = read_record(path);
  if (!r) set_aside(path, r.error(), "pair state file");
  // A record set aside at an earlier start stands for a fault until someone removes it.
  util::note_kept_copies(path, kStore, [](const std::filesystem::path& copy, std::vector<json::Refused>*) {
    // A copy is judged by the same reader as the live file: the reason is returned for one that
    // still does not read, nothing for one that does.
    auto read = read_record(copy);
    return read ? std::nullopt : std::optional<std::string>(read.error());
  });
  if (r) return *r;
  return std::nullopt;
}

// Tries up to three forms, from the fullest to the smallest, and returns the first that fits. The
// bound has to match the one in `read_record`, or a box would set aside its own record at the next
// start.
std::string pair_record_text(const PairRecord& r) {
  nlohmann::ordered_json v = {{"active", r.active}, {"promotions", r.promotions}};
  if (!r.hand_over.empty()) v["hand_over"] = r.hand_over;
  std::string text;
  // Without changed crosspoints the full form is skipped, and `r.crosspoints` is not written even
  // if it holds some.
  if (!r.changes.crosspoints.empty()) {
    v["changes"] = changes_to_json(r.changes, true);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& c : r.crosspoints) list.push_back(crosspoint_to_json(c));
    v["crosspoints"] = std::move(list);
    text = v.dump(2) + "\n";
    // Exactly 65536 bytes still fits, since the reader refuses only what is larger.
    if (text.size() <= kPairStateMaxBytes) return text;
    // Both keys go, not just the crosspoints: `changes` was built with the crosspoint keys in it,
    // and would stay in the text if no store changes replaced it below.
    v.erase("crosspoints");
    v.erase("changes");
  }
  if (!r.changes.stores_empty()) v["changes"] = changes_to_json(r.changes, false);
  text = v.dump(2) + "\n";
  if (text.size() <= kPairStateMaxBytes) return text;
  // The last form swaps the detailed changes for one flag covering all stores. The state, the
  // count and the hand-over id are kept, so the box still knows who was active later.
  ChangeRecords all;
  all.all_stores = true;
  v["changes"] = changes_to_json(all, false);
  return v.dump(2) + "\n";
}

std::expected<void, std::string> save_pair_text(const std::string& text, const std::filesystem::path& path) {
  return util::atomic_write(path, text);
}

std::expected<void, std::string> save_pair_record(const PairRecord& r, const std::filesystem::path& path) {
  return save_pair_text(pair_record_text(r), path);
}

// An active peer wins whatever the counts say, and with an unreachable peer the counts are not
// looked at. Only against a standby peer do they matter: 5 against 4 gives active, 4 against 5
// standby, and 5 against 5 active for the primary alone.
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

// Goes by count, then role, then `wins_same_role`. Each box runs this with the two sides swapped,
// so every step has to give opposite answers on the two boxes: with counts 7 and 5, one gets
// active and the other standby.
Settlement settle_two_active(const PairSide& self, std::uint64_t peer_promotions, FailoverRole peer_role,
                             bool wins_same_role) {
  const std::string mine = std::to_string(self.promotions), theirs = std::to_string(peer_promotions);
  if (self.promotions > peer_promotions)
    return {PairDecision::Active, "this box was promoted more recently (promotion count " + mine + " over the peer's " + theirs + ")"};
  if (self.promotions < peer_promotions)
    return {PairDecision::Standby, "the peer was promoted more recently (promotion count " + theirs + " over this box's " + mine + ")"};
  const std::string tie = "equal promotion counts (" + mine + "): ";
  // Role settles a tie only when one of the two boxes is the primary; otherwise the last line
  // decides.
  if (self.role != peer_role) {
    if (self.role == FailoverRole::Primary) return {PairDecision::Active, tie + "the primary stays active"};
    if (peer_role == FailoverRole::Primary) return {PairDecision::Standby, tie + "the primary stays active"};
  }
  // The two boxes must pass opposite values here; with equal ones both would stay active or both
  // would give way.
  return {wins_same_role ? PairDecision::Active : PairDecision::Standby, tie + "both boxes have one role; decided by their boot ids"};
}

}  // namespace vestrel::peer
