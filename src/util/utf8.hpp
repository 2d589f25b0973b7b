// UTF-8 decoding and the character classes that names, settings and log lines are checked against.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vestrel::util {

// Decodes the code point at `pos` of valid or invalid UTF-8; on success advances `pos`.
// Returns nothing (and leaves `pos`) for an invalid, overlong or surrogate sequence.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);

bool is_valid_utf8(std::string_view text);

void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp);

// U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t cp);

// Number of code points of valid UTF-8.
std::size_t char_count(std::string_view text);

// True when the text holds a Unicode white-space or control character.
bool has_whitespace_or_control(std::string_view text);

// The value of a hexadecimal digit, or -1.
int hex_value(char c);

// Replaces every invalid sequence by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace vestrel::util
