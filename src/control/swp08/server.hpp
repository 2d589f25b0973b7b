// The SW-P-08 server: the codec put on the control frame's sockets and answered from the
// numbered view of the router.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "control/frame.hpp"
#include "control/swp08/codec.hpp"
#include "control/view.hpp"
#include "util/task.hpp"

namespace vestrel::swp08 {

// Answers one frame: DLE NAK, or DLE ACK followed by any replies. Connects are applied, in
// the output's engine turn.
boost::asio::awaitable<std::vector<Bytes>> handle_frame(const ControlContext& ctx, std::string_view frame);

// The message every client is sent for a `routed` event; nothing when the destination is not
// in the list.
std::optional<Bytes> routed_message(const ControlContext& ctx, std::string_view dest,
                                    const std::optional<std::string>& source);

// Starts the SW-P-08 server task on `ex`: binds `addr` and serves every client until aborted.
util::TaskHandle spawn(const boost::asio::any_io_executor& ex, ControlContext ctx, util::SocketAddr addr,
                       control_server::ServerOptions opts = {});

}  // namespace vestrel::swp08
