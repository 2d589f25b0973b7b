// The NDI network services' hot spots: one reconcile pass's stale list for the largest
// destination list against a busy receiver list (under the destinations read lock), and one
// access change's persist-and-apply of a large record to files on tmpfs.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/support/await.hpp"
#include "../tests/support/stub_engine.hpp"
#include "api/access_endpoints.hpp"
#include "config/config.hpp"
#include "router/destinations.hpp"
#include "network/monitor_reconcile.hpp"
#include "util/locked.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vestrel;

class Receivers : public test::StubEngine {
 public:
  std::vector<ndi::ReceiverInfo> receivers() override { return list; }
  std::vector<ndi::ReceiverInfo> list;
};

// 256 directed-connect destinations, 256 receivers of which none matches (every target is
// looked up in full, by name and by host).
void BM_StaleMonitorTargets(benchmark::State& state) {
  Receivers engine;
  for (int i = 0; i < 256; ++i)
    engine.list.push_back({"uuid-" + std::to_string(i), "STUDIO-PC-" + std::to_string(i) + " (Studio Monitor)",
                           "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200) + ":5961", std::nullopt, true});
  Destinations d;
  for (int i = 0; i < 256; ++i)
    d.entries.push_back({"Mon " + std::to_string(i), DestKind::directed_connect({"MON-" + std::to_string(i), "10.2.0." + std::to_string(i) + ":80"}), std::nullopt});
  util::RwLocked<Destinations> store(std::move(d));
  for (auto _ : state) {
    auto stale = store.read([&](const Destinations& dests) { return monitor_reconcile::stale_monitor_targets(engine, dests); });
    benchmark::DoNotOptimize(stale);
  }
}
BENCHMARK(BM_StaleMonitorTargets)->Unit(benchmark::kMicrosecond);

// 64 groups each way and 100 external sources, both files on /dev/shm; p99 reported.
void BM_PersistAndApply(benchmark::State& state) {
  const fs::path dir = fs::path("/dev/shm") / ("vestrel-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto config = std::make_shared<Config>();
  config->config_dir = dir;
  config->access_state_path = dir / "vestrel-access.json";
  AppState app;
  app.config = config;
  app.backend = std::make_shared<test::StubEngine>();
  AccessConfig a;
  std::vector<std::string> groups;
  for (int i = 0; i < 64; ++i) groups.push_back("Group " + std::to_string(i));
  a.set_groups(groups, groups);
  for (int i = 0; i < 100; ++i) a.add_external_source("Remote " + std::to_string(i), "10.3.0." + std::to_string(i));
  a.discovery_server = "10.0.0.1:5959";
  a.discovery_server_backup = "";
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    test::await(api::persist_and_apply(app, a));
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  fs::remove_all(dir);
}
BENCHMARK(BM_PersistAndApply)->Unit(benchmark::kMicrosecond);

}  // namespace
