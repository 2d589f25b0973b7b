// The authentication mode and its parse.
#include "auth/mode.hpp"

#include "util/utf8.hpp"

namespace vestrel::auth {

std::string_view mode_name(AuthMode m) {
  switch (m) {
    case AuthMode::None: return "none";
    case AuthMode::Token: return "token";
    case AuthMode::UsersFile: return "users_file";
  }
  return "none";
}

std::string_view role_name(Role r) {
  switch (r) {
    case Role::Viewer: return "viewer";
    case Role::Operator: return "operator";
    case Role::Admin: return "admin";
  }
  return "viewer";
}

std::optional<Role> parse_role_lenient(std::string_view text) {
  std::string t = util::to_lower_ascii(util::trim(text));
  if (t == "viewer") return Role::Viewer;
  if (t == "operator") return Role::Operator;
  if (t == "admin") return Role::Admin;
  return std::nullopt;
}

std::expected<AuthMode, std::string> parse_auth_mode(std::string_view text) {
  std::string t = util::to_lower_ascii(util::trim(text));
  if (t == "none") return AuthMode::None;
  if (t == "token") return AuthMode::Token;
  if (t == "users_file") return AuthMode::UsersFile;
  return std::unexpected(t);
}

}  // namespace vestrel::auth
