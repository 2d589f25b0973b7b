// The authentication mode and its parse.
#include "auth/mode.hpp"

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace vestrel::auth {

// Turns modes and roles into their names and back through the two name tables; both parsers trim
// and ASCII-lower-case the text first, so they match alike.
std::string_view mode_name(AuthMode m) { return kAuthModeNames.name(m); }

std::string_view role_name(Role r) { return kRoleNames.name(r); }

void to_json(nlohmann::json& j, Role r) { j = std::string(role_name(r)); }
void to_json(nlohmann::ordered_json& j, Role r) { j = std::string(role_name(r)); }

std::optional<Role> parse_role_lenient(std::string_view text) {
  return kRoleNames.parse(util::to_lower_ascii(util::trim(text)));
}

std::expected<AuthMode, std::string> parse_auth_mode(std::string_view text) {
  std::string t = util::to_lower_ascii(util::trim(text));
  // " Users_File " becomes "users_file" and matches; " LDAP " comes back as the error "ldap".
  if (auto mode = kAuthModeNames.parse(t)) return *mode;
  return std::unexpected(t);
}

}  // namespace vestrel::auth
