// The one rule for texts that arrive from outside to name something (a destination, a salvo and
// its routes, a nickname and its id, an amplifier, a failover, a group, an address): how long
// they may be and which characters they may hold. The JSON reader, every endpoint and the peer's
// snapshot read go through it, so a box never holds a text its peer would refuse.
#pragma once
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vestrel::util {

// Bytes of UTF-8 in one text. Far above any name a broadcast engineer gives (the stores cut
// names to 64 or 100 characters), and low enough that a full store stays well inside what a
// peer takes in one reply.
inline constexpr std::size_t kMaxTextBytes = 1024;

// "longer than 1024 bytes", or none.
std::optional<std::string> text_length_fault(std::string_view text);

// Why `text` cannot name something: too long, or a control character (U+0000 to U+001F,
// U+007F to U+009F) in it once the white space around it is left aside; with `comma_free`, a comma too (the NDI configuration file lists
// groups and addresses comma-separated). None when it can.
std::optional<std::string> name_fault(std::string_view text, bool comma_free = false);

// One text that names something, with the member it came in (for the fault's text) and whether
// a comma is refused too (groups and addresses end up in comma-separated lists).
struct NamedText {
  std::string_view member;
  std::string_view value;
  bool comma_free = false;
};

// "<member>: <fault>" for the first of `texts` that name_fault refuses; none when all pass.
// Requests and store files are held to it alike.
std::optional<std::string> names_fault(std::initializer_list<NamedText> texts);

}  // namespace vestrel::util
