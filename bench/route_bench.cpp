// Crosspoint switching under load: `route` on 256 destinations from 16 threads at once on
// the simulated runtime, reported as latency percentiles per call (goal: p99 under 50 us).
// The second argument: 0 sources that send only when pushed, 1 paced sources as the server's
// own (VESTREL_SIM_SOURCES) with nobody watching the outputs, 2 the same with a viewer on every
// 16th output, so that a switch there starts a source's pictures and stops another's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "ndi/real/real_backend.hpp"
#include "ndi/sim/network.hpp"

namespace {

using namespace vestrel;
using Clock = std::chrono::steady_clock;

constexpr int kDestinations = 256;
constexpr int kSources = 32;

struct Rig {
  std::shared_ptr<ndi::real::RealBackend> engine;
  std::vector<std::string> dests;
  std::vector<std::string> sources;
  std::vector<ndi::sim::Probe> viewers;

  explicit Rig(int mode) {
    auto& net = ndi::sim::network();
    net.reset();
    net.set_call_log(false);  // the log is the simulation's bookkeeping, not the runtime's work
    net.set_find_wait_cap(std::chrono::milliseconds(20));
    ndi::EngineOptions config;
    config.runtime = &ndi::sim::runtime();
    for (int i = 0; i < kDestinations; ++i) dests.push_back("Out " + std::to_string(i + 1));
    config.destinations = dests;
    for (int i = 0; i < kSources; ++i) {
      sources.push_back("CAMS (Cam " + std::to_string(i + 1) + ")");
      auto source = net.add_source(sources.back());
      if (mode > 0) source.start_pacing();
    }
    engine = *ndi::real::RealBackend::create(config);
    if (mode == 2)
      for (int i = 0; i < kDestinations; i += 16) viewers.push_back(net.probe(net.published_name(dests[i])));
    // Switch with URLs, as on a real network where the finder lists every source.
    ndi::sim::wait_until([&] { return engine->list_sources().size() >= kSources; });
    // The simulation remembers each output's latest switches: fill that memory first, so
    // that what is measured is switching, not the simulation's bookkeeping growing.
    for (std::size_t k = 0; k <= ndi::sim::kSwitchHistory; ++k)
      for (const auto& d : dests) (void)engine->route(d, sources[k % kSources]);
  }
  ~Rig() {
    viewers.clear();
    engine->shutdown();
    engine.reset();
    ndi::sim::network().reset();
  }
};

void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * (us.size() - 1)))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["p999_us"] = at(0.999);
  state.counters["max_us"] = us.back();
  state.counters["routes"] = static_cast<double>(us.size());
}

// Each thread switches its own 16 destinations round and round, all threads at once.
void BM_Route256From16Threads(benchmark::State& state) {
  Rig rig(static_cast<int>(state.range(1)));
  const int threads = static_cast<int>(state.range(0));
  constexpr int kRoutesPerThread = 4000;
  std::vector<double> all;
  for (auto _ : state) {
    std::vector<std::vector<double>> lat(threads);
    std::latch go(threads + 1);
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        auto& mine = lat[t];
        mine.reserve(kRoutesPerThread);
        const int per = kDestinations / threads;
        go.arrive_and_wait();
        for (int k = 0; k < kRoutesPerThread; ++k) {
          const auto& dest = rig.dests[t * per + k % per];
          const auto& source = rig.sources[(k + t) % kSources];
          auto t0 = Clock::now();
          auto r = rig.engine->route(dest, source);
          auto t1 = Clock::now();
          benchmark::DoNotOptimize(r);
          mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
      });
    auto begun = Clock::now();
    go.arrive_and_wait();
    pool.clear();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begun).count());
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(all.size()));
  report(state, all);
}
BENCHMARK(BM_Route256From16Threads)
    ->ArgsProduct({{16, 1}, {0, 1, 2}})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
