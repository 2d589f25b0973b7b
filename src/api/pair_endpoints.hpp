// The administrator's side of a redundant pair: promotion and demotion of this box, and the
// processing nodes registered with it. (The source-failover outputs have their own endpoints.)
#pragma once
#include <boost/asio/awaitable.hpp>

#include "api/http/messages.hpp"
#include "api/http/router.hpp"
#include "app/state.hpp"
#include "ha/changes.hpp"

namespace vestrel::api {

// POST /failover/promote, POST /failover/demote (admin): {"failover_status":F,"ok":true}, or
// 409 for a box outside a pair.
boost::asio::awaitable<Response> failover_promote(const AppState& state, Request& req);
boost::asio::awaitable<Response> failover_demote(const AppState& state, Request& req);
// GET /failover/nodes (signed-in): [{"addr","capacity","id","role"}] ordered by id.
Response failover_nodes(const AppState& state, Request& req);

// The handler of a change to what the mirror replaces: on a standby it answers 409 {"error":
// "standby: make changes on the active box"} before anything else, since the active box's next
// push would undo the change.
Handler on_active_box(Handler h);
// That 409 answer, for a change refused on a standby elsewhere too.
Response standby_refusal();
// A change an endpoint acknowledges counts as a change of its entry in the pair's records even
// when it leaves the value as it was (a delete of what was not there): what the operator asked
// for is what a merge after a split keeps. Nothing without a pair.
void count_as_change(const AppState& state, vestrel::peer::ChangeRecorder::Entry entry, std::string_view key = {});

}  // namespace vestrel::api
