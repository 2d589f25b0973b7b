// The preview on the simulated network: the JPEG of a selected source and its markers,
// frames described but not encoded, the PCM conversion, the audio broadcast, and quick
// selections that show only the last source.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include <turbojpeg.h>

#include "ndi/real/preview.hpp"
#include "ndi/real/real_backend.hpp"
#include "ndi/sim/network.hpp"
#include "util/log.hpp"
#include "support/engine_fixture.hpp"

namespace vestrel::ndi {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using test::net;

// The markers of a JPEG file up to its scan, with the bytes of each segment.
struct Segment {
  std::uint8_t marker;
  std::vector<std::uint8_t> body;
};
std::vector<Segment> segments(const std::vector<std::uint8_t>& jpeg) {
  std::vector<Segment> out;
  std::size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    const std::uint8_t marker = jpeg[i + 1];
    const std::size_t len = (static_cast<std::size_t>(jpeg[i + 2]) << 8) | jpeg[i + 3];
    out.push_back({marker, std::vector<std::uint8_t>(jpeg.begin() + i + 4, jpeg.begin() + i + 2 + len)});
    if (marker == 0xDA) break;
    i += 2 + len;
  }
  return out;
}

class PreviewTest : public test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    start(std::vector<std::string>{});
  }
  // Selects the source and waits until the preview's receiver is connected to it.
  void select(sim::Source& s) {
    ASSERT_TRUE(engine->preview_select(s.name()));
    ASSERT_TRUE(sim::wait_until([&] { return s.connections() > 0; }));
  }
  // Pushes the frame until the thread has captured at least `frames` video frames.
  std::optional<PreviewStats> push_until_captured(sim::Source& s, const sim::Video& v, std::int64_t frames = 1) {
    std::optional<PreviewStats> stats;
    sim::wait_until([&] {
      stats = engine->preview_stats();
      if (stats && stats->frames_total >= frames) return true;
      s.push(v);
      std::this_thread::sleep_for(10ms);
      return false;
    });
    return stats;
  }
};
using ndi_preview = PreviewTest;

TEST_F(ndi_preview, AOneColourSourceGivesABaselineJpegOfItsColours) {
  auto cam = net().add_source("Cam");
  select(cam);
  const auto frame = sim::solid_video(320, 180, rt::fourcc::BGRA, 40, 120, 200);
  std::optional<std::vector<std::uint8_t>> jpeg;
  ASSERT_TRUE(sim::wait_until([&] {
    cam.push(frame);
    std::this_thread::sleep_for(5ms);
    return (jpeg = engine->preview_jpeg()).has_value();
  }));
  ASSERT_GE(jpeg->size(), 4u);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  EXPECT_EQ((*jpeg)[jpeg->size() - 2], 0xFF);
  EXPECT_EQ((*jpeg)[jpeg->size() - 1], 0xD9);

  std::vector<std::uint8_t> markers;
  for (const auto& seg : segments(*jpeg)) {
    markers.push_back(seg.marker);
    if (seg.marker == 0xE0) {
      EXPECT_EQ(std::string(seg.body.begin(), seg.body.begin() + 5), std::string("JFIF\0", 5));
    }
    if (seg.marker == 0xC0) {
      ASSERT_EQ(seg.body.size(), 6u + 3 * 3);
      EXPECT_EQ(seg.body[0], 8);  // precision
      EXPECT_EQ((seg.body[1] << 8) | seg.body[2], 180);
      EXPECT_EQ((seg.body[3] << 8) | seg.body[4], 320);
      EXPECT_EQ(seg.body[5], 3);
      EXPECT_EQ(seg.body[7], 0x22);   // luma 2 × 2
      EXPECT_EQ(seg.body[10], 0x11);  // chroma once per 2 × 2
      EXPECT_EQ(seg.body[13], 0x11);
    }
  }
  EXPECT_EQ(std::count(markers.begin(), markers.end(), 0xC0), 1);  // baseline
  EXPECT_EQ(std::count(markers.begin(), markers.end(), 0xDD), 0);  // no restart interval
  EXPECT_EQ(std::count_if(markers.begin(), markers.end(), [](auto m) { return m >= 0xE0 && m <= 0xEF; }), 1);
  EXPECT_EQ(markers.front(), 0xE0);
  EXPECT_EQ(std::count_if(markers.begin(), markers.end(), [](auto m) { return m == 0xC2 || m == 0xC1; }), 0);

  tjhandle d = tjInitDecompress();
  std::vector<std::uint8_t> rgb(320 * 180 * 3);
  ASSERT_EQ(tjDecompress2(d, jpeg->data(), jpeg->size(), rgb.data(), 320, 0, 180, TJPF_RGB, 0), 0);
  tjDestroy(d);
  int worst = 0;
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    worst = std::max({worst, std::abs(rgb[i] - 200), std::abs(rgb[i + 1] - 120), std::abs(rgb[i + 2] - 40)});
  }
  EXPECT_LE(worst, 8);

  auto stats = engine->preview_stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->source, "Cam");
  EXPECT_EQ(stats->format, "BGRA");
  EXPECT_EQ(stats->width, 320);
  EXPECT_EQ(stats->height, 180);
  EXPECT_TRUE(stats->connected);
  EXPECT_TRUE(stats->has_video);
  EXPECT_TRUE(stats->progressive);
  EXPECT_DOUBLE_EQ(stats->fps, 30.0);
  auto rx = net().receivers();
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx[0].receiver_name, "vestrel-preview");
  EXPECT_EQ(rx[0].color_format, rt::ColorFormat::BgrxBgra);
  EXPECT_EQ(rx[0].bandwidth, rt::Bandwidth::Highest);
  EXPECT_FALSE(rx[0].allow_video_fields);
}

// A frame of a layout whose bytes are all given.
sim::Video raw_frame(int w, int h, rt::FourCC fourcc, int stride) {
  sim::Video v;
  v.width = w;
  v.height = h;
  v.fourcc = fourcc;
  v.line_stride = stride;
  v.data = std::make_shared<sim::Bytes>(static_cast<std::size_t>(std::max(stride, 4 * w)) * h, 0x80);
  return v;
}

TEST_F(ndi_preview, FramesItCannotEncodeAreDescribedOrIgnored) {
  struct Case {
    const char* what;
    sim::Video frame;
    bool has_video;
    const char* format;
    int width;
    double fps;
  };
  auto uyvy = sim::solid_video(1920, 1080, rt::fourcc::UYVY, 10, 20, 30);
  uyvy.frame_rate_n = 30000;
  uyvy.frame_rate_d = 1001;
  const Case cases[] = {
      {"UYVY is described only", uyvy, true, "UYVY", 1920, 30000.0 / 1001.0},
      {"8193 wide is ignored", raw_frame(8193, 2, rt::fourcc::BGRA, 4 * 8193), false, "", 0, 0.0},
      {"a stride below a row", raw_frame(16, 16, rt::fourcc::BGRA, 4 * 16 - 1), true, "BGRA", 16, 30.0},
      {"FourCC 0", raw_frame(16, 16, 0, 64), true, "\xE2\x80\x94", 16, 30.0},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto src = net().add_source(sim::SourceSpec("S" + std::to_string(n++)));
    select(src);
    auto stats = push_until_captured(src, c.frame);
    ASSERT_TRUE(stats) << c.what;
    EXPECT_EQ(stats->has_video, c.has_video) << c.what;
    EXPECT_EQ(stats->format, c.format) << c.what;
    EXPECT_EQ(stats->width, c.width) << c.what;
    EXPECT_DOUBLE_EQ(stats->fps, c.fps) << c.what;
    EXPECT_EQ(engine->preview_jpeg(), std::nullopt) << c.what;
  }
  EXPECT_EQ(real::fourcc_text(rt::make_fourcc('A', '\x7f', 'C', 'D')), "A?CD");
}

rt::AudioFrame fltp(const std::vector<float>& planes, int channels, int samples, int stride, int rate = 48000) {
  rt::AudioFrame f;
  f.sample_rate = rate;
  f.channels = channels;
  f.samples = samples;
  f.channel_stride = stride;
  f.data = reinterpret_cast<const std::uint8_t*>(planes.data());
  return f;
}

std::vector<std::int16_t> pcm_samples(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return out;
}

TEST(ndi_preview_pcm, SamplesAreClampedScaledAndInterleaved) {
  std::vector<std::uint8_t> out;
  const std::vector<float> mono = {1.5f, 1.0f, 0.5f, -1.0f, -2.0f, std::numeric_limits<float>::quiet_NaN()};
  ASSERT_TRUE(real::pcm_from_fltp(fltp(mono, 1, 6, 24), out));
  EXPECT_THAT(pcm_samples(out), ElementsAre(32767, 32767, 16383, -32767, -32767, 0));

  // Stride 0: the planes lie 4 × samples apart.
  const std::vector<float> stereo = {0.0f, 0.1f, 0.2f, 0.3f, -0.0f, -0.1f, -0.2f, -0.3f};
  auto format = real::pcm_from_fltp(fltp(stereo, 2, 4, 0, -5), out);
  ASSERT_TRUE(format);
  EXPECT_EQ(*format, (AudioFormat{0, 2}));
  ASSERT_EQ(out.size(), 16u);
  EXPECT_THAT(pcm_samples(out), ElementsAre(0, 0, 3276, -3276, 6553, -6553, 9830, -9830));

  // 80 channels: the first 64.
  std::vector<float> wide(80 * 2, 0.25f);
  format = real::pcm_from_fltp(fltp(wide, 80, 2, 8), out);
  ASSERT_TRUE(format);
  EXPECT_EQ(format->channels, 64);
  EXPECT_EQ(out.size(), 2u * 64 * 2);
}

TEST(ndi_preview_pcm, UnusableFramesAreIgnored) {
  std::vector<std::uint8_t> out;
  const std::vector<float> planes(16, 0.5f);
  auto not_fltp = fltp(planes, 2, 4, 16);
  not_fltp.fourcc = rt::fourcc::UYVY;
  auto no_data = fltp(planes, 2, 4, 16);
  no_data.data = nullptr;
  const rt::AudioFrame cases[] = {
      fltp(planes, 2, 4, 12),  // planes overlap: stride below 4 × samples
      fltp(planes, 0, 4, 16),
      fltp(planes, 2, 0, 16),
      not_fltp,
      no_data,
  };
  for (const auto& f : cases) EXPECT_FALSE(real::pcm_from_fltp(f, out)) << f.channels << " " << f.channel_stride;
}

TEST_F(ndi_preview, AudioReachesSubscribersAsPcmChunks) {
  auto mic = net().add_source(sim::SourceSpec("Mic").with_video(sim::VideoPattern::None).audio_frames_of(480));
  select(mic);
  auto sub = engine->preview_audio();
  std::optional<AudioChunk> chunk;
  ASSERT_TRUE(sim::wait_until([&] {
    mic.push_audio(1);
    std::this_thread::sleep_for(5ms);
    while (auto r = sub.try_recv())
      if (auto* c = std::get_if<AudioChunk>(&*r)) chunk = *c;
    return chunk.has_value();
  }));
  EXPECT_EQ((*chunk)->size(), 480u * 2 * 2);
  EXPECT_EQ(engine->preview_audio_format(), (AudioFormat{48000, 2}));
  ASSERT_TRUE(sim::wait_until([&] {
    auto s = engine->preview_stats();
    return s && s->audio_channels == 2 && s->audio_sample_rate == 48000;
  }));
}

TEST_F(ndi_preview, OfTwoQuickSelectionsOnlyTheSecondShows) {
  auto a = net().add_source("A");
  auto b = net().add_source("B");
  const auto red = sim::solid_video(32, 32, rt::fourcc::BGRX, 0, 0, 255);
  const auto blue = sim::solid_video(32, 32, rt::fourcc::BGRX, 255, 0, 0);
  ASSERT_TRUE(engine->preview_select("A"));
  ASSERT_TRUE(engine->preview_select("B"));
  EXPECT_EQ(engine->preview_stats(), std::nullopt);
  EXPECT_EQ(engine->preview_source(), "B");
  ASSERT_TRUE(sim::wait_until([&] {
    a.push(red);
    b.push(blue);
    std::this_thread::sleep_for(5ms);
    auto s = engine->preview_stats();
    return s && s->frames_total > 3 && engine->preview_jpeg().has_value();
  }));
  EXPECT_EQ(engine->preview_stats()->source, "B");
  for (const auto& r : net().receivers())
    if (r.source_name == "A") {
      EXPECT_EQ(r.captured, 0u);
    }

  tjhandle d = tjInitDecompress();
  std::vector<std::uint8_t> rgb(32 * 32 * 3);
  auto jpeg = engine->preview_jpeg();
  ASSERT_EQ(tjDecompress2(d, jpeg->data(), jpeg->size(), rgb.data(), 32, 0, 32, TJPF_RGB, 0), 0);
  tjDestroy(d);
  EXPECT_LT(rgb[0], 40);
  EXPECT_GT(rgb[2], 200);

  // Stop empties the selection and statistics at once, the JPEG once the thread handles it.
  engine->preview_stop();
  EXPECT_EQ(engine->preview_source(), std::nullopt);
  EXPECT_EQ(engine->preview_stats(), std::nullopt);
  EXPECT_TRUE(sim::wait_until([&] { return !engine->preview_jpeg() && net().live_receivers() == 0; }));
}

TEST_F(ndi_preview, AReceiverTheRuntimeRefusesIsAnErrorAndTriedAgain) {
  log::Capture log;
  auto cam = net().add_source("Cam");
  net().fail(sim::Fail::RecvCreate, 2, "Cam");
  auto refused = engine->preview_select("Cam");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ndi runtime error: recv create failed for preview source \"Cam\"");
  // The selection stands, and the thread asks again until the runtime gives the receiver.
  EXPECT_EQ(engine->preview_source(), "Cam");
  ASSERT_TRUE(sim::wait_until([&] { return cam.connections() > 0; }));
  const auto frame = sim::solid_video(32, 32, rt::fourcc::BGRX, 0, 0, 255);
  ASSERT_TRUE(sim::wait_until([&] {
    cam.push(frame);
    std::this_thread::sleep_for(10ms);
    return engine->preview_jpeg().has_value();
  }));
  long warned = 0, recovered = 0;
  for (const auto& line : log.lines()) {
    warned += line.find("WARN vestrel::ndi: NDI preview receiver cannot be created; retrying source=Cam") != std::string::npos;
    recovered += line.find("INFO vestrel::ndi: NDI preview receiver created source=Cam") != std::string::npos;
  }
  EXPECT_EQ(warned, 1) << testing::PrintToString(log.lines());
  EXPECT_EQ(recovered, 1);
}

}  // namespace
}  // namespace vestrel::ndi
