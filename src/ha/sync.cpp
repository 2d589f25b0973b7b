// The peer sync task. One exchange at a time in the task itself; job pushes to processing
// nodes run in a task of their own, all nodes at once, so that neither a full push nor a
// forwarded crosspoint ever waits for a node.
#include "ha/sync.hpp"

#include <algorithm>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/config.hpp"
#include "ha/failover_manager.hpp"
#include "ha/forward.hpp"
#include "ha/log_target.hpp"
#include "ha/mirror.hpp"
#include "ha/nodes.hpp"
#include "ha/pair_state.hpp"
#include "ha/peer/client.hpp"
#include "ha/promotion.hpp"
#include "ndi/backend.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/task.hpp"
#include "util/uuid.hpp"

namespace vestrel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace peer {

namespace {

asio::awaitable<void> post_jobs(AppState state, std::string id, std::string addr, std::string secret) {
  nlohmann::json body = {{"jobs", amplifiers::list_to_json(jobs_for(state, id))}};
  auto r = co_await peer_post(*state.failover->clock(), addr, "/peer/jobs", secret, std::move(body));
  if (!r) {
    log::debug(kTarget, "push jobs: node unreachable", {{"node", id}, {"error", r.error().message()}});
  } else if (r->status != 200) {
    log::debug(kTarget, "push jobs: node rejected", {{"node", id}, {"code", r->status}});
  }
}

// Every registered node with an address gets its jobs, all at once; done when all answered.
asio::awaitable<void> push_jobs_to_nodes(AppState state) {
  const std::string secret = state.failover->peer_secret();
  if (secret.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::size_t started = 0;
  auto nodes = state.failover->nodes();
  auto done = std::make_shared<Done>(ex, nodes.size() + 1);
  for (auto& [id, info] : nodes) {
    if (info.addr.empty()) continue;
    ++started;
    asio::co_spawn(ex, post_jobs(state, id, info.addr, secret),
                   [done](std::exception_ptr) { done->try_send(boost::system::error_code{}); });
  }
  for (std::size_t i = 0; i < started; ++i) co_await done->async_receive(asio::use_awaitable);
}

// The full push; the peer's answer (absent on a transport failure) is kept for the warnings.
asio::awaitable<std::optional<JsonReply>> push_full_reply(const AppState& state, std::string addr, std::string secret) {
  const std::uint64_t generation = state.failover->generation().fetch_add(1) + 1;
  // Every change up to here is in the snapshot: once the peer takes it, they are shared.
  ChangeRecorder& changes = state.failover->changes();
  if (changes.drain(state)) state.failover->persist_record_later();
  const std::uint64_t through = changes.mark();
  auto snap = std::make_shared<const StateSnapshot>(build_snapshot(state, generation));
  // Written as text straight away: the largest snapshot is megabytes.
  std::string body = snapshot_to_text(*snap);
  auto r = co_await peer_request(*state.failover->clock(), std::move(addr), "POST", "/peer/state", std::move(secret),
                                 std::move(body));
  if (!r) {
    log::debug(kTarget, "peer full-state push failed", {{"error", r.error().message()}});
    co_return std::nullopt;
  }
  if (r->status != 200) log::debug(kTarget, "peer rejected full-state push", {{"code", r->status}});
  // Taken: both boxes hold it now.
  if (r->status == 200) {
    const bool stored = !changes.records().stores_empty();
    changes.forget_through(through);
    if (stored) state.failover->persist_record_later();
  }
  auto value = reply_value(r->body);
  // A refusal may come as plain text (a body over the peer's limit): kept as the text.
  if (r->status != 200 && (!value || value->is_null()) && !r->body.empty())
    co_return JsonReply{r->status, nlohmann::json(r->body)};
  if (!value) {
    log::debug(kTarget, "peer full-state push failed", {{"error", value.error().message()}});
    co_return std::nullopt;
  }
  co_return JsonReply{r->status, std::move(*value)};
}

// One job-push task at a time; a push asked for while one runs is run once more after it, with
// the lists as they are then.
class JobPusher {
 public:
  JobPusher(AppState state, asio::any_io_executor ex) : inner_(std::make_shared<Inner>(std::move(state), std::move(ex))) {}
  ~JobPusher() {
    std::lock_guard lock(inner_->mutex);
    inner_->task.abort();
  }
  void request() {
    {
      std::lock_guard lock(inner_->mutex);
      if (inner_->running) {
        inner_->again = true;
        return;
      }
      inner_->running = true;
    }
    // Started outside the lock: the task may run up to its first wait right here.
    util::TaskHandle task = util::spawn_task(inner_->ex, run(inner_));
    std::lock_guard lock(inner_->mutex);
    inner_->task = std::move(task);
  }

 private:
  struct Inner {
    Inner(AppState s, asio::any_io_executor e) : state(std::move(s)), ex(std::move(e)) {}
    AppState state;
    asio::any_io_executor ex;
    std::mutex mutex;
    bool running = false;
    bool again = false;
    util::TaskHandle task;
  };
  static asio::awaitable<void> run(std::shared_ptr<Inner> in) {
    for (;;) {
      {
        std::lock_guard lock(in->mutex);
        in->again = false;
      }
      co_await push_jobs_to_nodes(in->state);
      std::lock_guard lock(in->mutex);
      if (!in->again) {
        in->running = false;
        co_return;
      }
    }
  }
  std::shared_ptr<Inner> inner_;
};

asio::awaitable<bool> register_and_apply(const AppState& state, const std::string& addr, const std::string& secret) {
  const Config& cfg = *state.config;
  nlohmann::json body = {{"node_id", cfg.node_id},
                         {"addr", cfg.advertise_addr.value_or("")},
                         {"role", "processor"},
                         {"capacity", 0}};
  auto r = co_await peer_post(*state.failover->clock(), addr, "/peer/register", secret, std::move(body));
  if (!r) {
    log::debug(kTarget, "register failed", {{"error", r.error().message()}});
    co_return false;
  }
  if (r->status != 200) {
    log::debug(kTarget, "controller rejected register", {{"code", r->status}});
    co_return false;
  }
  if (r->body.is_object() && r->body.contains("jobs")) {
    if (auto jobs = Amplifiers::from_value(r->body["jobs"]))
      co_await util::offload([&] { apply_jobs(state, std::move(jobs->entries)); });
  }
  co_return true;
}

asio::awaitable<void> registration_loop(AppState state, std::string secret) {
  FailoverManager& fm = *state.failover;
  Interval interval(*fm.clock(), kSyncInterval);
  for (;;) {
    co_await interval.tick();
    if (fm.role() != FailoverRole::Processor) co_return;
    const std::string addr = fm.status().peer_addr;
    if (addr.empty()) continue;
    const bool ok = co_await register_and_apply(state, addr, secret);
    fm.set_peer_health(ok, ok);
    state.events.send(Event::of(Event::Kind::FailoverChanged));
  }
}

// The generation of a heartbeat reply: a whole non-negative number, else nothing.
std::optional<std::uint64_t> heartbeat_generation(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("generation");
  if (it == body.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// The standby's copy of its peer. Crosspoints the peer forwards while the reply is on its way
// are at least as new as the snapshot: their destinations keep what they were given.
asio::awaitable<bool> pull(const AppState& state, const std::string& addr, const std::string& secret) {
  FailoverManager& fm = *state.failover;
  {
    std::lock_guard lock(fm.mirror_mutex());
    fm.begin_pull_record();
  }
  auto r = co_await peer_get(*fm.clock(), addr, "/peer/state", secret);
  std::optional<StateSnapshot> snap;
  if (r && r->status == 200) {
    if (auto read = snapshot_from_value(r->body)) snap = std::move(*read);
  }
  if (!snap) {
    std::lock_guard lock(fm.mirror_mutex());
    (void)fm.end_pull_record();
    co_return false;
  }
  // The record's end and the apply are one step (one holding of the mirror lock), off the
  // caller's thread.
  const bool applied = co_await util::offload([&] { return accept_pulled_snapshot(state, *snap); });
  if (applied) state.events.send(Event::of(Event::Kind::FailoverChanged));
  co_return applied;
}

// An abort reaches the task as operation_aborted, or as a channel's cancellation from the event
// receiver, possibly wrapped (more than once) by the parallel groups of `||` waits.
bool is_abort(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const boost::system::system_error& s) {
    return s.code() == asio::error::operation_aborted ||
           s.code() == asio::experimental::error::channel_cancelled;
  } catch (const asio::multiple_exceptions& m) {
    return is_abort(m.first_exception());
  } catch (...) {
  }
  return false;
}

// The peer's conditions are said by the manager, once per change whichever task heard them.
class PeerConditionLog {
 public:
  explicit PeerConditionLog(FailoverManager& fm) : fm_(fm) {}
  void note(PeerCondition c, std::string_view addr, std::string_view error = {}) { fm_.note_peer_condition(c, addr, error); }

 private:
  FailoverManager& fm_;
};

// What a heartbeat reply says; members a peer leaves out read as nothing.
struct PeerReport {
  std::optional<std::string> state;
  std::optional<FailoverRole> role;
  std::uint64_t promotions = 0;
  std::optional<std::string> boot;
  std::optional<std::uint64_t> generation;
  bool promoting = false;
};

PeerReport read_report(const nlohmann::json& body) {
  PeerReport out;
  out.generation = heartbeat_generation(body);
  if (!body.is_object()) return out;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  out.state = text("state");
  out.boot = text("boot");
  if (auto it = body.find("promoting"); it != body.end() && it->is_boolean()) out.promoting = it->get<bool>();
  if (auto role = text("role")) {
    if (auto r = parse_failover_role(*role)) out.role = *r;
  }
  // A count past the limit is refused: it reads as none.
  if (auto it = body.find("promotions"); it != body.end() && it->is_number_unsigned() &&
                                         it->get<std::uint64_t>() <= kMaxPromotions)
    out.promotions = it->get<std::uint64_t>();
  return out;
}

bool is_stale_refusal(const JsonReply& r) {
  return r.status == 409 && r.body.is_object() && r.body.value("error", std::string()) == kStaleMirror;
}

bool refuses_as_active(const JsonReply& r) {
  return r.status == 409 && r.body.is_object() && r.body.value("error", std::string()) == kActiveConflict;
}

constexpr int kHandOverRetries = 100;
constexpr std::chrono::milliseconds kHandOverRetryEvery{20};

bool holds_hand_over(const JsonReply& r) {
  return r.status == 409 && r.body.is_object() && r.body.value("error", std::string()) == kHandOverHeld;
}

// A peer that could not be heard: the condition's line, the state it shows, and down.
void note_unheard(FailoverManager& fm, PeerConditionLog& conditions, std::string_view addr, PeerState s, PeerCondition c,
                  std::string_view error = {}) {
  conditions.note(c, addr, error);
  fm.set_peer_state(s);
  fm.set_peer_health(false, false);
}

// The peer answered as a peer should: its line if it was unreachable, and no full push
// replaces its mirror unheard any more.
void note_heard(FailoverManager& fm, PeerConditionLog& conditions, std::string_view addr) {
  conditions.note(PeerCondition::Fine, addr);
  fm.set_peer_heard(true);
}

// In one step, without a wait: a request that came between the meeting's end and the new role
// would be refused as if the meeting still ran.
void become_active(const AppState& state) {
  merge_own_pending(state);
  // Records restored at start and not handed over are this box's own changes again.
  state.failover->clear_hand_over_due();
  state.backend->resume_advertising();
  state.failover->count_promotion();
  state.failover->changes().set_recording(state, true);
  state.failover->set_runtime_state(false);
  state.events.send(Event::of(Event::Kind::FailoverChanged));
}

// The peer's heartbeat, with what it says of reachability noted. Nothing when the peer could
// not be heard (unreachable, refused, or this box itself).
asio::awaitable<std::optional<PeerReport>> heartbeat(const AppState& state, const std::string& addr,
                                                     const std::string& secret, PeerConditionLog& conditions) {
  FailoverManager& fm = *state.failover;
  auto hb = co_await peer_get(*fm.clock(), addr, "/peer/heartbeat", secret);
  if (!hb) {
    note_unheard(fm, conditions, addr, PeerState::Unreachable, PeerCondition::Unreachable, hb.error().message());
    co_return std::nullopt;
  }
  if (hb->status == 401) {
    note_unheard(fm, conditions, addr, PeerState::Refused, PeerCondition::SecretRefused);
    co_return std::nullopt;
  }
  if (hb->status != 200) {
    note_unheard(fm, conditions, addr, PeerState::Unreachable, PeerCondition::Unreachable,
                 "status " + std::to_string(hb->status));
    co_return std::nullopt;
  }
  PeerReport rep = read_report(hb->body);
  if (rep.boot == fm.boot_epoch()) {
    note_unheard(fm, conditions, addr, PeerState::Unreachable, PeerCondition::Itself);
    co_return std::nullopt;
  }
  fm.note_peer_promotions(rep.promotions);
  if (rep.state == "active") fm.set_peer_state(PeerState::Active);
  if (rep.state == "standby") fm.set_peer_state(PeerState::Standby);
  // A peer that answers without saying its state is taken to be the other half of the pair.
  if (rep.state != "active" && rep.state != "standby")
    fm.set_peer_state(fm.runtime_state() ? PeerState::Active : PeerState::Standby);
  co_return rep;
}

// This box is the active one beside a standby peer: the peer's crosspoints are taken for every
// destination this box has not switched since it started; the stores stay this box's (a
// standby changes nothing, so they are the newer). False when the peer's state could not be had.
asio::awaitable<bool> take_peer_crosspoints(const AppState& state, const std::string& addr, const std::string& secret,
                                            std::string_view reason) {
  FailoverManager& fm = *state.failover;
  auto r = co_await peer_get(*fm.clock(), addr, "/peer/state", secret);
  if (!r || r->status != 200) co_return false;
  auto snap = snapshot_from_value(r->body);
  if (!snap) co_return false;
  if (fm.runtime_state()) {
    log::info(kTarget, "no box is active: resuming as active", {{"peer", addr}, {"reason", reason}});
    become_active(state);
  }
  const std::size_t taken = co_await util::offload([&] { return merge_crosspoints(state, *snap); });
  // The pushes that follow go on past the peer's numbering of generations.
  if (fm.generation().load() < snap->generation) fm.generation().store(snap->generation);
  if (taken > 0)
    log::info(kTarget, "restored state from peer", {{"peer", addr}, {"generation", snap->generation}, {"crosspoints", taken}});
  co_return true;
}

std::string_view standby_reason(const PairSide& self, std::uint64_t peer_promotions) {
  if (self.promotions > peer_promotions) return "this box was active more recently";
  return "equal promotion counts: the primary is active";
}

// Both boxes standby: the rule picks the active one; the other waits for it.
asio::awaitable<void> both_standby(const AppState& state, const std::string& addr, const std::string& secret,
                                   const PeerReport& rep, PeerConditionLog& conditions) {
  FailoverManager& fm = *state.failover;
  const PairSide self = fm.pair_side();
  if (decide(self, PeerSeen::Standby, rep.promotions) == PairDecision::Active) {
    if (co_await take_peer_crosspoints(state, addr, secret, standby_reason(self, rep.promotions))) {
      note_heard(fm, conditions, addr);
    }
    co_return;
  }
  conditions.note(PeerCondition::BothStandby, addr);
  fm.set_peer_health(true, false);
  fm.set_peer_heard(true);
}

// The rule for two active boxes, from this box's side.
Settlement settle(const FailoverManager& fm, const PeerReport& rep) {
  const PairSide self = fm.pair_side();
  const FailoverRole peer_role =
      rep.role.value_or(self.role == FailoverRole::Primary ? FailoverRole::Backup : FailoverRole::Primary);
  return settle_two_active(self, rep.promotions, peer_role, fm.boot_epoch() < rep.boot.value_or(std::string()));
}

// This box stays beside an active peer: the heal's line, once (an exchange sent at `sent`).
void name_heal(FailoverManager& fm, std::string_view addr, const Settlement& settled, util::WaitClock::time_point sent,
               bool at_hand_over = false) {
  if (fm.name_heal(sent, at_hand_over))
    log::warn(kTarget, "two active boxes: the peer steps down", {{"peer", addr}, {"reason", settled.reason}});
}

// What this box held when it gave way goes to the active peer, which merges it, before this
// box takes the peer's state. True when nothing is left to hand over.
asio::awaitable<bool> hand_over_pending(const AppState& state, const std::string& addr, const std::string& secret) {
  FailoverManager& fm = *state.failover;
  const auto pending = fm.pending_merge();
  if (!pending) co_return true;
  auto r = co_await peer_request(*fm.clock(), addr, "POST", "/peer/merge", secret, merge_side_to_text(*pending));
  if (!r) {
    log::debug(kTarget, "hand-over to the active peer failed", {{"peer", addr}, {"error", r.error().message()}});
    co_return false;
  }
  if (r->status == 200) {
    fm.clear_pending_merge(pending.get());
    // Off the records on disk before the peer's state replaces the stores: a box killed after
    // this hands nothing over twice.
    co_await util::offload([&] { fm.persist_record(); });
    log::info(kTarget, "what this box held is merged into the active peer", {{"peer", addr}});
    co_return true;
  }
  if (r->status == 404 || r->status == 405) {
    // A peer that cannot merge: its state is taken as it is.
    fm.clear_pending_merge(pending.get());
    co_await util::offload([&] { fm.persist_record(); });
    log::warn(kTarget, "peer cannot merge what this box held; taking its state", {{"peer", addr}, {"code", r->status}});
    co_return true;
  }
  log::debug(kTarget, "peer did not take the hand-over", {{"peer", addr}, {"code", r->status}});
  co_return false;
}

// A box that stopped as standby with change records its peer never took (killed while it gave
// way, or before its hand-over was merged): its stores are still what those records describe,
// since it took no mirror while it held them. They become the hand-over its meeting delivers.
asio::awaitable<void> hold_restored_changes(const AppState& state) {
  FailoverManager& fm = *state.failover;
  MergeSide side = capture_merge_side(state);
  // The engine lost what was routed before the restart: the record kept what the hand-over
  // carried of the destinations it changed, each still this box's while it stands.
  for (auto& kept : fm.restored_crosspoints()) {
    auto it = std::find_if(side.state.crosspoints.begin(), side.state.crosspoints.end(),
                           [&](const Crosspoint& c) { return c.dest == kept.dest; });
    if (it != side.state.crosspoints.end()) *it = std::move(kept);
  }
  // The same records as before the restart, under the same id: a peer that merged them once
  // knows them. A record written without one gets one now.
  side.id = fm.restored_hand_over();
  if (side.id.empty()) side.id = util::uuid_v4();
  auto mine = std::make_shared<const MergeSide>(std::move(side));
  fm.changes().reset(false);
  fm.set_pending_merge(std::move(mine));
  fm.clear_hand_over_due();
  co_await util::offload([&] { fm.persist_record(); });
  log::info(kTarget, "this box holds changes its peer has not taken: they are handed over at the next meeting",
            {{"peer", fm.status().peer_addr}});
}

// The meeting of the two boxes, run until the peer has been heard once in this process (and
// again after a change of role or peer): the peer active makes this box the standby (it then
// pulls); the peer standby goes by the rule; a silent peer changes nothing.
asio::awaitable<void> meet(const AppState& state, const std::string& addr, const std::string& secret,
                           PeerConditionLog& conditions) {
  FailoverManager& fm = *state.failover;
  const auto sent = fm.clock()->now();
  auto rep = co_await heartbeat(state, addr, secret, conditions);
  const bool deciding = fm.deciding();
  fm.end_deciding();
  if (!rep) {
    // Silent: the state the box stopped in (or its new role's); a standby stays standby.
    if (deciding) {
      const bool active = fm.active_when_silent();
      if (active && fm.runtime_state()) become_active(state);
      // What this box changed as the active one waits for a peer that is active to take it.
      if (!active && !fm.runtime_state()) co_await give_way(state, true);
    }
    co_return;
  }
  if (rep->state == "active") {
    if (!fm.runtime_state()) {
      // Both active (a box returning beside an active peer, or after a partition): the rule
      // names the box that stays; the other gives way and hands over what it holds.
      const Settlement settled = settle(fm, *rep);
      if (settled.decision == PairDecision::Active) {
        name_heal(fm, addr, settled, sent);
        note_heard(fm, conditions, addr);
        fm.set_peer_health(true, false);
        co_return;
      }
      co_await give_way(state, true);
      log::warn(kTarget, deciding ? "peer is active; starting as standby" : "two active boxes: this box steps down",
                {{"peer", addr}, {"reason", settled.reason}});
    }
    note_heard(fm, conditions, addr);
    fm.set_peer_health(true, false);
    if (co_await hand_over_pending(state, addr, secret)) co_await pull(state, addr, secret);
    co_return;
  }
  if (rep->state == "standby") {
    if (fm.runtime_state()) {
      co_await both_standby(state, addr, secret, *rep, conditions);
      co_return;
    }
    const PairSide self = fm.pair_side();
    if (deciding && decide(self, PeerSeen::Standby, rep->promotions) == PairDecision::Standby) {
      // The peer was active more recently: it takes over by the same rule, and takes what
      // this box holds once it is active.
      co_await give_way(state, true);
      log::warn(kTarget, "peer was active more recently; standing by", {{"peer", addr}});
      note_heard(fm, conditions, addr);
      co_return;
    }
    if (co_await take_peer_crosspoints(state, addr, secret, {})) {
      note_heard(fm, conditions, addr);
    }
    co_return;
  }
  // A peer that does not say its state: nothing to decide.
  note_heard(fm, conditions, addr);
}

asio::awaitable<void> push_and_note(const AppState& state, const std::string& addr, const std::string& secret,
                                    PeerConditionLog& conditions) {
  FailoverManager& fm = *state.failover;
  auto r = co_await push_full_reply(state, addr, secret);
  // A mirror the peer took meanwhile (pulled, or handed over by a merge) numbered like this
  // push: the push went by it, and the next one, numbered past it, brings the peer in line.
  if (r && is_stale_refusal(*r)) {
    log::debug(kTarget, "peer holds a mirror as new as the push; pushing again", {{"peer", addr}});
    r = co_await push_full_reply(state, addr, secret);
  }
  // A standby that gave way takes the state once its hand-over is merged, a moment from now:
  // the push goes again shortly, so that what the two then hold is shared (and this box's
  // records of it done with) at once rather than at the next tick.
  for (int i = 0; i < kHandOverRetries && r && holds_hand_over(*r); ++i) {
    co_await fm.clock()->sleep(kHandOverRetryEvery);
    r = co_await push_full_reply(state, addr, secret);
  }
  if (!r) {
    note_unheard(fm, conditions, addr, PeerState::Unreachable, PeerCondition::Unreachable, "no answer to the full-state push");
    co_return;
  }
  if (r->status == 401) {
    note_unheard(fm, conditions, addr, PeerState::Refused, PeerCondition::SecretRefused);
    co_return;
  }
  // Any other answer came from a peer that took the secret: it is up, and a standby unless it
  // refuses the push as an active box.
  const bool ok = r->status == 200;
  if (refuses_as_active(*r)) {
    // Two active boxes: the heartbeats settle them by the pair's rule (the counts they carry
    // are current; what this box last heard of the peer's count may not be), and the box that
    // stays names the heal there or when the hand-over arrives.
    conditions.note(PeerCondition::Fine, addr);
    fm.set_peer_state(PeerState::Active);
  } else if (ok) {
    conditions.note(PeerCondition::Fine, addr);
    fm.end_heal();
    fm.set_peer_state(PeerState::Standby);
    if (fm.push_refusal()) {
      log::info(kTarget, "peer took the full-state push again", {{"peer", addr}});
      fm.set_push_refusal(std::nullopt);
    }
  } else if (is_stale_refusal(*r)) {
    // Not a refusal of the state: the next push, numbered past it, is taken.
    fm.set_peer_state(PeerState::Standby);
  } else if (holds_hand_over(*r)) {
    // A standby that gave way hands over first and then pulls this box's state.
    log::debug(kTarget, "peer holds a hand-over; it takes the state once that is merged", {{"peer", addr}});
    fm.set_peer_state(PeerState::Standby);
  } else {
    fm.set_peer_state(PeerState::Standby);
    std::string why = r->body.is_string()                                   ? r->body.get<std::string>()
                      : r->body.is_object() && r->body.contains("error") && r->body["error"].is_string()
                          ? r->body["error"].get<std::string>()
                          : std::string();
    why = std::to_string(r->status) + (why.empty() ? "" : " " + why);
    // Said once while it lasts (the heartbeats go on meanwhile): the standby keeps an older
    // state, and a switchover would lose what it lacks.
    if (!fm.push_refusal())
      log::error(kTarget, "peer refused the full-state push; the standby is not in sync", {{"peer", addr}, {"error", why}});
    fm.set_push_refusal(std::move(why));
  }
  fm.set_peer_health(true, ok);
}

// Reads this box's own changes into its records between the looks the gated changes take,
// woken by a subscription of its own that never waits on the peer.
asio::awaitable<void> record_changes(AppState state, EventReceiver wake) {
  for (;;) {
    auto next = co_await wake.recv();
    if (std::holds_alternative<util::Closed>(next)) co_return;
    if (state.failover->changes().drain(state)) state.failover->persist_record_later();
  }
}

// One exchange of what an active box owes its standby: the full push when a store changed or
// events were lost, else the queued crosspoints (one request for many). A forward that failed
// is made good by a full push at once; one the peer refused as active itself is left to the
// meeting rules.
asio::awaitable<void> forward_step(const AppState& state, const std::string& secret, ForwardInbox& inbox,
                                   KeptConnection& link, PeerConditionLog& conditions) {
  FailoverManager& fm = *state.failover;
  const std::string addr = fm.runtime_state() ? std::string() : fm.status().peer_addr;
  // A full push waits until the peer's mirror has been heard: a store change meets the peer at
  // once rather than at the next tick (a peer still unheard gets the stores from the meeting
  // of a later tick). Forwarded crosspoints are ones this box switched, which a merge leaves to
  // it anyway.
  const bool heard = fm.peer_heard();
  bool full = false, meet_first = false;
  std::vector<std::string> dests;
  inbox.with_queue([&](ForwardQueue& q) {
    if (addr.empty()) return q.clear();
    if (q.wants_full() && heard) {
      full = true;
      return q.take_full();
    }
    meet_first = q.wants_full();
    q.drop_full();
    dests = q.take_dests();
  });
  if (meet_first) {
    co_await meet(state, addr, secret, conditions);
    // Heard now: the push covers the crosspoints taken too.
    full = fm.peer_heard() && !fm.runtime_state();
  }
  if (full) {
    co_await push_and_note(state, addr, secret, conditions);
    co_return;
  }
  // (No co_await inside a condition: g++ 12 evaluates it even when the condition is decided.)
  if (dests.empty()) co_return;
  const ForwardResult sent = co_await forward_crosspoints(state, link, addr, secret, dests);
  if (sent == ForwardResult::Failed && heard) inbox.with_queue([](ForwardQueue& q) { q.note_lost(); });
}

// How long one answer to the watch's heartbeat may take; the peer is down once it has not
// answered for `FailoverManager::kPeerTimeout`.
constexpr std::chrono::seconds kHeartbeatLimit{2};

// The heartbeat both boxes send, beside the task's own exchanges: it keeps the peer's health
// current and settles two active boxes that hear each other, at once, by the pair's rule.
asio::awaitable<void> watch_peer(AppState state, std::string secret) {
  FailoverManager& fm = *state.failover;
  const util::WaitClock& clock = *fm.clock();
  for (;;) {
    co_await clock.sleep(fm.heartbeat_every());
    const std::string addr = fm.status().peer_addr;
    if (addr.empty() || fm.starting() || fm.promoting()) continue;
    const auto sent = clock.now();
    auto hb = co_await util::within(clock, kHeartbeatLimit, peer_get(clock, addr, "/peer/heartbeat", secret));
    if (!hb || !*hb || (**hb).status != 200) {
      // Silent past the peer timeout: said here at once rather than at the task's next
      // exchange. A refused secret is the task's to say.
      if (hb && *hb && (**hb).status == 401) continue;
      if (fm.status().peer_up) continue;
      const std::string error = !hb    ? "no answer to the heartbeat"
                                : !*hb ? (*hb).error().message()
                                       : "status " + std::to_string((**hb).status);
      fm.note_peer_condition(PeerCondition::Unreachable, addr, error);
      continue;
    }
    const PeerReport rep = read_report((**hb).body);
    if (rep.boot == fm.boot_epoch()) continue;
    if (rep.state != "active" && rep.state != "standby") continue;
    fm.note_peer_promotions(rep.promotions);
    fm.note_peer_answer(rep.state == "active" ? PeerState::Active : PeerState::Standby);
    fm.note_peer_reached(addr);
    // A peer heard here before the task's meeting with it (a pair just started, the peer's
    // first answer after a cut): the meeting runs now, not at the next interval.
    if (!fm.peer_heard()) fm.request_full_push();
    // A peer being promoted asks this box to step down itself.
    if (rep.state != "active" || rep.promoting || fm.runtime_state() || !fm.peer_heard() || fm.promoting()) continue;
    const Settlement settled = settle(fm, rep);
    if (settled.decision == PairDecision::Active) {
      name_heal(fm, addr, settled, sent);
      continue;
    }
    // Said once what it hands over is on disk: a box killed at this line hands it over when
    // it is back. The demotion restarts the sync task, and this one with it.
    co_await give_way(state, false, [&] {
      log::warn(kTarget, "two active boxes: this box steps down", {{"peer", addr}, {"reason", settled.reason}});
    });
    co_return;
  }
}

asio::awaitable<void> pair_loop(AppState state, std::string secret) {
  FailoverManager& fm = *state.failover;
  const util::WaitClock& clock = *fm.clock();
  auto ex = co_await asio::this_coro::executor;
  fm.changes().attach(state);
  fm.changes().set_recording(state, !fm.runtime_state());
  if (fm.hand_over_due() && fm.runtime_state()) co_await hold_restored_changes(state);
  util::TaskHandle recorder = util::spawn_task(ex, record_changes(state, state.events.subscribe()));
  struct AbortOnExit {
    util::TaskHandle& t;
    ~AbortOnExit() { t.abort(); }
  } abort_recorder{recorder};
  util::TaskHandle watcher;
  if (fm.heartbeat_every() > util::WaitClock::duration::zero()) watcher = util::spawn_task(ex, watch_peer(state, secret));
  AbortOnExit abort_watcher{watcher};
  Interval interval(clock, kSyncInterval);
  JobPusher jobs(state, ex);
  // Read from the start, so that what changes during the meeting is forwarded after it.
  ForwardInbox inbox(ex, state.events.subscribe());
  // Salvos announce nothing on the event channel: their endpoints, and the watch that hears a
  // peer not yet met, ask for the push directly; so does a source numbered for a panel.
  fm.set_push_request(inbox.full_push_request());
  on_slots_appended(*state.source_slots, [weak = std::weak_ptr<FailoverManager>(state.failover)] {
    if (auto f = weak.lock()) f->note_unshared_change();
  });
  // An active box that already knows its peer (after a promotion, a merge) brings it in line now.
  if (!fm.runtime_state() && fm.peer_heard()) fm.request_full_push();
  PeerConditionLog conditions(fm);
  if (const std::string addr = fm.status().peer_addr; !addr.empty()) {
    if (!fm.peer_heard()) {
      co_await meet(state, addr, secret, conditions);
      fm.record_decision();
    } else if (fm.runtime_state() && !fm.take_handed_over()) {
      if (co_await hand_over_pending(state, addr, secret)) co_await pull(state, addr, secret);
    }
  }
  // The meeting decided, or the peer stayed silent for the client's limit: changes are served.
  fm.end_start();
  KeptConnection link(clock);
  for (;;) {
    // A due tick goes first: a steady stream of changes never holds up the full push or the
    // heartbeat by more than one interval.
    if (!interval.ready()) {
      if (inbox.closed()) co_return;
      if (inbox.take_jobs()) jobs.request();
      // One exchange carries all that queued up while the previous one ran.
      if (inbox.pending()) {
        co_await forward_step(state, secret, inbox, link, conditions);
        continue;
      }
      co_await (inbox.wait() || interval.due());
      continue;
    }
    interval.take();
    const std::string addr = fm.status().peer_addr;
    if (addr.empty()) continue;
    if (!fm.peer_heard()) {
      co_await meet(state, addr, secret, conditions);
      // Heard now: an active box brings the peer in line at once.
      if (fm.peer_heard() && !fm.runtime_state()) co_await push_and_note(state, addr, secret, conditions);
    } else if (fm.runtime_state()) {
      auto rep = co_await heartbeat(state, addr, secret, conditions);
      if (rep && rep->state == "standby") {
        co_await both_standby(state, addr, secret, *rep, conditions);
      } else if (rep) {
        conditions.note(PeerCondition::Fine, addr);
        if (rep->state == "active" && fm.pending_merge()) {
          if (co_await hand_over_pending(state, addr, secret)) co_await pull(state, addr, secret);
        } else {
          fm.set_peer_health(true, rep->generation.value_or(0) == fm.generation().load());
        }
      }
    } else {
      co_await push_and_note(state, addr, secret, conditions);
    }
    state.events.send(Event::of(Event::Kind::FailoverChanged));
  }
}

}  // namespace

asio::awaitable<void> Interval::due() {
  if (clock_.now() < next_) co_await clock_.sleep_until(next_);
}

bool Interval::ready() const { return clock_.now() >= next_; }

void Interval::take() {
  const auto now = clock_.now();
  next_ += period_;
  if (next_ <= now) next_ += period_ * ((now - next_) / period_ + 1);
}

void note_hand_over(const AppState& state, std::string_view peer) {
  FailoverManager& fm = *state.failover;
  // The peer decided by the rule from a heartbeat of this box; what this box last heard of its
  // count may be older than that.
  name_heal(fm, peer, Settlement{PairDecision::Active, "the peer gave way: its hand-over arrived"}, fm.clock()->now(), true);
}

asio::awaitable<bool> push_full(const AppState& state, std::string addr, std::string secret) {
  auto r = co_await push_full_reply(state, std::move(addr), std::move(secret));
  co_return r && r->status == 200;
}

asio::awaitable<void> run_sync(AppState state) {
  const std::shared_ptr<FailoverManager> state_failover = state.failover;
  std::string secret = state.failover->peer_secret();
  if (secret.empty()) {
    state_failover->end_start();
    co_return;
  }
  auto cancelled = co_await asio::this_coro::cancellation_state;
  // Aborting the task (promotion, demotion, a settings change, shutdown) is no failure.
  auto failed = [&](std::string_view what) {
    if (cancelled.cancelled() != asio::cancellation_type::none) return;
    log::error(kTarget, "peer sync task failed", {{"error", what}});
  };
  try {
    if (state.failover->role() == FailoverRole::Processor) {
      co_await registration_loop(std::move(state), std::move(secret));
    } else {
      co_await pair_loop(std::move(state), std::move(secret));
    }
  } catch (const asio::multiple_exceptions& e) {
    if (!is_abort(std::current_exception())) failed(e.what());
  } catch (const std::exception& e) {
    if (!is_abort(std::current_exception())) failed(e.what());
  }
  // A task that failed before its meeting must not hold the box's changes for good; an aborted
  // one leaves that to the task that replaced it.
  if (cancelled.cancelled() == asio::cancellation_type::none) state_failover->end_start();
}

}  // namespace peer

void FailoverManager::respawn_sync(AppState state) {
  util::TaskHandle old;
  std::optional<asio::any_io_executor> ex;
  {
    std::lock_guard lock(sync_mutex_);
    old = std::exchange(sync_task_, util::TaskHandle{});
    ex = executor_;
  }
  old.abort();
  if (role() == FailoverRole::Standalone && peer_secret().empty()) return;
  if (!ex) return;
  util::TaskHandle task = util::spawn_task(*ex, peer::run_sync(std::move(state)));
  util::TaskHandle stray;
  {
    std::lock_guard lock(sync_mutex_);
    stray = std::exchange(sync_task_, std::move(task));
  }
  stray.abort();
}

}  // namespace vestrel
