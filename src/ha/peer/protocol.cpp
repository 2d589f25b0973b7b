// The peer protocol's request bytes and reply split.
#include "ha/peer/protocol.hpp"

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vestrel::peer {

namespace {

// Builds the peer's request bytes and takes its reply apart. format_request refuses a control byte
// in the host or secret before it formats anything; bytes from 0x80 up pass, as the check reads
// them unsigned. A reply goes through split_response for status and body, its head through
// reply_framing for where the body ends, and the body through reply_value for its JSON. No state
// is kept between calls, and failures come back as an empty optional or a PeerError.
bool header_safe(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The length check comes before the sum: five digits give at most 99999, so v cannot overflow
// before the range check. "+200" and "00200" both give 200, "65536" gives nothing, and neither
// does a lone "+".
std::optional<std::uint16_t> parse_status(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty() || piece.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::expected<std::string, PeerError> format_request(std::string_view host, std::string_view method,
                                                     std::string_view path, std::string_view secret,
                                                     std::string_view body, bool keep_alive) {
  if (!header_safe(host) || !header_safe(secret)) return std::unexpected(PeerError::invalid_header());
  std::string out = fmt::format(
      "{} {} HTTP/1.1\r\nHost: {}\r\nConnection: {}\r\nx-peer-secret: {}\r\nContent-Type: "
      "application/json\r\nContent-Length: {}\r\n\r\n",
      method, path, host, keep_alive ? "keep-alive" : "close", secret, body.size());
  out.append(body);
  return out;
}

std::optional<SplitResponse> split_response(std::string_view bytes) {
  const std::size_t blank = bytes.find("\r\n\r\n");
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view head = bytes.substr(0, blank);
  // Only the status line is held to UTF-8, so odd bytes in a later header do not spoil the reply.
  // The CR left at its end counts as white space and ends a piece.
  if (std::size_t lf = head.find('\n'); lf != std::string_view::npos) head = head.substr(0, lf);
  if (!util::is_valid_utf8(head)) return std::nullopt;
  // The second piece between runs of white space.
  std::size_t i = 0;
  while (i < head.size() && is_space(head[i])) ++i;
  while (i < head.size() && !is_space(head[i])) ++i;
  while (i < head.size() && is_space(head[i])) ++i;
  // For "HTTP/1.1 200 OK" i is 9 and end is 12; with nothing after the first piece the two are
  // equal.
  std::size_t end = i;
  while (end < head.size() && !is_space(head[end])) ++end;
  if (end == i) return std::nullopt;
  auto status = parse_status(head.substr(i, end - i));
  if (!status) return std::nullopt;
  return SplitResponse{*status, bytes.substr(blank + 4)};
}

std::optional<ReplyFraming> reply_framing(std::string_view head) {
  ReplyFraming out;
  bool chunked = false;
  // Starting at the first LF skips the status line; a head without one has no headers and falls
  // through to the close.
  std::size_t pos = head.find('\n');
  while (pos != std::string_view::npos && pos < head.size()) {
    const std::size_t next = head.find('\n', pos + 1);
    std::string_view line = head.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
    pos = next;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = util::to_lower_ascii(util::trim_ascii(line.substr(0, colon)));
    const std::string value = util::to_lower_ascii(util::trim_ascii(line.substr(colon + 1)));
    if (name == "content-length") {
      // Nineteen digits are at most 9999999999999999999, which fits 64 bits, so stoull cannot
      // throw here.
      if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
      const std::size_t n = std::stoull(value);
      // The same length given twice is accepted.
      if (out.length && *out.length != n) return std::nullopt;
      out.length = n;
    } else if (name == "connection") {
      // A search rather than a comparison, so that "keep-alive, close" counts too.
      if (value.find("close") != std::string::npos) out.closes = true;
    } else if (name == "transfer-encoding") {
      chunked = true;
    }
  }
  // A chunked body is read to the close like one without a length.
  if (chunked) out.length.reset();
  // Decided after the loop, since the headers may come in either order.
  if (!out.length) out.closes = true;
  return out;
}

std::expected<nlohmann::json, PeerError> reply_value(std::string_view body) {
  bool blank = true;
  for (char c : body) blank = blank && is_space(c);
  if (blank) return nlohmann::json();
  auto value = json::parse<nlohmann::json>(body);
  if (value) return std::move(*value);
  if (value.error().too_deep())
    return std::unexpected(PeerError::bad_body("peer reply nested too deep"));
  return nlohmann::json();
}

}  // namespace vestrel::peer
