// The preview under load on the simulated network, one source at a time as the engine
// previews: a 1080p30 preview with 16 readers taking the JPEG every 66 ms and 16 PCM
// subscribers (encode rate beside the rate without them, p99 of one take), and a selection
// cycling through 16 live 1080p30 sources (p99 of the time to the new source's first JPEG).
// Goals: encode rate within 5 % of the unloaded one, take p99 under 1 ms, first JPEG p99
// under 100 ms.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "ndi/real/preview.hpp"
#include "ndi/sim/network.hpp"

namespace {

namespace real = vestrel::ndi::real;
namespace rt = vestrel::ndi::rt;
namespace sim = vestrel::ndi::sim;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

sim::Source hd_source(const std::string& name, sim::VideoPattern pattern) {
  auto s = sim::network().add_source(
      sim::SourceSpec(name).with_video(pattern, rt::fourcc::BGRX, 1920, 1080).with_frame_rate(30, 1));
  s.start_pacing();
  return s;
}

void BM_PreviewUnderReaders(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  sim::network().reset();
  sim::runtime().NDIlib_initialize();
  sim::network().set_call_log(false);
  auto cam = hd_source("Cam", sim::VideoPattern::Moving);
  auto handle = real::PreviewHandle::start(sim::runtime());
  if (!handle) {
    state.SkipWithError("no preview thread");
    return;
  }
  auto& preview = **handle;
  preview.select("Cam");
  sim::wait_until([&] { return preview.encoded() > 5; }, 10s);

  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::vector<std::vector<double>> takes(readers);
    std::vector<std::thread> threads;
    std::vector<vestrel::util::Receiver<vestrel::ndi::AudioChunk>> subs;
    for (int i = 0; i < readers; ++i) subs.push_back(preview.audio());
    for (int i = 0; i < readers; ++i) {
      threads.emplace_back([&, i] {
        while (!done.load()) {
          const auto t0 = Clock::now();
          auto jpeg = preview.jpeg();
          benchmark::DoNotOptimize(jpeg);
          takes[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          while (subs[i].try_recv()) {
          }
          std::this_thread::sleep_for(66ms);
        }
      });
    }
    const auto before = preview.encoded();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(5s);
    const auto encodes = preview.encoded() - before;
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    done = true;
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& t : takes) all.insert(all.end(), t.begin(), t.end());
    state.counters["encodes_per_s"] = static_cast<double>(encodes) / secs;
    state.counters["take_p99_us"] = p99(all);
  }
  preview.shutdown();
  cam.stop_pacing();
  sim::network().reset();
}
BENCHMARK(BM_PreviewUnderReaders)->Arg(0)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_PreviewSelectionCycle(benchmark::State& state) {
  sim::network().reset();
  sim::runtime().NDIlib_initialize();
  sim::network().set_call_log(false);
  std::vector<sim::Source> sources;
  for (int i = 0; i < 16; ++i) sources.push_back(hd_source("Cam " + std::to_string(i), sim::VideoPattern::Frozen));
  auto handle = real::PreviewHandle::start(sim::runtime());
  if (!handle) {
    state.SkipWithError("no preview thread");
    return;
  }
  auto& preview = **handle;
  for (auto _ : state) {
    std::vector<double> firsts;
    for (int round = 0; round < 64; ++round) {
      const std::string name = "Cam " + std::to_string(round % 16);
      const auto t0 = Clock::now();
      preview.select(name);
      // Statistics of the new source mean the old JPEG is gone: any JPEG after them is new.
      sim::wait_until([&] { return preview.stats().has_value() && preview.jpeg().has_value(); }, 5s);
      firsts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    state.counters["first_jpeg_p99_ms"] = p99(firsts);
  }
  preview.shutdown();
  for (auto& s : sources) s.stop_pacing();
  sim::network().reset();
}
BENCHMARK(BM_PreviewSelectionCycle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
