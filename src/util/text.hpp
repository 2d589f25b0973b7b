// Text rules shared by the stores, the settings and the HTTP frame: trimming, ASCII
// lower-casing, percent decoding and the one rule that cleans a name.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vestrel::util {

// Leading and trailing Unicode white space removed (the text must be valid UTF-8).
std::string_view trim(std::string_view text);

// Leading and trailing ASCII white space (space, tab, CR, LF, FF, VT) removed.
std::string_view trim_ascii(std::string_view text);

std::string to_lower_ascii(std::string_view text);

// The items with `separator` between each two.
std::string join(const std::vector<std::string>& items, std::string_view separator);

// Percent escapes decoded ("%" not followed by two hex digits stays as it is); with
// `plus_as_space` a "+" becomes a blank, as in form-encoded queries.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// The name-cleaning rule of every store: invalid UTF-8 replaced, Unicode white space
// trimmed, control characters dropped, then at most `max` characters kept (each step once,
// in that order).
std::string clean_name(std::string_view text, std::size_t max);

}  // namespace vestrel::util
