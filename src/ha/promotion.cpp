// Demotion and promotion. The peer is asked to step down before this box advertises, so two
// boxes are active at once only when the peer cannot be reached or refuses.
#include "ha/promotion.hpp"

#include <mutex>

#include <fmt/format.h>

#include "ha/failover_manager.hpp"
#include "ha/mirror.hpp"
#include "ha/peer/client.hpp"
#include "ndi/backend.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace vestrel::peer {

namespace {
constexpr std::string_view kTarget = "vestrel::peer";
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

void demote(const AppState& state) {
  state.backend->suspend_advertising();
  state.failover->set_runtime_state(true);
  state.failover->respawn_sync(state);
  state.events.send(Event::of(Event::Kind::FailoverChanged));
  log::info(kTarget, "failover: demoted to standby (advertising suspended)");
}

boost::asio::awaitable<StateSnapshot> step_down(const AppState& state) {
  FailoverManager& fm = *state.failover;
  // The gate closes first; the changes that passed it before are waited for (briefly), so the
  // snapshot holds every change this box acknowledged.
  fm.set_runtime_state(true);
  fm.set_handed_over(true);
  for (int i = 0; i < 400 && fm.changes_in_flight() > 0; ++i) co_await fm.clock()->sleep(std::chrono::milliseconds(5));
  StateSnapshot snap = build_snapshot(state, fm.generation().load());
  demote(state);
  co_return snap;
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
    auto r = co_await peer_post(*fm.clock(), peer, "/peer/demote?promotions=" + std::to_string(promotions), secret,
                                nlohmann::json::object());
    if (r && r->status == 200) {
      log::info(kTarget, "promote: peer confirmed step-down", {{"peer", peer}});
      // What the peer acknowledged up to its step-down comes with the answer.
      if (was_standby && r->body.is_object()) {
        if (auto it = r->body.find("state"); it != r->body.end()) {
          if (auto snap = snapshot_from_value(*it)) accept_handed_over(state, *snap);
        }
      }
    } else {
      const std::string other =
          r ? fmt::format("status {} body {}", r->status, shown_body(r->body))
            : fmt::format("error {}", r.error().message());
      log::warn(kTarget, "promote: peer step-down not confirmed \u2014 forced takeover", {{"peer", peer}, {"other", other}});
    }
  }
  state.backend->resume_advertising();
  fm.set_runtime_state(false);
  fm.set_promoting(false);
  fm.respawn_sync(state);
  state.events.send(Event::of(Event::Kind::FailoverChanged));
  log::info(kTarget, "failover: promoted to active (advertising resumed, crosspoints re-asserted)");
}

}  // namespace vestrel::peer
