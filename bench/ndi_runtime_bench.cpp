// What the runtime table and the record conversion cost: an amplifier's per-frame forward
// (capture, send on, free) and a preview capture (capture, the statistics calls, free), each
// on the in-process simulation and through the stand-in runtime library opened as the
// installed runtime would be (its own copy of the simulation behind the runtime's records).
// Only those calls are timed, not the source's sending of the frame. A third run calls the
// stand-in's exports by name with the runtime's own records, without the table and its record
// conversion: what the binding itself adds is the table run against that one (goal: within
// 1.1x); against the in-process simulation the stand-in's own bookkeeping of every captured
// record (a locked table, to check the frees) counts too.
#include <dlfcn.h>

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ndi/runtime.hpp"
#include "ndi/sdk/abi.hpp"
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
  // 64 x 36 pixels of 4 bytes make 9,216 bytes. The frame's data pointer leads into this buffer,
  // so it must not be resized while the rig can still send.
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(64 * 36 * 4, 0x40);
  rt::VideoFrame frame;

  // The order matters: the runtime is initialised before any instance is made, and the source
  // exists before the receiver that is told to connect to it.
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
  // Tears down in reverse order of creation, so the receiver is gone before the source it is
  // connected to.
  ~Rig() {
    ndi.NDIlib_recv_destroy(receiver);
    ndi.NDIlib_send_destroy(source);
  }
  void send_one() { ndi.NDIlib_send_send_video_v2(source, &frame); }
};

// Times one pass of an amplifier's loop by hand: the frame is sent first, then the clock runs from
// the capture to the connection count. The sender is made once outside the loop, so its creation
// isn't counted.
void BM_AmplifierForward(benchmark::State& state, bool standin) {
  const auto* ndi = table(standin);
  if (!ndi) return state.SkipWithError("the stand-in runtime did not open");
  Rig rig(*ndi, rt::ColorFormat::Fastest, "vestrel-da");
  rt::SendSettings out{"Bench DA", nullptr, false, false};
  auto* sender = ndi->NDIlib_send_create(&out);
  for (auto _ : state) {
    rig.send_one();
    const auto t0 = Clock::now();
    // The records are built anew in each iteration and inside the timed part, so setting their
    // defaults is included in the result.
    rt::VideoFrame video;
    rt::AudioFrame audio;
    rt::MetadataFrame metadata;
    // Waits up to 100 ms. A timeout or any other kind of frame ends the run with an error, since
    // timing it would mix a different path into the average.
    if (ndi->NDIlib_recv_capture_v3(rig.receiver, &video, &audio, &metadata, 100) != rt::FrameKind::Video)
      return state.SkipWithError("no frame");
    // The captured record goes on as it is, pointing at the receiver's pixels, so the send has to
    // come before the free that hands those pixels back.
    ndi->NDIlib_send_send_video_v2(sender, &video);
    ndi->NDIlib_recv_free_video_v2(rig.receiver, &video);
    // A timeout of 0 asks for the count without waiting for a connection. DoNotOptimize keeps the
    // result in use.
    benchmark::DoNotOptimize(ndi->NDIlib_send_get_no_connections(sender, 0));
    // Reports this iteration's time in seconds. It takes effect because the benchmark is
    // registered with UseManualTime, and that is what leaves send_one out of the figure.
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
    // Null in the metadata place means this capture doesn't ask for metadata, unlike the
    // amplifier's, which passes all three records.
    if (ndi->NDIlib_recv_capture_v3(rig.receiver, &video, &audio, nullptr, 100) != rt::FrameKind::Video)
      return state.SkipWithError("no frame");
    benchmark::DoNotOptimize(video.data);
    ndi->NDIlib_recv_free_video_v2(rig.receiver, &video);
    // The totals, queue depths and connection count are read after every frame and inside the
    // timed part, so the figure is for capture and statistics together, not for the capture alone.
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

// The stand-in's exports, resolved by name as the binding resolves them, called directly.
struct Direct {
  sdk::Functions f{};
  bool ok = false;
  // Fills the function table straight from the library. If the library doesn't open or a name is
  // not found, ok stays false and the benchmarks skip instead of calling through a null pointer.
  Direct() {
    // RTLD_NOW binds the library's own symbols at load time, so no lazy binding falls into a timed
    // iteration. The handle is never closed, which keeps the resolved pointers valid until the
    // process ends.
    void* lib = ::dlopen(VESTREL_NDI_STANDIN, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    // Takes the pointer type from the slot itself, so each export is cast to the signature its
    // field declares.
    auto get = [&](auto& slot, const char* name) { slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(lib, name)); return slot != nullptr; };
    // The chain stops at the first missing name, so ok means that all twelve exports used by
    // DirectRig and the two direct benchmarks are set. A further call in those needs its own entry
    // here, or its pointer stays null.
    ok = get(f.NDIlib_initialize, "NDIlib_initialize") && get(f.NDIlib_send_create, "NDIlib_send_create") &&
         get(f.NDIlib_send_send_video_v2, "NDIlib_send_send_video_v2") &&
         get(f.NDIlib_send_get_no_connections, "NDIlib_send_get_no_connections") &&
         get(f.NDIlib_send_destroy, "NDIlib_send_destroy") && get(f.NDIlib_recv_create_v3, "NDIlib_recv_create_v3") &&
         get(f.NDIlib_recv_capture_v3, "NDIlib_recv_capture_v3") &&
         get(f.NDIlib_recv_free_video_v2, "NDIlib_recv_free_video_v2") &&
         get(f.NDIlib_recv_get_performance, "NDIlib_recv_get_performance") &&
         get(f.NDIlib_recv_get_queue, "NDIlib_recv_get_queue") &&
         get(f.NDIlib_recv_get_no_connections, "NDIlib_recv_get_no_connections") &&
         get(f.NDIlib_recv_destroy, "NDIlib_recv_destroy");
  }
};

const Direct& direct() {
  static const Direct d;
  return d;
}

// The counterpart of Rig with the runtime's own records: same names, picture size and pixel
// format, so that a difference in time comes from the table and not from the load.
struct DirectRig {
  const sdk::Functions& ndi;
  sdk::NDIlib_send_instance_t source = nullptr;
  sdk::NDIlib_recv_instance_t receiver = nullptr;
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(64 * 36 * 4, 0x40);
  sdk::NDIlib_video_frame_v2_t frame{};
  // Being a member, it is set before the constructor body runs and lives as long as the rig, so
  // the pointer put into the receiver's settings stays valid.
  std::string published = sim::network().published_name("Bench Source");

  DirectRig(const sdk::Functions& f, sdk::NDIlib_recv_color_format_e color, const char* receiver_name) : ndi(f) {
    ndi.NDIlib_initialize();
    sdk::NDIlib_send_create_t s{"Bench Source", nullptr, false, false};
    source = ndi.NDIlib_send_create(&s);
    // The raw record starts out zeroed, so bandwidth and video fields have to be chosen explicitly
    // below, where Rig leaves them to the defaults of its settings type.
    sdk::NDIlib_recv_create_v3_t r{};
    r.source_to_connect_to = {published.c_str(), nullptr};
    r.color_format = color;
    r.bandwidth = sdk::NDIlib_recv_bandwidth_e::highest;
    r.allow_video_fields = true;
    r.p_ndi_recv_name = receiver_name;
    receiver = ndi.NDIlib_recv_create_v3(&r);
    frame.xres = 64;
    frame.yres = 36;
    frame.FourCC = static_cast<sdk::NDIlib_FourCC_video_type_e>(rt::fourcc::BGRX);
    // 30000 / 1001 is about 29.97 frames per second. It only labels the frame; the loop sends as
    // fast as it runs.
    frame.frame_rate_N = 30000;
    frame.frame_rate_D = 1001;
    frame.frame_format_type = sdk::NDIlib_frame_format_type_e::progressive;
    frame.timecode = rt::kSynthesizeTimecode;
    frame.p_data = pixels.data();
    // One row is 64 x 4 = 256 bytes, and 36 rows of that fill the 9,216-byte buffer exactly.
    frame.line_stride_in_bytes = 64 * 4;
  }
  ~DirectRig() {
    ndi.NDIlib_recv_destroy(receiver);
    ndi.NDIlib_send_destroy(source);
  }
  void send_one() { ndi.NDIlib_send_send_video_v2(source, &frame); }
};

void BM_AmplifierForwardDirect(benchmark::State& state) {
  // The table is opened here too, though only as a check, so a direct run is skipped whenever the
  // table run it is compared with would be.
  if (!table(true) || !direct().ok) return state.SkipWithError("the stand-in runtime did not open");
  const auto& ndi = direct().f;
  DirectRig rig(ndi, sdk::NDIlib_recv_color_format_e::fastest, "vestrel-da");
  sdk::NDIlib_send_create_t out{"Bench DA", nullptr, false, false};
  auto* sender = ndi.NDIlib_send_create(&out);
  for (auto _ : state) {
    rig.send_one();
    const auto t0 = Clock::now();
    sdk::NDIlib_video_frame_v2_t video{};
    sdk::NDIlib_audio_frame_v3_t audio{};
    sdk::NDIlib_metadata_frame_t metadata{};
    if (ndi.NDIlib_recv_capture_v3(rig.receiver, &video, &audio, &metadata, 100) != sdk::NDIlib_frame_type_e::video)
      return state.SkipWithError("no frame");
    ndi.NDIlib_send_send_video_v2(sender, &video);
    ndi.NDIlib_recv_free_video_v2(rig.receiver, &video);
    benchmark::DoNotOptimize(ndi.NDIlib_send_get_no_connections(sender, 0));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  ndi.NDIlib_send_destroy(sender);
}
// The name places this run beside the two table runs, so a filter on BM_AmplifierForward selects
// all three for comparison.
BENCHMARK(BM_AmplifierForwardDirect)->Name("BM_AmplifierForward/standin_direct")->UseManualTime()->Unit(benchmark::kNanosecond);

void BM_PreviewCaptureDirect(benchmark::State& state) {
  if (!table(true) || !direct().ok) return state.SkipWithError("the stand-in runtime did not open");
  const auto& ndi = direct().f;
  DirectRig rig(ndi, sdk::NDIlib_recv_color_format_e::BGRX_BGRA, "vestrel-preview");
  for (auto _ : state) {
    rig.send_one();
    const auto t0 = Clock::now();
    // Zeroed inside the timed part, to match the table run, which also builds its records after
    // the clock starts.
    sdk::NDIlib_video_frame_v2_t video{};
    sdk::NDIlib_audio_frame_v3_t audio{};
    if (ndi.NDIlib_recv_capture_v3(rig.receiver, &video, &audio, nullptr, 100) != sdk::NDIlib_frame_type_e::video)
      return state.SkipWithError("no frame");
    benchmark::DoNotOptimize(video.p_data);
    ndi.NDIlib_recv_free_video_v2(rig.receiver, &video);
    sdk::NDIlib_recv_performance_t total{}, dropped{};
    sdk::NDIlib_recv_queue_t queued{};
    ndi.NDIlib_recv_get_performance(rig.receiver, &total, &dropped);
    ndi.NDIlib_recv_get_queue(rig.receiver, &queued);
    benchmark::DoNotOptimize(ndi.NDIlib_recv_get_no_connections(rig.receiver));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_PreviewCaptureDirect)->Name("BM_PreviewCapture/standin_direct")->UseManualTime()->Unit(benchmark::kNanosecond);

}  // namespace
