// The box-level high-availability record: role, peer, shared secret, standby flag, peer health,
// mirror generation, registered processing nodes and the slot of the peer sync task.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "config/failover_role.hpp"
#include "ha/changes.hpp"
#include "ha/pair_state.hpp"
#include "util/one_shot.hpp"
#include "util/wait_clock.hpp"
#include "util/task.hpp"

namespace vestrel {

struct AppState;
namespace peer {
struct MergeSide;
}  // namespace peer

// What the last exchange said of the peer.
enum class PeerState { Unreachable, Active, Standby, Refused };
std::string_view peer_state_name(PeerState s);

// What the peer's answers say about the pair, said once per change of condition, whichever
// exchange of whichever sync task heard it.
enum class PeerCondition { Unknown, Fine, Unreachable, BothStandby, SecretRefused, Itself };

struct FailoverStatus {
  FailoverRole role = FailoverRole::Standalone;
  bool standby = false;
  std::string peer_addr;
  bool peer_up = false;
  bool in_sync = false;
  PeerState peer_state = PeerState::Unreachable;
  bool operator==(const FailoverStatus&) const = default;
};

struct NodeInfo {
  std::string addr;
  std::string role;
  std::uint32_t capacity = 0;
  bool operator==(const NodeInfo&) const = default;
};

class FailoverManager : public std::enable_shared_from_this<FailoverManager> {
 public:
  static std::shared_ptr<FailoverManager> create(FailoverRole role, std::string peer_addr, std::string peer_secret,
                                                 std::shared_ptr<const util::WaitClock> clock = util::steady_wait_clock());
  FailoverManager(FailoverRole role, std::string peer_addr, std::string peer_secret,
                  std::shared_ptr<const util::WaitClock> clock = util::steady_wait_clock());

  FailoverRole role() const;
  // On a pair member the peer is up only while it answered within `kPeerTimeout`, whatever
  // else was said of it; `peer_state`, `peer_up` and `in_sync` come from one lock hold and
  // agree: a peer that is not up is "unreachable" (or "refused") and not in sync.
  FailoverStatus status() const;
  static constexpr std::chrono::seconds kPeerTimeout{3};
  // How often the sync task's watch asks after the peer (the pair's heartbeat); zero: no
  // watch (tests that script every exchange of the task itself).
  static constexpr std::chrono::seconds kHeartbeatEvery{1};
  void set_heartbeat_every(util::WaitClock::duration d) { heartbeat_every_.store(d); }
  util::WaitClock::duration heartbeat_every() const { return heartbeat_every_.load(); }
  // The same role keeps the box's active or standby state. A changed role of a pair member with
  // a peer goes through the start-up rule at the next meeting (the new role's state when the
  // peer is silent); any other changed role sets the standby flag by the role. A changed role or
  // peer address makes the peer unheard. Standalone and processor clear the peer health flags.
  void set_role(FailoverRole role, std::string peer_addr, std::string peer_secret);
  bool runtime_state() const;
  // Written to the pair record when the state changes.
  void set_runtime_state(bool standby);
  // `peer_up` true counts as an answer of the peer now.
  void set_peer_health(bool peer_up, bool in_sync);
  void set_peer_state(PeerState s);
  // Why the peer refused the last full-state push (its status and error); none once one is taken.
  void set_push_refusal(std::optional<std::string> why);
  std::optional<std::string> push_refusal() const;
  // The peer answered now, in that state; `in_sync` is left as it is.
  void note_peer_answer(PeerState s);
  // The condition's WARN when it is new ("peer reachable again" when an unreachable peer is
  // fine again). `note_peer_reached` only ends an unreachable condition: an answer that says
  // nothing else of the pair leaves any other condition standing.
  void note_peer_condition(PeerCondition c, std::string_view addr, std::string_view error = {});
  void note_peer_reached(std::string_view addr);
  // --- the heal of two active boxes, named once on the box that stays
  // True when the caller, on the box that stays, is to log "two active boxes: the peer steps
  // down": the first sign of this heal (the peer heard active by an exchange sent at `sent`,
  // or its hand-over arriving), or a minute since it was last said while the peer stays
  // active. A heal ends with the merge of the peer's hand-over, with a full push the peer
  // takes (a box that gave way takes none before its hand-over is merged) and with any change
  // of this box's state.
  bool name_heal(util::WaitClock::time_point sent, bool at_hand_over = false);
  void end_heal();

  // --- the pair record, the start-up hold and what this box knows of the meeting
  // Reads the record at `path` (none: kept in memory only). A pair member with a peer and a
  // secret then starts in the state the record says (the role's without one) and holds every
  // mirrored change until `end_start`.
  void open_record(std::optional<std::filesystem::path> path);
  bool starting() const { return starting_.load(); }
  void end_start() { starting_.store(false); }
  // The box decides its state at its next meeting with the peer (at start-up and after a change
  // of role); the state to take when the peer cannot be heard.
  bool deciding() const { return deciding_.load(); }
  bool active_when_silent() const { return active_when_silent_.load(); }
  void end_deciding() { deciding_.store(false); }
  // The box has decided its state (met its peer, or found it silent): the record is saved
  // once in this process even when the state stayed as it was, so that a fresh pair and a box
  // whose record was unreadable have one on disk.
  void record_decision();
  // The peer answered this process's meeting: until then no full push replaces its mirror.
  bool peer_heard() const { return peer_heard_.load(); }
  void set_peer_heard(bool heard) { peer_heard_.store(heard); }
  // This box's side of the decision rule.
  peer::PairSide pair_side() const;
  std::uint64_t promotions() const;
  // A promotion of this box: its count goes one past both boxes' counts (saved), never past
  // `peer::kMaxPromotions`; the new count.
  std::uint64_t count_promotion();
  std::uint64_t peer_promotions() const { return peer_promotions_.load(); }
  // A count past `peer::kMaxPromotions` is not taken.
  void note_peer_promotions(std::uint64_t n);
  // What this box changed itself since the state it last shared with its peer, entry by entry.
  // Its stored part is kept in the pair record, so a restart keeps telling this box's own
  // changes from what the two shared.
  peer::ChangeRecorder& changes() { return *changes_; }
  // Writes the record with the stored part of the change records, atomically, now (off the I/O
  // threads) or on the store pool.
  void persist_record();
  void persist_record_later();
  // Salvos announce no event: their endpoints tell the pair here, so that the records see the
  // change and the forwarder pushes it to the standby at once.
  void note_salvos_changed();
  // A change of the active box's mirrored state that no event announces (a new source slot):
  // not in sync until a full push is taken, asked for now.
  void note_unshared_change();
  // The sync task's way to be asked for a full push now (a peer not yet met is met first).
  void set_push_request(std::function<void()> f);
  void request_full_push();

  // What this box held when it gave way beside an active peer, until the peer has taken it.
  void set_pending_merge(std::shared_ptr<const peer::MergeSide> m);
  std::shared_ptr<const peer::MergeSide> pending_merge() const;
  // Cleared only when `delivered` is still the one pending.
  void clear_pending_merge(const peer::MergeSide* delivered);
  // Mirror pushes and forwarded crosspoints are taken only by a standby that is not being
  // promoted; checked under the mirror mutex.
  bool accepts_mirror() const { return runtime_state() && !promoting_.load(); }
  // A box that gave way (or restarted with change records its peer never took) holds them
  // until the active peer has merged them, and takes no mirror meanwhile: a mirror would
  // replace the stores that what it hands over describes, and what it acknowledged the active
  // box would forget, though the hand-over may still be merged over it.
  bool holds_hand_over() const {
    return preparing_hand_over_.load() || hand_over_due_.load() || pending_merge() != nullptr;
  }
  // From the moment a box starts giving way until its hand-over is set pending.
  void set_preparing_hand_over(bool p) { preparing_hand_over_.store(p); }
  // Set at start when the pair record lists changes and the box starts as standby: the sync
  // task turns them into the hand-over before its first meeting.
  bool hand_over_due() const { return hand_over_due_.load(); }
  void clear_hand_over_due();
  // The crosspoints the record kept of a hand-over not yet taken (of the destinations it
  // changed), while it is due.
  std::vector<peer::Crosspoint> restored_crosspoints() const;
  // The id the record kept of that hand-over, while it is due (empty for a record without one).
  std::string restored_hand_over() const;
  // On the box that stays: false when the hand-over `id` was merged before (of the last
  // kMergedHandOversKept), else it is noted as merged now.
  static constexpr std::size_t kMergedHandOversKept = 16;
  bool note_hand_over_merged(const std::string& id);
  void set_promoting(bool p) { promoting_.store(p); }
  bool promoting() const { return promoting_.load(); }
  // Set by a step-down the peer asked for: the standby task then pulls nothing older over the
  // state this box handed over.
  void set_handed_over(bool h) { handed_over_.store(h); }
  bool take_handed_over() { return handed_over_.exchange(false); }

  // A mirrored change passes the gate only on an active box that is not starting and not
  // merging its peer's changes, and counts as in flight until its ticket goes; a step-down and
  // a merge wait for those in flight.
  enum class Admission { Admitted, Starting, Standby, Merging };
  class ChangeTicket {
   public:
    explicit ChangeTicket(std::atomic<int>* n) : n_(n) {}
    ChangeTicket(ChangeTicket&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
    ChangeTicket& operator=(ChangeTicket&& o) noexcept {
      if (this != &o) {
        if (n_) n_->fetch_sub(1);
        n_ = std::exchange(o.n_, nullptr);
      }
      return *this;
    }
    ~ChangeTicket() {
      if (n_) n_->fetch_sub(1);
    }

   private:
    std::atomic<int>* n_;
  };
  std::pair<Admission, std::optional<ChangeTicket>> admit_change();
  // As `admit_change`, but a change that meets a merge waits for its end (at most
  // `kMergeWait`, then it is refused as Merging): it lands after the merge, never under it.
  boost::asio::awaitable<std::pair<Admission, std::optional<ChangeTicket>>> admit_change_after_merge();
  int changes_in_flight() const { return in_flight_.load(); }
  // The merge gate: closed, new changes wait and the ones in flight are waited for (at most
  // `kInFlightWait`); merges may overlap, the gate opens when the last one ends.
  // `shut_merge_gate` closes it at once (the caller opens it again whatever happens next),
  // `close_merge_gate` closes it and waits for the changes in flight.
  void shut_merge_gate();
  boost::asio::awaitable<void> close_merge_gate();
  void open_merge_gate();
  // Waits while `busy` holds, at most `kInFlightWait`.
  boost::asio::awaitable<void> wait_while(const std::function<bool()>& busy);
  static constexpr std::chrono::seconds kInFlightWait{2};
  bool merging() const { return merging_.load() > 0; }
  static constexpr std::chrono::seconds kMergeWait{5};
  // Records the generation (and the epoch of the box that built the mirror) and marks the
  // peer up and in sync.
  void note_mirror_applied(std::uint64_t generation, std::string epoch = {});
  // A mirror of the epoch applied last whose generation is not past the one applied: an
  // older push overtaken by a newer one, or the same one twice.
  bool mirror_is_stale(std::string_view epoch, std::uint64_t generation) const;
  // Made at start: the generations this process hands out are comparable only within it.
  const std::string& boot_epoch() const { return boot_epoch_; }
  // Serialises every mirror apply (full, single crosspoint, jobs).
  std::mutex& mirror_mutex() { return mirror_mutex_; }
  // While a pull is on its way, the destinations of the crosspoints the peer forwards: their
  // forwarded state is at least as new as the pulled snapshot's. Under the mirror mutex.
  void begin_pull_record() { pull_record_.emplace(); }
  std::set<std::string, std::less<>> end_pull_record() {
    auto out = std::move(pull_record_).value_or(std::set<std::string, std::less<>>{});
    pull_record_.reset();
    return out;
  }
  void note_crosspoint_received(std::string_view dest) {
    if (pull_record_) pull_record_->emplace(dest);
  }
  const std::shared_ptr<const util::WaitClock>& clock() const { return clock_; }
  std::string peer_secret() const;
  // Replaces the entry of that id. A new id is refused (false) while the registry holds
  // kMaxNodes live nodes.
  bool register_node(std::string id, NodeInfo info);
  // The nodes that registered within kNodeExpiry, sorted by node id; older ones are dropped.
  std::vector<std::pair<std::string, NodeInfo>> nodes() const;
  static constexpr std::size_t kMaxNodes = 64;
  static constexpr std::chrono::seconds kNodeExpiry{30};
  std::atomic<std::uint64_t>& generation() { return generation_; }

  // Aborts the running peer sync task and starts a new one on the executor given here, unless
  // the box is standalone without a secret. Without an executor no task is started.
  void respawn_sync(AppState state);
  void set_executor(boost::asio::any_io_executor ex);
  // Aborts the peer sync task without waiting.
  void stop_sync();

 private:
  struct Inner {
    FailoverRole role = FailoverRole::Standalone;
    std::string peer_addr;
    std::string peer_secret;
    bool standby = false;
    bool peer_up = false;
    bool in_sync = false;
    std::string mirror_epoch;  // epoch of the last mirror applied
    PeerState peer_state = PeerState::Unreachable;
    std::optional<std::string> push_refused;
    peer::PairRecord record;
    bool record_present = false;
    bool record_saved = false;  // in this process
    std::optional<util::WaitClock::time_point> last_answer;
  };
  mutable std::mutex inner_mutex_;
  Inner inner_;
  std::mutex sync_mutex_;
  util::TaskHandle sync_task_;
  std::atomic<std::uint64_t> generation_{0};
  struct Registered {
    NodeInfo info;
    util::WaitClock::time_point seen;
  };
  void drop_expired_locked() const;
  mutable std::mutex nodes_mutex_;
  mutable std::unordered_map<std::string, Registered> nodes_;
  std::optional<boost::asio::any_io_executor> executor_;
  std::mutex mirror_mutex_;
  std::optional<std::set<std::string, std::less<>>> pull_record_;  // under mirror_mutex_
  std::shared_ptr<const util::WaitClock> clock_;
  const std::string boot_epoch_;
  std::optional<std::filesystem::path> record_path_;
  std::mutex record_file_mutex_;
  std::atomic<bool> starting_{false};
  std::atomic<bool> deciding_{false};
  std::atomic<bool> active_when_silent_{false};
  std::atomic<bool> peer_heard_{false};
  std::atomic<bool> promoting_{false};
  std::atomic<bool> handed_over_{false};
  std::atomic<bool> preparing_hand_over_{false};
  std::atomic<bool> hand_over_due_{false};
  std::atomic<int> merging_{0};
  mutable std::mutex merge_gate_mutex_;
  std::optional<util::OneShot> merge_done_;  // under merge_gate_mutex_, while merging
  std::atomic<std::uint64_t> peer_promotions_{0};
  std::atomic<int> in_flight_{0};
  std::atomic<util::WaitClock::duration> heartbeat_every_{kHeartbeatEvery};
  std::shared_ptr<peer::ChangeRecorder> changes_ = std::make_shared<peer::ChangeRecorder>();
  mutable std::mutex merge_mutex_;
  std::shared_ptr<const peer::MergeSide> pending_merge_;
  std::vector<peer::Crosspoint> restored_crosspoints_;  // under merge_mutex_
  std::string restored_hand_over_;                       // under merge_mutex_
  std::deque<std::string> merged_hand_overs_;            // under merge_mutex_, oldest first
  std::string record_written_;  // under record_file_mutex_
  mutable std::mutex condition_mutex_;
  PeerCondition condition_ = PeerCondition::Unknown;     // under condition_mutex_
  bool heal_named_ = false;                              // under condition_mutex_
  util::WaitClock::time_point heal_said_{};              // under condition_mutex_
  util::WaitClock::time_point heal_ended_{};             // under condition_mutex_
  std::mutex push_request_mutex_;
  std::function<void()> push_request_;
};

namespace failover {
// {"in_sync", "peer_addr", "peer_state", "peer_up", "role", "state"}, sorted, "peer_state"
// only where there is a peer; never the secret.
nlohmann::json status_to_json(const FailoverStatus& s);
}  // namespace failover

}  // namespace vestrel
