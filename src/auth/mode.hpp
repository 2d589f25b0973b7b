// The authentication mode (how callers prove who they are) and the roles.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/names.hpp"

namespace vestrel::auth {

enum class AuthMode : std::uint8_t { None, Token, UsersFile };

inline constexpr auto kAuthModeNames = util::name_table<AuthMode>(
    {{"none", AuthMode::None}, {"token", AuthMode::Token}, {"users_file", AuthMode::UsersFile}});

// "none", "token", "users_file".
std::string_view mode_name(AuthMode m);

// Ordered: viewer < operator < admin.
enum class Role : std::uint8_t { Viewer = 0, Operator = 1, Admin = 2 };

inline constexpr auto kRoleNames =
    util::name_table<Role>({{"viewer", Role::Viewer}, {"operator", Role::Operator}, {"admin", Role::Admin}});

// "viewer", "operator", "admin".
std::string_view role_name(Role r);

// A role as JSON: its name ("viewer", "operator", "admin").
void to_json(nlohmann::json& j, Role r);
void to_json(nlohmann::ordered_json& j, Role r);

// Trimmed and ASCII-lower-cased, one of the three names; nothing otherwise.
std::optional<Role> parse_role_lenient(std::string_view text);

// Trimmed and ASCII-lower-cased, exactly "none", "token" or "users_file"; the error carries
// the trimmed, lower-cased text.
std::expected<AuthMode, std::string> parse_auth_mode(std::string_view text);

}  // namespace vestrel::auth
