// The bytes of the peer protocol, free of any I/O: the one request form a box sends to its
// peer and the split of the peer's reply into status and body.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vestrel::peer {

// Errors of a peer exchange; `message()` is what callers log.
struct PeerError {
  enum class Kind { TimedOut, InvalidData, InvalidInput, Io };
  Kind kind = Kind::Io;
  std::string text;

  static PeerError timed_out() { return {Kind::TimedOut, "peer request timed out"}; }
  static PeerError malformed() { return {Kind::InvalidData, "malformed HTTP response"}; }
  static PeerError invalid_header() { return {Kind::InvalidInput, "invalid header value"}; }
  static PeerError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static PeerError bad_body(std::string t) { return {Kind::InvalidData, std::move(t)}; }

  const std::string& message() const { return text; }
  bool operator==(const PeerError&) const = default;
};

// The error text of a box that is active itself when a mirror is pushed to it: the pusher
// recognises two active boxes by it.
inline constexpr std::string_view kActiveConflict = "this box is active; refusing a mirror push";

// A standby that already applied a mirror of that number from the same box.
inline constexpr std::string_view kStaleMirror = "stale mirror generation";

// The error text of a box that is not the active one when the other box hands over what it
// held for a merge: the sender keeps it and tries again.
inline constexpr std::string_view kNotActiveForMerge = "this box is not active; nothing merged";

// A standby that gave way holds what it changed until its peer has merged it: it takes no mirror
// meanwhile (what it would acknowledge could be merged over), and the active box keeps its own
// records of what it sent.
inline constexpr std::string_view kHandOverHeld = "this box holds a hand-over for the active box; no mirror taken";

// The whole exchange is bounded by this, and at most this many reply bytes are read.
inline constexpr std::uint64_t kReplyLimit = 8 * 1024 * 1024;

// "METHOD PATH HTTP/1.1", Host, "Connection: close" ("keep-alive" for a kept connection),
// x-peer-secret, Content-Type and Content-Length, each ended by CR LF, a blank line, then the
// body. An address or secret with a control character (CR and LF among them) would let
// configuration text add headers: such a request is refused with "invalid header value".
std::expected<std::string, PeerError> format_request(std::string_view host, std::string_view method,
                                                     std::string_view path, std::string_view secret,
                                                     std::string_view body, bool keep_alive = false);

// How a reply on a kept connection ends, from its head (the bytes before CR LF CR LF): after
// `length` body bytes (Content-Length), or at the close when it gives none; `closes` when the
// connection cannot carry another request (a "Connection: close", or no length). Nothing
// when the head gives two different lengths or one that is not a decimal number.
struct ReplyFraming {
  std::optional<std::size_t> length;
  bool closes = false;
};
std::optional<ReplyFraming> reply_framing(std::string_view head);

struct SplitResponse {
  std::uint16_t status = 0;
  std::string_view body;  // into the bytes given
};

// Status from the second white-space piece of the line before the first CR LF CR LF (decimal
// 0-65535, an optional "+"), body after it; nothing when the reply is malformed.
std::optional<SplitResponse> split_response(std::string_view bytes);

// The body of a reply as a generic value, read with the request reader's depth limit, since
// whatever answers at the peer address is not authenticated: a body that is empty or not JSON
// is null; one nested deeper than a request body may be fails the exchange.
std::expected<nlohmann::json, PeerError> reply_value(std::string_view body);

}  // namespace vestrel::peer
