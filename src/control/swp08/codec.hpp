// SW-P-08 router control: the byte codec (deframing, framing, request decoding, the messages of
// the answers), free of sockets and of the router. One matrix, one level.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The input side of one connection: the complete frames of each read, the rest held for the next.
class Input {
 public:
  std::vector<Bytes> feed(std::string_view chunk);
  // Bytes held for the next read.
  std::size_t pending() const { return buffer_.size(); }

 private:
  Bytes buffer_;
};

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

// The current source of every destination, by number: (destination, source slot or none).
using Routing = std::vector<std::pair<std::size_t, std::optional<std::size_t>>>;

// The tally dump of a routing table, one source per destination (0 when none).
std::vector<Bytes> tally_dump(const Routing& routing, bool extended);

// True for the requests whose answer reads the routing (interrogate, tally dump).
bool reads_routing(const Request& req);

// The answer to a request with the routing as it stands: DLE NAK, or DLE ACK followed by any
// replies. A connect is answered by the ACK alone: applying it is the caller's part.
std::vector<Bytes> answer(const Request& req, const Routing& routing);

// A crosspoint-connected message for every destination: what a client that missed some is
// sent once it reads again.
Bytes routing_state(const Routing& routing);

}  // namespace vestrel::swp08
