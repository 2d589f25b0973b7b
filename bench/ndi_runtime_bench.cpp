// What the runtime table and the record conversion cost: an amplifier's per-frame forward
// (capture, send on, free) and a preview capture (capture, the statistics calls, free), each
// on the in-process simulation and through the stand-in runtime library opened as the
// installed runtime would be (its own copy of the simulation behind the runtime's records).
// Only those calls are timed, not the source's sending of the frame. Goal: the stand-in
// within 1.1x of the in-process simulation.
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ndi/runtime.hpp"
#include "ndi/sdk/library.hpp"
#include "ndi/sim/network.hpp"

namespace {

using namespace vestrel::ndi;
using Clock = std::chrono::steady_clock;

const rt::Runtime* table(bool standin) {
  if (!standin) {
    sim::network().reset();
    sim::network().set_call_log(false);
    return &sim::runtime();
  }
  static const auto loaded = sdk::open_file(VESTREL_NDI_STANDIN);
  return loaded ? loaded->runtime : nullptr;
}

// A source of the bench's own that sends small frames, and a receiver of them.
struct Rig {
  const rt::Runtime& ndi;
  rt::SendInstance* source = nullptr;
  rt::RecvInstance* receiver = nullptr;
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(64 * 36 * 4, 0x40);
  rt::VideoFrame frame;

  Rig(const rt::Runtime& runtime, rt::ColorFormat color, const char* receiver_name) : ndi(runtime) {
    ndi.NDIlib_initialize();
    rt::SendSettings s{"Bench Source", nullptr, false, false};
    source = ndi.NDIlib_send_create(&s);
    const auto published = sim::network().published_name("Bench Source");
    rt::RecvSettings r;
    r.source = {published.c_str(), nullptr};
    r.color_format = color;
    r.receiver_name = receiver_name;
    receiver = ndi.NDIlib_recv_create_v3(&r);
    frame.width = 64;
    frame.height = 36;
    frame.fourcc = rt::fourcc::BGRX;
    frame.data = pixels.data();
  }
  ~Rig() {
    ndi.NDIlib_recv_destroy(receiver);
    ndi.NDIlib_send_destroy(source);
  }
  void send_one() { ndi.NDIlib_send_send_video_v2(source, &frame); }
};

void BM_AmplifierForward(benchmark::State& state, bool standin) {
  const auto* ndi = table(standin);
  if (!ndi) return state.SkipWithError("the stand-in runtime did not open");
  Rig rig(*ndi, rt::ColorFormat::Fastest, "vestrel-da");
  rt::SendSettings out{"Bench DA", nullptr, false, false};
  auto* sender = ndi->NDIlib_send_create(&out);
  for (auto _ : state) {
    rig.send_one();
    const auto t0 = Clock::now();
    rt::VideoFrame video;
    rt::AudioFrame audio;
    rt::MetadataFrame metadata;
    if (ndi->NDIlib_recv_capture_v3(rig.receiver, &video, &audio, &metadata, 100) != rt::FrameKind::Video)
      return state.SkipWithError("no frame");
    ndi->NDIlib_send_send_video_v2(sender, &video);
    ndi->NDIlib_recv_free_video_v2(rig.receiver, &video);
    benchmark::DoNotOptimize(ndi->NDIlib_send_get_no_connections(sender, 0));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  ndi->NDIlib_send_destroy(sender);
}
BENCHMARK_CAPTURE(BM_AmplifierForward, simulation, false)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(BM_AmplifierForward, standin, true)->UseManualTime()->Unit(benchmark::kNanosecond);

void BM_PreviewCapture(benchmark::State& state, bool standin) {
  const auto* ndi = table(standin);
  if (!ndi) return state.SkipWithError("the stand-in runtime did not open");
  Rig rig(*ndi, rt::ColorFormat::BgrxBgra, "vestrel-preview");
  for (auto _ : state) {
    rig.send_one();
    const auto t0 = Clock::now();
    rt::VideoFrame video;
    rt::AudioFrame audio;
    if (ndi->NDIlib_recv_capture_v3(rig.receiver, &video, &audio, nullptr, 100) != rt::FrameKind::Video)
      return state.SkipWithError("no frame");
    benchmark::DoNotOptimize(video.data);
    ndi->NDIlib_recv_free_video_v2(rig.receiver, &video);
    rt::FrameTotals total, dropped;
    rt::QueueDepths queued;
    ndi->NDIlib_recv_get_performance(rig.receiver, &total, &dropped);
    ndi->NDIlib_recv_get_queue(rig.receiver, &queued);
    benchmark::DoNotOptimize(ndi->NDIlib_recv_get_no_connections(rig.receiver));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK_CAPTURE(BM_PreviewCapture, simulation, false)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(BM_PreviewCapture, standin, true)->UseManualTime()->Unit(benchmark::kNanosecond);

}  // namespace
