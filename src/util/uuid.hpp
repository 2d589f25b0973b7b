// UUIDs: version 5 of a name in the DNS namespace (source ids) and random version 4.
#pragma once
#include <string>
#include <string_view>

namespace vestrel::util {

// Lower-case hyphenated UUID v5 of `name` in the DNS namespace.
std::string uuid_v5_dns(std::string_view name);

// Lower-case hyphenated random UUID v4.
std::string uuid_v4();

}  // namespace vestrel::util
