// First-user setup and user administration under load: guesses at the setup code must cost no
// bcrypt and must not hold up a login beside them, and an admin's state view must stay cheap
// with a large users map. In-process through the route table (no sockets).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "api/http/auth_mw.hpp"
#include "api/http/router.hpp"
#include "api/user_endpoints.hpp"
#include "auth/state.hpp"
#include "config/config.hpp"

namespace asio = boost::asio;
using namespace vestrel;
using Clock = std::chrono::steady_clock;

namespace {

AppState users_file_state(auth::Users users) {
  auto cfg = std::make_shared<Config>();
  cfg->auth_mode = auth::AuthMode::UsersFile;
  cfg->web_dir = "/nonexistent";
  AppState s;
  s.auth = auth::AuthState::create(auth::AuthMode::UsersFile, std::nullopt, std::move(users), "bench-secret");
  s.config = std::move(cfg);
  return s;
}

api::Request post(std::string path, std::string body) {
  api::Request r;
  r.method = "POST";
  r.path = r.target = std::move(path);
  r.headers.add("content-type", "application/json");
  r.body = std::move(body);
  r.remote = util::SocketAddr{asio::ip::make_address("192.0.2.7"), 40000};
  return r;
}

// 1,000 setup posts with wrong codes on a box without users, with one cost-12 login (of a user
// that a hand-made state holds) started at the same moment on the same four I/O threads.
void BM_WrongSetupCodesBesideALogin(benchmark::State& bs) {
  constexpr int kPosts = 1000;
  auto hash = auth::AuthState::hash_password("login-password", 12);
  for (auto _ : bs) {
    // Setup needs an empty users map and login a user: two states behind one router each.
    AppState setup_box = users_file_state({});
    auth::arm_setup_code(*setup_box.auth);
    AppState login_box = users_file_state({{"alice", {*hash, auth::Role::Admin}}});
    api::Router setup_router = api::app(setup_box);
    api::Router login_router = api::app(login_box);

    asio::io_context io;
    std::atomic<int> refused{0}, done{0};
    std::atomic<std::int64_t> login_ns{0}, setups_ns{0};
    const auto start = Clock::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto req = post("/auth/login", R"({"user":"alice","pass":"login-password"})");
          auto r = co_await login_router.handle(req);
          if (r.status != 200) bs.SkipWithError("login failed");
          login_ns = (Clock::now() - start).count();
        },
        asio::detached);
    for (int i = 0; i < kPosts; ++i) {
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            auto req = post("/auth/setup", R"({"user":"mallory","password":"password1","setup_code":"guess)" +
                                               std::to_string(i) + "\"}");
            auto r = co_await setup_router.handle(req);
            if (r.status == 403) ++refused;
            if (++done == kPosts) setups_ns = (Clock::now() - start).count();
          },
          asio::detached);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    if (refused != kPosts) bs.SkipWithError("a wrong code was not refused");
    bs.SetIterationTime(static_cast<double>(setups_ns) / 1e9);
    bs.counters["setups_per_s"] = kPosts / (static_cast<double>(setups_ns) / 1e9);
    bs.counters["login_ms"] = static_cast<double>(login_ns) / 1e6;
  }
}
BENCHMARK(BM_WrongSetupCodesBesideALogin)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// GET /auth/admin/state for an admin with 1,000 users: middleware and handler, p99 of single calls.
void BM_AdminStateThousandUsers(benchmark::State& bs) {
  auth::Users users;
  for (int i = 0; i < 999; ++i)
    users["user" + std::to_string(i)] = {"$2b$12$notusedbythisbenchmarkxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", auth::Role::Operator};
  users["alice"] = {"$2b$12$notusedbythisbenchmarkxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", auth::Role::Admin};
  AppState s = users_file_state(std::move(users));
  api::Request base;
  base.method = "GET";
  base.path = base.target = "/auth/admin/state";
  base.headers.add("cookie", "session=" + s.auth->issue_session("alice"));
  std::vector<double> us;
  for (auto _ : bs) {
    auto t0 = Clock::now();
    api::Request req = base;
    if (api::auth_mw(s, req)) {
      bs.SkipWithError("refused");
      return;
    }
    api::Response r = api::auth_admin_state(s, req);
    benchmark::DoNotOptimize(r.body.data());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    bs.counters["p50_us"] = us[us.size() / 2];
    bs.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}
BENCHMARK(BM_AdminStateThousandUsers)->Unit(benchmark::kMicrosecond);

}  // namespace
