// The simulated NDI network as the engine's stand-in for the runtime: what it carries, the
// effects the engine relies on, the rules it checks, its patterns and its start-up sources.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "ndi/runtime.hpp"
#include "ndi/sim/network.hpp"

namespace vestrel::ndi {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

sim::Network& sim_net() { return sim::network(); }

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_net().reset();
    ASSERT_TRUE(sim::runtime().NDIlib_initialize());
  }
  void TearDown() override { sim_net().reset(); }

  static rt::RecvInstance* receiver(const std::string& source, rt::Bandwidth bw = rt::Bandwidth::Highest) {
    rt::RecvSettings s;
    s.source.ndi_name = source.c_str();
    s.bandwidth = bw;
    s.receiver_name = "test";
    return sim::runtime().NDIlib_recv_create_v3(&s);
  }
};
// Named after the program, so that ctest -R ndi picks the engine's tests.
using ndi_sim = SimTest;

TEST_F(ndi_sim, FramesTravelByReferenceAndAreFreedOnce) {
  auto cam = sim_net().add_source("Cam 1");
  auto* a = receiver("Cam 1");
  auto* b = receiver("Cam 1");
  EXPECT_EQ(cam.connections(), 2u);
  cam.push_video();

  rt::VideoFrame va, vb;
  ASSERT_EQ(sim::runtime().NDIlib_recv_capture_v3(a, &va, nullptr, nullptr, 100), rt::FrameKind::Video);
  ASSERT_EQ(sim::runtime().NDIlib_recv_capture_v3(b, &vb, nullptr, nullptr, 100), rt::FrameKind::Video);
  EXPECT_EQ(va.data, vb.data);  // one buffer for every receiver
  EXPECT_EQ(va.fourcc, rt::fourcc::BGRX);
  EXPECT_EQ(sim_net().outstanding_frames(), 2u);

  // Forwarding a captured frame shares its buffer too; sends are synchronous.
  rt::SendSettings ss;
  ss.ndi_name = "Fwd";
  auto* tx = sim::runtime().NDIlib_send_create(&ss);
  auto watcher = sim_net().probe(sim_net().published_name("Fwd"));
  sim::runtime().NDIlib_send_send_video_v2(tx, &va);
  auto seen = watcher.next_video(0ms);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->data->data(), va.data);
  // A frame the engine built itself is copied, as the runtime does.
  std::vector<std::uint8_t> own(64 * 36 * 4, 7);
  rt::VideoFrame mine = va;
  mine.data = own.data();
  mine.runtime_ref = 0;
  sim::runtime().NDIlib_send_send_video_v2(tx, &mine);
  auto copied = watcher.next_video(0ms);
  ASSERT_TRUE(copied);
  EXPECT_NE(copied->data->data(), own.data());
  EXPECT_EQ(*copied->data, own);

  sim::runtime().NDIlib_recv_free_video_v2(a, &va);
  EXPECT_THAT(sim_net().check(), SizeIs(1));  // b's frame is still out
  sim::runtime().NDIlib_recv_free_video_v2(b, &vb);
  EXPECT_THAT(sim_net().check(), IsEmpty());
  sim::runtime().NDIlib_recv_free_video_v2(a, &va);
  EXPECT_THAT(sim_net().violations(), ::testing::ElementsAre(HasSubstr("freed twice or never captured")));
  sim::runtime().NDIlib_send_destroy(tx);
  sim::runtime().NDIlib_recv_destroy(a);
  sim::runtime().NDIlib_recv_destroy(b);
}

TEST_F(ndi_sim, RoutingOutputCarriesTheSwitchedSourceOnly) {
  auto cam = sim_net().add_source("Cam 1");
  auto other = sim_net().add_source("Cam 2");
  rt::RoutingSettings rs;
  rs.ndi_name = "Out 1";
  auto* out = sim::runtime().NDIlib_routing_create(&rs);
  ASSERT_NE(out, nullptr);
  auto viewer = sim_net().probe(sim_net().machine() + " (Out 1)");
  EXPECT_EQ(sim::runtime().NDIlib_routing_get_no_connections(out, 0), 1);

  rt::SourceRef to{"Cam 1", "10.1.1.1:5961"};
  ASSERT_TRUE(sim::runtime().NDIlib_routing_change(out, &to));
  cam.push_audio();
  other.push_audio();
  auto got = viewer.next(0ms);
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<sim::Audio>(*got));
  EXPECT_FALSE(viewer.next(0ms));
  EXPECT_EQ(cam.connections(), 1u);  // through the routing output

  ASSERT_TRUE(sim::runtime().NDIlib_routing_clear(out));
  cam.push_frame();
  EXPECT_FALSE(viewer.next(0ms));
  EXPECT_EQ(sim_net().routing_outputs().front().history,
            (std::vector<sim::Switch>{{"Cam 1", "10.1.1.1:5961"}, {}}));
  sim::runtime().NDIlib_routing_destroy(out);
}

TEST_F(ndi_sim, ReceiverParametersAndBandwidth) {
  auto mic = sim_net().add_source(sim::SourceSpec("Cam 1").with_audio(sim::AudioPattern::Tone, 4));
  rt::RecvSettings s;
  s.source = {"Cam 1", "10.0.0.1:5961"};
  s.color_format = rt::ColorFormat::Fastest;
  s.bandwidth = rt::Bandwidth::AudioOnly;
  s.allow_video_fields = true;
  s.receiver_name = "vestrel-da";
  auto* r = sim::runtime().NDIlib_recv_create_v3(&s);
  auto view = sim_net().receivers().front();
  EXPECT_EQ(view.receiver_name, "vestrel-da");
  EXPECT_EQ(view.source_name, "Cam 1");
  EXPECT_EQ(view.url, "10.0.0.1:5961");
  EXPECT_EQ(view.color_format, rt::ColorFormat::Fastest);
  EXPECT_EQ(view.bandwidth, rt::Bandwidth::AudioOnly);

  mic.push_frame();
  rt::VideoFrame v;
  rt::AudioFrame a;
  ASSERT_EQ(sim::runtime().NDIlib_recv_capture_v3(r, &v, &a, nullptr, 0), rt::FrameKind::Audio);
  EXPECT_EQ(a.channels, 4);
  EXPECT_EQ(a.fourcc, rt::fourcc::FLTp);
  sim::runtime().NDIlib_recv_free_audio_v3(r, &a);
  EXPECT_EQ(sim::runtime().NDIlib_recv_capture_v3(r, &v, &a, nullptr, 10), rt::FrameKind::None);

  rt::FrameTotals total, dropped;
  sim::runtime().NDIlib_recv_get_performance(r, &total, &dropped);
  EXPECT_EQ(total.audio, 1);
  EXPECT_EQ(total.video, 0);
  EXPECT_EQ(sim::runtime().NDIlib_recv_get_no_connections(r), 1);
  mic.vanish();
  EXPECT_EQ(sim::runtime().NDIlib_recv_get_no_connections(r), 0);
  mic.push_frame();
  EXPECT_EQ(sim::runtime().NDIlib_recv_capture_v3(r, &v, &a, nullptr, 0), rt::FrameKind::None);
  mic.reappear();
  mic.push_frame();
  ASSERT_EQ(sim::runtime().NDIlib_recv_capture_v3(r, &v, &a, nullptr, 0), rt::FrameKind::Audio);
  sim::runtime().NDIlib_recv_free_audio_v3(r, &a);
  sim::runtime().NDIlib_recv_destroy(r);
  EXPECT_THAT(sim_net().check(), IsEmpty());
}

TEST_F(ndi_sim, FinderWaitEndsEarlyOnAChange) {
  rt::FindSettings fs;
  auto* f = sim::runtime().NDIlib_find_create_v2(&fs);
  std::uint32_t n = 0;
  sim::runtime().NDIlib_find_get_current_sources(f, &n);
  EXPECT_EQ(n, 0u);
  std::jthread later([] {
    std::this_thread::sleep_for(20ms);
    sim_net().add_source("Cam 1");
  });
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(sim::runtime().NDIlib_find_wait_for_sources(f, 30'000));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  const auto* list = sim::runtime().NDIlib_find_get_current_sources(f, &n);
  ASSERT_EQ(n, 1u);
  EXPECT_STREQ(list[0].ndi_name, "Cam 1");
  EXPECT_NE(list[0].url_address, nullptr);
  EXPECT_FALSE(sim::runtime().NDIlib_find_wait_for_sources(f, 0));
  sim::runtime().NDIlib_find_destroy(f);
}

TEST_F(ndi_sim, RuleBreaksAreReported) {
  rt::SendSettings ss;
  ss.ndi_name = "Out";
  rt::RoutingSettings rs;
  rs.ndi_name = "Out";
  auto* tx = sim::runtime().NDIlib_send_create(&ss);
  auto* out = sim::runtime().NDIlib_routing_create(&rs);
  sim::runtime().NDIlib_routing_destroy(out);
  rt::SourceRef to{"Cam 1", nullptr};
  EXPECT_FALSE(sim::runtime().NDIlib_routing_change(out, &to));
  sim::runtime().NDIlib_routing_destroy(out);
  sim::runtime().NDIlib_send_send_metadata(nullptr, nullptr);
  sim::runtime().NDIlib_send_destroy(tx);
  auto found = sim_net().violations();
  EXPECT_THAT(found, ::testing::ElementsAre(HasSubstr("two live senders named"), HasSubstr("on destroyed routing"),
                                            HasSubstr("on destroyed routing"), HasSubstr("null sender")));

  sim_net().reset();  // forgets the initialisation too
  EXPECT_EQ(sim::runtime().NDIlib_routing_create(&rs) != nullptr, true);
  EXPECT_THAT(sim_net().violations(), ::testing::ElementsAre(HasSubstr("before NDIlib_initialize")));
}

TEST_F(ndi_sim, InjectedFailuresCountAndMatchNames) {
  sim_net().fail(sim::Fail::RoutingCreate, 2, "B");
  rt::RoutingSettings a{"A", nullptr}, b{"B", nullptr};
  auto* ra = sim::runtime().NDIlib_routing_create(&a);
  EXPECT_NE(ra, nullptr);
  EXPECT_EQ(sim::runtime().NDIlib_routing_create(&b), nullptr);
  EXPECT_EQ(sim::runtime().NDIlib_routing_create(&b), nullptr);
  auto* rb = sim::runtime().NDIlib_routing_create(&b);
  EXPECT_NE(rb, nullptr);
  sim_net().fail(sim::Fail::RoutingChange);
  rt::SourceRef to{"Cam 1", nullptr};
  EXPECT_FALSE(sim::runtime().NDIlib_routing_change(ra, &to));
  EXPECT_FALSE(sim::runtime().NDIlib_routing_change(rb, &to));
  sim_net().clear_failures();
  EXPECT_TRUE(sim::runtime().NDIlib_routing_change(ra, &to));
  sim::runtime().NDIlib_routing_destroy(ra);
  sim::runtime().NDIlib_routing_destroy(rb);
  EXPECT_THAT(sim_net().violations(), IsEmpty());
}

TEST_F(ndi_sim, PatternsLookAsNamed) {
  auto pixel_bytes = [](const sim::Video& v) { return std::vector<std::uint8_t>(v.data->begin() + 4, v.data->begin() + 8); };
  auto video_of = [](sim::Source& s) {
    auto p = sim_net().probe(s.name());
    s.push_video();
    return *p.next_video(0ms);
  };
  auto black = sim_net().add_source(sim::SourceSpec("Black").with_video(sim::VideoPattern::Black));
  auto moving = sim_net().add_source(sim::SourceSpec("Moving").with_video(sim::VideoPattern::Moving));
  auto frozen = sim_net().add_source(sim::SourceSpec("Frozen").with_video(sim::VideoPattern::Frozen));
  auto uyvy = sim_net().add_source(sim::SourceSpec("UYVY").with_video(sim::VideoPattern::Black, rt::fourcc::UYVY));

  EXPECT_EQ(pixel_bytes(video_of(black)), (std::vector<std::uint8_t>{0, 0, 0, 0xFF}));
  auto u = video_of(uyvy);
  EXPECT_EQ(u.line_stride, 128);
  EXPECT_EQ((*u.data)[1], 16);  // black luma
  auto m1 = video_of(moving), m2 = video_of(moving);
  EXPECT_NE(*m1.data, *m2.data);
  EXPECT_GT(m2.timecode, m1.timecode);
  auto f1 = video_of(frozen), f2 = video_of(frozen);
  EXPECT_EQ(f1.data, f2.data);

  auto tone = sim_net().add_source(sim::SourceSpec("Tone").with_video(sim::VideoPattern::None));
  auto quiet = sim_net().add_source(
      sim::SourceSpec("Quiet").with_video(sim::VideoPattern::None).with_audio(sim::AudioPattern::Silence));
  auto audio_of = [](sim::Source& s) {
    auto p = sim_net().probe(s.name());
    s.push_frame();
    EXPECT_EQ(p.pending(), 1u);  // no video from an audio-only source
    return *p.next_audio(0ms);
  };
  auto t = audio_of(tone);
  EXPECT_EQ(t.samples, 960);  // 20 ms at 48 kHz without video
  float peak = 0;
  for (int s = 0; s < t.samples; ++s) peak = std::max(peak, std::abs(t.sample(1, s)));
  EXPECT_NEAR(peak, 0.1f, 0.001f);
  auto q = audio_of(quiet);
  EXPECT_EQ(q.sample(0, 100), 0.0f);
}

// Moving pictures are painted into buffers again once nobody holds them: a held one keeps its
// picture however many frames follow, and a let-go one is painted over rather than a new one made.
TEST_F(ndi_sim, AHeldPictureKeepsItsPixelsWhileTheSourceReusesFreedOnes) {
  auto moving = sim_net().add_source(sim::SourceSpec("Moving").with_video(sim::VideoPattern::Moving));
  auto* rx = receiver("Moving");
  moving.push_video();
  rt::VideoFrame held;
  ASSERT_EQ(sim::runtime().NDIlib_recv_capture_v3(rx, &held, nullptr, nullptr, 100), rt::FrameKind::Video);
  const std::size_t size = static_cast<std::size_t>(held.line_stride) * static_cast<std::size_t>(held.height);
  const std::vector<std::uint8_t> copy(held.data, held.data + size);

  std::set<const std::uint8_t*> buffers;
  for (int i = 0; i < 20; ++i) {
    moving.push_video();
    rt::VideoFrame v;
    ASSERT_EQ(sim::runtime().NDIlib_recv_capture_v3(rx, &v, nullptr, nullptr, 100), rt::FrameKind::Video);
    EXPECT_NE(v.data, held.data) << i;
    EXPECT_EQ(v.data[0], static_cast<std::uint8_t>(i + 1)) << "each picture counts its frame";
    buffers.insert(v.data);
    sim::runtime().NDIlib_recv_free_video_v2(rx, &v);
  }
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), held.data)) << "the held picture was painted over";
  EXPECT_LE(buffers.size(), 3u) << "freed pictures are painted again";
  sim::runtime().NDIlib_recv_free_video_v2(rx, &held);
  sim::runtime().NDIlib_recv_destroy(rx);
  EXPECT_THAT(sim_net().check(), IsEmpty());
}

TEST_F(ndi_sim, PacedSourcesKeepSending) {
  auto cam = sim_net().add_source(sim::SourceSpec("Cam 1").with_frame_rate(200, 1));
  auto viewer = sim_net().probe("Cam 1");
  cam.start_pacing();
  EXPECT_TRUE(viewer.next_video(20s));
  EXPECT_TRUE(viewer.next_video(20s));
  EXPECT_TRUE(viewer.next_audio(20s));
  cam.stop_pacing();
  auto sent = cam.video_sent();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(cam.video_sent(), sent);
}

// Video frames' timecodes are in units of 100 ns.
constexpr std::int64_t kSecond = 10'000'000;

// A paced source makes pictures only while its frames reach someone: a probe or a receiver on
// its name, or a routing output carrying it that is received itself (outputs carrying outputs).
TEST_F(ndi_sim, APacedSourceSendsOnlyWhileSomethingReceivesIt) {
  const auto& ndi = sim::runtime();
  auto cam = sim_net().add_source(sim::SourceSpec("Cam 1").with_frame_rate(200, 1));
  cam.start_pacing();
  auto quiet = [&] {  // nothing sent over a few frames' time
    const auto sent = cam.video_sent();
    std::this_thread::sleep_for(30ms);
    return cam.video_sent() == sent;
  };
  auto sending = [&] {
    const auto sent = cam.video_sent();
    return sim::wait_until([&] { return cam.video_sent() >= sent + 3; });
  };
  EXPECT_TRUE(quiet());
  EXPECT_EQ(cam.video_sent(), 0u);
  {
    auto viewer = sim_net().probe("Cam 1");
    EXPECT_TRUE(viewer.next_video(20s));
  }
  ASSERT_TRUE(sim::wait_until(quiet));

  rt::RoutingSettings first{"Out 1", nullptr}, second{"Out 2", nullptr};
  auto* out1 = ndi.NDIlib_routing_create(&first);
  auto* out2 = ndi.NDIlib_routing_create(&second);
  const rt::SourceRef to_cam{"Cam 1", nullptr};
  const auto out1_name = sim_net().published_name("Out 1");
  const rt::SourceRef to_out1{out1_name.c_str(), nullptr};
  ASSERT_TRUE(ndi.NDIlib_routing_change(out1, &to_cam));
  EXPECT_TRUE(quiet()) << "an output nobody receives";
  std::optional<sim::Probe> near = sim_net().probe(out1_name);
  EXPECT_TRUE(near->next_video(20s));
  ASSERT_TRUE(ndi.NDIlib_routing_change(out2, &to_out1));
  auto far = sim_net().probe(sim_net().published_name("Out 2"));
  near.reset();
  EXPECT_TRUE(sending()) << "received through two outputs";
  EXPECT_TRUE(far.next_video(20s));

  ASSERT_TRUE(ndi.NDIlib_routing_clear(out1));
  EXPECT_TRUE(sim::wait_until(quiet));
  ASSERT_TRUE(ndi.NDIlib_routing_change(out1, &to_cam));
  EXPECT_TRUE(sending()) << "switched to on an output received through another";
  const rt::SourceRef to_other{"Cam 2", nullptr};
  ASSERT_TRUE(ndi.NDIlib_routing_change(out1, &to_other));
  EXPECT_TRUE(sim::wait_until(quiet)) << "switched away";
  ASSERT_TRUE(ndi.NDIlib_routing_change(out1, &to_cam));
  EXPECT_TRUE(sending());
  ndi.NDIlib_routing_destroy(out2);
  EXPECT_TRUE(sim::wait_until(quiet));

  auto* rx = receiver("Cam 1");
  EXPECT_TRUE(sending()) << "an engine receiver";
  ndi.NDIlib_recv_destroy(rx);
  EXPECT_TRUE(sim::wait_until(quiet));
  ndi.NDIlib_routing_destroy(out1);
  cam.stop_pacing();
  EXPECT_THAT(sim_net().check(), IsEmpty());
}

std::size_t threads_named(const std::string& name) {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// A plant's worth of paced sources shares a few threads, and a receiver of any one of them gets
// its frames at the pattern's own rate: each video frame a 30th of a second after the one
// before, with 1,600 samples of audio; audio alone in frames of 960 samples, 50 a second.
TEST_F(ndi_sim, AThousandPacedSourcesShareAFewThreadsAndKeepTheirRate) {
  static const char* kPatterns[] = {"moving", "bars", "black", "frozen", "tone", "silence"};
  std::string list;
  for (int i = 0; i < 1000; ++i) list += fmt::format("Src {}={},", i, kPatterns[i % 6]);
  auto specs = sim::parse_source_list(list);
  ASSERT_TRUE(specs) << specs.error();
  ASSERT_EQ(specs->size(), 1000u);
  for (auto& spec : *specs) sim_net().add_source(spec).start_pacing();
  EXPECT_GE(threads_named("sim-pace"), 1u);
  EXPECT_LE(threads_named("sim-pace"), 4u);

  struct Case {
    const char* name;
    bool video;
    int samples;
    std::int64_t step;  // timecode units from one frame to the next
  };
  for (const auto& c : {Case{"Src 0", true, 1600, kSecond / 30}, Case{"Src 997", true, 1600, kSecond / 30},
                        Case{"Src 4", false, 960, kSecond / 50}, Case{"Src 995", false, 960, kSecond / 50}}) {
    SCOPED_TRACE(c.name);
    auto viewer = sim_net().probe(c.name);
    const int frames = c.video ? 30 : 50;  // a second's worth
    std::optional<std::int64_t> last_video, last_audio;
    std::optional<std::chrono::steady_clock::time_point> began;
    int videos = 0, audios = 0;
    while ((c.video ? videos : audios) < frames + 1) {
      auto f = viewer.next(20s);
      ASSERT_TRUE(f);
      if (!began) began = std::chrono::steady_clock::now();
      if (auto* v = std::get_if<sim::Video>(&*f)) {
        ASSERT_TRUE(c.video);
        EXPECT_EQ(v->width, 1280);
        if (last_video) {
          EXPECT_NEAR(v->timecode - *last_video, c.step, 1);
        }
        last_video = v->timecode;
        ++videos;
      } else if (auto* a = std::get_if<sim::Audio>(&*f)) {
        EXPECT_EQ(a->samples, c.samples);
        if (last_audio) {
          EXPECT_NEAR(a->timecode - *last_audio, c.step, 1);
        }
        last_audio = a->timecode;
        ++audios;
      }
    }
    if (c.video) {
      EXPECT_NEAR(audios, videos, 1);
    }
    // A second of frames over about a second of the clock: neither bunched nor thinned out.
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - *began).count();
    EXPECT_GT(took, 0.8);
    EXPECT_LT(took, 2.0);
  }
}

// A source nobody received for a while resumes where its time has got to: its first frame at
// once, with the timecode of the moment, and the frames after at its cadence.
TEST_F(ndi_sim, ASourceReceivedAgainCarriesOnWhereItsTimeGotTo) {
  auto cam = sim_net().add_source(sim::SourceSpec("Cam 1").with_frame_rate(100, 1));
  cam.start_pacing();
  std::int64_t left = 0;
  {
    auto viewer = sim_net().probe("Cam 1");
    auto v = viewer.next_video(20s);
    ASSERT_TRUE(v);
    left = v->timecode;
  }
  std::this_thread::sleep_for(300ms);
  auto viewer = sim_net().probe("Cam 1");
  auto v1 = viewer.next_video(20s);
  auto a1 = viewer.next_audio(20s);
  auto v2 = viewer.next_video(20s);
  ASSERT_TRUE(v1 && a1 && v2);
  EXPECT_GE(v1->timecode - left, 3 * kSecond / 10);
  EXPECT_EQ(v2->timecode - v1->timecode, kSecond / 100);
  EXPECT_NEAR(static_cast<double>(a1->timecode), static_cast<double>(v1->timecode), kSecond / 100);
  cam.stop_pacing();
}

TEST_F(ndi_sim, SourceListFromTheEnvironment) {
  auto ok = sim::parse_source_list(" Cam 1 = bars , Cam 2=moving,,Mic=TONE,Cam 1=black");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0].name, "Cam 1");
  EXPECT_EQ((*ok)[0].video.pattern, sim::VideoPattern::Bars);
  EXPECT_EQ((*ok)[0].video.fourcc, rt::fourcc::BGRX);
  EXPECT_EQ((*ok)[1].video.pattern, sim::VideoPattern::Moving);
  EXPECT_EQ((*ok)[2].video.pattern, sim::VideoPattern::None);
  EXPECT_EQ((*ok)[2].audio.pattern, sim::AudioPattern::Tone);
  for (const char* bad : {"Cam 1", "=bars", "Cam 1=plaid"}) {
    auto r = sim::parse_source_list(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error(), HasSubstr("invalid item \""));
  }

  setenv("VESTREL_SIM_SOURCES", "Cam 1=bars,Mic=tone", 1);
  sim::seed_from_env();
  unsetenv("VESTREL_SIM_SOURCES");
  auto cam = sim_net().source("Cam 1");
  ASSERT_TRUE(cam);
  auto viewer = sim_net().probe("Cam 1");
  auto frame = viewer.next_video(20s);  // paced
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 1280);
  EXPECT_TRUE(sim_net().source("Mic"));
}

}  // namespace
}  // namespace vestrel::ndi
