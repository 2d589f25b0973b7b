// The role of a box in a redundant pair.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace vestrel {

enum class FailoverRole { Standalone, Primary, Backup, Processor };

// "standalone", "primary", "backup", "processor".
std::string_view role_name(FailoverRole r);
// "Standalone", "Primary", ... as log lines show a role.
std::string_view role_display(FailoverRole r);

// A role as a person typed it: trimmed, ASCII letters lower-cased, blank = standalone.
// The error is "expected standalone | primary | backup | processor, got \"text\"".
std::expected<FailoverRole, std::string> parse_failover_role(std::string_view text);

// JSON: exactly one of the four names.
json::Status json_read(json::Reader& r, FailoverRole& role);

}  // namespace vestrel
