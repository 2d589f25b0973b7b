// The failover manager's rules: standby follows the role, role changes clear peer health where
// there is no pair.
#include "ha/failover_manager.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "app/state.hpp"
#include "ha/mirror.hpp"
#include "ha/snapshot.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/uuid.hpp"

namespace vestrel {

using namespace boost::asio::experimental::awaitable_operators;

// Keeps a box's role, standby flag, peer health and pair record, and decides which changes may
// pass while the pair starts, swaps or merges. Setters alter the state under inner_mutex_ and call
// persist_record after letting it go, because that method takes record_file_mutex_ first and
// inner_mutex_ inside it. status() works on a copy and ages the stored peer health by the clock.
// Changes pass through admit_change, which counts them in flight; a merge shuts the gate, waits
// for that count to fall, and opens the gate again at its end.
std::shared_ptr<FailoverManager> FailoverManager::create(FailoverRole role, std::string peer_addr,
                                                         std::string peer_secret,
                                                         std::shared_ptr<const util::WaitClock> clock) {
  return std::make_shared<FailoverManager>(role, std::move(peer_addr), std::move(peer_secret), std::move(clock));
}

FailoverManager::FailoverManager(FailoverRole role, std::string peer_addr, std::string peer_secret,
                                 std::shared_ptr<const util::WaitClock> clock)
    : clock_(std::move(clock)), boot_epoch_(util::uuid_v4()) {
  inner_.role = role;
  inner_.peer_addr = std::move(peer_addr);
  inner_.peer_secret = std::move(peer_secret);
  // A first guess by role: open_record replaces it with the recorded state for a pair member that
  // has a peer and a secret.
  inner_.standby = role == FailoverRole::Backup;
}

FailoverRole FailoverManager::role() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.role;
}

std::string_view peer_state_name(PeerState s) {
  switch (s) {
    case PeerState::Active: return "active";
    case PeerState::Standby: return "standby";
    case PeerState::Refused: return "refused";
    case PeerState::Unreachable: break;
  }
  return "unreachable";
}

FailoverStatus FailoverManager::status() const {
  // Read before the lock, so an answer noted in between may be later than `now`; the difference is
  // then negative and still counts as fresh.
  const auto now = clock_->now();
  std::lock_guard lock(inner_mutex_);
  FailoverStatus s{inner_.role, inner_.standby, inner_.peer_addr, inner_.peer_up, inner_.in_sync, inner_.peer_state};
  // A processing node registers at the sync interval and says nothing of a state: its flags
  // stand as the last registration left them.
  if (s.role == FailoverRole::Processor) return s;
  // With the timeout of 3 s, an answer exactly 3 s old is still fresh; without an answer on record
  // the peer is not.
  const bool fresh = inner_.last_answer && now - *inner_.last_answer <= kPeerTimeout;
  const bool heard_state = s.peer_state == PeerState::Active || s.peer_state == PeerState::Standby;
  // A recent answer is not enough: a peer that answered with a refusal is reachable but has told
  // no state, so it is reported as down.
  s.peer_up = s.peer_up && fresh && heard_state;
  if (!s.peer_up) {
    s.in_sync = false;
    // Only the copy is changed. The stored state stays, so the next answer brings the peer up
    // again without anything to undo.
    if (s.peer_state != PeerState::Refused) s.peer_state = PeerState::Unreachable;
  }
  return s;
}

void FailoverManager::set_role(FailoverRole role, std::string peer_addr, std::string peer_secret) {
  std::optional<peer::PairRecord> changed;
  {
    std::lock_guard lock(inner_mutex_);
    const bool role_changed = role != inner_.role;
    if (role_changed || peer_addr != inner_.peer_addr) {
      peer_heard_.store(false);
      // Nested inside inner_mutex_, as in set_runtime_state. Code holding condition_mutex_ must
      // therefore not take inner_mutex_, or the two orders could deadlock.
      std::lock_guard cond(condition_mutex_);
      condition_ = PeerCondition::Unknown;
      inner_.push_refused.reset();  // another peer, or none: its refusal is not this one's
    }
    inner_.role = role;
    inner_.peer_addr = std::move(peer_addr);
    inner_.peer_secret = std::move(peer_secret);
    const bool pair = role == FailoverRole::Primary || role == FailoverRole::Backup;
    // Here the standby flag is left alone: a standby Backup made Primary stays standby while
    // `deciding_` is set, and active_when_silent_ holds the state to take if no peer answers.
    if (role_changed && pair && !inner_.peer_addr.empty() && !inner_.peer_secret.empty()) {
      active_when_silent_.store(role == FailoverRole::Primary);
      deciding_.store(true);
    } else if (role_changed) {
      const bool standby = role == FailoverRole::Backup;
      // The record is touched only when the flag really flips, so going from Primary to Standalone
      // while active writes nothing.
      if (standby != inner_.standby) {
        inner_.standby = standby;
        inner_.record.active = !standby;
        inner_.record_present = true;
        changed = inner_.record;
      }
    }
    if (role == FailoverRole::Standalone || role == FailoverRole::Processor) {
      inner_.peer_up = false;
      inner_.in_sync = false;
    }
  }
  // Outside the block because persist_record locks inner_mutex_ itself, and a std::mutex cannot be
  // locked twice by one thread.
  if (changed) persist_record();
}

bool FailoverManager::runtime_state() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.standby;
}

void FailoverManager::set_runtime_state(bool standby) {
  std::optional<peer::PairRecord> changed;
  {
    std::lock_guard lock(inner_mutex_);
    // A flip of state closes the current heal, so answers sent up to this moment can no longer
    // name one.
    if (inner_.standby != standby) {
      std::lock_guard heal(condition_mutex_);
      heal_named_ = false;
      heal_ended_ = clock_->now();
    }
    // Besides a flip, this also passes when there is no record yet or none was marked saved in
    // this process, so the first call writes even if the state stays the same.
    if (inner_.standby != standby || !inner_.record_present || !inner_.record_saved) {
      inner_.standby = standby;
      inner_.record.active = !standby;
      inner_.record_present = true;
      inner_.record_saved = true;
      changed = inner_.record;
    }
  }
  if (changed) persist_record();
}

void FailoverManager::set_peer_health(bool peer_up, bool in_sync) {
  const auto now = clock_->now();
  std::lock_guard lock(inner_mutex_);
  inner_.peer_up = peer_up;
  inner_.in_sync = in_sync;
  if (peer_up) {
    inner_.last_answer = now;
  } else {
    // Forgetting the answer makes the peer count as silent at once instead of after the timeout.
    inner_.last_answer.reset();
  }
}

void FailoverManager::note_peer_answer(PeerState s) {
  const auto now = clock_->now();
  std::lock_guard lock(inner_mutex_);
  inner_.peer_up = true;
  inner_.peer_state = s;
  inner_.last_answer = now;
}

void FailoverManager::set_peer_state(PeerState s) {
  std::lock_guard lock(inner_mutex_);
  inner_.peer_state = s;
}

void FailoverManager::set_push_refusal(std::optional<std::string> why) {
  std::lock_guard lock(inner_mutex_);
  inner_.push_refused = std::move(why);
}

std::optional<std::string> FailoverManager::push_refusal() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.push_refused;
}

// Meant for start-up, before changes are admitted: it replaces the change records, the standby
// flag and the start-up flags together. The path is stored first, so later calls of persist_record
// write to the same file that was read here.
void FailoverManager::open_record(std::optional<std::filesystem::path> path) {
  std::optional<peer::PairRecord> loaded;
  if (path) loaded = peer::open_pair_record(*path);
  {
    std::lock_guard lock(record_file_mutex_);
    record_path_ = std::move(path);
  }
  // What this box changed before it stopped is still its own change; what was routed then is
  // gone with the engine's state, but for what a hand-over not yet taken kept of it.
  peer::ChangeRecords kept = loaded ? loaded->changes : peer::ChangeRecords{};
  kept.crosspoints_known = false;
  std::vector<peer::Crosspoint> crosspoints;
  if (loaded) {
    // Only crosspoints whose destination is listed among this box's own changes are kept; the
    // others in the file are dropped.
    for (auto& c : loaded->crosspoints)
      if (kept.crosspoints.contains(c.dest)) crosspoints.push_back(std::move(c));
  }
  // Must be taken before the next line moves `kept` away; it decides below whether a hand-over is
  // due.
  const bool kept_changes = !kept.empty();
  changes_->restore(std::move(kept));
  {
    std::lock_guard lock(merge_mutex_);
    restored_crosspoints_ = std::move(crosspoints);
    restored_hand_over_ = loaded ? loaded->hand_over : std::string();
  }
  std::lock_guard lock(inner_mutex_);
  const bool pair = inner_.role == FailoverRole::Primary || inner_.role == FailoverRole::Backup;
  const bool with_peer = pair && !inner_.peer_addr.empty() && !inner_.peer_secret.empty();
  inner_.record.active = !inner_.standby;
  if (loaded) {
    inner_.record_present = true;
    inner_.record.promotions = loaded->promotions;
    // Without a usable peer the recorded state is ignored and the role's flag stands, but the
    // promotion count is still taken over.
    if (with_peer) {
      inner_.standby = !loaded->active;
      inner_.record.active = loaded->active;
    }
  }
  // If the peer stays silent, the box goes on in the state it has just started in.
  active_when_silent_.store(!inner_.standby);
  deciding_.store(with_peer);
  starting_.store(with_peer);
  // A box that stopped as standby with changes its peer never took (killed while it gave way)
  // hands them over at its next meeting; until then its stores are what it hands over.
  hand_over_due_.store(with_peer && inner_.standby && kept_changes);
}

// Puts the file's content together from the inner record, the change records and any hand-over not
// yet taken. The caller must hold neither inner_mutex_ nor merge_mutex_, as both are taken on the
// way.
void FailoverManager::persist_record() {
  // Held until the write is done, so that concurrent calls write one after the other and
  // record_written_ matches the last text saved.
  std::lock_guard file(record_file_mutex_);
  if (!record_path_) return;
  peer::PairRecord r;
  {
    std::lock_guard lock(inner_mutex_);
    // Nothing is written before the box has a record of its own to keep.
    if (!inner_.record_present) return;
    r = inner_.record;
  }
  r.changes = changes_->records();
  // An active box's crosspoints live in its engine; a hand-over keeps those it carries, from
  // the moment it is made until the peer has taken it.
  if (!hand_over_due_.load()) r.changes.crosspoints.clear();
  r.crosspoints = restored_crosspoints();
  r.hand_over = restored_hand_over();
  // A pending hand-over outranks the restored one: its id replaces the restored id, and its
  // changes and their crosspoints are added to the record.
  if (auto pending = pending_merge()) {
    r.hand_over = pending->id;
    // What was handed over and not yet taken is still this box's own.
    r.changes.add(pending->changes, 0);
    for (const auto& c : pending->state.crosspoints)
      if (pending->changes.crosspoints.contains(c.dest)) r.crosspoints.push_back(c);
  }
  auto text = peer::pair_record_text(r);
  // An unchanged record costs no disk write. record_written_ is set only after a successful save,
  // so after a failure the next call tries again even with the same text.
  if (text == record_written_) return;
  if (auto st = peer::save_pair_text(text, *record_path_); !st) {
    log::error("vestrel::peer", "failed to persist the pair state", {{"error", st.error()}, {"path", *record_path_}});
    return;
  }
  record_written_ = std::move(text);
}

void FailoverManager::note_salvos_changed() {
  changes_->note_salvos();
  request_full_push();
}

void FailoverManager::note_unshared_change() {
  {
    std::lock_guard lock(inner_mutex_);
    if (inner_.standby) return;
    // Lowered before the push is asked for, so that a push completing quickly is not overwritten
    // by this late `false`.
    inner_.in_sync = false;
  }
  request_full_push();
}

void FailoverManager::request_full_push() {
  std::function<void()> f;
  {
    std::lock_guard lock(push_request_mutex_);
    // Copied out and called without the lock, so the callback may itself call set_push_request
    // without deadlocking.
    f = push_request_;
  }
  if (f) f();
}

void FailoverManager::set_push_request(std::function<void()> f) {
  std::lock_guard lock(push_request_mutex_);
  push_request_ = std::move(f);
}

void FailoverManager::persist_record_later() {
  // The weak pointer keeps a queued write from prolonging the manager's life; if the manager is
  // gone by then, the write is skipped.
  boost::asio::post(util::offload_pool(), [self = weak_from_this()] {
    if (auto fm = self.lock()) fm->persist_record();
  });
}

void FailoverManager::record_decision() {
  peer::PairRecord r;
  {
    std::lock_guard lock(inner_mutex_);
    // The first decision or state change in this process sets the flag, and later calls return
    // here.
    if (inner_.record_saved) return;
    inner_.record.active = !inner_.standby;
    inner_.record_present = true;
    inner_.record_saved = true;
    r = inner_.record;
  }
  persist_record();
}

peer::PairSide FailoverManager::pair_side() const {
  std::lock_guard lock(inner_mutex_);
  return {inner_.role, !inner_.standby, inner_.record.promotions};
}

std::uint64_t FailoverManager::promotions() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.record.promotions;
}

std::uint64_t FailoverManager::count_promotion() {
  peer::PairRecord r;
  {
    std::lock_guard lock(inner_mutex_);
    const std::uint64_t past = std::max(inner_.record.promotions, peer_promotions_.load());
    // With 4 promotions here and 6 at the peer, `past` is 6 and the new count 7. Capping before
    // adding keeps a count already at kMaxPromotions there instead of running past it.
    inner_.record.promotions = std::min(past, peer::kMaxPromotions - 1) + 1;
    inner_.record_present = true;
    inner_.record_saved = true;
    r = inner_.record;
  }
  persist_record();
  return r.promotions;
}

void FailoverManager::note_peer_promotions(std::uint64_t n) {
  if (n <= peer::kMaxPromotions) peer_promotions_.store(n);
}

void FailoverManager::clear_hand_over_due() {
  // The getters below test this flag before they lock, so from here on they return empty values
  // and persist_record no longer writes the restored hand-over.
  hand_over_due_.store(false);
  std::lock_guard lock(merge_mutex_);
  restored_crosspoints_.clear();
  restored_hand_over_.clear();
}

std::vector<peer::Crosspoint> FailoverManager::restored_crosspoints() const {
  if (!hand_over_due_.load()) return {};
  std::lock_guard lock(merge_mutex_);
  return restored_crosspoints_;
}

std::string FailoverManager::restored_hand_over() const {
  if (!hand_over_due_.load()) return {};
  std::lock_guard lock(merge_mutex_);
  return restored_hand_over_;
}

bool FailoverManager::note_hand_over_merged(const std::string& id) {
  std::lock_guard lock(merge_mutex_);
  if (std::find(merged_hand_overs_.begin(), merged_hand_overs_.end(), id) != merged_hand_overs_.end()) return false;
  // The list grows by one id at a time, so testing for equality is enough. With 16 ids kept, the
  // 17th pushes out the oldest, which would count as new if it came again.
  if (merged_hand_overs_.size() == kMergedHandOversKept) merged_hand_overs_.pop_front();
  merged_hand_overs_.push_back(id);
  return true;
}

void FailoverManager::note_peer_condition(PeerCondition c, std::string_view addr, std::string_view error) {
  PeerCondition before;
  {
    std::lock_guard lock(condition_mutex_);
    if (c == condition_) return;
    // Test and exchange share one lock hold, so when two exchanges report the same new condition
    // only the first goes on to log it. The logging itself happens after the lock is released.
    before = std::exchange(condition_, c);
  }
  switch (c) {
    case PeerCondition::BothStandby: log::warn("vestrel::peer", "peer is standby too: no box is active", {{"peer", addr}}); break;
    case PeerCondition::SecretRefused: log::warn("vestrel::peer", "peer refused our secret (401)", {{"peer", addr}}); break;
    case PeerCondition::Unreachable:
      log::warn("vestrel::peer", "peer unreachable", {{"peer", addr}, {"error", error}});
      break;
    case PeerCondition::Itself: log::warn("vestrel::peer", "peer address is this box", {{"peer", addr}}); break;
    case PeerCondition::Fine:
      // Only the return from Unreachable is announced; going from SecretRefused or BothStandby to
      // Fine changes the condition silently.
      if (before == PeerCondition::Unreachable) log::info("vestrel::peer", "peer reachable again", {{"peer", addr}});
      break;
    case PeerCondition::Unknown: break;
  }
}

void FailoverManager::note_peer_reached(std::string_view addr) {
  {
    std::lock_guard lock(condition_mutex_);
    // The lock ends with this block because note_peer_condition takes the same mutex.
    if (condition_ != PeerCondition::Unreachable) return;
  }
  note_peer_condition(PeerCondition::Fine, addr);
}

bool FailoverManager::name_heal(util::WaitClock::time_point sent, bool at_hand_over) {
  const auto now = clock_->now();
  std::lock_guard lock(condition_mutex_);
  // An answer sent before the last heal ended speaks of that heal.
  if (!at_hand_over && sent <= heal_ended_) return false;
  // Once named, a heal is not named again by the hand-over. An answer may name it again after a
  // minute: 59 s after the last time gives false, 60 s gives true.
  if (heal_named_ && (at_hand_over || now - heal_said_ < std::chrono::minutes(1))) return false;
  heal_named_ = true;
  heal_said_ = now;
  return true;
}

void FailoverManager::end_heal() {
  std::lock_guard lock(condition_mutex_);
  heal_named_ = false;
  heal_ended_ = clock_->now();
}

void FailoverManager::set_pending_merge(std::shared_ptr<const peer::MergeSide> m) {
  std::lock_guard lock(merge_mutex_);
  pending_merge_ = std::move(m);
}

std::shared_ptr<const peer::MergeSide> FailoverManager::pending_merge() const {
  std::lock_guard lock(merge_mutex_);
  return pending_merge_;
}

void FailoverManager::clear_pending_merge(const peer::MergeSide* delivered) {
  std::lock_guard lock(merge_mutex_);
  // Compared by identity: a hand-over set while an older one was being delivered is a different
  // object and stays pending.
  if (pending_merge_.get() == delivered) pending_merge_.reset();
}

std::pair<FailoverManager::Admission, std::optional<FailoverManager::ChangeTicket>> FailoverManager::admit_change() {
  // Counted before the flags are read: a step-down that sets the flag and then sees no change
  // in flight knows that every later one reads the flag.
  in_flight_.fetch_add(1);
  // Owns the count from here on: on each refusal below its destructor takes the change out of
  // flight again, while the last return moves it to the caller, leaving a null pointer that counts
  // nothing down.
  ChangeTicket ticket(&in_flight_);
  if (starting_.load()) return {Admission::Starting, std::nullopt};
  if (runtime_state()) return {Admission::Standby, std::nullopt};
  if (merging()) return {Admission::Merging, std::nullopt};
  return {Admission::Admitted, std::move(ticket)};
}

boost::asio::awaitable<std::pair<FailoverManager::Admission, std::optional<FailoverManager::ChangeTicket>>>
FailoverManager::admit_change_after_merge() {
  auto admitted = admit_change();
  // A change refused as Merging holds no ticket while it waits. Otherwise the merge would wait for
  // a change that is waiting for the merge.
  if (admitted.first != Admission::Merging) co_return admitted;
  const auto until = clock_->now() + kMergeWait;
  // Serves only the log line below; the deadline runs on `clock_`, which may be another clock.
  const auto waited_from = std::chrono::steady_clock::now();
  while (admitted.first == Admission::Merging && clock_->now() < until) {
    std::optional<util::OneShot> done;
    {
      std::lock_guard lock(merge_gate_mutex_);
      // Fetched under the lock, which must not be held across the co_await. It is empty if the
      // gate opened in the meantime, and the change is then simply tried again.
      done = merge_done_;
    }
    if (done) (void)co_await (done->wait() || clock_->sleep_until(until));
    // Asked afresh, since another merge may have shut the gate again or the box may have become
    // standby. The deadline is not extended, so repeated merges cannot hold a change longer than
    // kMergeWait in this loop.
    admitted = admit_change();
  }
  log::debug("vestrel::peer", "a change waited for the pair merge",
             {{"waited_ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - waited_from).count()},
              {"admitted", admitted.first == Admission::Admitted}});
  co_return admitted;
}

void FailoverManager::shut_merge_gate() {
  std::lock_guard lock(merge_gate_mutex_);
  // Only the first of overlapping merges makes the signal. Count and signal change under one lock,
  // so a waiter finds the signal of the merge that is running.
  if (merging_.fetch_add(1) == 0) merge_done_.emplace();
}

boost::asio::awaitable<void> FailoverManager::close_merge_gate() {
  shut_merge_gate();
  // A change counted before the gate closed read it open: it is waited for. One counted after
  // reads it closed and waits for the merge.
  co_await wait_while([this] { return in_flight_.load() > 0; });
}

boost::asio::awaitable<void> FailoverManager::wait_while(const std::function<bool()>& busy) {
  constexpr auto kStep = std::chrono::milliseconds(5);
  // `busy` is asked before each sleep, so an idle box does not wait at all. With 5 ms steps and a
  // limit of 2 s there are at most 400 sleeps; the caller is not told whether the limit ended the
  // wait.
  for (auto waited = kStep - kStep; waited < kInFlightWait && busy(); waited += kStep) co_await clock_->sleep(kStep);
}

void FailoverManager::open_merge_gate() {
  std::optional<util::OneShot> done;
  {
    std::lock_guard lock(merge_gate_mutex_);
    // Each call must match one shut_merge_gate. With two merges the count goes from 2 to 1 and
    // nothing fires; going from 1 to 0 takes the signal out, and it is fired after the lock is
    // released.
    if (merging_.fetch_sub(1) == 1) done = std::exchange(merge_done_, std::nullopt);
  }
  if (done) done->fire();
}

void FailoverManager::note_mirror_applied(std::uint64_t generation, std::string epoch) {
  generation_.store(generation);
  const auto now = clock_->now();
  std::unique_lock lock(inner_mutex_);
  inner_.peer_up = true;
  inner_.in_sync = true;
  // Only an active box hands a mirror over.
  inner_.peer_state = PeerState::Active;
  inner_.last_answer = now;
  inner_.mirror_epoch = std::move(epoch);
  const std::string addr = inner_.peer_addr;
  // Released before note_peer_reached, which takes condition_mutex_ and may log; the address was
  // copied for that reason.
  lock.unlock();
  note_peer_reached(addr);
}

bool FailoverManager::mirror_is_stale(std::string_view epoch, std::uint64_t generation) const {
  if (epoch.empty()) return false;
  const std::uint64_t applied = generation_.load();
  std::lock_guard lock(inner_mutex_);
  // With generation 7 applied, 6 and 7 of the same epoch are stale and 8 is not. Under another
  // epoch even 3 is accepted, because a restarted box counts anew.
  return epoch == inner_.mirror_epoch && generation <= applied;
}

std::string FailoverManager::peer_secret() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.peer_secret;
}

// The caller must hold nodes_mutex_. A node seen exactly 30 s ago still stays.
void FailoverManager::drop_expired_locked() const {
  const auto now = clock_->now();
  std::erase_if(nodes_, [&](const auto& kv) { return now - kv.second.seen > kNodeExpiry; });
}

bool FailoverManager::register_node(std::string id, NodeInfo info) {
  std::lock_guard lock(nodes_mutex_);
  drop_expired_locked();
  // Expired nodes were dropped just before, so they take up no places. A node already listed may
  // renew its entry even when all 64 are in use.
  if (!nodes_.contains(id) && nodes_.size() >= kMaxNodes) return false;
  nodes_.insert_or_assign(std::move(id), Registered{std::move(info), clock_->now()});
  return true;
}

std::vector<std::pair<std::string, NodeInfo>> FailoverManager::nodes() const {
  std::vector<std::pair<std::string, NodeInfo>> out;
  {
    std::lock_guard lock(nodes_mutex_);
    drop_expired_locked();
    out.reserve(nodes_.size());
    for (const auto& [id, r] : nodes_) out.emplace_back(id, r.info);
  }
  // The map has no order of its own; sorting the copy happens after the lock is released.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

void FailoverManager::set_executor(boost::asio::any_io_executor ex) {
  std::lock_guard lock(sync_mutex_);
  executor_ = std::move(ex);
}

void FailoverManager::stop_sync() {
  util::TaskHandle old;
  {
    std::lock_guard lock(sync_mutex_);
    // An empty handle takes the task's place under the lock, and the abort runs outside it, so it
    // cannot hold up others that need sync_mutex_.
    old = std::exchange(sync_task_, util::TaskHandle{});
  }
  old.abort();
}

namespace failover {

nlohmann::json status_to_json(const FailoverStatus& s) {
  nlohmann::json out = {{"in_sync", s.in_sync},
                        {"peer_addr", s.peer_addr},
                        {"peer_up", s.peer_up},
                        {"role", std::string(role_name(s.role))},
                        {"state", s.standby ? "standby" : "active"}};
  // Added last, yet printed in its sorted place, since nlohmann::json keeps object keys ordered by
  // default.
  if (!s.peer_addr.empty()) out["peer_state"] = std::string(peer_state_name(s.peer_state));
  return out;
}

}  // namespace failover

}  // namespace vestrel
