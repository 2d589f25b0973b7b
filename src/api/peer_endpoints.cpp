// The /peer endpoints. The secret gate runs before the body is read; a push is taken only by a
// standby, and only what differs from the box's own state is applied and announced.
#include "api/peer_endpoints.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>

#include "api/http/errors.hpp"
#include "api/http/extract.hpp"
#include "config/failover_role.hpp"
#include "ha/failover_manager.hpp"
#include "config/settings.hpp"
#include "ha/mirror.hpp"
#include "ha/pair_state.hpp"
#include "ha/peer/protocol.hpp"
#include "ha/promotion.hpp"
#include "ha/sync.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/text_limit.hpp"

namespace vestrel::api::peer {

namespace {

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view text) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

bool visible(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  return true;
}

std::string_view trim(std::string_view v) {
  auto ws = [](char c) { return c == ' ' || c == '\t'; };
  while (!v.empty() && ws(v.front())) v.remove_prefix(1);
  while (!v.empty() && ws(v.back())) v.remove_suffix(1);
  return v;
}

std::optional<std::string_view> presented_token(const Request& req) {
  if (auto v = req.headers.get("x-peer-secret"); v && visible(*v)) return *v;
  auto auth = req.headers.get("authorization");
  if (!auth || auth->empty() || !visible(*auth) || auth->size() < 7) return std::nullopt;
  if (!auth->starts_with("Bearer ") && !auth->starts_with("bearer ")) return std::nullopt;
  std::string_view token = trim(auth->substr(7));
  if (token.empty()) return std::nullopt;
  return token;
}

Response no_pair_state() { return error_reply(503, "failover state unavailable"); }

Response hand_over_held() { return Response::json(409, nlohmann::json{{"error", vestrel::peer::kHandOverHeld}}); }

Response mirror_refusal(vestrel::peer::MirrorAccept why) {
  return why == vestrel::peer::MirrorAccept::HandOverHeld ? hand_over_held() : active_conflict();
}

}  // namespace

bool peer_authorized(const AppState& state, const Request& req) {
  if (!state.failover) return false;
  const std::string secret = state.failover->peer_secret();
  if (secret.empty()) return false;
  auto token = presented_token(req);
  if (!token) return false;
  const Digest a = sha256(*token);
  const Digest b = sha256(secret);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Response unauthorized() { return Response::json(401, nlohmann::json{{"error", "peer auth"}}); }

Response active_conflict() {
  return Response::json(409, nlohmann::json{{"error", vestrel::peer::kActiveConflict}});
}

std::optional<Response> peer_gate(const AppState& state, const Request& req) {
  if (peer_authorized(state, req)) return std::nullopt;
  return unauthorized();
}

Response peer_state_get(const AppState& state, const Request&) {
  if (!state.failover) return no_pair_state();
  Response r;
  r.status = 200;
  r.headers.set("content-type", "application/json");
  r.body = vestrel::peer::snapshot_to_ordered_text(vestrel::peer::build_snapshot(state, state.failover->generation().load()));
  return r;
}

boost::asio::awaitable<Response> peer_state_post(const AppState& state, const Request&,
                                                 vestrel::peer::StateSnapshot snap) {
  if (!state.failover) co_return no_pair_state();
  if (!state.failover->accepts_mirror()) co_return active_conflict();
  const auto accepted = co_await util::offload([&] { return vestrel::peer::accept_snapshot(state, snap); });
  if (accepted == vestrel::peer::MirrorAccept::NotStandby) co_return active_conflict();
  if (accepted == vestrel::peer::MirrorAccept::HandOverHeld) co_return hand_over_held();
  if (accepted == vestrel::peer::MirrorAccept::Stale)
    co_return Response::json(409, nlohmann::json{{"error", vestrel::peer::kStaleMirror}});
  state.events.send(Event::of(Event::Kind::FailoverChanged));
  co_return Response::json(200, nlohmann::json{{"generation", snap.generation}, {"ok", true}});
}

boost::asio::awaitable<Response> peer_route(const AppState& state, const Request&, vestrel::peer::Crosspoint c) {
  if (!state.failover) co_return no_pair_state();
  if (auto fault = vestrel::peer::crosspoint_fault(c)) co_return error_reply(400, *fault);
  // The engine calls run off the I/O threads, as POST /peer/routes runs them.
  const auto outcome = co_await util::offload([&] {
    const auto applied = vestrel::peer::accept_crosspoint(state, c);
    if (applied && *applied == vestrel::peer::ApplyOutcome::Applied) {
      const bool cleared = !c.source || c.source->empty();
      state.events.send(Event::routed(c.dest, cleared ? std::nullopt : c.source));
    }
    return applied;
  });
  if (!outcome) co_return mirror_refusal(outcome.error());
  co_return Response::json(200, nlohmann::json{{"ok", true}});
}

boost::asio::awaitable<Response> peer_routes(const AppState& state, const Request&, vestrel::peer::CrosspointBatch batch) {
  if (!state.failover) co_return no_pair_state();
  // Entries no API request could make are dropped, with one WARN for the batch; the rest is
  // applied.
  std::size_t dropped = 0;
  std::string first_fault;
  std::erase_if(batch.crosspoints, [&](const vestrel::peer::Crosspoint& c) {
    auto fault = vestrel::peer::crosspoint_fault(c);
    if (!fault) return false;
    if (dropped++ == 0) first_fault = *fault;
    return true;
  });
  if (dropped > 0)
    log::warn("vestrel::peer", "forwarded crosspoints refused: they break the API's text rules",
              {{"dropped", dropped}, {"first", first_fault}});
  // In the order given, each as POST /peer/route takes it; the engine calls run off the I/O
  // threads. A box that stops taking mirrors part-way refuses the rest.
  const auto taken = co_await util::offload([&]() -> std::expected<void, vestrel::peer::MirrorAccept> {
    for (const auto& c : batch.crosspoints) {
      const auto outcome = vestrel::peer::accept_crosspoint(state, c);
      if (!outcome) return std::unexpected(outcome.error());
      if (*outcome == vestrel::peer::ApplyOutcome::Applied) {
        const bool cleared = !c.source || c.source->empty();
        state.events.send(Event::routed(c.dest, cleared ? std::nullopt : c.source));
      }
    }
    return {};
  });
  if (!taken) co_return mirror_refusal(taken.error());
  co_return Response::json(200, nlohmann::json{{"ok", true}});
}

Response peer_heartbeat(const AppState& state, const Request&) {
  if (!state.failover) return no_pair_state();
  const FailoverStatus s = state.failover->status();
  // "boot" tells a box that its peer address leads back to itself; "promotions" which box was
  // active more recently. A box being promoted is already the active one: its stepping-down
  // peer must not find two standbys.
  return Response::json(200, nlohmann::json{{"boot", state.failover->boot_epoch()},
                                            {"generation", state.failover->generation().load()},
                                            {"promotions", state.failover->promotions()},
                                            {"promoting", state.failover->promoting()},
                                            {"role", std::string(role_name(s.role))},
                                            {"state", state.failover->accepts_mirror() ? "standby" : "active"}});
}

bool is_pair_role(FailoverRole role) { return role == FailoverRole::Primary || role == FailoverRole::Backup; }

Response not_a_pair(FailoverRole role) {
  return Response::json(409, nlohmann::json{{"error", "not a redundant pair (role is " + std::string(role_name(role)) + ")"}});
}

boost::asio::awaitable<Response> peer_demote(const AppState& state, const Request& req) {
  if (!state.failover) co_return no_pair_state();
  if (const FailoverRole role = state.failover->role(); !is_pair_role(role)) co_return not_a_pair(role);
  // The promoting peer's count ("promotions=N"), so that this box's next promotion goes past it;
  // "merge=1": the peer stays with its own state and merges this box's changes into it.
  bool merge = false;
  for (const auto& [key, value] : decode_query(req.query)) {
    if (key == "merge") merge = value == "1" || value == "true";
    if (key != "promotions") continue;
    auto n = parse_query_unsigned(value, vestrel::peer::kMaxPromotions);
    if (!n) co_return error_reply(400, "promotions: " + n.error());
    state.failover->note_peer_promotions(*n);
  }
  const vestrel::peer::MergeSide mine = co_await vestrel::peer::step_down(state);
  // {"changes","ok","promotions","state"}, sorted: the snapshot is its own text; the records
  // only when asked for.
  Response r;
  r.status = 200;
  r.headers.set("content-type", "application/json");
  std::string body = "{";
  if (merge) body += R"("changes":)" + vestrel::peer::changes_to_json(mine.changes).dump() + ",";
  body += R"("ok":true,"promotions":)" + std::to_string(state.failover->promotions()) + R"(,"state":)" +
          vestrel::peer::snapshot_to_text(mine.state);
  r.body = std::move(body) + "}";
  co_return r;
}

boost::asio::awaitable<Response> peer_merge(const AppState& state, const Request&, vestrel::peer::MergeSide theirs) {
  if (!state.failover) co_return no_pair_state();
  if (const FailoverRole role = state.failover->role(); !is_pair_role(role)) co_return not_a_pair(role);
  // Only the box that stays active merges. The merge closes the change gate itself (a change
  // that comes meanwhile lands after it) and counts as in flight: a step-down waits for it.
  auto not_active = [] { return Response::json(409, nlohmann::json{{"error", vestrel::peer::kNotActiveForMerge}}); };
  {
    // Its ticket goes at once: the gate waits for the changes in flight, this one among them.
    using Admission = FailoverManager::Admission;
    const auto admission = state.failover->admit_change().first;
    if (admission != Admission::Admitted && admission != Admission::Merging) co_return not_active();
  }
  const std::string peer = state.failover->status().peer_addr;
  vestrel::peer::note_hand_over(state, peer);
  vestrel::peer::MergeOutcome outcome;
  bool merged = false;
  co_await vestrel::peer::gated_merge(state, [&] {
    // Turned standby before the gate closed: nothing is merged into a mirror.
    if (state.failover->runtime_state()) return;
    outcome = vestrel::peer::merge_hand_over(state, theirs, peer);
    merged = true;
  });
  if (!merged) co_return not_active();
  state.failover->end_heal();
  // The merged state goes to the peer, now the standby, at once: what it acknowledges is shared.
  state.failover->request_full_push();
  co_return Response::json(200, nlohmann::json{{"conflicts", outcome.conflicts}, {"ok", true}, {"taken", outcome.taken}});
}

Response peer_register(const AppState& state, const Request&, vestrel::peer::RegisterReq body) {
  if (!state.failover) return no_pair_state();
  if (auto bad = refuse_names({{"node_id", body.node_id}, {"role", body.role}})) return std::move(*bad);
  // The address goes into the Host header of every job push to the node.
  if (!body.addr.empty() && !settings::is_host_port(body.addr)) return error_reply(400, "addr must be host:port");
  auto jobs = vestrel::peer::jobs_for(state, body.node_id);
  if (!state.failover->register_node(body.node_id, {body.addr, body.role, body.capacity})) {
    return error_reply(409, "too many processing nodes (max " + std::to_string(FailoverManager::kMaxNodes) + ")");
  }
  return Response::json(200, nlohmann::json{{"jobs", amplifiers::list_to_json(jobs)}, {"ok", true}});
}

boost::asio::awaitable<Response> peer_jobs(const AppState& state, const Request&, vestrel::peer::JobsReq body) {
  if (!state.failover) co_return no_pair_state();
  if (state.failover->role() != FailoverRole::Processor) co_return error_reply(409, "not a processing node");
  const std::size_t count = body.received;
  co_await util::offload([&] { vestrel::peer::apply_jobs(state, std::move(body.jobs)); });
  co_return Response::json(200, nlohmann::json{{"count", count}, {"ok", true}});
}

}  // namespace vestrel::api::peer
