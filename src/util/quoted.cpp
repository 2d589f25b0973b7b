// Quoted form of a text.
#include "util/quoted.hpp"

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace vestrel::util {

// Text is walked one decoded character at a time and its bytes are kept unless an escape is
// needed. Characters without a short escape go through is_non_printable, which asks is_control
// first, then a list of single code points, then ranges; quoted puts the double quotes around what
// append_escaped wrote.
bool is_non_printable(char32_t c) {
  if (is_control(c)) return true;
  switch (c) {
    case 0xA0: case 0xAD: case 0x061C: case 0x06DD: case 0x070F: case 0x08E2: case 0x1680:
    case 0x180E: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
    case 0x110BD: case 0x110CD: case 0xE0001:
      return true;
    default:
      break;
  }
  return (c >= 0x0600 && c <= 0x0605) || (c >= 0x0890 && c <= 0x0891) ||
         (c >= 0x2000 && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) ||
         (c >= 0xD800 && c <= 0xF8FF) || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE ||
         c == 0xFFFF || (c >= 0x13430 && c <= 0x1343F) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
         (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0020 && c <= 0xE007F) || c >= 0xF0000;
}

void append_escaped(std::string& out, std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    auto cp = decode_utf8(s, pos);
    // A byte that does not decode is written alone and decoding starts again at the very next
    // byte, wherever decode_utf8 left pos, so valid text after a broken byte survives: 0xFF
    // followed by "a" gives \x{ff}a.
    if (!cp) {
      out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(s[start]));
      pos = start + 1;
      continue;
    }
    switch (*cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_non_printable(*cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*cp));
        } else {
          // A decoded character ends at pos, so its original bytes are copied without encoding it
          // again.
          out.append(s.substr(start, pos - start));
        }
    }
  }
}

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  append_escaped(out, s);
  out.push_back('"');
  return out;
}

}  // namespace vestrel::util
