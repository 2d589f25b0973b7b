// Amplifier channels through the engine on the simulated network: what the receivers and
// senders are made with, what the pump forwards, converts and embeds, split outputs, every
// build failure, and audio frames whose layout does not add up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <cstring>

#include "ndi/real/da_channel.hpp"
#include "ndi/real/real_backend.hpp"
#include "ndi/sim/network.hpp"
#include "support/engine_fixture.hpp"
#include "util/log.hpp"

namespace vestrel::ndi {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::net;

// Pushes hand-made frames into simulated sources, lets amplifier channels carry them, and reads
// the result through probes on the published senders. Tests that follow a frame add the source,
// then the amplifier, then the probe, and push last, so that the probe is there when the frame
// comes out. Comparing data pointers tells a forwarded buffer from a converted one. Other tests
// make creation fail and look for leftovers, or call the pump's plan and its planar audio view
// directly, with no frame travelling at all.
AmpEntry amp(std::string source, std::string name, AmpParams p = {}) {
  return AmpEntry{std::move(source), std::move(name), std::move(p)};
}

AmpParams audio_mux(AudioOp op) {
  AmpParams p;
  p.kind = AmpKind::AudioMux;
  p.audio = op;
  return p;
}

// The down-mix takes effect with the Remap operation; under the others the plan carries none, as
// PlanOfEveryKind checks.
AmpParams remap(Downmix d) {
  auto p = audio_mux(AudioOp::Remap);
  p.downmix = d;
  return p;
}

AmpParams remux(StreamSel s, bool metadata = false) {
  AmpParams p;
  p.kind = AmpKind::Remux;
  p.streams = s;
  p.forward_metadata = metadata;
  return p;
}

// Each map entry pairs a channel of the second source with an output channel. {0, 1} puts its
// first channel on the second output channel and leaves the first one silent.
AmpParams embed(std::string aux, std::vector<ChannelPatch> map) {
  auto p = audio_mux(AudioOp::Embed);
  p.aux_source = std::move(aux);
  p.embed_map = std::move(map);
  return p;
}

// Channel k, sample i of a test frame: distinct, well inside full scale.
float value(int k, int i) { return 0.01f * static_cast<float>(k + 1) + 0.001f * static_cast<float>(i); }

// Timecode and timestamp get fixed, distinct values so that a converted frame can be checked for
// carrying both over.
sim::Audio frame_of(int channels, int samples, int rate = 44'100) {
  std::vector<std::vector<float>> planes(channels, std::vector<float>(samples));
  // Every sample differs between neighbouring channels and positions, so a swapped plane or a
  // shifted sample shows. Channel 2, sample 4 holds about 0.034.
  for (int k = 0; k < channels; ++k)
    for (int i = 0; i < samples; ++i) planes[k][i] = value(k, i);
  auto a = sim::planar_audio(rate, planes);
  a.timecode = 1234;
  a.timestamp = 5678;
  return a;
}

// A frame allocated to exactly the size its fields give, filled with `fill`.
sim::Audio raw_frame(int channels, int samples, int stride, float fill) {
  sim::Audio a;
  a.channels = channels;
  a.samples = samples;
  a.channel_stride = stride;
  // With no slack behind the last plane, a read past the stated layout leaves the allocation
  // instead of landing in spare bytes.
  auto bytes = std::make_shared<sim::Bytes>(sim::audio_size(channels, samples, stride));
  // Stops before an incomplete float at the end, and copies bytes so that the byte buffer is not
  // accessed through a float pointer.
  for (std::size_t off = 0; off + 4 <= bytes->size(); off += 4) std::memcpy(bytes->data() + off, &fill, 4);
  a.data = std::move(bytes);
  return a;
}

class DaTest : public test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // With no destinations, the senders on the network belong to the amplifiers under test and can
    // be counted exactly.
    start(std::vector<std::string>{});
  }

  sim::Source source(std::string name) {
    return net().add_source(sim::SourceSpec(std::move(name)).with_video(sim::VideoPattern::Moving));
  }
  // Probes attach by the published name, so the requested output name has to be translated first.
  sim::Probe watch(std::string_view output) { return net().probe(net().published_name(output)); }

  void add(const AmpEntry& e) {
    // A failed assertion leaves this helper alone; the calling test carries on after it.
    auto st = engine->add_amplifier(e);
    ASSERT_TRUE(st) << st.error().message();
  }

  std::vector<sim::SenderView> live_senders() {
    std::vector<sim::SenderView> out;
    for (auto& s : net().senders())
      if (s.live) out.push_back(s);
    return out;
  }
  std::vector<sim::ReceiverView> live_receivers() {
    std::vector<sim::ReceiverView> out;
    for (auto& r : net().receivers())
      if (r.live) out.push_back(r);
    return out;
  }
  // Matching by prefix lets "NDIlib_recv_create" also find the versioned name
  // "NDIlib_recv_create_v3".
  std::size_t calls_to(std::string_view prefix) {
    std::size_t n = 0;
    for (auto& c : net().calls())
      if (c.function.starts_with(prefix)) ++n;
    return n;
  }
};
using ndi_da = DaTest;

TEST_F(ndi_da, PlainAmplifierForwardsWhatItCaptures) {
  auto cam = source("Cam 1");
  add(amp("Cam 1", "DA Cam 1"));

  auto receivers = live_receivers();
  ASSERT_EQ(receivers.size(), 1u);
  EXPECT_EQ(receivers[0].receiver_name, "vestrel-da");
  EXPECT_EQ(receivers[0].source_name, "Cam 1");
  // The receiver is made from the source's name alone, with no address.
  EXPECT_EQ(receivers[0].url, std::nullopt);
  EXPECT_EQ(receivers[0].color_format, rt::ColorFormat::Fastest);
  EXPECT_EQ(receivers[0].bandwidth, rt::Bandwidth::Highest);
  EXPECT_TRUE(receivers[0].allow_video_fields);
  auto senders = live_senders();
  ASSERT_EQ(senders.size(), 1u);
  EXPECT_EQ(senders[0].requested_name, "DA Cam 1");
  // With clocking off, the runtime does not hold back send calls to keep a frame rate, so the
  // source sets the pace.
  EXPECT_FALSE(senders[0].clock_video);
  EXPECT_FALSE(senders[0].clock_audio);

  auto viewer = watch("DA Cam 1");
  sim::Video v = sim::solid_video(64, 36, rt::fourcc::BGRX, 1, 2, 3);
  cam.push(v);
  auto a = frame_of(2, 8);
  cam.push(a);
  cam.push_metadata("<tally/>");  // only remux amplifiers forward metadata
  auto got_v = viewer.next_video(5s);
  ASSERT_TRUE(got_v);
  EXPECT_EQ(got_v->data.get(), v.data.get());  // the source's own buffer, not a copy
  auto got_a = viewer.next_audio(5s);
  ASSERT_TRUE(got_a);
  EXPECT_EQ(got_a->data.get(), a.data.get());
  EXPECT_EQ(got_a->timecode, 1234);

  // The connection count catches up with the probe after a delay, so it is awaited before the
  // whole entry is compared.
  ASSERT_TRUE(sim::wait_until([&] { return engine->amplifiers().at(0).connections == 1; }));
  EXPECT_THAT(engine->amplifiers(), ElementsAre(AmpInfo{"DA Cam 1", "Cam 1", 1, "amplifier", "passthrough", 0}));
  // Picture and audio have been taken already, so metadata is what could still turn up here.
  EXPECT_TRUE(viewer.quiet_for(150ms));  // the metadata stayed behind
}

TEST_F(ndi_da, DownMixBySample) {
  struct Case {
    const char* name;
    AmpParams params;
    sim::Audio in;
    // Expected planes; empty: the frame goes out unchanged.
    std::vector<std::vector<float>> out;
  };
  auto plane = [](int samples, auto f) {
    std::vector<float> p(samples);
    for (int i = 0; i < samples; ++i) p[i] = f(i);
    return p;
  };
  auto planar_not_float = frame_of(2, 4);
  // The frame is otherwise a valid two-channel one, so the format code alone must stop the
  // conversion.
  planar_not_float.fourcc = rt::make_fourcc('F', 'L', 'T', 'i');
  // 1/64 is exact in binary, so the scaling adds no rounding of its own to the expected values.
  const float mono_scale = 1.0f / 64.0f;
  // Stereo averages the even channels into the left plane and the odd ones into the right. Of
  // three channels, 0 and 2 share the left, (0.01 + 0.03) / 2 = 0.02 at the first sample, and
  // channel 1 is the right by itself. A single channel feeds both sides.
  std::vector<Case> cases = {
      {"stereo of 3", remap(Downmix::Stereo), frame_of(3, 5),
       {plane(5, [](int i) { return (value(0, i) + value(2, i)) / 2.0f; }), plane(5, [](int i) { return value(1, i); })}},
      {"stereo of 1", remap(Downmix::Stereo), frame_of(1, 4),
       {plane(4, [](int i) { return value(0, i); }), plane(4, [](int i) { return value(0, i); })}},
      {"mono of 70", remap(Downmix::Mono), frame_of(70, 3),
       {plane(3, [&](int i) {
         // The results are compared exactly, so the order of these float additions matters.
         // Channels 64 to 69 are left out, and the divisor is 64, not 70.
         float s = 0;
         for (int k = 0; k < 64; ++k) s += value(k, i);
         return s * mono_scale;
       })}},
      {"swap of 3", remap(Downmix::SwapLr), frame_of(3, 4),
       {plane(4, [](int i) { return value(1, i); }), plane(4, [](int i) { return value(0, i); }),
        plane(4, [](int i) { return value(2, i); })}},
      {"swap of 1", remap(Downmix::SwapLr), frame_of(1, 4), {}},
      {"no down-mix", audio_mux(AudioOp::Passthrough), frame_of(3, 4), {}},
      {"not planar float", remap(Downmix::Mono), planar_not_float, {}},
      // A plane one sample short: its layout cannot be trusted.
      {"stride too short", remap(Downmix::Mono), raw_frame(2, 100, 4 * 100 - 4, 0.5f), {}},
      {"80 channels", remap(Downmix::Mono), raw_frame(80, 16, 0, 0.25f), {plane(16, [](int) { return 0.25f; })}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // A source and an output per case keep a late frame of one case out of the next one's probe.
    auto name = "S" + std::to_string(i), out = "A" + std::to_string(i);
    auto src = source(name);
    add(amp(name, out, c.params));
    auto viewer = watch(out);
    src.push(c.in);
    auto got = viewer.next_audio(5s);
    ASSERT_TRUE(got);
    // No expected planes means no conversion: the very buffer that was pushed must arrive.
    if (c.out.empty()) {
      EXPECT_EQ(got->data.get(), c.in.data.get());
      continue;
    }
    EXPECT_EQ(got->sample_rate, c.in.sample_rate);
    EXPECT_EQ(got->timecode, c.in.timecode);
    EXPECT_EQ(got->timestamp, c.in.timestamp);
    EXPECT_EQ(got->fourcc, rt::fourcc::FLTp);
    ASSERT_EQ(got->channels, static_cast<int>(c.out.size()));
    ASSERT_EQ(got->samples, c.in.samples);
    // Converted planes are packed without padding: five samples give a stride of 20 bytes,
    // whatever the input's stride was.
    EXPECT_EQ(got->channel_stride, c.in.samples * 4);
    for (int k = 0; k < got->channels; ++k)
      for (int s = 0; s < got->samples; ++s) EXPECT_EQ(got->sample(k, s), c.out[k][s]) << k << "," << s;
  }
}

TEST_F(ndi_da, HugeFrameUsesItsFirstSamplesOfEachPlane) {
  // Stride 0: the planes sit 300 000 samples apart, of which the first 262 144 are used.
  auto src = source("Big");
  add(amp("Big", "Out", remap(Downmix::Stereo)));
  auto viewer = watch("Out");
  auto big = raw_frame(2, 300'000, 0, 0.0f);
  // The frame type exposes its bytes as const, but the buffer was created writable and has not
  // been pushed yet, so nothing else is reading it.
  auto* bytes = const_cast<std::uint8_t*>(big.data->data());
  const float left = 0.5f, right = -0.25f, tail = 0.75f;
  // The second plane starts at byte 1 200 000, which is 300 000 samples of four bytes. The left
  // plane's unused end gets a value of its own, so it can be told from the part that is used.
  for (std::size_t i = 0; i < 300'000; ++i) {
    std::memcpy(bytes + i * 4, i < 262'144 ? &left : &tail, 4);
    std::memcpy(bytes + 1'200'000 + i * 4, &right, 4);
  }
  src.push(big);
  auto got = viewer.next_audio(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->samples, 262'144);
  // The output stride follows the shortened plane, 1 048 576 bytes, not the 1 200 000 between the
  // input planes.
  EXPECT_EQ(got->channel_stride, 262'144 * 4);
  EXPECT_EQ(got->sample(0, 0), left);
  EXPECT_EQ(got->sample(0, 262'143), left);
  EXPECT_EQ(got->sample(1, 262'143), right);
}

TEST_F(ndi_da, EmbedReplacesTheSourcesAudio) {
  auto cam = source("Cam");
  auto mic = net().add_source(sim::SourceSpec("Mic").with_video(sim::VideoPattern::None));
  auto cam2 = source("Cam 2");
  add(amp("Cam", "Embedded", embed("Mic", {{0, 1}})));
  // With an empty map the second source's audio goes out unmapped, in its own buffer, as the
  // pointer check further down shows.
  add(amp("Cam 2", "As is", embed("Mic", {})));
  // Two for each amplifier, one on its picture source and one on "Mic".
  EXPECT_EQ(live_receivers().size(), 4u);
  for (auto& r : live_receivers())
    if (r.source_name == "Mic") {
      EXPECT_EQ(r.bandwidth, rt::Bandwidth::AudioOnly);
    }
  auto viewer = watch("Embedded");
  auto as_is = watch("As is");

  cam.push(frame_of(2, 3));  // never goes out
  cam2.push(frame_of(2, 3));
  // 1.5 and -2.0 lie beyond full scale and must come out as 1.0 and -1.0. The rate of 32 000 and
  // timecode 77 differ from the cameras' 44 100 and 1234, so they show whose audio was sent.
  sim::Audio aux = sim::planar_audio(32'000, {{0.25f, 1.5f, -2.0f}, {0.5f, 0.5f, 0.5f}});
  aux.timecode = 77;
  mic.push(aux);

  // The picture is pushed only once the embedded audio is out: a probe that waits for one
  // kind drops the other, and the pump may forward the two in either order.
  auto got = viewer.next_audio(5s);
  ASSERT_TRUE(got);
  // Two channels although one is mapped: the highest output index is 1, and channel 0, which
  // nothing feeds, is filled with silence.
  EXPECT_EQ(got->channels, 2);
  EXPECT_EQ(got->samples, 3);
  EXPECT_EQ(got->sample_rate, 32'000);
  EXPECT_EQ(got->timecode, 77);
  for (int s = 0; s < 3; ++s) EXPECT_EQ(got->sample(0, s), 0.0f);
  EXPECT_EQ(got->sample(1, 0), 0.25f);
  EXPECT_EQ(got->sample(1, 1), 1.0f);
  EXPECT_EQ(got->sample(1, 2), -1.0f);
  cam.push_video();
  EXPECT_TRUE(viewer.next_video(5s));

  auto same = as_is.next_audio(5s);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->data.get(), aux.data.get());
  EXPECT_TRUE(viewer.quiet_for(150ms));
  // No further wait is needed, because the line above has already given a stray frame 150 ms to
  // arrive.
  EXPECT_TRUE(as_is.quiet_for(0ms));
}

// A source that stops sending without an error: each receiver of the box on it (here an
// amplifier's and the preview's) says so once, when it has been silent for longer than the
// failover dead threshold, and once more when frames come back.
TEST_F(ndi_da, ASourceThatFallsSilentIsReportedOnceAndItsReturnToo) {
  log::Capture log;
  // Set before the amplifier and the preview exist. The 300 ms limit is the dead_ms value expected
  // in the amplifier's line.
  engine->set_failover_timing(300, 100);
  auto cam = source("Cam 1");
  add(amp("Cam 1", "DA Cam 1"));
  ASSERT_TRUE(engine->preview_select("Cam 1"));
  auto count = [&](std::string_view needle) {
    auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  };
  const std::string amp_silent = "WARN vestrel::ndi: NDI receiver's source is silent receiver=vestrel-da output=DA Cam 1 source=Cam 1 dead_ms=300";
  const std::string preview_silent = "NDI receiver's source is silent receiver=vestrel-preview output=preview source=Cam 1";
  // Frames are pushed until one has gone out through the amplifier's sender, which proves that its
  // receiver was getting them before the silence begins.
  ASSERT_TRUE(sim::wait_until([&] {
    cam.push_frame();
    std::this_thread::sleep_for(10ms);
    const auto senders = live_senders();
    return !senders.empty() && senders[0].video_sent > 0;
  }));
  // The two receivers time their silence separately, so the wait ends when both have spoken.
  ASSERT_TRUE(sim::wait_until([&] { return count(amp_silent) == 1 && count(preview_silent) == 1; }))
      << testing::PrintToString(log.lines());
  std::this_thread::sleep_for(700ms);  // more than twice the threshold: still one line each
  EXPECT_EQ(count(amp_silent), 1);
  EXPECT_EQ(count(preview_silent), 1);
  // Pushing goes on inside the wait, since both receivers must capture something before they can
  // report the return.
  ASSERT_TRUE(sim::wait_until([&] {
    cam.push_frame();
    std::this_thread::sleep_for(10ms);
    return count("INFO vestrel::ndi: NDI receiver's source is sending again receiver=vestrel-da output=DA Cam 1") == 1 &&
           count("INFO vestrel::ndi: NDI receiver's source is sending again receiver=vestrel-preview") == 1;
  })) << testing::PrintToString(log.lines());
  engine->preview_stop();
}

TEST_F(ndi_da, SplitPublishesAudioOnASecondSender) {
  auto cam = source("Cam 1");
  add(amp("Cam 1", "Cam", remux(StreamSel::Split, true)));
  // The audio sender alone is watched at first, so that a viewer there can be shown not to raise
  // the amplifier's connection count.
  auto audio = watch("Cam Audio");
  cam.push_frame();
  cam.push_metadata("<x/>");
  auto a = audio.next(5s);
  ASSERT_TRUE(a);
  EXPECT_TRUE(std::holds_alternative<sim::Audio>(*a));
  EXPECT_TRUE(audio.quiet_for(150ms));  // video and metadata went to "Cam" alone
  // Only the main sender's receivers count.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(engine->amplifiers().at(0).connections, 0u);
  auto video = watch("Cam");
  // Also makes sure that the probe is connected before the next frames are pushed; otherwise it
  // could miss them.
  ASSERT_TRUE(sim::wait_until([&] { return engine->amplifiers().at(0).connections == 1; }));
  cam.push_frame();
  cam.push_metadata("<y/>");
  EXPECT_TRUE(video.next_video(5s));
  auto m = video.next(5s);
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::holds_alternative<sim::Metadata>(*m));
}

TEST_F(ndi_da, BuildFailuresLeaveNothingBehind) {
  auto mix = [](std::string video, std::vector<std::string> inputs, std::uint16_t out_channels = 2) {
    AmpParams p;
    p.kind = AmpKind::Mix;
    p.out_channels = out_channels;
    for (auto& s : inputs) p.mix_inputs.push_back(MixInput{s, 0, {}, std::nullopt});
    return p;
  };
  struct Case {
    AmpEntry entry;
    // Left empty where the entry itself is at fault, as with a NUL in a name or in the groups.
    std::optional<sim::Fail> fail;
    std::string only;
    const char* message;
  };
  auto wide_mix = mix("", {"Mic 1"});
  // Channel indices run from 0 to 63. This map writes to 70, and the next mix places its input at
  // 64, the first index out of range.
  wide_mix.mix_inputs[0].map = {{0, 70}};
  auto high_mix = mix("", {"Mic 1"});
  high_mix.mix_inputs[0].out_channel = 64;
  auto grouped = AmpParams{};
  // The explicit length keeps the NUL and the "b"; built from the literal alone, the string would
  // end after "a".
  grouped.groups = std::string("a\0b", 3);
  const Case cases[] = {
      {amp("Cam 1", "DA Cam 1"), sim::Fail::SendCreate, "DA Cam 1", "ndi runtime error: send_create failed for \"DA Cam 1\""},
      {amp("Cam 1", "Cam", remux(StreamSel::Split)), sim::Fail::SendCreate, "Cam Audio",
       "ndi runtime error: send_create failed for \"Cam Audio\""},
      {amp("Cam 1", "DA Cam 1"), sim::Fail::RecvCreate, "Cam 1",
       "ndi runtime error: recv create failed for amplifier source \"Cam 1\""},
      {amp("Cam 1", "E", embed("Mic", {{0, 0}})), sim::Fail::RecvCreate, "Mic",
       "ndi runtime error: recv create failed for embed aux source \"Mic\""},
      {amp(std::string("Cam\0X", 5), "Nul source"), std::nullopt, "",
       "ndi runtime error: recv create failed for amplifier source \"Cam\\0X\""},
      {amp("Cam 1", std::string("Out\0", 4)), std::nullopt, "", "ndi runtime error: DA output name has NUL"},
      {amp("Cam 1", "Grouped", grouped), std::nullopt, "", "ndi runtime error: DA groups has NUL"},
      {amp("", "Mixdown", mix("", {"Mic 1"})), sim::Fail::SendCreate, "Mixdown",
       "ndi runtime error: send_create failed for \"Mixdown\""},
      {amp("Cam 1", "Mixdown", mix("Cam 1", {"Mic 1"})), sim::Fail::RecvCreate, "Cam 1",
       "ndi runtime error: recv create failed for mix video source \"Cam 1\""},
      {amp("Cam 1", "Mixdown", mix("Cam 1", {"Mic 1", "Mic 2", "Mic 3"})), sim::Fail::RecvCreate, "Mic 2",
       "ndi runtime error: recv create failed for mix input \"Mic 2\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Keeps a failure armed for one case from reaching the next.
    net().clear_failures();
    // Limited to one name so that the channel's other objects can still be created. When "Cam
    // Audio" or "Mic 2" fails, whatever was already made for the same channel has to be released
    // again.
    if (c.fail) net().fail(*c.fail, -1, c.only);
    // A fresh capture for each case, so that the single line required below belongs to this
    // attempt.
    log::Capture log;
    auto st = engine->add_amplifier(c.entry);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    // One ERROR, naming the output, beside the reply.
    std::vector<std::string> lines;
    for (const auto& l : log.lines())
      if (l.find("amplifier channel") != std::string::npos) lines.push_back(l);
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(log.lines());
    EXPECT_NE(lines[0].find("ERROR vestrel::ndi: failed to start amplifier channel"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" error=" + std::string(c.message)), std::string::npos) << lines[0];
    EXPECT_THAT(live_senders(), IsEmpty());
    EXPECT_THAT(live_receivers(), IsEmpty());
    // The definition stays stored after a failed build, and names such as "Mixdown" return in
    // later cases, so it is removed here. That the removal succeeds also shows it was kept.
    ASSERT_TRUE(engine->remove_amplifier(c.entry.name));
  }

  // Channel indices beyond the bus are refused before the runtime is asked for anything.
  const std::pair<AmpParams, const char*> refused[] = {
      {embed("Mic", {{0, 64}}), "rejected: audio channel 64 is outside the 64-channel bus"},
      {high_mix, "rejected: audio channel 64 is outside the 64-channel bus"},
      {wide_mix, "rejected: audio channel 70 is outside the 64-channel bus"},
      {mix("", {"Mic 1"}, 0), "rejected: mix output channels must be 1..=64"},
      {mix("", {"Mic 1"}, 65), "rejected: mix output channels must be 1..=64"},
  };
  // With no failure armed, an error below can come from the range checks alone, and the cleared
  // call list makes the zero count cover just these attempts.
  net().clear_failures();
  net().clear_calls();
  log::Capture quiet;
  for (const auto& [params, message] : refused) {
    SCOPED_TRACE(message);
    auto st = engine->add_amplifier(amp("Cam 1", "Wide", params));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), message);
  }
  EXPECT_EQ(calls_to("NDIlib_send_create") + calls_to("NDIlib_recv_create"), 0u);
  EXPECT_FALSE(quiet.contains("amplifier channel"));  // the caller's 4xx says it all
}

TEST_F(ndi_da, PlanOfEveryKind) {
  auto plan = [](AmpParams p) { return real::PumpPlan::from_params(p); };
  struct Row {
    AmpParams params;
    bool video, audio, split, embed, metadata;
  };
  // Embed and strip both turn the source's own audio off; they differ in whether a second source
  // replaces it. Split keeps both streams and sends the audio to a second sender.
  const Row rows[] = {
      {AmpParams{}, true, true, false, false, false},
      {audio_mux(AudioOp::Passthrough), true, true, false, false, false},
      {embed("Mic", {{0, 3}, {1, 1}}), true, false, false, true, false},
      {remap(Downmix::Mono), true, true, false, false, false},
      {audio_mux(AudioOp::Strip), true, false, false, false, false},
      {remux(StreamSel::Both, true), true, true, false, false, true},
      {remux(StreamSel::VideoOnly, true), true, false, false, false, true},
      {remux(StreamSel::AudioOnly), false, true, false, false, false},
      {remux(StreamSel::Split, true), true, true, true, false, true},
  };
  for (const auto& r : rows) {
    auto p = r.params;
    // Switched on for the other kinds to show that the plan ignores it there; left off, the
    // expected false would prove nothing.
    if (p.kind != AmpKind::Remux) p.forward_metadata = true;  // counts for remux only
    auto got = plan(p);
    EXPECT_EQ(got.video, r.video);
    EXPECT_EQ(got.audio, r.audio);
    EXPECT_EQ(got.split, r.split);
    EXPECT_EQ(got.embed, r.embed);
    EXPECT_EQ(got.forward_metadata, r.metadata);
    EXPECT_EQ(got.downmix.has_value(), p.kind == AmpKind::AudioMux && p.audio == AudioOp::Remap);
    // The width is the highest mapped output channel plus one: {0, 3} and {1, 1} give 3 + 1 = 4,
    // with channels 0 and 2 unfed. Without embedding it stays 0.
    EXPECT_EQ(got.out_channels, r.embed ? 4u : 0u);
  }
}

TEST(ndi_da_audio, PlanarViewOfInconsistentFrames) {
  // Far smaller than the frames described below, so the view has to be worked out from the fields
  // without touching the samples, and the views returned must not be read.
  std::vector<std::uint8_t> bytes(16);
  auto frame = [&](int channels, int samples, int stride) {
    rt::AudioFrame f;
    f.channels = channels;
    f.samples = samples;
    f.channel_stride = stride;
    f.data = bytes.data();
    return f;
  };
  // 100 samples need 400 bytes, so a stride of 396 would make the planes overlap. No channels or
  // no samples gives no view either.
  EXPECT_FALSE(real::planar_view(frame(2, 100, 396)));
  EXPECT_FALSE(real::planar_view(frame(0, 100, 400)));
  EXPECT_FALSE(real::planar_view(frame(2, 0, 400)));
  auto huge = real::planar_view(frame(80, 300'000, 0));
  ASSERT_TRUE(huge);
  // Channels and samples are cut to the limits, but the stride comes from the full 300 000
  // samples; taken from the cut count, it would point into the middle of a plane.
  EXPECT_EQ(huge->channels, 64u);
  EXPECT_EQ(huge->samples, 262'144u);
  EXPECT_EQ(huge->stride, 1'200'000u);
  auto exact = real::planar_view(frame(2, 100, 400));
  ASSERT_TRUE(exact);
  // A stride that just fits its samples is accepted and kept as given.
  EXPECT_EQ(exact->stride, 400u);
}

}  // namespace
}  // namespace vestrel::ndi
