// The Videohub server: the text codec put on the control frame's sockets and answered from the
// numbered view of the router.
#pragma once
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "control/frame.hpp"
#include "control/videohub/codec.hpp"
#include "control/view.hpp"
#include "util/task.hpp"

namespace vestrel::videohub {

// The whole status of the live router: preamble, device, labels, routing and locks.
std::string device_dump(const ControlContext& ctx);

// The routing block of every output: the answer to a routing status request, and what a
// client that missed changes is sent once it reads again.
std::string routing_state(const ControlContext& ctx);
// The block a status request names ("INPUT LABELS" and the like), from the live router.
std::string status_block(const ControlContext& ctx, std::string_view header);

// Answers one block, applying its routes (each in its output's engine turn): "ACK\n\n" or
// "NAK\n\n"; a status request gets "ACK\n\n" followed by the block it asked for.
boost::asio::awaitable<std::string> handle_block(const ControlContext& ctx, std::string_view block);

// Starts the Videohub server task on `ex`: binds `addr` and serves every client until aborted.
util::TaskHandle spawn(const boost::asio::any_io_executor& ex, ControlContext ctx, util::SocketAddr addr,
                       control_server::ServerOptions opts = {});

}  // namespace vestrel::videohub
