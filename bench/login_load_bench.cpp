// GET /destinations at one keep-alive connection while 8 clients sign in at once (bcrypt at
// cost 12), against the process's router and HTTP server on as many I/O threads as `vestrel`
// runs: the GET's p50, p99 and worst round trip, and the logins per second. Two rounds: the
// /auth/login route, whose password check runs on the password pool; and, as the yardstick of
// how it was, the same check run inline on the I/O thread that serves the login.
// Goal: the GET's p99 under 5 ms while the logins run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "../tests/support/stub_engine.hpp"
#include "api/auth_endpoints.hpp"
#include "api/http/router.hpp"
#include "api/http/server.hpp"
#include "api/ws_endpoints.hpp"
#include "app/state.hpp"
#include "auth/password.hpp"
#include "auth/state.hpp"
#include "config/config.hpp"
#include "router/destinations.hpp"
#include "support/bench_server.hpp"

namespace {

using namespace vestrel;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kLoginClients = 8;
constexpr const char* kPassword = "operator-password";
constexpr auto kMeasure = std::chrono::seconds(4);

// The sign-in as it was: the bcrypt check on the thread that serves the request.
api::Response login_inline(const AppState& state, const api::Request&, api::LoginReq body) {
  if (!state.auth->verify_credentials(body.user, body.pass)) return api::Response::text(401, "invalid credentials");
  return api::Response::json(200, nlohmann::json{{"ok", true}});
}

struct Rig {
  Rig() {
    auto cfg = std::make_shared<Config>();
    cfg->auth_mode = auth::AuthMode::UsersFile;
    state.config = cfg;
    const std::string hash = auth::hash_password(kPassword, auth::kBcryptCost).value();
    auth::Users users;
    for (int i = 0; i < kLoginClients; ++i) users["op" + std::to_string(i)] = {hash, auth::Role::Operator};
    users["viewer"] = {hash, auth::Role::Viewer};
    state.auth = auth::AuthState::create(auth::AuthMode::UsersFile, std::nullopt, std::move(users),
                                         "a-long-session-secret-for-the-benchmark");
    state.backend = std::make_shared<test::StubEngine>();
    Destinations dests;
    for (int i = 0; i < 16; ++i) (void)dests.add("Out " + std::to_string(i + 1));
    state.destinations = std::make_shared<util::RwLocked<Destinations>>(std::move(dests));
    state.started_at = Clock::now();
    cookie = "session=" + state.auth->issue_session("viewer");

    api::AppOptions opts;
    opts.event_texts = std::make_shared<api::EventTexts>();
    auto table = api::routes(opts);
    table.push_back({"POST", "/bench/login-inline", api::Group::Public, api::with_json<api::LoginReq>(login_inline)});
    api::Router router(state, std::move(table), opts);

    // One I/O thread per logical processor, as the process runs.
    const int workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    server = std::make_unique<bench::RunningServer>(std::move(router), workers);
    port = server->port;
  }

  AppState state;
  std::string cookie;
  std::uint16_t port = 0;
  std::unique_ptr<bench::RunningServer> server;
};

tcp::socket connect(asio::io_context& io, std::uint16_t port) {
  tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  sock.set_option(tcp::no_delay(true));
  return sock;
}

// One sign-in on a connection of its own; true on 200.
bool sign_in(std::uint16_t port, const std::string& target, const std::string& user) {
  asio::io_context io;
  boost::system::error_code ec;
  auto sock = connect(io, port);
  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  req.body() = R"({"user":")" + user + R"(","pass":")" + kPassword + R"("})";
  req.prepare_payload();
  http::write(sock, req, ec);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  if (!ec) http::read(sock, buf, res, ec);
  sock.shutdown(tcp::socket::shutdown_both, ec);
  return !ec && res.result() == http::status::ok;
}

void run(benchmark::State& bs, const std::string& login_target, bool with_logins) {
  Rig rig;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> logins{0}, login_failures{0};
  std::vector<std::thread> clients;
  if (with_logins) {
    for (int i = 0; i < kLoginClients; ++i) {
      clients.emplace_back([&, i] {
        while (!stop.load()) (sign_in(rig.port, login_target, "op" + std::to_string(i)) ? logins : login_failures)++;
      });
    }
    // Every client has its first check under way before the GETs are timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  std::vector<double> ms;
  std::size_t get_failures = 0;
  const auto begun = Clock::now();
  for (auto _ : bs) {
    asio::io_context io;
    auto sock = connect(io, rig.port);
    http::request<http::empty_body> req{http::verb::get, "/destinations", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::cookie, rig.cookie);
    beast::flat_buffer buf;
    while (Clock::now() - begun < kMeasure) {
      boost::system::error_code ec;
      const auto t0 = Clock::now();
      http::write(sock, req, ec);
      http::response<http::string_body> res;
      if (!ec) http::read(sock, buf, res, ec);
      const auto t1 = Clock::now();
      if (ec || res.result() != http::status::ok) {
        ++get_failures;
        break;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  stop = true;
  for (auto& t : clients) t.join();

  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(ms.size() * q))]; };
  bs.counters["get_p50_ms"] = at(0.50);
  bs.counters["get_p99_ms"] = at(0.99);
  bs.counters["get_max_ms"] = ms.empty() ? 0.0 : ms.back();
  bs.counters["gets"] = static_cast<double>(ms.size());
  bs.counters["logins_per_s"] = static_cast<double>(logins.load()) / seconds;
  if (get_failures || login_failures.load()) bs.SkipWithError("a request failed");
}

void BM_GetAlone(benchmark::State& bs) { run(bs, "/auth/login", false); }
void BM_GetDuringLogins_PasswordPool(benchmark::State& bs) { run(bs, "/auth/login", true); }
void BM_GetDuringLogins_InlineOnIoThread(benchmark::State& bs) { run(bs, "/bench/login-inline", true); }

BENCHMARK(BM_GetAlone)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetDuringLogins_PasswordPool)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetDuringLogins_InlineOnIoThread)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
