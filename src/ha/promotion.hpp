// Switching which box of a redundant pair is active: demotion to standby and promotion to
// active, each moving the engine's advertising, the standby flag and the sync task together.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string_view>

#include "app/state.hpp"
#include "ha/mirror.hpp"

namespace vestrel::peer {

// Engine dormant, standby, sync task restarted, failover_changed. Synchronous.
boost::asio::awaitable<void> demote(const AppState& state);
// The step-down the peer asks for: the change gate closes, the changes already admitted end,
// the state is taken, then demotion. The state goes back to the peer with the answer (with
// the base and the switched destinations a merge needs); both boxes hold it from then on.
boost::asio::awaitable<MergeSide> step_down(const AppState& state);
// This box gives way beside an active peer (the pair's rule, or the operator's demotion): the
// gate closes, the changes admitted end, what the box holds is kept for the peer to merge
// (the standby task hands it over before it takes the peer's state), then demotion. Called
// from the sync task itself (`within_sync`), the task goes on as the standby's instead of
// being restarted. `recorded` runs once what the box hands over is on disk, before it turns
// dormant: a line said there tells that a kill from then on loses nothing of it.
boost::asio::awaitable<void> give_way(const AppState& state, bool within_sync = false,
                                      const std::function<void()>& recorded = {});
// Runs `merge` off the I/O threads with the merge gate closed: the changes admitted before it
// have ended, and the ones that come meanwhile wait for it to end, so that none is applied
// under the merge and then overwritten by it.
boost::asio::awaitable<void> gated_merge(const AppState& state, std::function<void()> merge);
// Asks the peer to step down (bounded by the client's limit), then engine advertising, active,
// sync task restarted, failover_changed; goes ahead whatever the peer answered.
boost::asio::awaitable<void> promote(AppState state);

}  // namespace vestrel::peer
