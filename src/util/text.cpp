// Text rules shared by the stores, the settings and the HTTP frame: trimming, ASCII
// lower-casing, percent decoding and the one rule that cleans a name.
#include "util/text.hpp"

#include "util/utf8.hpp"

namespace vestrel::util {

namespace {
// Decodes the code point that ends at `end` (exclusive); returns its start.
std::size_t prev_start(std::string_view s, std::size_t end) {
  // The end must be above 0. For U+3000 (E3 80 80) ending at 3 the index goes 2, 1, 0 and stops at
  // E3; the start is at most four bytes before the end.
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
  return i;
}
}  // namespace

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t p = begin;
    auto cp = decode_utf8(s, p);
    if (!cp || !is_unicode_whitespace(*cp)) break;
    begin = p;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = prev_start(s, end);
    std::size_t p = start;
    auto cp = decode_utf8(s, p);
    // When p falls short of end, stray bytes follow the decoded character: for a blank followed by
    // a lone 0x80, cutting at start would drop the stray byte along with the blank.
    if (!cp || p != end || !is_unicode_whitespace(*cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string_view trim_ascii(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  // The rule does not depend on the locale, and the bytes of multi-byte characters stay as they
  // are.
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// Works in one pass and does not look at its output again: "%2541" gives "%41", and "%2B" gives
// "+" even with plus_as_space.
std::string percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (plus_as_space && c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The limit counts code points, not bytes, and dropped control characters do not use it up: with a
// max of 2, "a", U+0001, "bc" gives "ab".
std::string clean_name(std::string_view text, std::size_t max) {
  std::string owned;
  if (!is_valid_utf8(text)) {
    owned = lossy_utf8(text);
    // The view now points into owned, which therefore has to live as long as the loop below reads
    // it.
    text = owned;
  }
  std::string_view t = trim(text);
  std::string out;
  out.reserve(t.size());
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (pos < t.size() && kept < max) {
    std::size_t start = pos;
    auto cp = decode_utf8(t, pos);
    if (!cp) {
      pos = start + 1;
      continue;
    }
    if (is_control(*cp)) continue;
    out.append(t.substr(start, pos - start));
    ++kept;
  }
  return out;
}

}  // namespace vestrel::util
