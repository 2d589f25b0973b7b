// Cost of an amplifier pump's audio work per frame (down-mix and embedding at 48 kHz), the
// drift control over a minute of simulated time, and the timing of a mix's blocks on the
// simulated runtime (mixer blocks from live rings: mix_bench.cpp).
// Goals: at 1600 samples, down-mix under 60 us at 64 channels, embedding under 100 us at 16
// and 300 us at 64; 1000 +- 2 blocks in 10 s with the interval's p99 within 1 ms of 10 ms;
// no reset and a fill within 1920 +- 100 after 10 s of drift.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/config.hpp"
#include "ndi/real/da_channel.hpp"
#include "ndi/real/mixer.hpp"
#include "ndi/real/real_backend.hpp"
#include "ndi/sim/network.hpp"

namespace {

using namespace vestrel;
using namespace vestrel::ndi;
using real::MixBlock;
using real::MixResampler;
using real::MixRing;
using real::MixSlot;

struct Frame {
  std::vector<float> data;
  rt::AudioFrame frame;
  Frame(std::size_t channels, std::size_t samples) : data(channels * samples) {
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f - 0.5f;
    frame.sample_rate = 48'000;
    frame.channels = static_cast<int>(channels);
    frame.samples = static_cast<int>(samples);
    frame.fourcc = rt::fourcc::FLTp;
    frame.data = reinterpret_cast<const std::uint8_t*>(data.data());
    frame.channel_stride = static_cast<int>(samples * 4);
  }
};

void BM_Downmix(benchmark::State& state, Downmix d) {
  const auto channels = static_cast<std::size_t>(state.range(0)), samples = static_cast<std::size_t>(state.range(1));
  Frame in(channels, samples);
  real::PumpAudio work(real::PumpPlan{});
  for (auto _ : state) benchmark::DoNotOptimize(work.downmix(in.frame, d));
}
void frame_sizes(benchmark::internal::Benchmark* b) {
  for (int c : {2, 8, 16, 64})
    for (int n : {480, 1600}) b->Args({c, n});
  b->Unit(benchmark::kMicrosecond);
}
BENCHMARK_CAPTURE(BM_Downmix, stereo, Downmix::Stereo)->Apply(frame_sizes);
BENCHMARK_CAPTURE(BM_Downmix, mono, Downmix::Mono)->Apply(frame_sizes);

// Every auxiliary channel onto its own output channel.
void BM_Embed(benchmark::State& state) {
  const auto channels = static_cast<std::size_t>(state.range(0)), samples = static_cast<std::size_t>(state.range(1));
  Frame in(channels, samples);
  AmpParams p;
  p.kind = AmpKind::AudioMux;
  p.audio = AudioOp::Embed;
  for (std::size_t k = 0; k < channels; ++k)
    p.embed_map.push_back({static_cast<std::uint16_t>(k), static_cast<std::uint16_t>(k)});
  real::PumpAudio work(real::PumpPlan::from_params(p));
  for (auto _ : state) benchmark::DoNotOptimize(work.embed(in.frame));
}
BENCHMARK(BM_Embed)->Apply(frame_sizes);

// A minute at 10 ms a tick: one input at 44.1 kHz, one announcing 48 kHz that delivers
// 48 000.5 samples a second. Counters: resets after the first frame, and the worst of each
// second's mean channel-0 fill after 10 s, as distance from 1920.
void BM_DriftControl60s(benchmark::State& state) {
  double worst = 0, resets = 0;
  for (auto _ : state) {
    std::vector<MixSlot> slots;
    for (int i = 0; i < 2; ++i) slots.push_back({std::make_shared<MixRing>(), MixInput{"", 0, {}, std::nullopt}});
    MixResampler slow, fast;
    MixBlock block(slots, 2);
    Frame cd(2, 441), normal(2, 480), extra(2, 481);
    double sums[2] = {0, 0};
    worst = 0;
    for (int tick = 0; tick < 6'000; ++tick) {
      for (int s = 0; s < 2; ++s)
        sums[s] += slots[s].ring->queues.empty() ? 1920.0 : static_cast<double>(slots[s].ring->queues[0].size());
      slow.feed(*slots[0].ring, *real::planar_view(cd.frame), 44'100);
      fast.feed(*slots[1].ring, *real::planar_view((tick % 200 == 199 ? extra : normal).frame), 48'000);
      block.make();
      if (tick % 100 == 99) {
        if (tick >= 1'000)
          for (double sum : sums) worst = std::max(worst, std::abs(sum / 100 - 1920));
        sums[0] = sums[1] = 0;
      }
    }
    resets = static_cast<double>(slow.resets() + fast.resets() - 2);
  }
  state.counters["resets_after_first"] = resets;
  state.counters["worst_fill_offset"] = worst;
}
BENCHMARK(BM_DriftControl60s)->Unit(benchmark::kMillisecond)->Iterations(1);

// A mix on the simulated runtime for 10 s, timed by a probe's arrival times.
void BM_MixEmission10s(benchmark::State& state) {
  double blocks = 0, p99 = 0, worst = 0;
  for (auto _ : state) {
    auto& net = sim::network();
    net.reset();
    net.set_call_log(false);
    ndi::EngineOptions config;
    config.runtime = &sim::runtime();
    auto engine = real::RealBackend::create(config);
    if (!engine) {
      state.SkipWithError("engine");
      return;
    }
    AmpEntry mix{"", "Mixdown", {}};
    mix.params.kind = AmpKind::Mix;
    mix.params.out_channels = 2;
    mix.params.mix_inputs = {MixInput{"Mic", 0, {}, std::nullopt}};
    (void)(*engine)->add_amplifier(mix);
    auto probe = net.probe(net.published_name("Mixdown"));
    probe.next_audio(std::chrono::seconds(1));  // the clock is running
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end)
      if (probe.next_audio(std::chrono::milliseconds(50))) arrivals.push_back(std::chrono::steady_clock::now());
    (*engine)->shutdown();
    std::vector<double> gaps;
    for (std::size_t i = 1; i < arrivals.size(); ++i)
      gaps.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
    std::sort(gaps.begin(), gaps.end());
    blocks = static_cast<double>(arrivals.size());
    p99 = gaps.empty() ? 0 : gaps[gaps.size() * 99 / 100];
    worst = gaps.empty() ? 0 : gaps.back();
    net.set_call_log(true);
  }
  state.counters["blocks"] = blocks;
  state.counters["interval_p99_ms"] = p99;
  state.counters["interval_max_ms"] = worst;
}
BENCHMARK(BM_MixEmission10s)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
