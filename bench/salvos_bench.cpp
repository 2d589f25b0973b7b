// Load and save of the largest salvo store the limits allow: 256 salvos of 256 routes each.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "router/salvos.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using vestrel::SalvoRoute;
using vestrel::Salvos;

// Times `Salvos::load` and `Salvos::save` against a file in a temporary folder, on the same
// generated store. Building the store stays outside the timed loops, and each benchmark reports
// the file's size as a counter beside its time.
Salvos largest_store() {
  Salvos s;
  for (std::size_t i = 0; i < Salvos::max_salvos; ++i) {
    std::vector<SalvoRoute> routes;
    routes.reserve(Salvos::max_routes);
    for (std::size_t r = 0; r < Salvos::max_routes; ++r) {
      // Names repeat across routes but shift from salvo to salvo: i = 1, r = 39 gives "Router Out
      // 40" and "STUDIO-PC-3 (Camera 0)".
      routes.push_back({"Router Out " + std::to_string(r + 1),
                        "STUDIO-PC-" + std::to_string(r % 12) + " (Camera " + std::to_string((r + i) % 40) + ")"});
    }
    (void)s.upsert("Show " + std::to_string(i) + " wide shots", std::move(routes));
  }
  return s;
}

using Folder = vestrel::bench::TempFolder;

void BM_SalvosLoad(benchmark::State& state) {
  Folder dir;
  auto file = dir.path / "vestrel-salvos.json";
  // Written once before the loop, so the timing covers loading alone.
  if (!largest_store().save(file)) {
    state.SkipWithError("save failed");
    return;
  }
  for (auto _ : state) {
    auto loaded = Salvos::load(file);
    if (!loaded) {
      state.SkipWithError("load failed");
      return;
    }
    // Keeps the compiler from discarding the loaded result as unused.
    benchmark::DoNotOptimize(loaded->salvos.data());
  }
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(file));
}
BENCHMARK(BM_SalvosLoad)->Unit(benchmark::kMillisecond);

// Includes the flush to disk of the temporary file and of the folder.
void BM_SalvosSave(benchmark::State& state) {
  Folder dir;
  auto file = dir.path / "vestrel-salvos.json";
  const Salvos store = largest_store();
  for (auto _ : state) {
    // The path stays the same, so from the second iteration on the target already exists.
    if (!store.save(file)) {
      state.SkipWithError("save failed");
      return;
    }
  }
  // Needs a completed save, since this `file_size` overload throws when the file is absent.
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(file));
}
BENCHMARK(BM_SalvosSave)->Unit(benchmark::kMillisecond);

}  // namespace
