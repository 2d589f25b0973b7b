// Control-surface and TSL speed: the numbered router document (and its 304 path, which builds
// and hashes it all the same) for a large router, and the TSL batch of 127 numbered sources
// among 1,000; both with the heap allocations each call makes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "../tests/support/stub_engine.hpp"
#include "api/companion_endpoints.hpp"
#include "config/config.hpp"
#include "config/settings.hpp"
#include "control/companion.hpp"
#include "control/source_slots.hpp"
#include "control/tsl/codec.hpp"
#include "router/destinations.hpp"
#include "router/nicknames.hpp"
#include "tally/model.hpp"
#include "util/uuid.hpp"

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// Not inlined: a caller that sees the standard allocation and this free() side by side takes
// them for a mismatched pair.
[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vestrel {
namespace {

class BigEngine : public test::StubEngine {
 public:
  BigEngine(int sources, int dests) {
    for (int i = 0; i < sources; ++i) {
      const std::string name = "STUDIO-" + std::to_string(i) + " (Camera " + std::to_string(i) + ")";
      sources_.push_back({util::uuid_v5_dns(name), name, "10.0.0." + std::to_string(i % 250) + ":5961", {}});
    }
    for (int i = 0; i < dests; ++i) {
      ndi::DestInfo d;
      d.name = "Output " + std::to_string(i);
      d.source = sources_[static_cast<std::size_t>(i % sources)].name;
      dests_.push_back(d);
    }
  }
  std::vector<ndi::SourceInfo> list_sources() override { return sources_; }
  std::vector<ndi::DestInfo> destinations() override { return dests_; }
  std::optional<std::string> preview_source() override { return sources_.front().name; }

  std::vector<ndi::SourceInfo> sources_;
  std::vector<ndi::DestInfo> dests_;
};

TallyState busy_tally(const BigEngine& e) {
  TallyState t;
  for (int i = 0; i < 20; ++i) t.outputs["Output " + std::to_string(i * 7)] = {i % 2 == 0, i % 2 == 1};
  for (int i = 0; i < 20; ++i) t.direct[e.sources_[static_cast<std::size_t>(i * 13)].name] = {true, false};
  return t;
}

AppState big_router() {
  auto engine = std::make_shared<BigEngine>(1000, 500);
  AppState s;
  s.backend = engine;
  s.config = std::make_shared<const Config>();
  Destinations d;
  for (const auto& info : engine->dests_) {
    DestEntry e;
    e.name = info.name;
    d.entries.push_back(std::move(e));
  }
  s.destinations = std::make_shared<util::RwLocked<Destinations>>(std::move(d));
  Nicknames n;
  for (int i = 0; i < 100; ++i) n.entries[engine->sources_[static_cast<std::size_t>(i)].id] = "Nick " + std::to_string(i);
  s.nicknames = std::make_shared<util::RwLocked<Nicknames>>(std::move(n));
  s.tally = std::make_shared<util::RwLocked<TallyState>>(busy_tally(*engine));
  s.settings = std::make_shared<util::RwLocked<Settings>>();
  s.source_slots = std::make_shared<util::RwLocked<SourceSlots>>();
  return s;
}

void BM_CompanionState(benchmark::State& state) {
  const AppState s = big_router();
  api::Request req;
  req.method = "GET";
  req.path = "/companion/state";
  if (state.range(0) == 1) {
    const auto doc = companion::state_snapshot(s);
    req.headers.add("if-none-match", "\"" + std::to_string(doc["version"].get<std::uint64_t>()) + "\"");
  }
  const std::size_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(api::companion_state(s, req));
  state.counters["allocs_per_call"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
  state.SetLabel(state.range(0) == 1 ? "304" : "200");
}
BENCHMARK(BM_CompanionState)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_TslBatch(benchmark::State& state) {
  auto engine = std::make_shared<BigEngine>(1000, 256);
  std::vector<std::string> ids;
  for (int i = 0; i < 127; ++i) ids.push_back(engine->sources_[static_cast<std::size_t>(i * 7)].id);
  auto slots = std::make_shared<util::RwLocked<SourceSlots>>(SourceSlots(ids));
  auto tally = std::make_shared<util::RwLocked<TallyState>>(busy_tally(*engine));
  const std::size_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(tsl::build_umd_batch(*engine, slots, tally));
  state.counters["allocs_per_call"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TslBatch)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vestrel
