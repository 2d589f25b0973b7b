// SW-P-08 router control over TCP: the byte codec (deframing, framing, request decoding and
// answers) and the server that puts it on a socket. One matrix, one level.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "config/config.hpp"
#include "control/view.hpp"
#include "control/frame.hpp"
#include "util/task.hpp"

namespace vestrel::swp08 {

inline constexpr std::uint8_t DLE = 0x10;
inline constexpr std::uint8_t STX = 0x02;
inline constexpr std::uint8_t ETX = 0x03;
inline constexpr std::uint8_t ACK = 0x06;
inline constexpr std::uint8_t NAK = 0x15;

// A message on the wire or a received frame, one char per byte.
using Bytes = std::string;

struct Deframed {
  std::vector<Bytes> frames;  // unstuffed bodies: command, data, byte count, checksum
  std::size_t consumed = 0;   // bytes to drop from the front of the input
};

// The complete frames at the front of `input`. The result does not depend on how the input
// was split into reads, provided the unconsumed rest is kept and prefixed to the next read.
Deframed parse_frames(std::string_view input);

// DLE STX, the stuffed body (command, data, byte count, checksum), DLE ETX.
Bytes frame(std::uint8_t command, std::span<const std::uint8_t> data);
inline Bytes frame(std::uint8_t command, std::initializer_list<std::uint8_t> data) {
  return frame(command, std::span<const std::uint8_t>(data.begin(), data.size()));
}

Bytes ack();  // DLE ACK
Bytes nak();  // DLE NAK

// What a frame asks for, before the router is consulted.
struct Request {
  enum class Kind {
    Invalid,      // byte count or checksum wrong: DLE NAK
    Ignored,      // unknown command or too short: DLE ACK only
    Interrogate,  // 01 / 81
    Connect,      // 02 / 82
    TallyDump,    // 15 / 95
  };
  Kind kind = Kind::Invalid;
  bool extended = false;
  std::size_t dest = 0;
  std::size_t source = 0;
  bool operator==(const Request&) const = default;
};
Request decode(std::string_view frame);

// The crosspoint message of one destination: the normal command (03 tally, 04 connected) while
// both numbers fit in 10 bits, else its extended form (83, 84).
Bytes crosspoint_message(std::uint8_t normal_command, std::size_t dest, std::size_t source);

// The tally dump messages (17 or 97) for a table of sources, one per destination.
std::vector<Bytes> tally_dump_messages(std::span<const std::uint16_t> sources, bool extended);

// Answers one frame: DLE NAK, or DLE ACK followed by any replies. Connects are applied.
std::vector<Bytes> handle_frame(const ControlContext& ctx, std::string_view frame);
std::vector<Bytes> tally_dump(const ControlContext& ctx, bool extended);

// The message every client is sent for a `routed` event; nothing when the destination is not
// in the list.
std::optional<Bytes> routed_message(const ControlContext& ctx, std::string_view dest,
                                    const std::optional<std::string>& source);

// A crosspoint-connected message for every destination: what a client that missed some is
// sent once it reads again.
Bytes routing_state(const ControlContext& ctx);

// Starts the SW-P-08 server task on `ex`: binds `addr` and serves every client until aborted.
util::TaskHandle spawn(const boost::asio::any_io_executor& ex, ControlContext ctx, util::SocketAddr addr,
                       control_server::ServerOptions opts = {});

}  // namespace vestrel::swp08
