// The failover role and its parse.
#include "config/failover_role.hpp"

#include "util/quoted.hpp"
#include "util/text.hpp"

namespace vestrel {

// Converts failover roles to text and back through the header's name tables, so parsing, role_name
// and JSON share one spelling.
std::string_view role_name(FailoverRole r) { return kFailoverRoleNames.name(r); }

std::string_view role_display(FailoverRole r) { return kFailoverRoleDisplay.name(r); }

std::expected<FailoverRole, std::string> parse_failover_role(std::string_view text) {
  std::string t = util::to_lower_ascii(util::trim(text));
  if (t.empty()) return FailoverRole::Standalone;
  if (auto role = kFailoverRoleNames.parse(t)) return *role;
  // The text shown is already trimmed and lower-cased: " Main " is reported as main.
  return std::unexpected("expected standalone | primary | backup | processor, got " + util::quoted(t));
}

json::Status json_read(json::Reader& r, FailoverRole& role) { return r.enumeration(role, kFailoverRoleNames); }

}  // namespace vestrel
