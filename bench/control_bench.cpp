// Control-protocol speed: the time from a crosspoint change to the SW-P-08 crosspoint-connected
// message at every connected panel (with one panel that has stopped reading), and the Videohub
// device dump of a large router.
#include <sys/epoll.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "../tests/support/control_fixture.hpp"
#include "control/swp08/server.hpp"
#include "control/videohub/server.hpp"
#include "support/bench_stats.hpp"

namespace vestrel {
namespace {

using test::Client;
using test::Router;
using test::Runtime;
using Clock = std::chrono::steady_clock;

using bench::percentile;

// Raw sockets read by one epoll loop, so that a hundred clients need no hundred threads and
// the reading adds little to what is measured.
struct Panel {
  int fd;
  std::size_t got = 0;
};

int connect_raw(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void BM_CrosspointToSwp08Message(benchmark::State& state) {
  const auto clients = static_cast<std::size_t>(state.range(0));
  Router router;
  std::vector<std::string> dests, sources;
  for (int i = 0; i < 100; ++i) dests.push_back("Out " + std::to_string(i));
  for (int i = 0; i < 100; ++i) sources.push_back("CAM " + std::to_string(i));
  router.add_dests(dests);
  router.number_sources(sources);
  // One runtime thread per logical processor, as the server runs (VESTREL_BENCH_THREADS overrides).
  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  if (const char* t = std::getenv("VESTREL_BENCH_THREADS")) threads = static_cast<unsigned>(std::atoi(t));
  Runtime rt(threads);
  const auto port = rt.start(swp08::spawn, router.ctx());

  // A panel that asks for tally dumps and never reads the answers: its socket and queue fill
  // up and its connection waits, which must not hold up anybody else. It is given time to get
  // stuck first: while it is still being answered it is a busy client, not a slow one.
  Client slow(port, 4096);
  std::string dump_request = test::hex("10 02 15 00 02 E9 10 03");
  std::string burst;
  for (int i = 0; i < 20000; ++i) burst += dump_request;
  if (!std::getenv("VESTREL_BENCH_NO_SLOW")) {
    slow.send(burst);
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }

  std::vector<Panel> panels;
  for (std::size_t i = 0; i < clients; ++i) panels.push_back({connect_raw(port)});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every connection subscribed

  auto ctx = router.ctx();
  int ep = ::epoll_create1(0);
  for (std::size_t i = 0; i < panels.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, panels[i].fd, &ev);
  }
  std::vector<double> latencies, switches;
  std::vector<epoll_event> ready(panels.size());
  std::size_t n = 0;
  char buf[256];
  for (auto _ : state) {
    for (auto& p : panels) p.got = 0;
    const std::size_t dest = n % 100, slot = (n * 7 + 1) % 100;
    ++n;
    const auto t0 = Clock::now();
    if (!ctx.apply_route(dest, slot)) state.SkipWithError("switch refused");
    switches.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    std::size_t done = 0;
    double worst = 0;
    while (done < panels.size()) {
      int k = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 2000);
      if (k <= 0) {
        state.SkipWithError("a panel got no message");
        ::close(ep);
        return;
      }
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      for (int e = 0; e < k; ++e) {
        auto& p = panels[ready[static_cast<std::size_t>(e)].data.u64];
        ssize_t r = ::recv(p.fd, buf, sizeof buf, 0);
        if (r <= 0 || p.got >= 11) continue;
        p.got += static_cast<std::size_t>(r);
        if (p.got >= 11) {
          ++done;
          latencies.push_back(us);
          worst = std::max(worst, us);
        }
      }
    }
    state.SetIterationTime(worst / 1e6);
  }
  ::close(ep);
  state.counters["switch_us"] = percentile(switches, 0.50);
  state.counters["p50_us"] = percentile(latencies, 0.50);
  state.counters["p99_us"] = percentile(latencies, 0.99);
  state.counters["max_us"] = percentile(latencies, 1.0);
  for (auto& p : panels) ::close(p.fd);
}
BENCHMARK(BM_CrosspointToSwp08Message)->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_VideohubDeviceDump(benchmark::State& state) {
  Router router;
  std::vector<std::string> sources;
  for (int i = 0; i < 1000; ++i) sources.push_back(fmt::format("STUDIO-{} (Camera {})", i / 10, i));
  router.number_sources(sources);
  // Five hundred destinations: more than the list accepts through its own checks, as a
  // hand-edited or mirrored file may hold.
  router.destinations->write([](Destinations& d) {
    for (int i = 0; i < 500; ++i) {
      std::string name = "Output " + std::to_string(i);
      d.entries.emplace_back();
      d.entries.back().name = name;
    }
  });
  for (int i = 0; i < 500; ++i) {
    (void)router.engine->add_destination("Output " + std::to_string(i));
    (void)router.engine->route("Output " + std::to_string(i), sources[static_cast<std::size_t>(i * 2)]);
  }
  auto ctx = router.ctx();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto dump = videohub::device_dump(ctx);
    bytes = dump.size();
    benchmark::DoNotOptimize(dump);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_VideohubDeviceDump)->Unit(benchmark::kMillisecond);

void BM_RoutedEventToSwp08Message(benchmark::State& state) {
  Router router;
  std::vector<std::string> dests, sources;
  for (int i = 0; i < 256; ++i) dests.push_back("Out " + std::to_string(i));
  for (int i = 0; i < 1000; ++i) sources.push_back("CAM " + std::to_string(i));
  router.add_dests(dests);
  router.number_sources(sources);
  auto ctx = router.ctx();
  for (auto _ : state) benchmark::DoNotOptimize(swp08::routed_message(ctx, "Out 200", "CAM 999"));
}
BENCHMARK(BM_RoutedEventToSwp08Message)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vestrel
