// Cost of the authentication middleware per request: it runs in front of every protected route,
// so a signed-in request must cost one MAC and one look-up, never a bcrypt check.
#include <benchmark/benchmark.h>

#include "api/http/auth_mw.hpp"
#include "auth/state.hpp"
#include "config/config.hpp"
#include "app/state.hpp"

namespace {

using namespace vestrel;

AppState make_state(auth::AuthMode mode) {
  AppState s;
  auto cfg = std::make_shared<Config>();
  cfg->auth_mode = mode;
  s.config = cfg;
  auth::Users users;
  // A realistic users map: a few dozen operators.
  for (int i = 0; i < 40; ++i) users["operator" + std::to_string(i)] = {"$2b$12$notusedbythemiddleware", auth::Role::Operator};
  users["alice"] = {"$2b$12$notusedbythemiddleware", auth::Role::Admin};
  s.auth = auth::AuthState::create(mode, std::string("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"),
                                   mode == auth::AuthMode::UsersFile ? users : auth::Users{},
                                   "a-long-session-secret-from-the-environment");
  return s;
}

void run(benchmark::State& bs, const AppState& s, api::Request req) {
  for (auto _ : bs) {
    req.caller.reset();
    auto refusal = api::auth_mw(s, req);
    benchmark::DoNotOptimize(refusal);
    if (refusal || !req.caller) {
      bs.SkipWithError("request refused");
      return;
    }
  }
}

api::Request browser_request() {
  api::Request r;
  r.method = "GET";
  r.path = r.target = "/destinations";
  r.headers.add("host", "router.local:8088");
  r.headers.add("user-agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36");
  r.headers.add("accept", "application/json");
  return r;
}

void BM_SessionCookie(benchmark::State& bs) {
  AppState s = make_state(auth::AuthMode::UsersFile);
  api::Request r = browser_request();
  r.headers.add("cookie", "theme=dark; lang=en; session=" + s.auth->issue_session("alice"));
  run(bs, s, std::move(r));
}
BENCHMARK(BM_SessionCookie);

void BM_BearerSessionToken(benchmark::State& bs) {
  AppState s = make_state(auth::AuthMode::UsersFile);
  api::Request r = browser_request();
  r.headers.add("authorization", "Bearer " + s.auth->issue_session("operator7"));
  run(bs, s, std::move(r));
}
BENCHMARK(BM_BearerSessionToken);

void BM_BearerApiToken(benchmark::State& bs) {
  AppState s = make_state(auth::AuthMode::Token);
  api::Request r = browser_request();
  r.headers.add("authorization", "Bearer 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  run(bs, s, std::move(r));
}
BENCHMARK(BM_BearerApiToken);

void BM_SessionCookieParallel(benchmark::State& bs) {
  static AppState s = make_state(auth::AuthMode::UsersFile);
  api::Request r = browser_request();
  r.headers.add("cookie", "session=" + s.auth->issue_session("alice"));
  run(bs, s, std::move(r));
}
BENCHMARK(BM_SessionCookieParallel)->Threads(4);

}  // namespace
