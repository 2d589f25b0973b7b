// The redundant pair's mirror at the largest size the stores allow: 256 destinations (half in
// breakaway with audio maps), 256 salvos of 256 routes, 64 amplifiers, 1,000 nicknames and
// source slots. Building the snapshot with its JSON text (the size is reported against the
// 8 MiB reply limit); reading it back and applying it unchanged; one changed crosspoint.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "../tests/support/pair_engine.hpp"
#include "config/config.hpp"
#include "control/source_slots.hpp"
#include "ha/failover_manager.hpp"
#include "ha/mirror.hpp"
#include "network/access.hpp"
#include "router/amplifiers.hpp"
#include "router/destinations.hpp"
#include "router/nicknames.hpp"
#include "router/salvos.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vestrel;

using Folder = bench::TempFolder;

// Gives 120 different names before repeating, as 120 is the smallest common multiple of 12 and 40.
// For example, 45 gives "STUDIO-PC-9 (Camera 5)".
std::string source(std::size_t i) { return "STUDIO-PC-" + std::to_string(i % 12) + " (Camera " + std::to_string(i % 40) + ")"; }

// A router filled to its limits, with every store path inside the given folder. The benchmarks
// declare the folder before the box, so it is destroyed after the box that points into it.
struct Box {
  explicit Box(const fs::path& dir) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < Destinations::max_entries; ++i) names.push_back("Router Out " + std::to_string(i + 1));
    std::vector<std::string> sources;
    for (std::size_t i = 0; i < 40; ++i) sources.push_back(source(i));
    engine = std::make_shared<test::PairEngine>(names, sources);
    auto cfg = std::make_shared<Config>();
    cfg->destinations_path = dir / "vestrel-destinations.json";
    cfg->salvos_path = dir / "vestrel-salvos.json";
    cfg->nicknames_path = dir / "vestrel-nicknames.json";
    cfg->source_slots_path = dir / "vestrel-source-slots.json";
    cfg->amplifiers_path = dir / "vestrel-amplifiers.json";
    cfg->access_state_path = dir / "vestrel-access.json";
    state.config = cfg;
    state.backend = engine;
    Destinations d;
    for (const auto& n : names) (void)d.add(n);
    state.destinations = std::make_shared<util::RwLocked<Destinations>>(std::move(d));
    state.access = std::make_shared<util::RwLocked<AccessConfig>>();
    state.failover = FailoverManager::create(FailoverRole::Backup, "", "s");
    Salvos salvos;
    for (std::size_t i = 0; i < Salvos::max_salvos; ++i) {
      std::vector<SalvoRoute> routes;
      // Each salvo shifts the sources by one, so no two neighbours are alike: the first
      // destination gets source(0) in "Show 0" and source(3) in "Show 3".
      for (std::size_t r = 0; r < Salvos::max_routes; ++r) routes.push_back({names[r], source(r + i)});
      (void)salvos.upsert("Show " + std::to_string(i), std::move(routes));
    }
    state.salvos = std::make_shared<util::RwLocked<Salvos>>(std::move(salvos));
    Nicknames nick;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < 1000; ++i) {
      // The same ids key the nicknames and fill the source slots, so every slot refers to a source
      // that has a nickname.
      ids.push_back(source_id("SRC " + std::to_string(i)));
      nick.entries[ids.back()] = "Nick " + std::to_string(i);
    }
    state.nicknames = std::make_shared<util::RwLocked<Nicknames>>(std::move(nick));
    state.source_slots = std::make_shared<util::RwLocked<SourceSlots>>(SourceSlots(ids));
    Amplifiers amps;
    for (std::size_t i = 0; i < Amplifiers::kMaxEntries; ++i) (void)amps.add_with(source(i), "DA " + std::to_string(i), {});
    state.amplifiers = std::make_shared<util::RwLocked<Amplifiers>>(std::move(amps));
    for (std::size_t i = 0; i < names.size(); ++i) {
      (void)engine->route(names[i], source(i));
      // Odd indexes make up the half in breakaway, 128 of 256. Each gets a second source next to
      // its routed one: index 1 is routed to source(1) and takes source(2) here, with a map of
      // four patches.
      if (i % 2 == 1)
        (void)engine->set_output_mode(names[i], ndi::OutputMode::Breakaway, source(i + 1), {{0, 0}, {1, 1}, {0, 2}, {1, 3}}, {});
    }
  }
  // The same object as state.backend, kept under its concrete type so that the benchmarks can
  // reach the call record.
  std::shared_ptr<test::PairEngine> engine;
  AppState state;
};

// What a full push runs before sending: the snapshot and its body text.
void BM_BuildSnapshotWithText(benchmark::State& st) {
  Folder dir;
  Box box(dir.path);
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto text = peer::snapshot_to_text(peer::build_snapshot(box.state, 1));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  st.counters["bytes"] = static_cast<double>(bytes);
  // A share of 1.0 is the whole limit; a text of 2 MiB would show as 0.25.
  st.counters["limit_share"] = static_cast<double>(bytes) / (8.0 * 1024 * 1024);
}
BENCHMARK(BM_BuildSnapshotWithText)->Unit(benchmark::kMillisecond);

// What GET /peer/state runs for its reply.
void BM_BuildSnapshotWithServedText(benchmark::State& st) {
  Folder dir;
  Box box(dir.path);
  for (auto _ : st) {
    auto text = peer::snapshot_to_ordered_text(peer::build_snapshot(box.state, 1));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_BuildSnapshotWithServedText)->Unit(benchmark::kMillisecond);

// Measures the steady case, where a mirror receives what it already holds. Parsing is timed along
// with applying. Both counters are totals for the run, so a value above zero shows work done
// although nothing changed.
void BM_ReadAndApplyIdentical(benchmark::State& st) {
  Folder dir;
  Box box(dir.path);
  const std::string text = peer::snapshot_to_text(peer::build_snapshot(box.state, 1));
  peer::apply_snapshot(box.state, *peer::snapshot_from_json_tracked(text));  // the stores as the mirror checks them
  // Drops the calls made by the set-up and the first apply, and the subscription follows for the
  // same reason: the counters should cover the loop alone.
  box.engine->forget_calls();
  auto rx = box.state.events.subscribe();
  for (auto _ : st) {
    auto snap = peer::snapshot_from_json_tracked(text);
    peer::apply_snapshot(box.state, *snap);
  }
  std::size_t events = 0;
  while (rx.try_recv()) ++events;
  st.counters["engine_calls"] = static_cast<double>(box.engine->calls().size());
  st.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_ReadAndApplyIdentical)->Unit(benchmark::kMillisecond);

void BM_ApplyOneChangedCrosspoint(benchmark::State& st) {
  Folder dir;
  Box box(dir.path);
  auto snap = peer::build_snapshot(box.state, 1);
  // Settles the stores on this snapshot first, so that the loop measures the one crosspoint and
  // not the first-time work.
  peer::apply_snapshot(box.state, snap);
  box.engine->forget_calls();
  auto rx = box.state.events.subscribe();
  std::size_t i = 0;
  for (auto _ : st) {
    // The index runs 1, 2, 3, so the source alternates between source(1) and source(0), and each
    // apply differs from the one before it in this crosspoint only.
    snap.crosspoints[0].source = source(++i % 2);
    peer::apply_snapshot(box.state, snap);
  }
  std::size_t events = 0;
  while (rx.try_recv()) ++events;
  // The recorded calls are halved before the division, so two engine calls per apply read as one
  // route: 200 calls over 100 iterations give 200 / 2 / 100 = 1.
  st.counters["routes_per_apply"] =
      static_cast<double>(box.engine->calls().size()) / 2.0 / static_cast<double>(st.iterations());
  // Events are not halved: 100 events over 100 iterations give 1.
  st.counters["events_per_apply"] = static_cast<double>(events) / static_cast<double>(st.iterations());
}
BENCHMARK(BM_ApplyOneChangedCrosspoint)->Unit(benchmark::kMillisecond);

}  // namespace
