// Pieces of compact JSON text written straight into a string, for texts too large to build as
// a JSON value first.
#pragma once
#include <string>
#include <string_view>

namespace vestrel::json {

// Appends `s` as a JSON string exactly as `compact` and `pretty` write it: UTF-8 kept, the short
// escapes, \u00xx for the other control characters, invalid bytes replaced.
void append_string(std::string& out, std::string_view s);

}  // namespace vestrel::json
