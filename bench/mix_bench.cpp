// Cost of the audio placement kernel: one input per folding mode, and one whole 10 ms block
// of the mixer (16 inputs on a 64-channel bus of 480 samples), placed alone and popped from
// the mixer's live rings. The mixer's budget is 10 ms per block; the goal for a block is
// under 0.25 ms, and under 1 ms for 16 inputs of 64 channels each.
#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>

#include "router/amplifiers.hpp"
#include "ndi/real/mixer.hpp"

namespace {

using vestrel::ChannelPatch;
using vestrel::Downmix;
using vestrel::MixInput;
using vestrel::ndi::mix_place;

constexpr std::size_t kSamples = 480;
constexpr std::size_t kChannels = 64;

// A planar input of `n` channels with values that vary per sample.
std::vector<float> planar_input(std::size_t n, float seed) {
  std::vector<float> v(n * kSamples);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = seed * static_cast<float>((i * 7919) % 1000) / 1000.0f - 0.5f;
  return v;
}

// One input through one 480-sample block, gathered per sample as the mixer does.
void place_block(std::vector<float>& bus, const std::vector<float>& in, std::size_t n, const MixInput& mi) {
  float frame[64];
  for (std::size_t s = 0; s < kSamples; ++s) {
    for (std::size_t c = 0; c < n; ++c) frame[c] = in[c * kSamples + s];
    mix_place(bus.data(), bus.size(), kSamples, s, kChannels, frame, n, mi);
  }
}

void BM_MixPlace(benchmark::State& state, std::size_t n, MixInput mi) {
  std::vector<float> bus(kChannels * kSamples, 0.0f);
  auto in = planar_input(n, 0.9f);
  for (auto _ : state) {
    place_block(bus, in, n, mi);
    benchmark::DoNotOptimize(bus.data());
    benchmark::ClobberMemory();
  }
  // items are kernel calls: one per sample position
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSamples));
}

BENCHMARK_CAPTURE(BM_MixPlace, straight_2ch, 2, MixInput{"", 10, {}, std::nullopt});
BENCHMARK_CAPTURE(BM_MixPlace, straight_8ch, 8, MixInput{"", 10, {}, std::nullopt});
BENCHMARK_CAPTURE(BM_MixPlace, stereo_from_8ch, 8, MixInput{"", 10, {}, Downmix::Stereo});
BENCHMARK_CAPTURE(BM_MixPlace, stereo_from_1ch, 1, MixInput{"", 10, {}, Downmix::Stereo});
BENCHMARK_CAPTURE(BM_MixPlace, mono_from_8ch, 8, MixInput{"", 10, {}, Downmix::Mono});
BENCHMARK_CAPTURE(BM_MixPlace, swap_lr_2ch, 2, MixInput{"", 10, {}, Downmix::SwapLr});
BENCHMARK_CAPTURE(BM_MixPlace, map_4_patches, 4,
                  MixInput{"", 0, {{0, 20}, {1, 21}, {2, 22}, {3, 23}}, std::nullopt});

// 16 inputs of mixed folding modes: channel counts and placements.
std::vector<std::pair<std::size_t, MixInput>> mixed_inputs() {
  std::vector<std::pair<std::size_t, MixInput>> inputs;
  for (std::size_t i = 0; i < 16; ++i) {
    auto b = static_cast<std::uint16_t>(i * 4);
    MixInput mi{"", b, {}, std::nullopt};
    std::size_t n = 2;
    switch (i % 4) {
      case 0: break;
      case 1: mi.downmix = Downmix::Stereo, n = 6; break;
      case 2: mi.downmix = Downmix::Mono, n = 2; break;
      case 3: mi.map = {{0, static_cast<std::uint16_t>(b)}, {1, static_cast<std::uint16_t>(b + 1)},
                        {0, static_cast<std::uint16_t>(b + 2)}, {1, static_cast<std::uint16_t>(b + 3)}};
              break;
    }
    inputs.push_back({n, std::move(mi)});
  }
  return inputs;
}

// The mixer's whole block: clear the bus, place 16 inputs of mixed modes, limit to -1..1.
void BM_MixBlock16x64(benchmark::State& state) {
  struct Input {
    std::size_t n;
    MixInput mi;
    std::vector<float> samples;
  };
  std::vector<Input> inputs;
  for (auto& [n, mi] : mixed_inputs()) {
    const auto seed = 0.5f + static_cast<float>(inputs.size()) / 32.0f;
    inputs.push_back({n, std::move(mi), planar_input(n, seed)});
  }
  std::vector<float> bus(kChannels * kSamples);
  for (auto _ : state) {
    std::fill(bus.begin(), bus.end(), 0.0f);
    for (const auto& in : inputs) place_block(bus, in.samples, in.n, in.mi);
    for (auto& v : bus) v = std::clamp(v, -1.0f, 1.0f);
    benchmark::DoNotOptimize(bus.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MixBlock16x64)->Unit(benchmark::kMicrosecond);

// The mixer's block maker popping 480 samples per channel from every ring, then placing them.
void run_blocks(benchmark::State& state, const std::vector<std::pair<std::size_t, MixInput>>& inputs) {
  std::vector<vestrel::ndi::real::MixSlot> slots;
  for (const auto& [n, mi] : inputs) {
    auto ring = std::make_shared<vestrel::ndi::real::MixRing>();
    ring->ensure(n);
    slots.push_back({ring, mi});
  }
  vestrel::ndi::real::MixBlock block(slots, 64);
  auto refill = [&] {
    for (std::size_t s = 0; s < slots.size(); ++s)
      for (auto& q : slots[s].ring->queues)
        for (int i = 0; i < 480; ++i) q.push(0.25f * static_cast<float>((i + s) % 7) - 0.5f);
  };
  for (auto _ : state) {
    state.PauseTiming();
    refill();
    state.ResumeTiming();
    benchmark::DoNotOptimize(block.make().data());
  }
}

void BM_MixBlockRings16x64(benchmark::State& state) { run_blocks(state, mixed_inputs()); }
BENCHMARK(BM_MixBlockRings16x64)->Unit(benchmark::kMicrosecond);

void BM_MixBlockRings16Inputs64Channels(benchmark::State& state) {
  std::vector<std::pair<std::size_t, MixInput>> inputs(16, {64, MixInput{"", 0, {}, std::nullopt}});
  run_blocks(state, inputs);
}
BENCHMARK(BM_MixBlockRings16Inputs64Channels)->Unit(benchmark::kMicrosecond);

}  // namespace
