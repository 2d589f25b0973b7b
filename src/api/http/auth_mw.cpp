// Authentication middleware: one credential check per request and a fresh role look-up, so a
// role change or a removal takes effect on the user's next request.
#include "api/http/auth_mw.hpp"

#include "auth/state.hpp"

namespace vestrel::api {

namespace {

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::optional<std::string> subject_of(const auth::AuthState& auth, std::optional<std::string_view> authorization,
                                      std::optional<std::string_view> cookie) {
  if (authorization) {
    if (auto cred = auth::bearer_credential(*authorization)) {
      if (auto name = auth.session_subject(*cred)) return name;
    }
  }
  if (cookie) {
    if (auto value = auth::parse_cookie(*cookie, "session")) return auth.session_subject(*value);
  }
  return std::nullopt;
}

}  // namespace

Response unauthorized() { return Response::text(401, "unauthorized"); }

std::optional<std::string_view> visible_header(const Headers& headers, std::string_view name) {
  auto v = headers.get(name);
  if (!v || !visible_ascii(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> caller_subject(const AppState& state, const Headers& headers) {
  if (!state.auth) return std::nullopt;
  return subject_of(*state.auth, visible_header(headers, "authorization"), visible_header(headers, "cookie"));
}

std::optional<Response> auth_mw(const AppState& state, Request& req) {
  if (!state.auth) return unauthorized();
  const auth::AuthState& auth = *state.auth;
  auto authorization = visible_header(req.headers, "authorization");
  auto cookie = visible_header(req.headers, "cookie");
  switch (auth.mode()) {
    case auth::AuthMode::None:
      req.caller = Caller{std::nullopt, auth::Role::Admin};
      return std::nullopt;
    case auth::AuthMode::Token:
      if (!auth.authorize(authorization, cookie)) return unauthorized();
      req.caller = Caller{std::nullopt, auth::Role::Admin};
      return std::nullopt;
    case auth::AuthMode::UsersFile: {
      // In this mode a credential is accepted exactly when it is a valid session token, in
      // the same precedence as the subject is found, so finding the subject is the whole
      // credential check and the token's MAC is computed once.
      auto subject = subject_of(auth, authorization, cookie);
      if (!subject) return unauthorized();
      auto role = auth.role_of(*subject);
      if (!role) return unauthorized();  // removed since the token was issued
      req.caller = Caller{std::move(subject), *role};
      return std::nullopt;
    }
  }
  return unauthorized();
}

}  // namespace vestrel::api
