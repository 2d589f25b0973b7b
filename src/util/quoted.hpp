// The quoted form in which messages name a value: between double quotes, with backslash escapes.
#pragma once
#include <string>
#include <string_view>

namespace vestrel::util {

// "\"" + text with \" \\ \t \r \n \0 escapes and \u{hex} for other control or non-printable
// characters + "\"". Invalid UTF-8 bytes are written as \x{hex}.
std::string quoted(std::string_view text);

// The escapes of `quoted` without the surrounding quotes.
void append_escaped(std::string& out, std::string_view text);

// True for characters that the quoted form writes as \u{...}.
bool is_non_printable(char32_t cp);

}  // namespace vestrel::util
