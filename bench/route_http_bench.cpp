// POST /route over HTTP on loopback: round trip (p50, p99) and throughput with 1, 16 and 64
// keep-alive clients, with 0, 100 and 1,000 reading /ws subscribers (and the share of the events
// they got, whether their own threads or the server set the limit, and the processors used by
// the whole process, the server's request threads and its stream threads), against the bare Beast
// server of bench/http_bare_bench answering the same requests; the time from the POST to the
// routed event at the last of the subscribers; a normal client's POST /route beside 2,000 /ws
// clients that never read, and the resident memory before, with and after them; GET /healthz
// while 16 clients switch output modes on the stand-in runtime whose captures hold their whole
// time-out; POST /route with 1,000 connected Videohub clients. POST /salvos/recall of 256 routes
// on 256 destinations with 10 /ws subscribers: the reply's round trip and whether every
// subscriber got every routed event.
// Goals: within 3x of the bare server; with 100 subscribers p50 at most x1.2 of none, with
// 1,000 x1.5, 16 clients' throughput with 100 at least x0.8; every event at every subscriber;
// the event at the last of 100 within x2 of the route's p99; beside 2,000 stalled clients p50
// at most x1.5 and memory back within 10 MB; /healthz p99 while modes change at most x1.5 of
// idle; with 1,000 Videohub clients p50 at most x1.5; a recall's p99 at most 15 ms with all 256
// events at every subscriber.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "api/http/router.hpp"
#include "api/http/server.hpp"
#include "auth/state.hpp"
#include "config/config.hpp"
#include "router/destinations.hpp"
#include "ndi/real/real_backend.hpp"
#include "ndi/sim/network.hpp"
#include "router/nicknames.hpp"
#include "router/salvos.hpp"
#include "app/state.hpp"
#include "control/source_slots.hpp"
#include "control/videohub/server.hpp"
#include "control/view.hpp"
#include "ndi/sdk/library.hpp"
#include "support/bench_stats.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace vestrel;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kDestinations = 64;
constexpr const char* kToken = "bench-token";

int half_the_cores() { return std::max(2, static_cast<int>(std::thread::hardware_concurrency()) / 2); }

std::string dest_name(int i) { return "Out " + std::to_string(i + 1); }
std::string route_body(int dest, int k) {
  return R"({"dest":")" + dest_name(dest) + R"(","source":")" + (k % 2 ? "CAM 2" : "CAM 1") + R"("})";
}

// An io_context run by its own threads until destroyed.
struct Runner {
  explicit Runner(int threads) : guard(asio::make_work_guard(io)) {
    for (int i = 0; i < threads; ++i) pool.emplace_back([this] { io.run(); });
  }
  ~Runner() {
    guard.reset();
    io.stop();
    for (auto& t : pool) t.join();
  }
  // Processor time its threads have used so far.
  double cpu_seconds() {
    double total = 0;
    for (auto& t : pool) {
      clockid_t id;
      timespec ts{};
      if (pthread_getcpuclockid(t.native_handle(), &id) == 0 && clock_gettime(id, &ts) == 0)
        total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    return total;
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> pool;
};

// Processor time so far of this process's threads whose name starts with `prefix`.
double named_threads_cpu_seconds(std::string_view prefix) {
  double total = 0;
  const long tick = ::sysconf(_SC_CLK_TCK);
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with(prefix)) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The fields after the name in parentheses: state is the 3rd, utime and stime the 14th and 15th.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoul(field);
      if (i == 15) stime = std::stoul(field);
    }
    total += static_cast<double>(utime + stime) / static_cast<double>(tick);
  }
  return total;
}

// The engine on the simulated network, with `dests` destinations and two cameras.
struct Engine {
  explicit Engine(int dests = kDestinations) : count(dests) {
    auto& net = ndi::sim::network();
    net.reset();
    net.set_call_log(false);
    net.set_find_wait_cap(std::chrono::milliseconds(20));
    net.add_source("CAM 1");
    net.add_source("CAM 2");
    ndi::EngineOptions config;
    config.runtime = &ndi::sim::runtime();
    for (int i = 0; i < count; ++i) config.destinations.push_back(dest_name(i));
    engine = *ndi::real::RealBackend::create(config);
    ndi::sim::wait_until([&] { return engine->list_sources().size() >= 2; });
    // Fill the simulation's memory of recent switches first, so that its bookkeeping does not
    // grow while we measure.
    for (std::size_t k = 0; k <= ndi::sim::kSwitchHistory; ++k)
      for (int i = 0; i < count; ++i) (void)engine->route(dest_name(i), k % 2 ? "CAM 2" : "CAM 1");
  }
  ~Engine() {
    engine->shutdown();
    engine.reset();
    ndi::sim::network().reset();
  }
  int count;
  std::shared_ptr<ndi::real::RealBackend> engine;
};

// The process's router and HTTP server, in token mode.
struct VestrelServer {
  explicit VestrelServer(const Engine& rig) : VestrelServer(rig.engine, rig.count) {}
  VestrelServer(std::shared_ptr<ndi::real::RealBackend> engine, int count) : runner(half_the_cores()) {
    struct {
      std::shared_ptr<ndi::real::RealBackend> engine;
      int count;
    } rig{std::move(engine), count};
    auto cfg = std::make_shared<Config>();
    cfg->auth_mode = auth::AuthMode::Token;
    cfg->api_token = kToken;
    state.config = cfg;
    state.auth = auth::AuthState::create(auth::AuthMode::Token, cfg->api_token, {}, "");
    state.backend = rig.engine;
    Destinations dests;
    for (int i = 0; i < rig.count; ++i) (void)dests.add(dest_name(i));
    state.destinations = std::make_shared<util::RwLocked<Destinations>>(std::move(dests));
    state.nicknames = std::make_shared<util::RwLocked<Nicknames>>();
    // Salvos "A" and "B" put every destination on the one camera or the other.
    Salvos salvos;
    for (const char* name : {"A", "B"}) {
      std::vector<SalvoRoute> routes;
      for (int i = 0; i < rig.count; ++i) routes.push_back({dest_name(i), *name == 'A' ? "CAM 1" : "CAM 2"});
      (void)salvos.upsert(name, std::move(routes));
    }
    state.salvos = std::make_shared<util::RwLocked<Salvos>>(std::move(salvos));
    state.started_at = Clock::now();
    auto server = api::Server::listen(runner.io.get_executor(), util::SocketAddr::loopback(0));
    if (!server) throw std::runtime_error(server.error());
    port = server->local_port();
    auto held = std::make_shared<api::Server>(std::move(*server));
    asio::co_spawn(
        runner.io,
        [held, router = api::app(state), sd = shutdown, done = done]() -> asio::awaitable<void> {
          (void)co_await held->serve(router, sd);
          *done = true;
        },
        asio::detached);
  }
  ~VestrelServer() {
    shutdown.fire();
    ndi::sim::wait_until([&] { return done->load(); }, std::chrono::seconds(15));
  }
  AppState state;
  api::ShutdownSignal shutdown;
  Runner runner;
  std::uint16_t port = 0;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

// The HTTP frame's yardstick, bench/http_bare_bench (a bare Beast server with the frame's
// connection model) in its crosspoint mode (the same body parse and reply), run beside this
// program with as many threads as the router's server.
struct BareServer {
  BareServer() {
    const auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "http_bare_bench";
    const std::string threads = std::to_string(half_the_cores());
    int out[2];
    if (::pipe(out) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(program.c_str(), program.c_str(), "--threads", threads.c_str(), "--route", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.starts_with("port ")) port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }
  ~BareServer() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
  std::uint16_t port = 0;
};

http::request<http::string_body> post_request(std::uint16_t port, std::string_view target, std::string body) {
  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::authorization, std::string("Bearer ") + kToken);
  req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  req.prepare_payload();
  return req;
}
http::request<http::string_body> route_request(std::uint16_t port, std::string body) {
  return post_request(port, "/route", std::move(body));
}

// `clients` keep-alive connections at once, each sending `per_client` routes to a destination
// of its own and waiting for each reply; the round trip of every request in microseconds.
struct LoadResult {
  std::vector<double> us;
  double seconds = 0;
  std::size_t failed = 0;
};
using MakeRequest = std::function<http::request<http::string_body>(int client, int k)>;
LoadResult run_load(std::uint16_t port, int clients, int per_client, MakeRequest make = {}) {
  if (!make) make = [port](int c, int k) { return route_request(port, route_body(c % kDestinations, k)); };
  LoadResult out;
  std::mutex mutex;
  std::atomic<int> left{clients};
  Runner load(half_the_cores());
  const auto begun = Clock::now();
  for (int c = 0; c < clients; ++c) {
    asio::co_spawn(
        asio::make_strand(load.io),
        [&, c]() -> asio::awaitable<void> {
          std::vector<double> mine;
          std::size_t failed = 0;
          tcp::socket sock(co_await asio::this_coro::executor);
          auto [cec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                                   asio::as_tuple(asio::use_awaitable));
          if (!cec) {
            sock.set_option(tcp::no_delay(true));
            beast::flat_buffer buf;
            mine.reserve(per_client);
            for (int k = 0; k < per_client; ++k) {
              auto req = make(c, k);
              const auto t0 = Clock::now();
              auto [wec, w] = co_await http::async_write(sock, req, asio::as_tuple(asio::use_awaitable));
              http::response<http::string_body> res;
              auto [rec, r] = co_await http::async_read(sock, buf, res, asio::as_tuple(asio::use_awaitable));
              const auto t1 = Clock::now();
              if (wec || rec) {
                failed += per_client - k;
                break;
              }
              if (res.result() != http::status::ok) ++failed;
              mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            }
          } else {
            failed = per_client;
          }
          std::lock_guard lock(mutex);
          out.us.insert(out.us.end(), mine.begin(), mine.end());
          out.failed += failed;
          left.fetch_sub(1);
        },
        asio::detached);
  }
  while (left.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  out.seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  return out;
}

// `count` /ws clients reading every event; the last to subscribe stamps the arrival of each.
struct Subscribers {
  Subscribers(const VestrelServer& server, int count) : runner(half_the_cores()), arrivals(1 << 16) {
    for (int i = 0; i < count; ++i)
      asio::co_spawn(asio::make_strand(runner.io), read_events(server.port, i == count - 1), asio::detached);
    ndi::sim::wait_until([&] { return server.state.events.receiver_count() == static_cast<std::size_t>(count); },
                         std::chrono::seconds(20));
  }

  // A reader as light as a client can be, so that it is the server that is measured: the
  // handshake by hand, then the frames counted from their headers as they arrive.
  asio::awaitable<void> read_events(std::uint16_t port, bool stamps) {
    tcp::socket sock(co_await asio::this_coro::executor);
    // Room for a few hundred milliseconds of events: a reader thread that the loaded machine
    // leaves waiting for a moment then holds up neither the server nor the events it missed.
    sock.open(tcp::v4());
    sock.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    auto [cec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                             asio::as_tuple(asio::use_awaitable));
    if (cec) co_return;
    sock.set_option(tcp::no_delay(true));
    const std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Authorization: Bearer " + std::string(kToken) + "\r\n\r\n";
    auto [wec, w] = co_await asio::async_write(sock, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    std::vector<std::uint8_t> buf(64 * 1024);
    std::string head;
    std::size_t body_at = 0, got = 0;
    while (body_at == 0) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      head.append(reinterpret_cast<const char*>(buf.data()), n);
      if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
        body_at = end + 4;
        got = head.size() - body_at;
        std::copy(head.begin() + static_cast<std::ptrdiff_t>(body_at), head.end(), buf.begin());
      }
    }
    FrameCounter frames;
    for (;;) {
      if (got > 0) {
        const auto n = frames.feed(buf.data(), got);
        if (n > 0) {
          delivered.fetch_add(n, std::memory_order_relaxed);
          if (stamps) {
            const auto now = Clock::now();
            for (std::uint64_t k = 0; k < n; ++k) {
              const auto i = received.load(std::memory_order_relaxed);
              arrivals[i % arrivals.size()] = now;
              received.store(i + 1, std::memory_order_release);
            }
            // The one waiting for the event sleeps meanwhile: a core spinning for it would take
            // one from the threads it waits for.
            { std::lock_guard lock(arrived_mutex); }
            arrived.notify_all();
          }
        }
      }
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      got = n;
    }
  }

  // Counts the text frames of a server's stream (unmasked frames) from their headers.
  struct FrameCounter {
    std::uint8_t header[10] = {};
    std::size_t have = 0;
    std::uint64_t left = 0;  // payload bytes still to skip
    std::uint64_t feed(const std::uint8_t* p, std::size_t n) {
      std::uint64_t texts = 0;
      std::size_t i = 0;
      while (i < n) {
        if (left > 0) {
          const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(left, n - i));
          left -= skip;
          i += skip;
          continue;
        }
        header[have++] = p[i++];
        if (have < 2) continue;
        const std::uint8_t len7 = header[1] & 0x7f;
        const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
        if (have < 2 + ext) continue;
        std::uint64_t len = len7;
        if (ext > 0) {
          len = 0;
          for (std::size_t k = 0; k < ext; ++k) len = (len << 8) | header[2 + k];
        }
        if ((header[0] & 0x0f) == 0x1) ++texts;
        have = 0;
        left = len;
      }
      return texts;
    }
  };

  Runner runner;
  std::vector<Clock::time_point> arrivals;
  std::atomic<std::uint64_t> received{0};
  std::mutex arrived_mutex;
  std::condition_variable arrived;
  std::atomic<std::uint64_t> delivered{0};  // events read, over every subscriber
};

void report(benchmark::State& state, std::vector<double>& us, double seconds, std::size_t failed) {
  if (us.empty()) {
    state.SkipWithError("no request completed");
    return;
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * (us.size() - 1)))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["req_per_s"] = static_cast<double>(us.size()) / seconds;
  state.counters["failed"] = static_cast<double>(failed);
}

int per_client(int clients) { return std::max(100, 6400 / clients); }

// Args: clients, /ws subscribers.
void BM_RouteOverHttp(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int subs = static_cast<int>(state.range(1));
  Engine rig;
  VestrelServer server(rig);
  std::optional<Subscribers> listeners;
  if (subs > 0) listeners.emplace(server, subs);
  (void)run_load(server.port, clients, 20);  // connections and caches warm
  if (listeners) {
    const auto expected = static_cast<std::uint64_t>(clients) * 20 * subs;
    ndi::sim::wait_until([&] { return listeners->delivered.load() >= expected; }, std::chrono::seconds(5));
    listeners->delivered = 0;
  }
  std::vector<double> all;
  double seconds = 0;
  std::size_t failed = 0;
  const double readers_cpu0 = listeners ? listeners->runner.cpu_seconds() : 0;
  const double http_cpu0 = server.runner.cpu_seconds();
  const double fanout_cpu0 = named_threads_cpu_seconds("vestrel-fanout");
  rusage ru0{};
  ::getrusage(RUSAGE_SELF, &ru0);
  for (auto _ : state) {
    auto r = run_load(server.port, clients, per_client(clients));
    state.SetIterationTime(r.seconds);
    seconds += r.seconds;
    failed += r.failed;
    all.insert(all.end(), r.us.begin(), r.us.end());
  }
  report(state, all, seconds, failed);
  {
    rusage ru1{};
    ::getrusage(RUSAGE_SELF, &ru1);
    auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    state.counters["proc_cores"] = (sec(ru1.ru_utime) - sec(ru0.ru_utime) + sec(ru1.ru_stime) - sec(ru0.ru_stime)) / seconds;
    state.counters["http_cores"] = (server.runner.cpu_seconds() - http_cpu0) / seconds;
    state.counters["fanout_cores"] = (named_threads_cpu_seconds("vestrel-fanout") - fanout_cpu0) / seconds;
  }
  if (listeners) {
    // A subscriber that falls more than the channel's capacity behind skips events: say how
    // many of the events every subscriber should have had arrived, and how busy the readers'
    // own threads were meanwhile (near 100 %: the readers, not the server, set the limit).
    const double busy = (listeners->runner.cpu_seconds() - readers_cpu0) /
                        (seconds * static_cast<double>(listeners->runner.pool.size()));
    const double expected = static_cast<double>(all.size()) * subs;
    // Whatever is still on its way arrives while the count moves.
    for (std::uint64_t last = UINT64_MAX; listeners->delivered.load() != last;) {
      last = listeners->delivered.load();
      ndi::sim::wait_until([&] { return static_cast<double>(listeners->delivered.load()) >= expected; },
                           std::chrono::seconds(1));
    }
    const double pct = 100.0 * static_cast<double>(listeners->delivered.load()) / expected;
    state.counters["delivered_pct"] = pct;
    state.counters["readers_busy_pct"] = 100.0 * busy;
    if (pct < 100.0) state.SetLabel(busy > 0.9 ? "limit: readers" : "limit: server");
  }
  listeners.reset();
}
BENCHMARK(BM_RouteOverHttp)
    ->ArgsProduct({{1, 16, 64}, {0, 100, 1000}})
    ->ArgNames({"clients", "subscribers"})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The same requests answered by the bare Beast server.
void BM_BareBeast(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  BareServer server;
  if (server.port == 0) {
    state.SkipWithError("http_bare_bench did not start");
    return;
  }
  (void)run_load(server.port, clients, 20);
  std::vector<double> all;
  double seconds = 0;
  std::size_t failed = 0;
  for (auto _ : state) {
    auto r = run_load(server.port, clients, per_client(clients));
    state.SetIterationTime(r.seconds);
    seconds += r.seconds;
    failed += r.failed;
    all.insert(all.end(), r.us.begin(), r.us.end());
  }
  report(state, all, seconds, failed);
}
BENCHMARK(BM_BareBeast)->Arg(1)->Arg(16)->Arg(64)->ArgName("clients")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// One client switching and waiting for the event at the last of the subscribers: from the
// moment the POST is written to the moment the event is read there.
void BM_RouteToEvent(benchmark::State& state) {
  const int subs = static_cast<int>(state.range(0));
  Engine rig;
  VestrelServer server(rig);
  Subscribers listeners(server, subs);
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), server.port});
  sock.set_option(tcp::no_delay(true));
  beast::flat_buffer buf;
  std::vector<double> to_event, round_trip;
  constexpr int kRoutes = 2000;
  double seconds = 0;
  for (auto _ : state) {
    const auto begun = Clock::now();
    for (int k = 0; k < kRoutes; ++k) {
      const auto seen = listeners.received.load(std::memory_order_acquire);
      auto req = route_request(server.port, route_body(0, k));
      const auto t0 = Clock::now();
      http::write(sock, req);
      http::response<http::string_body> res;
      http::read(sock, buf, res);
      const auto t1 = Clock::now();
      {
        std::unique_lock lock(listeners.arrived_mutex);
        if (!listeners.arrived.wait_for(lock, std::chrono::seconds(5), [&] {
              return listeners.received.load(std::memory_order_acquire) != seen;
            })) {
          state.SkipWithError("an event never arrived");
          return;
        }
      }
      to_event.push_back(
          std::chrono::duration<double, std::micro>(listeners.arrivals[seen % listeners.arrivals.size()] - t0).count());
      round_trip.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    const double s = std::chrono::duration<double>(Clock::now() - begun).count();
    seconds += s;
    state.SetIterationTime(s);
  }
  report(state, round_trip, seconds, 0);
  std::sort(to_event.begin(), to_event.end());
  auto at = [&](double q) {
    return to_event[std::min(to_event.size() - 1, static_cast<std::size_t>(q * (to_event.size() - 1)))];
  };
  state.counters["event_p50_us"] = at(0.50);
  state.counters["event_p99_us"] = at(0.99);
}
BENCHMARK(BM_RouteToEvent)->Arg(1)->Arg(100)->ArgName("subscribers")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// One client recalling salvos "A" and "B" in turn, each of 256 routes on 256 destinations,
// while 10 subscribers read every event; the next recall waits until every subscriber has had
// the last one's 256 routed events.
void BM_SalvoRecall(benchmark::State& state) {
  constexpr int kRoutes = 256;
  constexpr int kSubscribers = 10;
  constexpr int kRecalls = 100;
  Engine rig(kRoutes);
  VestrelServer server(rig);
  Subscribers listeners(server, kSubscribers);
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), server.port});
  sock.set_option(tcp::no_delay(true));
  beast::flat_buffer buf;
  std::vector<double> us;
  std::uint64_t expected = 0;
  std::size_t failed = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto begun = Clock::now();
    for (int k = 0; k < kRecalls; ++k) {
      auto req = post_request(server.port, "/salvos/recall", k % 2 ? R"({"name":"B"})" : R"({"name":"A"})");
      const auto t0 = Clock::now();
      http::write(sock, req);
      http::response<http::string_body> res;
      http::read(sock, buf, res);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (res.result() != http::status::ok) ++failed;
      expected += static_cast<std::uint64_t>(kRoutes) * kSubscribers;
      ndi::sim::wait_until([&] { return listeners.delivered.load() >= expected; }, std::chrono::seconds(2));
    }
    const double s = std::chrono::duration<double>(Clock::now() - begun).count();
    seconds += s;
    state.SetIterationTime(s);
  }
  report(state, us, seconds, failed);
  state.counters["delivered_pct"] = 100.0 * static_cast<double>(listeners.delivered.load()) / static_cast<double>(expected);
}
BENCHMARK(BM_SalvoRecall)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// GET /amplifiers with 64 amplifier outputs running and GET /failovers with 64 failover
// channels running, from 16 keep-alive clients at once. Arg: 0 amplifiers, 1 failovers.
void BM_OutputListing(benchmark::State& state) {
  constexpr int kOutputs = 64;
  constexpr int kClients = 16;
  const bool failovers = state.range(0) == 1;
  Engine rig;
  for (int i = 0; i < kOutputs; ++i) {
    const std::string name = (failovers ? "FO " : "DA ") + std::to_string(i + 1);
    if (failovers) {
      (void)rig.engine->failover_create(name, {"CAM 1", "CAM 2"});
    } else {
      (void)rig.engine->add_amplifier(AmpEntry{i % 2 ? "CAM 2" : "CAM 1", name, {}});
    }
  }
  VestrelServer server(rig);
  const std::string target = failovers ? "/failovers" : "/amplifiers";
  auto make = [&](int, int) {
    http::request<http::string_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(server.port));
    req.set(http::field::authorization, std::string("Bearer ") + kToken);
    return req;
  };
  (void)run_load(server.port, kClients, 20, make);
  std::vector<double> all;
  double seconds = 0;
  std::size_t failed = 0;
  for (auto _ : state) {
    auto r = run_load(server.port, kClients, 400, make);
    state.SetIterationTime(r.seconds);
    seconds += r.seconds;
    failed += r.failed;
    all.insert(all.end(), r.us.begin(), r.us.end());
  }
  report(state, all, seconds, failed);
}
BENCHMARK(BM_OutputListing)->Arg(0)->Arg(1)->ArgName("failovers")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The resident memory of this process, in MB.
double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The memory the kernel holds for the machine's TCP sockets (their queued bytes), in MB.
double kernel_tcp_mb() {
  std::ifstream sockstat("/proc/net/sockstat");
  for (std::string word; sockstat >> word;) {
    if (word != "TCP:") continue;
    for (std::string key; sockstat >> key;) {
      long value = 0;
      sockstat >> value;
      if (key == "mem") return static_cast<double>(value) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
    }
  }
  return 0;
}

// A /ws client that completes the handshake and then never reads: its socket fills and stays
// full. A small receive buffer, so that it fills after a few hundred events.
int stalled_ws_client(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Authorization: Bearer " + std::string(kToken) + "\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) head += c;
  if (!head.starts_with("HTTP/1.1 101")) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One normal client's POST /route before, beside and after 2,000 /ws clients that never read,
// and the process's resident memory at each point (the clients' side is a bare socket each).
void BM_StalledSubscribers(benchmark::State& state) {
  constexpr int kStalled = 2000;
  constexpr int kRoutes = 4000;
  Engine rig;
  VestrelServer server(rig);
  (void)run_load(server.port, 1, 500);
  // "Before" is a server that has served websockets already (its stream threads exist).
  {
    std::vector<int> few;
    for (int i = 0; i < 16; ++i) few.push_back(stalled_ws_client(server.port));
    (void)run_load(server.port, 1, 200);
    for (int fd : few) ::close(fd);
    ndi::sim::wait_until([&] { return server.state.events.receiver_count() == 0; }, std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (auto _ : state) {
    auto base = run_load(server.port, 1, kRoutes);
    const double before_mb = resident_mb();
    std::vector<int> fds;
    for (int i = 0; i < kStalled; ++i)
      if (int fd = stalled_ws_client(server.port); fd >= 0) fds.push_back(fd);
    ndi::sim::wait_until([&] { return server.state.events.receiver_count() == fds.size(); }, std::chrono::seconds(20));
    (void)run_load(server.port, 1, 2000);  // their sockets fill
    const double fanout_cpu0 = named_threads_cpu_seconds("vestrel-fanout");
    auto beside = run_load(server.port, 1, kRoutes);
    state.counters["fanout_cores"] = (named_threads_cpu_seconds("vestrel-fanout") - fanout_cpu0) / beside.seconds;
    const double with_mb = resident_mb();
    state.counters["kernel_tcp_mb"] = kernel_tcp_mb();
    for (int fd : fds) ::close(fd);
    ndi::sim::wait_until([&] { return server.state.events.receiver_count() == 0; }, std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double after_mb = resident_mb();
    state.SetIterationTime(base.seconds + beside.seconds);
    const double p50_base = bench::percentile(base.us, 0.5);
    const double p50_beside = bench::percentile(beside.us, 0.5);
    state.counters["stalled"] = static_cast<double>(fds.size());
    state.counters["base_p50_us"] = p50_base;
    state.counters["stalled_p50_us"] = p50_beside;
    state.counters["p50_ratio"] = p50_beside / p50_base;
    state.counters["stalled_req_per_s"] = static_cast<double>(beside.us.size()) / beside.seconds;
    state.counters["rss_before_mb"] = before_mb;
    state.counters["rss_with_mb"] = with_mb;
    state.counters["rss_after_mb"] = after_mb;
    std::fprintf(stderr, "stalled round: before %.1f MB, with %.1f MB, after %.1f MB\n", before_mb, with_mb, after_mb);
    state.counters["failed"] = static_cast<double>(base.failed + beside.failed);
  }
}
BENCHMARK(BM_StalledSubscribers)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// The engine on the stand-in runtime library (found beside this program), whose captures hold
// their whole time-out, with 16 destinations routed to a camera.
struct HoldingEngine {
  static constexpr int kDests = 16;
  HoldingEngine() {
    const auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    std::ofstream(folder.path / "control") << "hold\n";
    ::setenv("STANDIN_CONTROL", (folder.path / "control").c_str(), 1);
    ::setenv("STANDIN_SOURCES", "CAM 1=bars:UYVY:64x36,CAM 2=moving:UYVY:64x36", 1);
    static const auto loaded = ndi::sdk::open_file((dir / "libndi_standin.so").string());
    if (!loaded) return;
    ndi::EngineOptions config;
    config.runtime = loaded->runtime;
    for (int i = 0; i < kDests; ++i) config.destinations.push_back(dest_name(i));
    auto made = ndi::real::RealBackend::create(config);
    if (!made) return;
    engine = *made;
    ndi::sim::wait_until([&] { return engine->list_sources().size() >= 2; }, std::chrono::seconds(10));
    for (int i = 0; i < kDests; ++i) (void)engine->route(dest_name(i), "CAM 1");
  }
  ~HoldingEngine() {
    if (engine) engine->shutdown();
    engine.reset();
    ::unsetenv("STANDIN_CONTROL");
  }
  bench::TempFolder folder;
  std::shared_ptr<ndi::real::RealBackend> engine;
};

// GET /healthz from one client, idle and while 16 clients switch the output modes of their own
// destinations (each change builds or tears down a pump whose captures hold their time-out).
void BM_HealthzWhileModesChange(benchmark::State& state) {
  constexpr int kModeClients = 16;
  constexpr int kChangesEach = 24;
  HoldingEngine rig;
  if (!rig.engine) {
    state.SkipWithError("the stand-in runtime did not load");
    return;
  }
  VestrelServer server(rig.engine, HoldingEngine::kDests);
  auto healthz = [&](int, int) {
    http::request<http::string_body> req{http::verb::get, "/healthz", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(server.port));
    return req;
  };
  (void)run_load(server.port, 1, 50, healthz);
  // Idle and busy are measured alike: one keep-alive connection, one request after another.
  auto sample = [&](const std::function<bool(std::size_t)>& more) {
    std::vector<double> us;
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), server.port});
    sock.set_option(tcp::no_delay(true));
    beast::flat_buffer buf;
    const auto req = healthz(0, 0);
    while (more(us.size())) {
      const auto t0 = Clock::now();
      http::write(sock, req);
      http::response<http::string_body> res;
      http::read(sock, buf, res);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return us;
  };
  for (auto _ : state) {
    const auto idle_began = Clock::now();
    LoadResult idle;
    idle.us = sample([](std::size_t n) { return n < 2000; });
    idle.seconds = std::chrono::duration<double>(Clock::now() - idle_began).count();
    static constexpr const char* kModes[] = {"audio_only", "video_only", "follow"};
    std::atomic<bool> switching{true};
    LoadResult changes;
    std::thread switchers([&] {
      changes = run_load(server.port, kModeClients, kChangesEach, [&](int c, int k) {
        return post_request(server.port, "/route/mode",
                            R"({"dest":")" + dest_name(c) + R"(","mode":")" + kModes[k % 3] + R"("})");
      });
      switching = false;
    });
    const std::vector<double> busy = sample([&](std::size_t) { return switching.load(); });
    switchers.join();
    state.SetIterationTime(idle.seconds + changes.seconds);
    const double idle_p99 = bench::percentile(idle.us, 0.99);
    const double busy_p99 = bench::percentile(busy, 0.99);
    state.counters["idle_p50_us"] = bench::percentile(idle.us, 0.5);
    state.counters["idle_p99_us"] = idle_p99;
    state.counters["busy_p50_us"] = bench::percentile(busy, 0.5);
    state.counters["busy_p99_us"] = busy_p99;
    state.counters["p99_ratio"] = busy_p99 / idle_p99;
    state.counters["mode_p50_ms"] = bench::percentile(changes.us, 0.5) / 1000.0;
    state.counters["mode_changes"] = static_cast<double>(changes.us.size());
    state.counters["failed"] = static_cast<double>(changes.failed + idle.failed);
  }
}
BENCHMARK(BM_HealthzWhileModesChange)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// POST /route from one keep-alive client while `arg` Videohub clients are connected to the
// control port of the same server and read every change message.
void BM_RouteWithVideohubClients(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Engine rig;
  VestrelServer server(rig);
  ControlContext ctx(rig.engine, server.state.destinations, std::make_shared<util::RwLocked<SourceSlots>>(),
                     std::nullopt, server.state.events);
  std::atomic<std::uint16_t> port{0};
  control_server::ServerOptions opts;
  opts.on_listening = [&](const util::SocketAddr& a) { port = a.port; };
  // Every client comes from 127.0.0.1, and one address holds at most half of a port's places.
  opts.max_clients = 2 * static_cast<std::size_t>(count) + 16;
  auto task = videohub::spawn(server.runner.io.get_executor(), ctx, util::SocketAddr::loopback(0), opts);
  ndi::sim::wait_until([&] { return port.load() != 0; }, std::chrono::seconds(5));
  Runner readers(half_the_cores());
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<int> connected{0};
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(
        asio::make_strand(readers.io),
        [&]() -> asio::awaitable<void> {
          tcp::socket sock(co_await asio::this_coro::executor);
          auto [cec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port.load()},
                                                   asio::as_tuple(asio::use_awaitable));
          if (cec) co_return;
          connected.fetch_add(1);
          std::array<char, 4096> buf;
          for (;;) {
            auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            bytes.fetch_add(n, std::memory_order_relaxed);
          }
        },
        asio::detached);
  }
  ndi::sim::wait_until([&] { return connected.load() == count; }, std::chrono::seconds(20));
  (void)run_load(server.port, 1, 200);
  std::vector<double> all;
  double seconds = 0;
  std::size_t failed = 0;
  for (auto _ : state) {
    auto r = run_load(server.port, 1, 3000);
    state.SetIterationTime(r.seconds);
    seconds += r.seconds;
    failed += r.failed;
    all.insert(all.end(), r.us.begin(), r.us.end());
  }
  report(state, all, seconds, failed);
  state.counters["videohub_clients"] = connected.load();
  task.abort();
}
BENCHMARK(BM_RouteWithVideohubClients)->Arg(0)->Arg(1000)->ArgName("videohub")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
