// TEMPORARY stand-in for the authentication middleware until src/api/auth_mw.cpp lands; it
// compiles to nothing once src/api/auth_mw.hpp exists. Mode none admits everyone as admin;
// token mode admits the API token as a bearer credential or as the "session" cookie, as admin;
// users_file mode admits nobody.
#if !__has_include("api/auth_mw.hpp")
#include <openssl/crypto.h>

#include <optional>
#include <string_view>

#include "api/gates.hpp"
#include "api/http.hpp"
#include "config.hpp"
#include "state.hpp"
#include "util/utf8.hpp"

namespace vestrel::api {

namespace {
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view piece = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && util::trim_ascii(piece.substr(0, eq)) == name)
      return util::trim_ascii(piece.substr(eq + 1));
  }
  return std::nullopt;
}
}  // namespace

std::optional<Response> auth_mw(const AppState& state, Request& req) {
  const auto mode = state.config ? state.config->auth_mode : auth::AuthMode::UsersFile;
  bool ok = false;
  if (mode == auth::AuthMode::None) {
    ok = true;
  } else if (mode == auth::AuthMode::Token && state.config->api_token && !state.config->api_token->empty()) {
    const std::string_view token = *state.config->api_token;
    if (auto a = req.headers.get("authorization");
        a && a->size() >= 7 && (a->starts_with("Bearer ") || a->starts_with("bearer ")))
      ok = same_secret(util::trim_ascii(a->substr(7)), token);
    if (!ok) {
      if (auto c = req.headers.get("cookie"))
        if (auto v = cookie_value(*c, "session")) ok = same_secret(*v, token);
    }
  }
  if (!ok) return unauthorized();
  req.caller = Caller{std::nullopt, auth::Role::Admin};
  return std::nullopt;
}

}  // namespace vestrel::api
#endif
