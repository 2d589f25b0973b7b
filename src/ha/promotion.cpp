// Demotion and promotion. The peer is asked to step down before this box advertises, so two
// boxes are active at once only when the peer cannot be reached or refuses.
#include "ha/promotion.hpp"

#include <mutex>

#include <fmt/format.h>

#include "ha/failover_manager.hpp"
#include "ha/log_target.hpp"
#include "ha/mirror.hpp"
#include "ha/peer/client.hpp"
#include "ndi/backend.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/uuid.hpp"

namespace vestrel::peer {

namespace {
// Of a refusal's body, the log line shows this much.
constexpr std::size_t kBodyShown = 512;

std::string shown_body(const nlohmann::json& body) {
  std::string text = json::compact(body);
  if (text.size() <= kBodyShown) return text;
  std::size_t cut = kBodyShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "...";
}
}

boost::asio::awaitable<void> demote(const AppState& state) {
  // The engine's part runs off the caller's thread (an I/O thread of the API or the sync task).
  co_await util::offload([&] { state.backend->suspend_advertising(); });
  state.failover->set_runtime_state(true);
  // A role taken by command is decided: the respawned task's first meeting must not fall back
  // on the role the box started in when the peer happens to be silent.
  state.failover->end_deciding();
  state.failover->respawn_sync(state);
  state.events.send(Event::of(Event::Kind::FailoverChanged));
  log::info(kTarget, "failover: demoted to standby (advertising suspended)");
}

namespace {
// The gate closes first; the changes that passed it before are waited for (briefly), so what
// is taken holds every change this box acknowledged.
boost::asio::awaitable<MergeSide> close_gate_and_capture(const AppState& state) {
  FailoverManager& fm = *state.failover;
  fm.set_runtime_state(true);
  // A merge running is a change in flight too: what it takes from the peer goes with the rest.
  co_await fm.wait_while([&fm] { return fm.changes_in_flight() > 0 || fm.merging(); });
  MergeSide mine = capture_merge_side(state);
  // What it changed goes with what it hands over; as a standby it records nothing of its own.
  fm.changes().set_recording(state, false);
  fm.changes().reset(false);
  co_return mine;
}
}  // namespace

boost::asio::awaitable<MergeSide> step_down(const AppState& state) {
  FailoverManager& fm = *state.failover;
  fm.set_handed_over(true);
  MergeSide mine = co_await close_gate_and_capture(state);
  fm.set_pending_merge(nullptr);
  co_await demote(state);
  fm.persist_record_later();
  co_return mine;
}

boost::asio::awaitable<void> give_way(const AppState& state, bool within_sync, const std::function<void()>& recorded) {
  FailoverManager& fm = *state.failover;
  const bool was_active = !fm.runtime_state();
  // Already standby (a step-down the peer asked for came first): nothing more to give.
  if (!was_active && !within_sync) co_return;
  // From before the box turns standby until its hand-over is pending, it takes no mirror: what
  // the active peer forwards meanwhile stays in the peer's records, not in what is handed over.
  // Cleared however this ends too, so that a wait cut short leaves no mirror refused for good.
  struct Preparing {
    FailoverManager& fm;
    ~Preparing() { fm.set_preparing_hand_over(false); }
  } preparing{fm};
  if (was_active) fm.set_preparing_hand_over(true);
  MergeSide mine = co_await close_gate_and_capture(state);
  // A standby's state is its peer's mirror: nothing of its own to hand over.
  if (was_active) {
    mine.id = util::uuid_v4();
    fm.set_pending_merge(std::make_shared<const MergeSide>(std::move(mine)));
  }
  fm.set_preparing_hand_over(false);
  // On disk before anything else happens: a box killed from here on hands the records over
  // when it is back.
  co_await util::offload([&] { fm.persist_record(); });
  if (recorded) recorded();
  if (!within_sync) {
    co_await demote(state);
    co_return;
  }
  co_await util::offload([&] { state.backend->suspend_advertising(); });
  state.events.send(Event::of(Event::Kind::FailoverChanged));
  log::info(kTarget, "failover: demoted to standby (advertising suspended)");
}

boost::asio::awaitable<void> gated_merge(const AppState& state, std::function<void()> merge) {
  FailoverManager& fm = *state.failover;
  // Opened again however this ends, so that a wait cut short leaves no change refused for good.
  fm.shut_merge_gate();
  struct Open {
    FailoverManager& fm;
    ~Open() { fm.open_merge_gate(); }
  } open{fm};
  co_await fm.wait_while([&fm] { return fm.changes_in_flight() > 0; });
  co_await util::offload([&] { merge(); });
}

boost::asio::awaitable<void> promote(AppState state) {
  FailoverManager& fm = *state.failover;
  // The standby task stops first: it must not meet the peer while the two change places.
  fm.stop_sync();
  // Only a standby takes the peer's state: an active box holds the newer one itself.
  const bool was_standby = fm.runtime_state();
  {
    std::lock_guard lock(fm.mirror_mutex());
    fm.set_promoting(true);
  }
  const std::uint64_t promotions = fm.count_promotion();
  const std::string peer = fm.status().peer_addr;
  const std::string secret = fm.peer_secret();
  if (!peer.empty()) {
    // An active box keeps its own state and merges the peer's changes into it: it asks for
    // what the merge needs beside the peer's state.
    std::string path = "/peer/demote?promotions=" + std::to_string(promotions);
    if (!was_standby) path += "&merge=1";
    auto r = co_await peer_post(*fm.clock(), peer, path, secret, nlohmann::json::object());
    if (r && r->status == 200) {
      log::info(kTarget, "promote: peer confirmed step-down", {{"peer", peer}});
      // What the peer acknowledged up to its step-down comes with the answer.
      if (auto theirs = merge_side_from_value(r->body)) {
        co_await gated_merge(state, [&] {
          if (was_standby) {
            accept_handed_over(state, theirs->state);
          } else {
            merge_peer_changes(state, *theirs, peer);
          }
        });
      }
    } else {
      const std::string other =
          r ? fmt::format("status {} body {}", r->status, shown_body(r->body))
            : fmt::format("error {}", r.error().message());
      log::warn(kTarget, "promote: peer step-down not confirmed \u2014 forced takeover", {{"peer", peer}, {"other", other}});
    }
  }
  // What this box held when it last gave way, and the peer never took, is merged into what it
  // holds now.
  co_await gated_merge(state, [&] {
    merge_own_pending(state);
    state.backend->resume_advertising();
  });
  // Records restored at start and never handed over are this box's own changes again.
  fm.clear_hand_over_due();
  // From here on what this box changes is its own.
  fm.changes().set_recording(state, true);
  fm.set_runtime_state(false);
  fm.set_promoting(false);
  fm.end_deciding();
  fm.respawn_sync(state);
  state.events.send(Event::of(Event::Kind::FailoverChanged));
  log::info(kTarget, "failover: promoted to active (advertising resumed, crosspoints re-asserted)");
}

}  // namespace vestrel::peer
