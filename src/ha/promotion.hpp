// Switching which box of a redundant pair is active: demotion to standby and promotion to
// active, each moving the engine's advertising, the standby flag and the sync task together.
#pragma once
#include <boost/asio/awaitable.hpp>

#include "app/state.hpp"
#include "ha/snapshot.hpp"

namespace vestrel::peer {

// Engine dormant, standby, sync task restarted, failover_changed. Synchronous.
void demote(const AppState& state);
// The step-down the peer asks for: the change gate closes, the changes already admitted end,
// the state is taken, then demotion. The state goes back to the peer with the answer.
boost::asio::awaitable<StateSnapshot> step_down(const AppState& state);
// Asks the peer to step down (bounded by the client's limit), then engine advertising, active,
// sync task restarted, failover_changed; goes ahead whatever the peer answered.
boost::asio::awaitable<void> promote(AppState state);

}  // namespace vestrel::peer
