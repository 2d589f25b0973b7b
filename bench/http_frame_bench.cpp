// Benchmarks of the HTTP frame.
//
//   http_frame_bench serve [--threads N]
//       Serves the full frame (CORS, router, authentication middleware in token mode, token
//       "bench-token") with one signed-in route, GET /bench, answering the JSON that
//       http_bare_bench answers. Prints "port P"; serves until SIGINT or SIGTERM.
//   http_frame_bench fanout [--clients 100] [--rounds 300] [--threads N]
//       Connects that many /ws clients in process, publishes one event at a time and reports
//       how long the last client took to receive it, and how many times events were written.
//   http_frame_bench [Google Benchmark options]
//       In-process cost of routing one authenticated GET (no sockets).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "api/http/router.hpp"
#include "auth/state.hpp"
#include "api/http/server.hpp"
#include "api/ws_endpoints.hpp"
#include "config/config.hpp"
#include "support/bench_server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace vestrel;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kBody = R"({"ok":true,"service":"vestrel"})";
constexpr std::string_view kToken = "bench-token";

AppState bench_state() {
  auto cfg = std::make_shared<Config>();
  cfg->auth_mode = auth::AuthMode::Token;
  cfg->api_token = std::string(kToken);
  cfg->web_dir = "/nonexistent";
  AppState s;
  s.auth = auth::AuthState::create(auth::AuthMode::Token, cfg->api_token, {}, "");
  s.config = std::move(cfg);
  s.started_at = Clock::now();
  return s;
}

api::Router bench_router(AppState state, api::AppOptions opts) {
  if (!opts.event_texts) opts.event_texts = std::make_shared<api::EventTexts>();
  auto table = api::routes(opts);
  table.push_back({"GET", "/bench", api::Group::SignedIn, api::plain([](const AppState&, api::Request&) {
                     api::Response r;
                     r.headers.set("content-type", "application/json");
                     r.body = kBody;
                     return r;
                   })});
  return api::Router(std::move(state), std::move(table), std::move(opts));
}

using bench::arg_int;
using Running = bench::RunningServer;
using bench::percentile;

int serve(int argc, char** argv) {
  const int threads = arg_int(argc, argv, "--threads", 4);
  // Blocked before the server threads start, so that only sigwait below sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Running server(bench_router(bench_state(), {}), threads);
  std::printf("port %u\n", static_cast<unsigned>(server.port));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

int fanout(int argc, char** argv) {
  const int clients = arg_int(argc, argv, "--clients", 100);
  const int rounds = arg_int(argc, argv, "--rounds", 300);
  const int threads = arg_int(argc, argv, "--threads", 4);
  AppState state = bench_state();
  api::AppOptions opts;
  opts.event_texts = std::make_shared<api::EventTexts>();
  Running server(bench_router(state, opts), threads);

  // Connected synchronously; the io_context only carries the sockets.
  asio::io_context cio;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> sockets;
  for (int i = 0; i < clients; ++i) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(cio);
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port));
    ws->next_layer().set_option(tcp::no_delay(true));
    ws->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& r) { r.set("authorization", "Bearer " + std::string(kToken)); }));
    ws->handshake("127.0.0.1:" + std::to_string(server.port), "/ws");
    sockets.push_back(std::move(ws));
  }

  std::mutex m;
  std::condition_variable cv;
  std::atomic<int> remaining{0};
  std::atomic<std::int64_t> last_arrival{0};
  // Each client on a thread of its own doing blocking reads: the kernel wakes the reader
  // directly, so the figure is the server's (an event loop on the client side would add its own
  // queueing to every client after the first).
  auto on_message = [&] {
    const std::int64_t now = Clock::now().time_since_epoch().count();
    std::int64_t seen = last_arrival.load();
    while (seen < now && !last_arrival.compare_exchange_weak(seen, now)) {
    }
    if (remaining.fetch_sub(1) == 1) {
      std::lock_guard lock(m);
      cv.notify_all();
    }
  };
  std::vector<std::thread> cthreads;
  for (int i = 0; i < clients; ++i) {
    cthreads.emplace_back([&, i] {
      beast::flat_buffer buf;
      for (;;) {
        beast::error_code ec;
        sockets[static_cast<std::size_t>(i)]->read(buf, ec);
        if (ec) return;
        on_message();
        buf.clear();
      }
    });
  }

  std::vector<double> lat_us;
  std::vector<double> send_us;  // time the publisher spends in send()
  const auto written_before = opts.event_texts->written();
  int lost = 0;
  for (int r = 0; r < rounds; ++r) {
    remaining = clients;
    last_arrival = 0;
    const auto t0 = Clock::now();
    state.events.send(Event::routed("Program " + std::to_string(r % 8), "Camera " + std::to_string(r)));
    send_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(2), [&] { return remaining.load() <= 0; })) {
      ++lost;
      continue;
    }
    lock.unlock();
    const auto last = Clock::time_point(Clock::duration(last_arrival.load()));
    lat_us.push_back(std::chrono::duration<double, std::micro>(last - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto written = opts.event_texts->written() - written_before;
  std::printf("fanout clients %d rounds %d\n", clients, rounds);
  if (!lat_us.empty())
    std::printf("last_client_us p50 %.1f p99 %.1f max %.1f\n", percentile(lat_us, 0.5), percentile(lat_us, 0.99),
                *std::max_element(lat_us.begin(), lat_us.end()));
  std::printf("publish_us p50 %.1f p99 %.1f\n", percentile(send_us, 0.5), percentile(send_us, 0.99));
  std::printf("events_written %llu per_event %.2f lost_rounds %d\n", static_cast<unsigned long long>(written),
              static_cast<double>(written) / rounds, lost);

  for (auto& ws : sockets) {
    beast::error_code ec;
    ws->next_layer().close(ec);
  }
  for (auto& t : cthreads) t.join();
  return lost == 0 ? 0 : 1;
}

// The cost of one authenticated GET through CORS, the router and the middleware, no sockets.
void BM_RouteAuthenticatedGet(benchmark::State& st) {
  auto router = bench_router(bench_state(), {});
  asio::io_context io;
  for (auto _ : st) {
    api::Request req;
    req.method = "GET";
    req.target = req.path = "/bench";
    req.headers.add("host", "127.0.0.1:8088");
    req.headers.add("authorization", "Bearer bench-token");
    req.headers.add("user-agent", "bench");
    api::Response res;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { res = co_await router.handle(req); }, asio::detached);
    io.restart();
    io.run();
    benchmark::DoNotOptimize(res.body.data());
  }
}
BENCHMARK(BM_RouteAuthenticatedGet);

// Writing the /ws text of an event that a hundred clients send.
void BM_EventTextShared(benchmark::State& st) {
  api::EventTexts texts;
  int n = 0;
  for (auto _ : st) {
    const Event e = Event::routed("Program", "Camera " + std::to_string(n++));
    for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(texts.text(e));
  }
}
BENCHMARK(BM_EventTextShared);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "serve") == 0) return serve(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "fanout") == 0) return fanout(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
