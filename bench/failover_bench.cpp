// Cost of judging one video frame in a failover pump (luma grid, sample hash, counters) at
// 640 × 360, 1080p and 2160p in BGRX and UYVY: from a warm cache, and from a cold one (the
// caches flushed before every frame, outside the timing). The goal: under 5 µs warm, 2160p
// within 1.5 × of 640 × 360, under 100 µs cold.
#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "ndi/real/failover.hpp"

namespace {

namespace real = vestrel::ndi::real;
namespace rt = vestrel::ndi::rt;

struct Frame {
  std::vector<std::uint8_t> bytes;
  rt::VideoFrame view;
};

Frame make_frame(int w, int h, rt::FourCC fourcc) {
  const int bpp = fourcc == rt::fourcc::UYVY ? 2 : 4;
  Frame f;
  f.bytes.resize(static_cast<std::size_t>(w) * h * bpp);
  for (std::size_t i = 0; i < f.bytes.size(); ++i) f.bytes[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
  f.view.width = w;
  f.view.height = h;
  f.view.fourcc = fourcc;
  f.view.line_stride = w * bpp;
  f.view.data = f.bytes.data();
  return f;
}

void BM_FoJudge(benchmark::State& state, rt::FourCC fourcc) {
  auto frame = make_frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), fourcc);
  real::FoJudge judge;
  for (auto _ : state) {
    judge.judge(frame.view);
    benchmark::DoNotOptimize(judge);
  }
}

// A buffer larger than the last-level cache, written between frames.
std::vector<std::uint8_t>& flusher() {
  static std::vector<std::uint8_t> big(256u << 20);
  return big;
}

void BM_FoJudgeCold(benchmark::State& state, rt::FourCC fourcc) {
  auto frame = make_frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), fourcc);
  auto& big = flusher();
  real::FoJudge judge;
  std::uint8_t tick = 0;
  for (auto _ : state) {
    ++tick;
    for (std::size_t i = 0; i < big.size(); i += 64) big[i] = tick;
    benchmark::ClobberMemory();
    const auto start = std::chrono::steady_clock::now();
    judge.judge(frame.view);
    benchmark::DoNotOptimize(judge);
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}

#define FO_SIZES Args({640, 360})->Args({1920, 1080})->Args({3840, 2160})
BENCHMARK_CAPTURE(BM_FoJudge, bgrx, rt::fourcc::BGRX)->FO_SIZES;
BENCHMARK_CAPTURE(BM_FoJudge, uyvy, rt::fourcc::UYVY)->FO_SIZES;
BENCHMARK_CAPTURE(BM_FoJudgeCold, bgrx, rt::fourcc::BGRX)->FO_SIZES->UseManualTime()->Iterations(200);
BENCHMARK_CAPTURE(BM_FoJudgeCold, uyvy, rt::fourcc::UYVY)->FO_SIZES->UseManualTime()->Iterations(200);

}  // namespace
