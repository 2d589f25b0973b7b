// The Videohub Ethernet protocol: the text codec (input decoding, blocks, request parsing, device
// dump, change notices), free of sockets and of the router.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vestrel::videohub {

inline constexpr std::string_view kProtocolVersion = "2.8";

std::string ack();  // "ACK\n\n"
std::string nak();  // "NAK\n\n"

// Turns the bytes of successive reads into text exactly as sent: a UTF-8 character or a CR LF
// pair split between two reads is joined again. Invalid sequences become U+FFFD.
class Decoder {
 public:
  // Appends the text of `bytes` to `out`; what may still continue in the next read is held.
  void feed(std::string_view bytes, std::string& out);
  // Bytes held back for the next read.
  std::size_t held() const { return tail_.size() + (cr_ ? 1 : 0); }

 private:
  std::string tail_;  // an unfinished UTF-8 sequence
  bool cr_ = false;   // a CR that may be the first half of CR LF
};

// Cuts every complete block (text ending in an empty line) off the front of `pending`; blocks
// that are empty or all white space are dropped. The rest stays pending.
std::vector<std::string> take_blocks(std::string& pending);

// The input side of one connection: decoder and pending text.
class Input {
 public:
  std::vector<std::string> feed(std::string_view bytes);
  // Unconsumed input in bytes, held bytes included.
  std::size_t pending() const { return pending_.size() + decoder_.held(); }

 private:
  Decoder decoder_;
  std::string pending_;
};

// The first line of a block without its trailing white space and colons.
std::string_view block_header(std::string_view block);

// What one block asks for.
struct Request {
  // Status: a routing, label or lock header with no lines, asking for that block. Refused: a
  // change of labels or locks, which this router cannot make.
  enum class Kind { Ping, Routing, Status, Ignored, Refused, Unknown };
  Kind kind = Kind::Unknown;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> routes;  // (output, input), in line order
  std::string status;  // Status: the header asked for
  bool operator==(const Request&) const = default;
};
Request parse_block(std::string_view block);

// An unsigned decimal: digits, one leading "+", no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// A label as a client may show it: control characters (CR and LF among them) become spaces.
std::string label(std::string_view name);

// The current source of every output, by number: (output, input slot or none).
using Routing = std::vector<std::pair<std::size_t, std::optional<std::size_t>>>;

// What the device status shows: the input labels by slot (none while a source is offline), the
// output labels and the routing.
struct Status {
  std::vector<std::optional<std::string>> inputs;
  std::vector<std::string> outputs;
  Routing routing;
};

// The whole status: preamble, device, labels, routing and locks.
std::string device_dump(const Status& status);

// The blocks of the status, each with its closing empty line.
std::string input_labels_block(std::span<const std::optional<std::string>> inputs);
std::string output_labels_block(std::span<const std::string> names);
std::string routing_block(std::size_t outputs, const Routing& routing);
std::string locks_block(std::size_t outputs);

// The routing block of one crosspoint change.
std::string change_notice(std::size_t output, std::size_t input);

}  // namespace vestrel::videohub
