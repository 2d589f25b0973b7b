// Videohub: the text codec (decoding, blocks, requests, dump, notices), text in and text out.
#include "control/videohub/codec.hpp"

#include <iterator>

#include <fmt/format.h>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vestrel::videohub {

namespace {

// Turns a client's bytes into Videohub requests and router state into text blocks. Input::feed
// runs each read through Decoder, which makes valid UTF-8 with plain line feeds, and cuts the
// gathered text at blank lines; parse_block then classifies one block. Decoder holds a split
// character or a trailing CR and Input the unfinished block, so the reads of a connection have to
// pass through the same Input in order. The block builders keep no state, and device_dump joins
// them into one text.
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of a trailing sequence that is a valid beginning of a UTF-8 character but not yet
// complete, so it has to wait for the next read; 0 when the text ends complete or invalid.
std::size_t unfinished_suffix(std::string_view s) {
  // A character has at most four bytes, so an unfinished one has at most three.
  const std::size_t max = std::min<std::size_t>(3, s.size());
  for (std::size_t k = 1; k <= max; ++k) {
    const auto lead = static_cast<unsigned char>(s[s.size() - k]);
    // Steps back over continuation bytes to the lead. For the ending E2 82 the lead is found at k
    // = 2 and needs 3 bytes, so 2 are held.
    if (is_continuation(lead)) continue;
    std::size_t need = 0;
    // The second byte has a narrower range after some leads, which rules out overlong forms,
    // surrogates and values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    // Also covers ASCII and invalid leads, whose need stays 0.
    if (need <= k) return 0;
    // ED A0 can never become a character, so it is not held back for bytes that could not complete
    // it.
    if (k >= 2) {
      const auto second = static_cast<unsigned char>(s[s.size() - k + 1]);
      if (second < lo || second > hi) return 0;
    }
    return k;
  }
  return 0;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && is_continuation(static_cast<unsigned char>(s[start])) && s.size() - start < 4) --start;
    std::size_t p = start;
    auto cp = util::decode_utf8(s, p);
    // Trimming stops at a sequence that does not decode or does not reach exactly to the end, so
    // invalid bytes are kept.
    if (!cp || p != s.size() || !util::is_unicode_whitespace(*cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// Pieces of a line separated by runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::optional<std::size_t> begin;
  while (pos < line.size()) {
    std::size_t at = pos;
    auto cp = util::decode_utf8(line, pos);
    // An undecodable byte is not white space and stays part of its piece.
    if (!cp) ++pos;
    const bool ws = cp && util::is_unicode_whitespace(*cp);
    if (ws && begin) {
      out.push_back(line.substr(*begin, at - *begin));
      begin.reset();
    } else if (!ws && !begin) {
      begin = at;
    }
  }
  if (begin) out.push_back(line.substr(*begin));
  return out;
}

// True when a line other than white space follows the block's first line.
bool has_lines(std::string_view block) {
  const std::size_t nl = block.find('\n');
  return nl != std::string_view::npos && !util::trim(block.substr(nl + 1)).empty();
}

}  // namespace

std::string ack() { return "ACK\n\n"; }
std::string nak() { return "NAK\n\n"; }

// Appends to `out` without clearing it. CR LF becomes LF, even when split between two reads, and a
// CR followed by anything else is kept.
void Decoder::feed(std::string_view bytes, std::string& out) {
  std::string joined;
  std::string_view in = bytes;
  if (!tail_.empty()) {
    joined = tail_ + std::string(bytes);
    in = joined;
  }
  const std::size_t keep = unfinished_suffix(in);
  const std::string text = util::lossy_utf8(in.substr(0, in.size() - keep));
  // `in` views the new bytes or the joined copy and not tail_ itself, so tail_ can be overwritten
  // here.
  tail_.assign(in.substr(in.size() - keep));

  std::string_view t = text;
  const bool more_follows = !tail_.empty();  // a held UTF-8 byte follows the decoded text
  // Settles a CR held from an earlier read. After "a\\r", a read of "\\nb" adds only "\\nb"; a
  // read of "b" adds the CR first. With no text and no held byte the CR goes on waiting.
  if (cr_) {
    cr_ = false;
    if (!t.empty() && t.front() == '\n') {
      out.push_back('\n');
      t.remove_prefix(1);
    } else if (t.empty() && !more_follows) {
      cr_ = true;
    } else {
      out.push_back('\r');
    }
  }
  out.reserve(out.size() + t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '\r') {
      out.push_back(t[i]);
    } else if (i + 1 < t.size() && t[i + 1] == '\n') {
      out.push_back('\n');
      ++i;
    } else if (i + 1 == t.size() && !more_follows) {
      // Only the next read can tell whether this CR belongs to a line end. A held UTF-8 byte would
      // already show that no LF follows.
      cr_ = true;
    } else {
      out.push_back('\r');
    }
  }
}

namespace {
std::vector<std::string> take_blocks_from(std::string& pending, std::size_t scan_from) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    // scan_from matters until the first cut passes it; from then on the search begins at the
    // current block.
    std::size_t pos = pending.find("\n\n", std::max(start, scan_from));
    if (pos == std::string::npos) break;
    std::string_view block(pending.data() + start, pos - start);
    // The block is copied because the view points into `pending`, which is erased below. Extra
    // blank lines between blocks yield nothing.
    if (!util::trim(block).empty()) out.emplace_back(block);
    start = pos + 2;
  }
  // One erase after the loop moves the remaining text once instead of once per block.
  pending.erase(0, start);
  return out;
}
}  // namespace

std::vector<std::string> take_blocks(std::string& pending) { return take_blocks_from(pending, 0); }

std::vector<std::string> Input::feed(std::string_view bytes) {
  // Text already searched cannot hold a block end, except one that the new text completes.
  const std::size_t scan_from = pending_.empty() ? 0 : pending_.size() - 1;
  // scan_from has to be taken before this call lengthens pending_. With "PING:\\n" held, the
  // search starts at index 5 and finds the pair once another "\\n" arrives.
  decoder_.feed(bytes, pending_);
  return take_blocks_from(pending_, scan_from);
}

// Strips a CR, then white space, then colons, so "PING: " and "PING:" both give "PING". The
// comparison in parse_block is exact and case-sensitive.
std::string_view block_header(std::string_view block) {
  std::string_view line = block.substr(0, block.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trim_end(line);
  while (!line.empty() && line.back() == ':') line.remove_suffix(1);
  return line;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // One leading plus is accepted; a plus alone leaves nothing and gives none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap. With v at 1844674407370955161 a final 5 gives
    // exactly the maximum, while a final 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The header alone picks the kind; a header that no branch names leaves the default kind of
// Request.
Request parse_block(std::string_view block) {
  const std::string_view header = block_header(block);
  Request req;
  if (header == "PING") {
    req.kind = Request::Kind::Ping;
  } else if (header == "VIDEO OUTPUT ROUTING") {
    req.kind = Request::Kind::Routing;
    std::size_t nl = block.find('\n');
    std::string_view rest = nl == std::string_view::npos ? std::string_view{} : block.substr(nl + 1);
    while (!rest.empty()) {
      nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      auto pieces = split_whitespace(line);
      // Pieces after the second are ignored.
      if (pieces.size() < 2) continue;
      auto out = parse_u64(pieces[0]);
      auto in = parse_u64(pieces[1]);
      // A line that does not parse is skipped without losing the others: "0 3", "x 4", "1 2" give
      // the routes 0 to 3 and 1 to 2.
      if (out && in) req.routes.emplace_back(*out, *in);
    }
  } else if (header == "INPUT LABELS" || header == "OUTPUT LABELS" || header == "VIDEO OUTPUT LOCKS") {
    // Labels come from the NDI and destination names and no lock is kept: a change cannot be
    // made, and acknowledging it would let the client believe it was.
    req.kind = has_lines(block) ? Request::Kind::Refused : Request::Kind::Status;
  } else if (header == "VIDEO MONITORING OUTPUT ROUTING" || header == "SERIAL PORT ROUTING") {
    req.kind = Request::Kind::Ignored;
  }
  // A routing header without lines asks for the current state. Lines that all fail to parse still
  // leave a Routing request, with no routes.
  if (req.kind == Request::Kind::Routing && !has_lines(block)) req.kind = Request::Kind::Status;
  if (req.kind == Request::Kind::Status) req.status = std::string(header);
  return req;
}

std::string label(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    const std::size_t at = pos;
    auto cp = util::decode_utf8(name, pos);
    if (!cp) {
      // Each undecodable byte becomes one replacement character, and reading resumes at the byte
      // after it.
      util::append_utf8(out, U'\uFFFD');
      pos = at + 1;
    } else if (util::is_control(*cp)) {
      // A line feed inside a name would otherwise start a new line or end the block early.
      out.push_back(' ');
    } else {
      out.append(name.substr(at, pos - at));
    }
  }
  return out;
}

std::string input_labels_block(std::span<const std::optional<std::string>> inputs) {
  std::string out = "INPUT LABELS:\n";
  auto it = std::back_inserter(out);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i]) {
      fmt::format_to(it, "{} {}\n", i, label(*inputs[i]));
    } else {
      fmt::format_to(it, "{} Input {}\n", i, i + 1);
    }
  }
  // The blank line ends the block; without it a client would read the next header as part of this
  // one.
  out += "\n";
  return out;
}

std::string output_labels_block(std::span<const std::string> names) {
  std::string out = "OUTPUT LABELS:\n";
  auto it = std::back_inserter(out);
  for (std::size_t i = 0; i < names.size(); ++i) fmt::format_to(it, "{} {}\n", i, label(names[i]));
  out += "\n";
  return out;
}

std::string routing_block(std::size_t outputs, const Routing& routing) {
  // Outputs without a source, or missing from the routing, are shown on input 0, so each output
  // still gets its line. Entries beyond the output count are dropped.
  std::vector<std::size_t> input(outputs, 0);
  for (const auto& [d, slot] : routing)
    if (d < input.size() && slot) input[d] = *slot;
  std::string out = "VIDEO OUTPUT ROUTING:\n";
  auto it = std::back_inserter(out);
  for (std::size_t i = 0; i < outputs; ++i) fmt::format_to(it, "{} {}\n", i, input[i]);
  out += "\n";
  return out;
}

// Each output is reported with the same fixed state, in keeping with parse_block, which refuses
// lock changes.
std::string locks_block(std::size_t outputs) {
  std::string out = "VIDEO OUTPUT LOCKS:\n";
  auto it = std::back_inserter(out);
  for (std::size_t i = 0; i < outputs; ++i) fmt::format_to(it, "{} U\n", i);
  out += "\n";
  return out;
}

std::string device_dump(const Status& status) {
  const auto& names = status.outputs;
  std::string out;
  // Only an estimate to save reallocations; longer names still fit, as the string grows.
  out.reserve(256 + 48 * (status.inputs.size() + 3 * names.size()));
  auto it = std::back_inserter(out);
  fmt::format_to(it, "PROTOCOL PREAMBLE:\nVersion: {}\n\n", kProtocolVersion);
  // The counts come from the same status as the blocks below, so they match the number of lines
  // there.
  fmt::format_to(it,
                 "VIDEOHUB DEVICE:\nDevice present: true\nModel name: Vestrel\nFriendly name: Vestrel\n"
                 "Unique ID: vestrel\nVideo inputs: {}\nVideo outputs: {}\n\n",
                 status.inputs.size(), names.size());
  out += input_labels_block(status.inputs);
  out += output_labels_block(names);
  out += routing_block(names.size(), status.routing);
  out += locks_block(names.size());
  // Clients wait for this block before they take the connection as ready.
  out += "END PRELUDE:\n\n";
  return out;
}

// Uses the header of the full routing block but lists just the changed output, so output 2 on
// input 5 reads "2 5".
std::string change_notice(std::size_t output, std::size_t input) {
  return fmt::format("VIDEO OUTPUT ROUTING:\n{} {}\n\n", output, input);
}

}  // namespace vestrel::videohub
