// The frames a server sends, and the frame-header follower of incoming websocket bytes.
#include "api/http/ws_frames.hpp"

#include <algorithm>

namespace vestrel::api {

// Builds outgoing frames and follows the headers of incoming ones. server_frame writes one frame
// and joined_frames copies several into one buffer, reserved at its full size first.
// WsFrameGuard::feed takes the client's bytes in order, split anywhere, and keeps its place in its
// fields between calls.
std::shared_ptr<const std::string> joined_frames(std::span<const std::shared_ptr<const std::string>> frames) {
  std::size_t bytes = 0;
  for (const auto& f : frames) bytes += f->size();
  std::string all;
  all.reserve(bytes);
  for (const auto& f : frames) all += *f;
  return std::make_shared<const std::string>(std::move(all));
}

std::string server_frame(std::uint8_t opcode, std::string_view payload) {
  std::string f;
  const std::uint64_t n = payload.size();
  // The longest header is 10 bytes: two, plus an eight-byte length.
  f.reserve(payload.size() + 10);
  f.push_back(static_cast<char>(0x80 | (opcode & 0x0f)));
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    // 126 announces a two-byte length, high byte first: 300 is sent as 126, 1, 44.
    f.push_back(static_cast<char>(126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  f.append(payload);
  return f;
}

WsFrameGuard::Fault WsFrameGuard::feed(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (fault_ == Fault::None && i < bytes.size()) {
    if (payload_left_ > 0) {
      const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, bytes.size() - i));
      payload_left_ -= skip;
      i += skip;
      continue;
    }
    header_[have_++] = bytes[i++];
    if (have_ < 2) continue;
    // Judged as soon as two bytes are there, without waiting for the rest of the header.
    if ((header_[1] & 0x80) == 0) {
      fault_ = Fault::Unmasked;
      break;
    }
    const std::uint8_t len7 = header_[1] & 0x7f;
    const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    // The last four bytes are the mask key, so the header takes 6, 8 or 14 bytes, and header_
    // holds the longest.
    if (have_ < 2 + ext + 4) continue;
    std::uint64_t len = len7;
    if (ext > 0) {
      len = 0;
      for (std::size_t k = 0; k < ext; ++k) len = (len << 8) | header_[2 + k];
    }
    have_ = 0;
    // Data frames (continuation, text, binary) add up to a message; control frames do not.
    const std::uint8_t opcode = header_[0] & 0x0f;
    // A text or binary frame starts a new message, and continuations add to it: frames of 10 and
    // 20 bytes count as 30.
    if (opcode == 0x1 || opcode == 0x2) message_ = 0;
    if (opcode <= 0x2) message_ += len;
    if (len > kFrameMax || (opcode <= 0x2 && message_ > message_max_)) {
      fault_ = Fault::TooBig;
      break;
    }
    payload_left_ = len;
  }
  return fault_;
}

}  // namespace vestrel::api
