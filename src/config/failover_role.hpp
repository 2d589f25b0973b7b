// The role of a box in a redundant pair.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/names.hpp"

namespace vestrel {

enum class FailoverRole { Standalone, Primary, Backup, Processor };

inline constexpr auto kFailoverRoleNames = util::name_table<FailoverRole>({{"standalone", FailoverRole::Standalone},
                                                                            {"primary", FailoverRole::Primary},
                                                                            {"backup", FailoverRole::Backup},
                                                                            {"processor", FailoverRole::Processor}});
inline constexpr auto kFailoverRoleDisplay = util::name_table<FailoverRole>({{"Standalone", FailoverRole::Standalone},
                                                                              {"Primary", FailoverRole::Primary},
                                                                              {"Backup", FailoverRole::Backup},
                                                                              {"Processor", FailoverRole::Processor}});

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
