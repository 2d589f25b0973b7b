// The built server's resident memory before, during (the highest sampled) and 5 s after each
// kind of burst: 2,000 /ws clients that never read and 2,000 control clients that never read
// (half SW-P-08, half Videohub), five bursts of each in a row (goal: each within 32 MB of before
// the first 5 s after, and the five within 5 MB of each other); a burst of hostile requests and
// a burst of 2 MB texts (32 clients sending 40 POST /route each whose source is a 2,000,000-byte
// text), two rounds of each (goal: each within 16 MB of before, the second adding at most 4 MB
// to the first); vMix and OBS sending 8 MB messages (goal: within 10 MB of before). Each figure
// is the least over a second. Beside it a routing client's POST /route latency at full speed
// without and with the 2,000 control clients (goal: p99 at most x2).
// A client routes at full speed through every burst but the hostile one.
// Run by hand: build/memory_load_bench (it starts build/vestrel, or the server MEMORY_BENCH_SERVER
// names, a build before say; --benchmark_filter picks one; GLIBC_TUNABLES, when set, is handed
// to the server).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fakes/obs.hpp"
#include "fakes/vmix.hpp"
#include "support/bench_stats.hpp"
#include "support/loopback.hpp"
#include "support/vestrel_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vestrel::bench::connect_to;
using vestrel::bench::percentile;
using vestrel::bench::send_all;
using vestrel::test::VestrelServer;

constexpr int kCrowd = 2000;
constexpr auto kBurst = 5s;
constexpr auto kSettle = 5s;

double rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) * 1024.0 / 1e6;
  return 0;
}

// The least resident memory over a second (20 samples): the simulated sources' video frames
// (3.7 MB each) come and go at 30 a second each, and a single sample may hold a few of them.
double settled_rss_mb(pid_t pid) {
  double least = rss_mb(pid);
  for (int i = 1; i < 20; ++i) {
    std::this_thread::sleep_for(50ms);
    least = std::min(least, rss_mb(pid));
  }
  return least;
}

// The highest resident memory seen while it lives, sampled every 50 ms.
class PeakRss {
 public:
  explicit PeakRss(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), rss_mb(pid));
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  double stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }
  ~PeakRss() { stop(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

// Reads one reply with a content-length body (or up to the end of the connection); its status, or 0.
unsigned read_reply(int fd, std::chrono::milliseconds limit = 5000ms) {
  std::string in;
  char buf[65536];
  for (;;) {
    const auto head_end = in.find("\r\n\r\n");
    if (head_end != std::string::npos && in.size() >= 12) {
      auto cl = in.find("ontent-length: ");
      const std::size_t len = cl == std::string::npos || cl > head_end ? 0 : std::stoul(in.substr(cl + 15));
      if (in.size() >= head_end + 4 + len) return static_cast<unsigned>(std::stoul(in.substr(9, 3)));
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return 0;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return head_end == std::string::npos || in.size() < 12 ? 0 : static_cast<unsigned>(std::stoul(in.substr(9, 3)));
    in.append(buf, static_cast<std::size_t>(n));
  }
}

const std::string kAuth = "authorization: Bearer " + std::string(VestrelServer::kToken) + "\r\n";

std::string request(std::string_view method, std::string_view path, std::string_view body,
                    std::string_view extra = "content-type: application/json\r\n") {
  return fmt::format("{} {} HTTP/1.1\r\nhost: 127.0.0.1\r\n{}{}content-length: {}\r\n\r\n{}", method, path, kAuth, extra,
                     body.size(), body);
}

// A websocket on /ws that never reads what the server sends.
int silent_event_stream(std::uint16_t port) {
  const int fd = connect_to(port, 4096);
  if (fd < 0) return -1;
  const std::string up = "GET /ws HTTP/1.1\r\nhost: 127.0.0.1\r\n" + kAuth +
                         "connection: upgrade\r\nupgrade: websocket\r\nsec-websocket-version: 13\r\n"
                         "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  if (!send_all(fd, up) || read_reply(fd) != 101) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// POST /route back to back on one kept-alive connection, each request's time in microseconds.
class Router {
 public:
  explicit Router(std::uint16_t port) : fd_(connect_to(port)) {}
  ~Router() { ::close(fd_); }
  std::vector<double> run(std::chrono::seconds length) {
    std::vector<double> us;
    const auto until = Clock::now() + length;
    while (Clock::now() < until) {
      const char* body = k_++ % 2 ? R"({"dest":"Out 1","source":"CAM 1"})" : R"({"dest":"Out 1","source":"CAM 2"})";
      const auto t0 = Clock::now();
      if (!send_all(fd_, request("POST", "/route", body)) || read_reply(fd_) != 200) break;
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return us;
  }

 private:
  int fd_;
  int k_ = 0;
};

// Routing at full speed on a thread of its own while it lives.
class Routing {
 public:
  explicit Routing(std::uint16_t port)
      : thread_([this, port] {
          Router r(port);
          while (!stop_ && !r.run(1s).empty()) {
          }
        }) {}
  ~Routing() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void raise_own_limit() {
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &l);
}

struct Started {
  vestrel::test::TempDir dir;
  std::unique_ptr<VestrelServer> server;
};

std::unique_ptr<Started> start(benchmark::State& state, const vestrel::test::Env& env = {},
                               vestrel::test::Launch launch = {}) {
  raise_own_limit();
  auto s = std::make_unique<Started>();
  vestrel::test::Env all = {{"VESTREL_LOG", "info"}};
  // The allocator's settings to compare (the launcher passes on nothing of this environment).
  if (const char* tunables = std::getenv("GLIBC_TUNABLES")) all["GLIBC_TUNABLES"] = tunables;
  for (const auto& [k, v] : env) all[k] = v;
  if (const char* other = std::getenv("MEMORY_BENCH_SERVER")) launch.program = other;
  s->server = std::make_unique<VestrelServer>(s->dir, all, launch);
  if (!s->server->ready()) {
    state.SkipWithError("the server did not start");
    return nullptr;
  }
  return s;
}

// What was before, the highest while `burst` ran, and `kSettle` after `end` (the burst ended),
// for `bursts` bursts in a row: then also what each burst left (rss_mb_after_N), what the last
// left (rss_mb_kept_last), how far the bursts ended from each other (rss_mb_spread) and what the
// later ones added to the first (rss_mb_added).
void measure(benchmark::State& state, VestrelServer& v, const std::function<void()>& burst,
             const std::function<void()>& end, int bursts = 1) {
  std::this_thread::sleep_for(1s);
  const pid_t pid = v.process().pid();
  const double before = settled_rss_mb(pid);
  double during = 0;
  std::vector<double> after;
  for (int i = 0; i < bursts; ++i) {
    {
      PeakRss peak(pid);
      burst();
      during = std::max(during, peak.stop());
    }
    end();
    std::this_thread::sleep_for(kSettle);
    after.push_back(settled_rss_mb(pid));
    if (bursts > 1) state.counters[fmt::format("rss_mb_after_{}", i + 1)] = after.back();
  }
  state.counters["rss_mb_before"] = before;
  state.counters["rss_mb_during"] = during;
  state.counters["rss_mb_after"] = after.front();
  state.counters["rss_mb_kept"] = after.front() - before;
  if (bursts > 1) {
    state.counters["rss_mb_kept_last"] = after.back() - before;
    const auto [least, most] = std::minmax_element(after.begin(), after.end());
    state.counters["rss_mb_spread"] = *most - *least;
    state.counters["rss_mb_added"] = *most - after.front();
  }
}

constexpr int kBurstsInARow = 5;
constexpr int kRounds = 2;

void BM_EventStreamsThatNeverRead(benchmark::State& state) {
  for (auto _ : state) {
    auto s = start(state);
    if (!s) break;
    auto& v = *s->server;
    // The stream threads and their writers exist before the first measure.
    for (int i = 0; i < 8; ++i) ::close(silent_event_stream(v.port()));
    std::vector<int> fds;
    measure(
        state, v,
        [&] {
          for (int i = 0; i < kCrowd; ++i) fds.push_back(silent_event_stream(v.port()));
          state.counters["streams"] = static_cast<double>(std::count_if(fds.begin(), fds.end(), [](int fd) { return fd >= 0; }));
          Routing routing(v.port());
          std::this_thread::sleep_for(kBurst);
        },
        [&] {
          for (int fd : fds) ::close(fd);
          fds.clear();
        },
        kBurstsInARow);
  }
}
BENCHMARK(BM_EventStreamsThatNeverRead)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ControlClientsThatNeverRead(benchmark::State& state) {
  for (auto _ : state) {
    auto s = start(state, {}, {.swp08 = true, .videohub = true});
    if (!s) break;
    auto& v = *s->server;
    for (int i = 0; i < 8; ++i) ::close(connect_to(i % 2 ? v.videohub_port() : v.swp08_port(), 4096));
    Router alone(v.port());
    const auto without = alone.run(kBurst);
    std::vector<int> fds;
    std::vector<double> with;
    measure(
        state, v,
        [&] {
          for (int i = 0; i < kCrowd; ++i) fds.push_back(connect_to(i % 2 ? v.videohub_port() : v.swp08_port(), 4096));
          Router crowded(v.port());
          const auto routes = crowded.run(kBurst);
          with.insert(with.end(), routes.begin(), routes.end());
        },
        [&] {
          for (int fd : fds) ::close(fd);
          fds.clear();
        },
        kBurstsInARow);
    state.counters["route_p50_us_alone"] = percentile(without, 0.50);
    state.counters["route_p99_us_alone"] = percentile(without, 0.99);
    state.counters["route_p50_us_2000_clients"] = percentile(with, 0.50);
    state.counters["route_p99_us_2000_clients"] = percentile(with, 0.99);
    state.counters["route_p99_ratio"] = percentile(with, 0.99) / std::max(1.0, percentile(without, 0.99));
    state.counters["routes_alone"] = static_cast<double>(without.size());
    state.counters["routes_2000_clients"] = static_cast<double>(with.size()) / kBurstsInARow;  // in one burst
  }
}
BENCHMARK(BM_ControlClientsThatNeverRead)->Iterations(1)->Unit(benchmark::kSecond);

// One hostile request of each kind on a connection of its own: bodies at and past the 2 MiB
// limit (whole, chunked and one to be drained), a head at its limit, JSON nested past its
// limit, a long pipeline, a websocket message at its limit.
std::vector<std::function<void(std::uint16_t)>> hostile_requests() {
  const std::string big_text = R"({"dest":")" + std::string(2'097'152 - 12, 'x') + R"("})";
  const std::string too_big(2'097'153, ' ');
  const std::string nested(200'000, '[');
  const std::string drained(4 * 1024 * 1024, 'x');
  std::string chunked;
  for (std::size_t at = 0; at < big_text.size(); at += 2048) {
    const auto piece = big_text.substr(at, 2048);
    chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  chunked += "0\r\n\r\n";
  std::string pipeline;
  for (int i = 0; i < 500; ++i) pipeline += "GET /healthz HTTP/1.1\r\nhost: x\r\n\r\n";
  const std::string long_head = "GET /healthz HTTP/1.1\r\nhost: x\r\nx-pad: " + std::string(63 * 1024, 'p') + "\r\n\r\n";
  const std::string over_head = "GET /healthz HTTP/1.1\r\nhost: x\r\nx-pad: " + std::string(66 * 1024, 'p') + "\r\n\r\n";
  // Sends the bytes and reads until `replies` status lines came, the server closed, or 5 s passed.
  auto one = [](std::string bytes, int replies) {
    return [bytes = std::move(bytes), replies](std::uint16_t port) {
      const int fd = connect_to(port);
      if (fd < 0) return;
      if (send_all(fd, bytes)) {
        std::string in;
        char buf[65536];
        int seen = 0;
        while (seen < replies) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 5000) <= 0) break;
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          in.append(buf, static_cast<std::size_t>(n));
          for (std::size_t at = in.find("HTTP/1.1 "); at != std::string::npos; at = in.find("HTTP/1.1 ")) {
            ++seen;
            in.erase(0, at + 9);
          }
          if (in.size() > 16) in.erase(0, in.size() - 16);
        }
      }
      ::close(fd);
    };
  };
  return {
      one(request("POST", "/route", big_text), 1),
      one(request("POST", "/route", too_big), 1),
      one(request("POST", "/route", nested), 1),
      one(request("PUT", "/settings", big_text), 1),
      one(request("POST", "/nowhere", drained), 1),
      one(fmt::format("POST /route HTTP/1.1\r\nhost: x\r\n{}content-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n{}",
                      kAuth, chunked),
          1),
      one(pipeline, 500),
      one(long_head, 1),
      one(over_head, 1),
      [](std::uint16_t port) {
        const int fd = silent_event_stream(port);
        if (fd < 0) return;
        // A masked binary message of 1 MiB, the longest the stream takes.
        std::string frame = {'\x82', '\xff'};
        for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((1ull << 20) >> (8 * i)));
        frame += std::string(4, '\0') + std::string(1 << 20, 'm');
        send_all(fd, frame);
        ::close(fd);
      },
  };
}

void BM_HostileRequestBurst(benchmark::State& state) {
  for (auto _ : state) {
    auto s = start(state);
    if (!s) break;
    auto& v = *s->server;
    const auto kinds = hostile_requests();
    for (const auto& k : kinds) k(v.port());
    std::atomic<int> done{0};
    measure(
        state, v,
        [&] {
          // 32 clients at once, 40 requests each, the kinds in turn.
          std::vector<std::thread> clients;
          for (int c = 0; c < 32; ++c)
            clients.emplace_back([&, c] {
              for (int i = 0; i < 40; ++i) {
                kinds[static_cast<std::size_t>(c + i) % kinds.size()](v.port());
                ++done;
              }
            });
          for (auto& t : clients) t.join();
        },
        [] {}, kRounds);
    state.counters["requests"] = done.load();
  }
}
BENCHMARK(BM_HostileRequestBurst)->Iterations(1)->Unit(benchmark::kSecond);

// 32 clients at once, each sending 40 POST /route on one kept-alive connection whose source is
// a 2,000,000-byte text (each refused with 400: over 1,024 bytes), two rounds.
void BM_LongTextBurst(benchmark::State& state) {
  for (auto _ : state) {
    auto s = start(state);
    if (!s) break;
    auto& v = *s->server;
    const std::string body = R"({"dest":"Out 1","source":")" + std::string(2'000'000, 's') + R"("})";
    const std::string one = request("POST", "/route", body);
    std::atomic<int> refused{0};
    std::atomic<int> other{0};
    measure(
        state, v,
        [&] {
          std::vector<std::thread> clients;
          for (int c = 0; c < 32; ++c)
            clients.emplace_back([&] {
              const int fd = connect_to(v.port());
              if (fd < 0) return;
              for (int i = 0; i < 40; ++i) {
                const unsigned status = send_all(fd, one) ? read_reply(fd) : 0;
                ++(status == 400 ? refused : other);
                if (status != 400) break;
              }
              ::close(fd);
            });
          for (auto& t : clients) t.join();
        },
        [] {}, kRounds);
    state.counters["refused"] = refused.load();
    state.counters["not_refused"] = other.load();
  }
}
BENCHMARK(BM_LongTextBurst)->Iterations(1)->Unit(benchmark::kSecond);

std::string tally_settings(std::string_view kind, std::string_view addr) {
  const auto colon = addr.rfind(':');
  return fmt::format(R"({{"tally":{{"kind":"{}","host":"{}","port":{},"password":""}}}})", kind, addr.substr(0, colon),
                     colon == std::string_view::npos ? 0 : std::stoi(std::string(addr.substr(colon + 1))));
}

// vMix documents of 8 MB (34,000 inputs), ten of them, then a small one on the same connection.
void BM_VmixEightMegabyteDocuments(benchmark::State& state) {
  for (auto _ : state) {
    vestrel::test::FakeVmix vmix;
    auto s = start(state, {{"VESTREL_TALLY_VMIX", vmix.addr()}});
    if (!s) break;
    auto& v = *s->server;
    if (!vmix.wait_connections(1)) {
      state.SkipWithError("the collector did not connect");
      break;
    }
    std::vector<std::pair<int, std::string>> inputs;
    for (int i = 1; i <= 34'000; ++i) inputs.emplace_back(i, fmt::format("Input {:06} {}", i, std::string(64, 't')));
    const std::string big = vestrel::test::FakeVmix::titles(inputs);
    state.counters["document_mb"] = static_cast<double>(big.size()) / 1e6;
    Routing routing(v.port());
    measure(
        state, v,
        [&] {
          for (int i = 0; i < 10; ++i) {
            vmix.send(big);
            std::this_thread::sleep_for(300ms);
          }
        },
        [&] { vmix.send(vestrel::test::FakeVmix::titles({{1, "CAM 1"}})); });
  }
}
BENCHMARK(BM_VmixEightMegabyteDocuments)->Iterations(1)->Unit(benchmark::kSecond);

// An OBS scene whose item list is an 8 MB message, read while the collector is on; then the
// tally is switched off.
void BM_ObsEightMegabyteMessages(benchmark::State& state) {
  for (auto _ : state) {
    vestrel::test::FakeObs obs;
    vestrel::test::FakeObs::Model m;
    m.program = "Big";
    auto items = nlohmann::json::array();
    for (int i = 0; i < 40'000; ++i) items.push_back(vestrel::test::FakeObs::ndi_item(fmt::format("Source {:06} {}", i, std::string(120, 's'))));
    m.scene_items["Big"] = items;
    state.counters["message_mb"] = static_cast<double>(items.dump().size()) / 1e6;
    obs.set(m);
    auto s = start(state);
    if (!s) break;
    auto& v = *s->server;
    Routing routing(v.port());
    measure(
        state, v,
        [&] {
          v.call("PUT", "/settings", tally_settings("obs", obs.addr()));
          for (int i = 0; i < 100 && obs.connections() == 0; ++i) std::this_thread::sleep_for(50ms);
          // Each reconnection reads the scene again.
          for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(1s);
            obs.drop();
          }
          std::this_thread::sleep_for(1s);
          state.counters["obs_connections"] = obs.connections();
        },
        [&] { v.call("PUT", "/settings", tally_settings("none", "127.0.0.1:0")); });
  }
}
BENCHMARK(BM_ObsEightMegabyteMessages)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
