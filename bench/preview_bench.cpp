// Cost of the preview's JPEG step: one BGRX frame encoded at quality 80, 4:2:0, with the
// preview's own encoder and copied into the JPEG slot, as the preview thread does for every
// frame. scripts/bench-jpeg sets VESTREL_BENCH_PPM_DIR to get the same frames as PPM files
// and runs tjbench on them beside this benchmark.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ndi/real/preview.hpp"

namespace {

namespace real = vestrel::ndi::real;
namespace rt = vestrel::ndi::rt;

// A picture with smooth areas, edges and some noise, so that the encoder's work resembles
// a camera's, in BGRX; written as an RGB PPM when asked.
std::vector<std::uint8_t> test_picture(int w, int h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  std::uint32_t noise = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int n = static_cast<int>((noise >> 24) & 15) - 8;
      const int bar = (x * 8 / w);
      auto* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      const int base = (bar & 1) ? 200 : 40;
      p[0] = static_cast<std::uint8_t>(std::clamp(base + (y * 55 / h) + n, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp((bar * 32) + n, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp((x * 255 / w) + n, 0, 255));
      p[3] = 255;
    }
  }
  if (const char* dir = std::getenv("VESTREL_BENCH_PPM_DIR")) {
    const std::string path = std::string(dir) + "/frame-" + std::to_string(w) + "x" + std::to_string(h) + ".ppm";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fprintf(f, "P6\n%d %d\n255\n", w, h);
      for (std::size_t i = 0; i < px.size(); i += 4) {
        const std::uint8_t rgb[3] = {px[i + 2], px[i + 1], px[i]};
        std::fwrite(rgb, 1, 3, f);
      }
      std::fclose(f);
    }
  }
  return px;
}

void BM_PreviewJpeg(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const auto px = test_picture(w, h);
  real::JpegEncoder encoder;
  real::JpegSlot slot;
  std::vector<std::uint8_t> spare;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = encoder.encode(px.data(), w, h, w * 4, rt::fourcc::BGRX);
    if (!jpeg) {
      state.SkipWithError("encode failed");
      break;
    }
    spare.assign(jpeg->first, jpeg->first + jpeg->second);
    slot.put(spare);
    bytes = jpeg->second;
  }
  state.counters["encodes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PreviewJpeg)->Args({1280, 720})->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
