// The peer sync task. One exchange at a time in the task itself; job pushes to processing
// nodes run in a task of their own, all nodes at once, so that neither a full push nor a
// forwarded crosspoint ever waits for a node.
#include "ha/sync.hpp"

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
#include "ha/mirror.hpp"
#include "ha/nodes.hpp"
#include "ha/peer/client.hpp"
#include "ndi/backend.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/task.hpp"

namespace vestrel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace peer {

namespace {

constexpr std::string_view kTarget = "vestrel::peer";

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
  // Written as text straight away: the largest snapshot is megabytes.
  std::string body = snapshot_to_text(build_snapshot(state, generation));
  auto r = co_await peer_request(*state.failover->clock(), std::move(addr), "POST", "/peer/state", std::move(secret),
                                 std::move(body));
  if (!r) {
    log::debug(kTarget, "peer full-state push failed", {{"error", r.error().message()}});
    co_return std::nullopt;
  }
  if (r->status != 200) log::debug(kTarget, "peer rejected full-state push", {{"code", r->status}});
  auto value = reply_value(r->body);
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

// The standby's first copy of its peer. A crosspoint the peer forwards while the reply is on its
// way may be newer than the snapshot: then the snapshot is dropped and pulled again, a few
// times at most (the peer's next full push follows within one interval anyway).
asio::awaitable<void> pull(const AppState& state, const std::string& addr, const std::string& secret) {
  FailoverManager& fm = *state.failover;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::uint64_t seen = fm.crosspoints_received();
    auto r = co_await peer_get(*fm.clock(), addr, "/peer/state", secret);
    if (!r || r->status != 200) co_return;
    auto snap = snapshot_from_value(r->body);
    if (!snap) co_return;
    // Applied here, not on the offload pool, so the check and the apply are one step.
    if (accept_pulled_snapshot(state, *snap, seen)) {
      state.events.send(Event::of(Event::Kind::FailoverChanged));
      co_return;
    }
    if (fm.crosspoints_received() == seen) co_return;  // stale, not overtaken
  }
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

// What the peer's answers say about the pair, for the warnings that go out once per change.
enum class PeerCondition { Unknown, Fine, BothActive, BothStandby, SecretRefused };

class PeerConditionLog {
 public:
  void note(PeerCondition c, std::string_view addr) {
    if (c == last_) return;
    last_ = c;
    switch (c) {
      case PeerCondition::BothActive: log::warn(kTarget, "peer is active too: two active boxes", {{"peer", addr}}); break;
      case PeerCondition::BothStandby: log::warn(kTarget, "peer is standby too: no box is active", {{"peer", addr}}); break;
      case PeerCondition::SecretRefused: log::warn(kTarget, "peer refused our secret (401)", {{"peer", addr}}); break;
      case PeerCondition::Unknown:
      case PeerCondition::Fine: break;
    }
  }

 private:
  PeerCondition last_ = PeerCondition::Unknown;
};

// The "state" member of a heartbeat reply, when it is a text.
std::optional<std::string> heartbeat_state(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("state");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool refuses_as_active(const JsonReply& r) {
  return r.status == 409 && r.body.is_object() && r.body.value("error", std::string()) == kActiveConflict;
}

bool pushes_full(Event::Kind k) {
  switch (k) {
    case Event::Kind::AccessChanged:
    case Event::Kind::NicknamesChanged:
    case Event::Kind::DestinationsChanged:
    case Event::Kind::AmplifiersChanged:
    case Event::Kind::SettingsChanged: return true;
    default: return false;
  }
}

// How the answer to a full push bears on the pair.
PeerCondition push_condition(const std::optional<JsonReply>& r) {
  if (!r) return PeerCondition::Unknown;
  if (r->status == 200) return PeerCondition::Fine;
  if (r->status == 401) return PeerCondition::SecretRefused;
  if (refuses_as_active(*r)) return PeerCondition::BothActive;
  return PeerCondition::Unknown;
}

std::size_t routed_count(const StateSnapshot& snap) {
  std::size_t n = 0;
  for (const auto& c : snap.crosspoints) n += c.source && !c.source->empty();
  return n;
}

// Before the first push of this process: the peer's answer decides how an active box starts.
// This box has pushed nothing in this boot, so a mirror its standby peer holds (a generation
// above 0, or routes) is from an earlier boot: its state is taken back before the first push would
// replace that mirror with an empty one. A peer that is active itself (promoted while this box
// was down) makes this box the standby. A peer that does not answer changes nothing.
asio::awaitable<void> start_up_exchange(const AppState& state, const std::string& addr, const std::string& secret,
                                        PeerConditionLog& conditions) {
  FailoverManager& fm = *state.failover;
  auto hb = co_await peer_get(*fm.clock(), addr, "/peer/heartbeat", secret);
  if (!hb) co_return;
  if (hb->status == 401) conditions.note(PeerCondition::SecretRefused, addr);
  if (hb->status != 200) co_return;
  const std::optional<std::string> peer_state = heartbeat_state(hb->body);
  if (peer_state == "active") {
    state.backend->suspend_advertising();
    fm.set_runtime_state(true);
    state.events.send(Event::of(Event::Kind::FailoverChanged));
    log::warn(kTarget, "peer is active; starting as standby", {{"peer", addr}});
    co_await pull(state, addr, secret);
    co_return;
  }
  if (peer_state != "standby") co_return;
  auto r = co_await peer_get(*fm.clock(), addr, "/peer/state", secret);
  if (!r || r->status != 200) co_return;
  auto snap = snapshot_from_value(r->body);
  // A standby's crosspoints come only from its active peer: routes forwarded before any full
  // push reached it count as a mirror too. A fresh standby's own stores are left alone.
  if (!snap || (snap->generation == 0 && routed_count(*snap) == 0)) co_return;
  apply_snapshot(state, *snap);
  // The pushes that follow go on from the peer's numbering of generations.
  fm.generation().store(snap->generation);
  log::info(kTarget, "restored state from peer",
            {{"peer", addr}, {"generation", snap->generation}, {"crosspoints", routed_count(*snap)}});
}

asio::awaitable<void> push_and_note(const AppState& state, const std::string& addr, const std::string& secret,
                                    PeerConditionLog& conditions) {
  auto r = co_await push_full_reply(state, addr, secret);
  conditions.note(push_condition(r), addr);
  const bool ok = r && r->status == 200;
  state.failover->set_peer_health(ok, ok);
}

asio::awaitable<void> pair_loop(AppState state, std::string secret) {
  FailoverManager& fm = *state.failover;
  const util::WaitClock& clock = *fm.clock();
  EventReceiver events = state.events.subscribe();
  Interval interval(clock, kSyncInterval);
  JobPusher jobs(state, co_await asio::this_coro::executor);
  PeerConditionLog conditions;
  const bool first_start = fm.take_first_sync_start();
  if (const std::string addr = fm.status().peer_addr; !addr.empty()) {
    if (fm.runtime_state()) {
      co_await pull(state, addr, secret);
    } else if (first_start) {
      co_await start_up_exchange(state, addr, secret, conditions);
    }
  }
  for (;;) {
    // The operator flattens the receiver's variant: Event, Lagged, Closed, or monostate for a tick.
    auto next = co_await (events.recv() || interval.due());
    if (std::holds_alternative<util::Closed>(next)) co_return;
    if (std::holds_alternative<util::Lagged>(next)) continue;
    if (const Event* ev = std::get_if<Event>(&next)) {
      const Event& e = *ev;
      if (e.kind == Event::Kind::AmplifiersChanged) jobs.request();
      if (fm.runtime_state()) continue;
      const std::string addr = fm.status().peer_addr;
      if (addr.empty()) continue;
      if (e.kind == Event::Kind::Routed) {
        (void)co_await peer_post(clock, addr, "/peer/route", secret, crosspoint_to_json(crosspoint_for(state, e.dest)));
      } else if (pushes_full(e.kind)) {
        co_await push_and_note(state, addr, secret, conditions);
      }
      continue;
    }
    interval.take();
    const std::string addr = fm.status().peer_addr;
    if (addr.empty()) continue;
    if (fm.runtime_state()) {
      auto r = co_await peer_get(clock, addr, "/peer/heartbeat", secret);
      if (r && r->status == 200) {
        // Two standbys: nothing is on air, so neither is in sync with anything.
        const bool peer_standby = heartbeat_state(r->body) == "standby";
        conditions.note(peer_standby ? PeerCondition::BothStandby : PeerCondition::Fine, addr);
        fm.set_peer_health(true, !peer_standby && heartbeat_generation(r->body) == fm.generation().load());
      } else {
        conditions.note(r && r->status == 401 ? PeerCondition::SecretRefused : PeerCondition::Unknown, addr);
        fm.set_peer_health(false, false);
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

void Interval::take() {
  const auto now = clock_.now();
  next_ += period_;
  if (next_ <= now) next_ += period_ * ((now - next_) / period_ + 1);
}

asio::awaitable<bool> push_full(const AppState& state, std::string addr, std::string secret) {
  auto r = co_await push_full_reply(state, std::move(addr), std::move(secret));
  co_return r && r->status == 200;
}

asio::awaitable<void> run_sync(AppState state) {
  std::string secret = state.failover->peer_secret();
  if (secret.empty()) co_return;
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
