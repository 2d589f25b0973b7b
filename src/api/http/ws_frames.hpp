// Follows the frame headers of what a websocket client sends, so that a frame or message the
// stream must refuse is seen before the websocket layer reads it (that layer would answer it
// with a close message of its own, and it has no limit on one frame).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vestrel::api {

// One whole unmasked frame as a server sends it: FIN, the opcode, the payload's length in its
// shortest form, the payload. Built once, it can go to any number of clients as it is.
std::string server_frame(std::uint8_t opcode, std::string_view payload);
// Frames one after the other in one buffer: one piece of memory for a socket to take.
std::shared_ptr<const std::string> joined_frames(std::span<const std::shared_ptr<const std::string>> frames);
inline constexpr std::uint8_t kTextFrame = 0x1;
inline constexpr std::uint8_t kBinaryFrame = 0x2;
inline constexpr std::uint8_t kPingFrame = 0x9;

class WsFrameGuard {
 public:
  static constexpr std::uint64_t kFrameMax = 16u << 20;
  enum class Fault { None, Unmasked, TooBig };

  // The bytes that followed the earlier ones; a fault, once found, stays.
  Fault feed(std::span<const std::uint8_t> bytes);
  // A message (its data frames together) longer than this is refused too.
  void limit_messages(std::uint64_t bytes) { message_max_ = bytes; }

 private:
  std::uint8_t header_[14] = {};
  std::size_t have_ = 0;  // header bytes collected of the current frame
  std::uint64_t payload_left_ = 0;
  std::uint64_t message_ = 0;  // payload of the current message so far
  std::uint64_t message_max_ = UINT64_MAX;
  Fault fault_ = Fault::None;
};

}  // namespace vestrel::api
