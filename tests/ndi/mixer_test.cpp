// The audio mixer: its resampler, drift control and block maker driven on a clock of the
// test's own, and mix channels through the engine on the simulated network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "ndi/real/mixer.hpp"
#include "ndi/real/real_backend.hpp"
#include "ndi/sim/network.hpp"
#include "support/engine_fixture.hpp"

namespace vestrel::ndi {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using real::MixBlock;
using real::MixResampler;
using real::MixRing;
using test::net;

// A planar frame of the test's own, and the view the mixer reads it through.
struct Planes {
  // Planar layout: channel k occupies the n values from k * n on, so with two channels of 441
  // samples channel 1 begins at index 441.
  std::vector<float> data;
  std::size_t channels, samples;
  Planes(std::size_t c, std::size_t n, float (*f)(std::size_t, std::size_t)) : data(c * n), channels(c), samples(n) {
    for (std::size_t k = 0; k < c; ++k)
      for (std::size_t i = 0; i < n; ++i) data[k * n + i] = f(k, i);
  }
  real::PlanarView view() const {
    // The stride is in bytes, four per float. The view points into data and owns nothing, so this
    // object has to outlive whatever reads through the view.
    return {reinterpret_cast<const std::uint8_t*>(data.data()), channels, samples, samples * 4};
  }
};

// The value encodes both channel and position, so a swapped channel or a shift by one sample shows
// up: ramp(1, 440) is 0.1 + 0.044 = 0.144. Channels stay distinct as long as a frame has fewer
// than 1000 samples, because channel 0 would reach 0.1 at sample 1000.
float ramp(std::size_t k, std::size_t i) { return 0.1f * static_cast<float>(k) + 0.0001f * static_cast<float>(i); }

TEST(ndi_mixer, ResamplesOrQueuesByRate) {
  struct Case {
    int rate;
    bool resampled;
    // Input samples consumed per output sample at 48 kHz, for example 44 100 / 48 000 = 0.91875. A
    // frame that is queued as it came leaves it at 1.0.
    double ratio;
  };
  // 8 000 and 192 000 are the last rates that still get resampled. One hertz beyond either end,
  // the frame goes into the queues unchanged.
  const Case cases[] = {{44'100, true, 0.91875}, {48'000, true, 1.0}, {8'000, true, 8'000 / 48'000.0},
                        {192'000, true, 4.0},    {7'999, false, 1.0}, {192'001, false, 1.0}};
  const Planes frame(2, 441, ramp);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    MixRing ring;
    MixResampler rs;
    rs.feed(ring, frame.view(), c.rate);
    // This has to stop the test on failure, because the checks below index queues[1].
    ASSERT_EQ(ring.channels, 2u);
    EXPECT_EQ(rs.primed(), c.resampled);
    EXPECT_DOUBLE_EQ(rs.ratio(), c.ratio);
    if (!c.resampled) {
      // Sample for sample, no silence in front, the drift control untouched.
      EXPECT_EQ(ring.queues[1].size(), 441u);
      EXPECT_EQ(ring.queues[1].peek(440), ramp(1, 440));
      EXPECT_EQ(rs.resets(), 0u);
      continue;
    }
    // 40 ms of silence first, then about 441 / ratio samples, the first one exact.
    EXPECT_EQ(rs.resets(), 1u);
    // With 441 input samples this gives 480 at 44.1 kHz, 2646 at 8 kHz and 110.25 at 192 kHz. The
    // last is not a whole number, and the end of a frame may round either way, hence the tolerance
    // of 1.5 below.
    const double expected = 441 / c.ratio;
    EXPECT_NEAR(static_cast<double>(ring.queues[0].size()) - 1920, expected, 1.5);
    // The border between lead-in and signal: 40 ms at 48 kHz is 1920 samples, so index 1919 is the
    // last zero and index 1920 the first input sample.
    EXPECT_EQ(ring.queues[1].peek(1919), 0.0f);
    EXPECT_EQ(ring.queues[1].peek(1920), ramp(1, 0));
    EXPECT_GE(rs.position(), 0.0);
  }
}

TEST(ndi_mixer, InterpolatesBetweenNeighbours) {
  MixRing ring;
  MixResampler rs;
  const Planes frame(1, 4, [](std::size_t, std::size_t i) { return static_cast<float>(i); });
  rs.feed(ring, frame.view(), 24'000);  // step 0.5: every input sample and the midpoints
  std::vector<float> got;
  // Starts behind the 1920 zeros of the lead-in, so that got holds just what was interpolated.
  for (std::size_t i = 1920; i < ring.queues[0].size(); ++i) got.push_back(ring.queues[0].peek(i));
  // Four samples at step 0.5 give eight outputs, at positions 0 to 3.5. Position 3.5 has no
  // right-hand neighbour yet, so sample 3 stands in for it and the result is 3, not 3.5. Halves
  // are exact in binary, which permits comparing floats for equality.
  EXPECT_EQ(got, (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3}));  // the last against itself
}

TEST(ndi_mixer, ResetsOnRateChangeAndFillBounds) {
  const Planes narrow(1, 480, ramp), wide(3, 480, ramp);
  MixRing ring;
  MixResampler rs;
  // 7 kHz lies below the resampled range, so this leaves 480 samples in each of three queues and
  // does not count as a reset.
  rs.feed(ring, wide.view(), 7'000);  // queued as is: three queues
  rs.feed(ring, narrow.view(), 48'000);
  EXPECT_EQ(rs.resets(), 1u);  // the first resampled frame
  // Every queue of the ring starts again from 1920 zeros, also those this frame does not feed.
  EXPECT_EQ(ring.queues[2].size(), 1920u);
  EXPECT_EQ(ring.queues[2].peek(0), 0.0f);

  struct Step {
    const char* what;
    int rate;
    // The bounds apply to the fill found on entry, before the frame's own samples are added: 479
    // must reset although 480 more samples are about to arrive.
    std::size_t fill_before;  // channel 0 trimmed or padded to this first
    bool resets;
  };
  // The steps share one ring and one resampler, so their order matters. The second moves the rate
  // to 48 001 Hz, and the later ones keep that rate so that nothing but the fill can cause a
  // reset. The accepted fill runs from 480 to 25 920 samples inclusive, which is 10 ms to 540 ms.
  const Step steps[] = {
      {"same rate, fill fine", 48'000, 1920, false},
      {"1 Hz off", 48'001, 1920, true},               {"fill 480 is fine", 48'001, 480, false},
      {"fill 479", 48'001, 479, true},                {"fill 25 920 is fine", 48'001, 25'920, false},
      {"fill 25 921", 48'001, 25'921, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto& q = ring.queues[0];
    // Large enough for a full queue, since a queue holds at most 48 000 samples.
    std::vector<float> scratch(48'000);
    if (q.size() > s.fill_before) q.pop_into(scratch.data(), q.size() - s.fill_before);
    while (q.size() < s.fill_before) q.push(0.5f);
    // The counter runs on over the steps, so each step is judged by its difference.
    const auto before = rs.resets();
    rs.feed(ring, narrow.view(), s.rate);
    EXPECT_EQ(rs.resets() - before, s.resets ? 1u : 0u);
    if (s.resets) {
      // A reset also puts the estimate back to the 40 ms target; an old estimate would make the
      // drift control correct a fill that no longer exists.
      EXPECT_EQ(rs.fill_estimate(), 1920.0);
    }
  }
}

TEST(ndi_mixer, QueuesKeepTheirLastSecond) {
  real::SampleQueue q;
  // 2 000 more than the capacity of 48 000: the oldest are dropped, so the front of the queue is
  // the value 2 000.
  for (int i = 0; i < 50'000; ++i) q.push(static_cast<float>(i));
  EXPECT_EQ(q.size(), 48'000u);
  EXPECT_EQ(q.peek(0), 2'000.0f);
  float out[4];
  q.pop_into(out, 2);
  EXPECT_EQ(out[0], 2'000.0f);
  EXPECT_EQ(out[1], 2'001.0f);
  real::SampleQueue empty;
  // Taking from an empty queue still fills the request, with zeros. Slot 3 was not touched by the
  // pop of two samples above.
  empty.pop_into(out, 4);
  EXPECT_EQ(out[3], 0.0f);
}

TEST(ndi_mixer, BlocksAreThePlacementOfEveryInputClipped) {
  std::vector<real::MixSlot> slots;
  const std::vector<MixInput> inputs = {
      MixInput{"A", 0, {}, std::nullopt},
      MixInput{"B", 0, {}, Downmix::Mono},
      MixInput{"C", 0, {{0, 3}, {1, 1}}, std::nullopt},
      MixInput{"Silent", 2, {}, std::nullopt},  // has never delivered: adds nothing
  };
  for (const auto& in : inputs) slots.push_back({std::make_shared<MixRing>(), in});
  // Queues of different lengths: the short one runs out into silence mid-block.
  const std::size_t lengths[] = {600, 300, 480};
  // The fourth slot is left out on purpose: its ring never gets queues, and the block maker has to
  // cope with that.
  for (std::size_t s = 0; s < 3; ++s) {
    auto& ring = *slots[s].ring;
    // Creates the queues; a new ring has none to index.
    ring.ensure(2);
    for (std::size_t k = 0; k < 2; ++k)
      for (std::size_t i = 0; i < lengths[s]; ++i) ring.queues[k].push(ramp(k + s, i) * (s == 0 ? 9.0f : 1.0f));
  }
  MixBlock block(slots, 4);
  auto bus = block.make();
  ASSERT_EQ(bus.size(), 4u * 480);

  std::vector<float> expected(4 * 480, 0.0f);
  for (std::size_t s = 0; s < 3; ++s)
    for (std::size_t i = 0; i < 480; ++i) {
      float values[2];
      // Past the end of its queue an input counts as zero, as input B does from sample 300 on.
      for (std::size_t k = 0; k < 2; ++k) values[k] = i < lengths[s] ? ramp(k + s, i) * (s == 0 ? 9.0f : 1.0f) : 0.0f;
      // The reference sums the inputs in slot order. The bus is compared for exact equality, and
      // float addition in another order could differ in the last bit.
      ndi::mix_place(expected.data(), expected.size(), 480, i, 4, values, 2, inputs[s]);
    }
  bool clipped = false;
  for (auto& v : expected) {
    // Noted before clamping, to prove that the limit is really exercised: channel 1 of input A
    // reaches (0.1 + 0.0479) * 9 = 1.33 at sample 479.
    clipped |= std::abs(v) > 1.0f;
    v = std::clamp(v, -1.0f, 1.0f);
  }
  EXPECT_TRUE(clipped);
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(bus[i], expected[i]) << i;

  // What was left over comes next; then silence.
  EXPECT_EQ(slots[0].ring->queues[0].size(), 120u);
  // Uses up the 120 samples left of input A (600 - 480). The other queues are already empty, so
  // the block after this one has nothing to play.
  block.make();
  auto quiet = block.make();
  EXPECT_TRUE(std::all_of(quiet.begin(), quiet.end(), [](float v) { return v == 0.0f; }));
}

TEST(ndi_mixer, FullScaleInputsClip) {
  // The sums are 1.6, -1.8 and 0.75: one beyond each limit, and one that must come through
  // unclipped although an input is at full scale.
  const std::pair<float, float> cases[] = {{0.8f, 0.8f}, {-0.9f, -0.9f}, {1.0f, -0.25f}};
  for (const auto& [x, y] : cases) {
    std::vector<real::MixSlot> slots;
    for (float v : {x, y}) {
      auto ring = std::make_shared<MixRing>();
      ring->ensure(1);
      for (int i = 0; i < 480; ++i) ring->queues[0].push(v);
      slots.push_back({ring, MixInput{"", 0, {}, std::nullopt}});
    }
    MixBlock block(slots, 1);
    auto bus = block.make();
    EXPECT_EQ(bus[479], std::clamp(x + y, -1.0f, 1.0f)) << x << " + " << y;
  }
}

// 60 s on the test's clock, 10 ms per tick: one input at 44.1 kHz, and one announcing 48 kHz
// whose clock runs 0.5 samples a second fast. The drift control holds both near 40 ms.
TEST(ndi_mixer, DriftControlHoldsTheFill) {
  std::vector<real::MixSlot> slots;
  for (int i = 0; i < 2; ++i) slots.push_back({std::make_shared<MixRing>(), MixInput{"", 0, {}, std::nullopt}});
  MixResampler slow, fast;
  MixBlock block(slots, 2);
  // Ten milliseconds of input each: 441 samples at 44.1 kHz, 480 at 48 kHz, and 481 for the
  // occasional longer frame.
  const Planes cd(2, 441, ramp), fast_frame(2, 480, ramp), fast_extra(2, 481, ramp);
  double sums[2] = {0, 0};
  for (int tick = 0; tick < 6'000; ++tick) {
    // Read before feeding, so that each reading falls at the same point of the cycle, after the
    // previous block took its 480 samples. Before the first feed there are no queues, and the 40
    // ms target is used instead.
    const std::size_t fills[2] = {slots[0].ring->queues.empty() ? 1920 : slots[0].ring->queues[0].size(),
                                  slots[1].ring->queues.empty() ? 1920 : slots[1].ring->queues[0].size()};
    slow.feed(*slots[0].ring, cd.view(), 44'100);
    // 48 000.5 samples a second: one extra sample every 200 frames.
    fast.feed(*slots[1].ring, (tick % 200 == 199 ? fast_extra : fast_frame).view(), 48'000);
    block.make();
    for (int s = 0; s < 2; ++s) sums[s] += static_cast<double>(fills[s]);
    if (tick % 100 == 99) {
      // The first ten seconds are left out to let the control settle. After that, the mean of
      // every 100 ticks, one second, must lie within 100 samples (about 2 ms) of the target.
      if (tick >= 1'000) {
        for (int s = 0; s < 2; ++s) {
          EXPECT_NEAR(sums[s] / 100, 1920, 100) << "input " << s << " second " << tick / 100;
        }
      }
      sums[0] = sums[1] = 0;
    }
  }
  // The single reset is the one of the first frame. More would mean that the fill was held by
  // starting over, which is audible, and not by adjusting the ratio.
  EXPECT_EQ(slow.resets(), 1u);
  EXPECT_EQ(fast.resets(), 1u);
}

// ---- mix channels through the engine ----

class MixTest : public test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    start(std::vector<std::string>{});
  }
  // Input i is placed at output channel i, so {"Mic 1", "Mic 2"} land on channels 0 and 1. An
  // empty video name makes a mix without pictures.
  static AmpEntry mix(std::string video, std::vector<std::string> inputs, std::uint16_t out_channels) {
    AmpEntry e{std::move(video), "Mixdown", {}};
    e.params.kind = AmpKind::Mix;
    e.params.out_channels = out_channels;
    for (std::uint16_t i = 0; i < inputs.size(); ++i) e.params.mix_inputs.push_back(MixInput{inputs[i], i, {}, std::nullopt});
    return e;
  }
};
using ndi_mix = MixTest;

TEST_F(ndi_mix, SendsBlocksOfTenMillisecondsAndSilenceWhenInputsStop) {
  auto mic = net().add_source(sim::SourceSpec("Mic").with_video(sim::VideoPattern::None));
  ASSERT_TRUE(engine->add_amplifier(mix("", {"Mic"}, 3)));
  // The probe is attached before the audio is pushed, so that it is there to hear it.
  auto viewer = net().probe(net().published_name("Mixdown"));
  mic.push(sim::planar_audio(48'000, {std::vector<float>(4'800, 0.5f)}));

  bool heard = false;
  // Blocks flow before the input is heard, beginning with silence, so the test reads on until the
  // tone arrives. The format must hold for the silent blocks too.
  for (int i = 0; i < 200 && !heard; ++i) {
    auto a = viewer.next_audio(2s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->sample_rate, 48'000);
    EXPECT_EQ(a->channels, 3);
    EXPECT_EQ(a->samples, 480);
    EXPECT_EQ(a->fourcc, rt::fourcc::FLTp);
    // In bytes: 480 samples of four bytes.
    EXPECT_EQ(a->channel_stride, 1'920);
    EXPECT_EQ(a->timecode, rt::kSynthesizeTimecode);
    EXPECT_EQ(a->timestamp, 0);
    heard = a->sample(0, 479) == 0.5f;
  }
  EXPECT_TRUE(heard);
  // The input stopped: blocks go on, silent, once its 100 ms are used up.
  bool silent = false;
  for (int i = 0; i < 200 && !silent; ++i) {
    auto a = viewer.next_audio(2s);
    ASSERT_TRUE(a);
    // Both ends must be zero: a block in which the tone starts or stops halfway still has one end
    // that sounds.
    silent = a->sample(0, 0) == 0.0f && a->sample(0, 479) == 0.0f;
  }
  EXPECT_TRUE(silent);
  EXPECT_FALSE(viewer.next_video(50ms));  // no video source, no video
  ASSERT_TRUE(sim::wait_until([&] { return engine->amplifiers().at(0).connections == 1; }));
}

TEST_F(ndi_mix, PassesVideoAndRemovesReceiversBeforeTheSender) {
  auto cam = net().add_source(sim::SourceSpec("Cam 1"));
  net().add_source(sim::SourceSpec("Mic 1").with_video(sim::VideoPattern::None));
  net().add_source(sim::SourceSpec("Mic 2").with_video(sim::VideoPattern::None));
  ASSERT_TRUE(engine->add_amplifier(mix("Cam 1", {"Mic 1", "Mic 2"}, 2)));
  auto viewer = net().probe(net().published_name("Mixdown"));
  sim::Video v = sim::solid_video(64, 36, rt::fourcc::BGRX, 9, 9, 9);
  cam.push(v);
  auto got = viewer.next_video(5s);
  ASSERT_TRUE(got);
  // The same buffer, not just equal pixels: the picture passes through the channel without being
  // copied.
  EXPECT_EQ(got->data.get(), v.data.get());

  net().clear_calls();
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(engine->remove_amplifier("Mixdown"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);  // one capture time-out, not one per thread
  std::vector<std::string> order;
  for (auto& c : net().calls())
    if (c.function == "NDIlib_recv_destroy" || c.function == "NDIlib_send_destroy") order.push_back(c.function);
  // One receiver for the video and one for each of the two microphones, all gone before the sender
  // they feed.
  EXPECT_EQ(order, (std::vector<std::string>{"NDIlib_recv_destroy", "NDIlib_recv_destroy", "NDIlib_recv_destroy",
                                             "NDIlib_send_destroy"}));
  for (auto& r : net().receivers()) EXPECT_FALSE(r.live);
}

}  // namespace
}  // namespace vestrel::ndi
