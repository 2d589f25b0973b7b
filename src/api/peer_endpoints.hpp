// The server side of the peer protocol: the shared-secret gate of every /peer route, the full
// state served and accepted, single crosspoints and the heartbeat.
#pragma once
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "api/http/messages.hpp"
#include "app/state.hpp"
#include "config/failover_role.hpp"
#include "ha/forward.hpp"
#include "ha/mirror.hpp"
#include "ha/nodes.hpp"
#include "ha/snapshot.hpp"

namespace vestrel::api::peer {

// The request presents the configured secret: "x-peer-secret" when it is visible text, else a
// "Bearer " or "bearer " token of `authorization`; compared by digest, so neither the content
// nor the length of the secret shows in the time taken. An empty secret admits nobody.
bool peer_authorized(const AppState& state, const Request& req);
// 401 {"error":"peer auth"}.
Response unauthorized();
// 409 {"error":"this box is active; refusing a mirror push"}.
Response active_conflict();
// The gate of the peer route group.
std::optional<Response> peer_gate(const AppState& state, const Request& req);

Response peer_state_get(const AppState& state, const Request& req);
// The apply writes store files: it runs on the offload pool.
boost::asio::awaitable<Response> peer_state_post(const AppState& state, const Request& req,
                                                 vestrel::peer::StateSnapshot snap);
boost::asio::awaitable<Response> peer_route(const AppState& state, const Request& req, vestrel::peer::Crosspoint c);
// POST /peer/routes {"crosspoints":[...]}: several forwarded crosspoints in one request.
boost::asio::awaitable<Response> peer_routes(const AppState& state, const Request& req,
                                             vestrel::peer::CrosspointBatch batch);
Response peer_heartbeat(const AppState& state, const Request& req);

// Only a member of a redundant pair steps down when its peer asks; the answer carries the state
// it acknowledged up to then ({"ok":true,"promotions":N,"state":snapshot}).
boost::asio::awaitable<Response> peer_demote(const AppState& state, const Request& req);
// The other box gave way and hands over what it held ({"state","base","base_crosspoints",
// "switched"}); an active box merges it into its own (400 for a body that is no such record,
// 409 on a box that is not the active one).
boost::asio::awaitable<Response> peer_merge(const AppState& state, const Request& req, vestrel::peer::MergeSide theirs);
Response peer_register(const AppState& state, const Request& req, vestrel::peer::RegisterReq body);
boost::asio::awaitable<Response> peer_jobs(const AppState& state, const Request& req, vestrel::peer::JobsReq body);

// 409 {"error":"not a redundant pair (role is R)"}.
Response not_a_pair(FailoverRole role);
bool is_pair_role(FailoverRole role);

}  // namespace vestrel::api::peer
