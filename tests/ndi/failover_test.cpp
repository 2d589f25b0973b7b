// Source failover channels on the simulated network: the judgement of frames, switching
// after dead time and debounce, the sender's failover source, timing changes on running
// channels, and changes of inputs that never lose a running output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "util/log.hpp"
#include "ndi/real/failover.hpp"
#include "ndi/real/real_backend.hpp"
#include "ndi/sim/network.hpp"
#include "support/engine_fixture.hpp"

namespace vestrel::ndi {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using real::FoHealth;
using real::FoJudge;
using test::net;

// A frame over bytes the caller keeps.
rt::VideoFrame frame_of(const std::vector<std::uint8_t>& bytes, int w, int h, rt::FourCC fourcc, int stride) {
  rt::VideoFrame f;
  f.width = w;
  f.height = h;
  f.fourcc = fourcc;
  f.line_stride = stride;
  // An empty vector gives a null pointer, which is the "no data" case. It also means that passing
  // a temporary {} leaves no pointer to freed bytes.
  f.data = bytes.empty() ? nullptr : bytes.data();
  return f;
}

// Rows are packed without padding, so a width of 64 needs a stride of 64 x 4 = 256, the value most
// cases below pass.
std::vector<std::uint8_t> bgrx(int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  // The cast comes first so that the whole product is computed in size_t rather than int.
  std::vector<std::uint8_t> v(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < v.size(); i += 4) {
    v[i] = b;
    v[i + 1] = g;
    v[i + 2] = r;
    v[i + 3] = 255;
  }
  return v;
}

TEST(ndi_failover_judge, DarkRepeatedAndUnreadableFrames) {
  const auto dark = bgrx(64, 36, 23, 23, 25);    // B + G + R = 71: luma 23
  const auto edge = bgrx(64, 36, 24, 24, 24);    // 72: luma 24, not dark
  const auto bright = bgrx(64, 36, 200, 200, 200);
  // The value 0x10 is 16, below the luma limit of 24. UYVY takes two bytes per pixel, hence 64 x
  // 36 x 2.
  std::vector<std::uint8_t> uyvy_dark(64 * 36 * 2, 0x10);
  std::vector<std::uint8_t> planar_dark(64 * 36 * 3 / 2, 0x10);  // NV12, I420: the luma plane first
  std::vector<std::uint8_t> planar_bright(64 * 36 * 3 / 2, 0xC0);
  std::vector<std::uint8_t> p216_dark(64 * 36 * 4);                 // 16-bit luma 0x1000, then chroma
  // Samples are little-endian, so the high byte is the odd one. Setting it to 0x10 over a zero low
  // byte gives 0x1000.
  for (std::size_t i = 0; i < p216_dark.size(); i += 2) p216_dark[i + 1] = 0x10;
  const auto unknown = rt::make_fourcc('A', 'B', 'C', 'D');
  // The two numbers are the judge's counters after the last frame of the list, not the highest
  // values reached on the way.
  struct Case {
    const char* what;
    std::vector<rt::VideoFrame> frames;
    std::uint32_t black;
    std::uint32_t frozen;
  };
  // The copies all point at the same bytes, so every frame after the first repeats the one before
  // it.
  auto repeat = [](rt::VideoFrame f, int n) { return std::vector<rt::VideoFrame>(n, f); };
  auto then = [](std::vector<rt::VideoFrame> a, rt::VideoFrame b) {
    a.push_back(b);
    return a;
  };
  const auto d = frame_of(dark, 64, 36, rt::fourcc::BGRX, 256);
  const auto e = frame_of(edge, 64, 36, rt::fourcc::BGRA, 256);
  const auto b = frame_of(bright, 64, 36, rt::fourcc::BGRX, 256);
  // The first frame has nothing to be compared with, so 30 equal frames give 29 repeats. Mean and
  // hash are separate: a stride of 255 for a row of 256 bytes rules out the mean, yet the second
  // frame still counts as 1 repeat.
  const Case cases[] = {
      {"30 dark frames", repeat(d, 30), 30, 29},
      {"luma 24 is not dark", repeat(e, 30), 0, 29},
      {"one bright frame resets the dark count", then(repeat(d, 30), b), 0, 0},
      {"151 identical frames are 150 repeats", repeat(b, 151), 0, 150},
      {"UYVY judged on its Y bytes", repeat(frame_of(uyvy_dark, 64, 36, rt::fourcc::UYVY, 128), 3), 3, 2},
      {"another layout is never dark but still hashed", repeat(frame_of(dark, 64, 36, unknown, 256), 3), 0, 2},
      {"no data: no mean, no hash", repeat(frame_of({}, 64, 36, rt::fourcc::BGRX, 256), 5), 0, 0},
      {"zero stride is width x 4 for BGRX", repeat(frame_of(dark, 64, 36, rt::fourcc::BGRX, 0), 5), 5, 4},
      {"zero stride is width x 2 for UYVY", repeat(frame_of(uyvy_dark, 64, 36, rt::fourcc::UYVY, 0), 3), 3, 2},
      {"zero stride of a layout we do not read: no mean, no hash", repeat(frame_of(dark, 64, 36, unknown, 0), 3), 0,
       0},
      {"NV12 judged on its luma plane", repeat(frame_of(planar_dark, 64, 36, rt::fourcc::NV12, 64), 3), 3, 2},
      {"I420 with a zero stride", repeat(frame_of(planar_dark, 64, 36, rt::fourcc::I420, 0), 3), 3, 2},
      {"a bright YV12 is not dark", repeat(frame_of(planar_bright, 64, 36, rt::fourcc::YV12, 0), 3), 0, 2},
      {"P216 judged on the high bytes of its luma", repeat(frame_of(p216_dark, 64, 36, rt::fourcc::P216, 128), 3), 3, 2},
      {"PA16 with a zero stride", repeat(frame_of(p216_dark, 64, 36, rt::fourcc::PA16, 0), 3), 3, 2},
      {"a planar stride below a row: no mean", repeat(frame_of(planar_dark, 64, 36, rt::fourcc::NV12, 63), 2), 0, 1},
      {"stride below a row: no mean", repeat(frame_of(dark, 64, 36, rt::fourcc::BGRX, 255), 2), 0, 1},
  };
  for (const auto& c : cases) {
    // The counters build up from frame to frame, so each case needs a judge of its own.
    FoJudge judge;
    for (const auto& f : c.frames) judge.judge(f);
    EXPECT_EQ(judge.black_frames, c.black) << c.what;
    EXPECT_EQ(judge.frozen_frames, c.frozen) << c.what;
  }
}

// When several conditions hold at once, only the first in the order dead, black, freeze is
// reported.
TEST(ndi_failover_judge, DeadBeforeBlackBeforeFreeze) {
  struct Case {
    bool dead;
    std::uint32_t black, frozen;
    FoHealth health;
    bool unhealthy;
  };
  // The rows step just below each limit. With 29 dark frames the verdict falls from Black to
  // Freeze, and with 149 repeats as well it falls to Ok, so the limits are 30 and 150.
  const Case cases[] = {
      {true, 30, 150, FoHealth::Dead, true},   {false, 30, 150, FoHealth::Black, true},
      {false, 29, 150, FoHealth::Freeze, true}, {false, 29, 149, FoHealth::Ok, false},
  };
  for (const auto& c : cases) {
    FoJudge j;
    // The counters are set directly, so the verdict is tested without feeding frames.
    j.black_frames = c.black;
    j.frozen_frames = c.frozen;
    auto v = real::fo_evaluate(c.dead, j);
    EXPECT_EQ(v.health, c.health) << c.black << " " << c.frozen;
    EXPECT_EQ(v.unhealthy, c.unhealthy);
  }
  EXPECT_EQ(real::fo_health_text(9), "starting");
}

class FailoverTest : public test::EngineFixture {
 protected:
  // The engine starts with no routing destinations; the tests then create their outputs as
  // failover channels.
  void SetUp() override {
    EngineFixture::SetUp();
    start(std::vector<std::string>{});
  }

  // An unknown name records a test failure but does not stop the test, and an empty FoInfo comes
  // back. Inside a polling loop that would happen on every try, so call it only once the channel
  // exists.
  FoInfo info(std::string_view name) {
    for (auto& f : engine->failovers())
      if (f.name == name) return f;
    ADD_FAILURE() << "no failover " << name;
    return {};
  }
  // The network keeps records of destroyed senders too. The live check makes sure that a replaced
  // sender of the same name is not returned.
  std::optional<sim::SenderView> sender(std::string_view name) {
    for (auto& s : net().senders())
      if (s.live && s.requested_name == name) return s;
    return std::nullopt;
  }
  // Polls for up to 10 seconds and returns the outcome, so the caller has to assert it.
  bool health_is(std::string_view name, std::string_view health) {
    return sim::wait_until([&] { return info(name).health == health; }, 10s);
  }
  // A source sending moving pictures at its own rate.
  sim::Source live(std::string name) {
    // The address is the same for each source made here, so tests tell these sources apart by
    // name.
    auto s = net().add_source(sim::SourceSpec(std::move(name)).with_url("10.0.0.9:5961"));
    s.start_pacing();
    return s;
  }
};
using ndi_failover = FailoverTest;

// I0 is never added to the network, I1 sends moving pictures, and I2 is listed but sends nothing.
// The channel starts on I0, finds it dead and must move exactly one step.
TEST_F(ndi_failover, ADeadInputIsLeftOnceForTheNext) {
  log::Capture log;
  auto i1 = live("I1");
  net().add_source(sim::SourceSpec("I2").with_url("10.0.0.2:5961"));
  // The sender's failover source is expected below with I2's address, so I2 has to be listed
  // before the channel asks for it.
  wait_listed("I2");
  engine->set_failover_timing(300, 100);
  ASSERT_TRUE(engine->failover_create("FO", {"I0", "I1", "I2"}));
  ASSERT_TRUE(sim::wait_until([&] { return info("FO").switches == 1; }));
  ASSERT_TRUE(health_is("FO", "ok"));
  // The pause is as long as dead time and debounce together, 300 + 100, so a wrong second switch
  // has time to show.
  std::this_thread::sleep_for(400ms);  // a healthy input is kept

  auto fo = info("FO");
  EXPECT_EQ(fo.active_input, "I1");
  EXPECT_EQ(fo.active_index, 1u);
  EXPECT_EQ(fo.switches, 1u);
  EXPECT_THAT(fo.inputs, ElementsAre("I0", "I1", "I2"));
  auto out = sender("FO");
  ASSERT_TRUE(out);
  // The sender must not clock the frames itself, as they already arrive at the pace of the source.
  EXPECT_FALSE(out->clock_video);
  EXPECT_FALSE(out->clock_audio);
  // With I1 active, the source that receivers are told to fall back to is the next input, I2.
  EXPECT_EQ(out->failover, (sim::Switch{"I2", "10.0.0.2:5961"}));
  EXPECT_GT(out->video_sent, 0u);
  const auto lines = log.lines();
  // Counting the lines shows that the switch is logged once, not repeated by each pass of the
  // channel.
  auto switched = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("INFO vestrel::ndi: source failover: switched active input output=FO from=I0 to=I1") != std::string::npos;
  });
  EXPECT_EQ(switched, 1);

  // The receiver of I1 is the engine's; I0's went on a thread other than the pump.
  for (const auto& r : net().receivers()) {
    // Destroyed receivers stay in the records, so only the live one for I1 is examined.
    if (r.source_name != "I1" || !r.live) continue;
    EXPECT_EQ(r.receiver_name, "vestrel-da");
    EXPECT_EQ(r.color_format, rt::ColorFormat::Fastest);
    EXPECT_TRUE(r.allow_video_fields);
  }
  ASSERT_TRUE(sim::wait_until([&] {
    // The list is held in a variable so that begin and end belong to the same vector; two separate
    // calls would give two.
    auto rs = net().receivers();
    return std::none_of(rs.begin(), rs.end(), [](auto& r) { return r.source_name == "I0" && r.live; });
  }));
  // Every recorded destroy call is checked, so no receiver may be closed on the pump's thread,
  // where it could hold up the output.
  for (const auto& c : net().calls())
    if (c.function == "NDIlib_recv_destroy") {
      EXPECT_NE(c.thread, "ndi-fo");
    }
  i1.stop_pacing();
}

// With one input there is nowhere to switch to. The channel reports dead, but it stays on that
// input and gives its sender no failover source.
TEST_F(ndi_failover, ASingleInputIsNeverLeft) {
  engine->set_failover_timing(300, 100);
  ASSERT_TRUE(engine->failover_create("Solo", {"Gone"}));
  ASSERT_TRUE(health_is("Solo", "dead"));
  // The pause outlasts 300 + 100 after the input was already judged dead, so a switch would have
  // happened by now.
  std::this_thread::sleep_for(500ms);
  auto fo = info("Solo");
  EXPECT_EQ(fo.health, "dead");
  EXPECT_EQ(fo.switches, 0u);
  EXPECT_EQ(fo.active_input, "Gone");
  EXPECT_EQ(sender("Solo")->failover, std::nullopt);
}

TEST_F(ndi_failover, FramesThroughTheChannelGiveBlackThenOkThenFreeze) {
  // Dead outranks black and freeze, so the dead time is made very long. A slow run of the
  // frame-by-frame feed then cannot hide the health under test.
  engine->set_failover_timing(60'000, 100);
  auto cam = net().add_source("Cam");
  ASSERT_TRUE(engine->failover_create("FO", {"Cam"}));
  // Frames pushed before the channel has connected would not be counted, and the exact counts
  // below depend on each one.
  ASSERT_TRUE(sim::wait_until([&] { return cam.connections() > 0; }));
  // One frame at a time, each forwarded before the next, so that none is dropped on the way.
  std::uint64_t sent = 0;
  // Red is passed separately because the darkest test color, 23 + 23 + 25 = 71, is not grey. The
  // running total is kept across calls, as the sender's count is never reset between them.
  auto feed = [&](int count, std::uint8_t level, std::uint8_t red) {
    for (int i = 0; i < count; ++i) {
      cam.push(sim::solid_video(64, 36, rt::fourcc::BGRX, level, level, red));
      ++sent;
      ASSERT_TRUE(sim::wait_until([&] { return sender("FO")->video_sent >= sent; }));
    }
  };
  feed(30, 23, 25);
  EXPECT_TRUE(health_is("FO", "black"));
  feed(1, 200, 200);
  EXPECT_TRUE(health_is("FO", "ok"));
  // The single bright frame before this was the first of its kind, so 150 more of the same make
  // exactly 150 repeats, the freeze limit.
  feed(150, 200, 200);
  EXPECT_TRUE(health_is("FO", "freeze"));
  EXPECT_EQ(info("FO").switches, 0u);
}

// Only video frames keep an input alive. An input that goes on sending sound and metadata must
// still be judged dead.
TEST_F(ndi_failover, AudioNeverRenewsTheVideoTime) {
  engine->set_failover_timing(300, 100);
  auto mic = net().add_source(sim::SourceSpec("Mic").with_video(sim::VideoPattern::None));
  ASSERT_TRUE(engine->failover_create("FO", {"Mic"}));
  bool dead = false;
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The loop is written out because each round must push fresh audio and metadata; merely waiting
  // would also let a silent input die and prove less.
  while (!dead && std::chrono::steady_clock::now() < until) {
    mic.push_audio(1);
    mic.push_metadata("<tick/>");
    std::this_thread::sleep_for(20ms);
    dead = info("FO").health == "dead";
  }
  EXPECT_TRUE(dead);
  // Audio reached the output, so the source was connected the whole time. Metadata is not passed
  // on.
  EXPECT_GT(sender("FO")->audio_sent, 0u);
  EXPECT_EQ(sender("FO")->metadata_sent, 0u);
}

TEST_F(ndi_failover, ATimingChangeReachesARunningChannel) {
  auto i1 = live("I1");
  // With this long dead time the missing I0 is kept, so the later switch can only come from the
  // timing change.
  engine->set_failover_timing(60'000, 100);
  ASSERT_TRUE(engine->failover_create("FO", {"I0", "I1"}));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(info("FO").switches, 0u);
  engine->set_failover_timing(300, 100);
  EXPECT_EQ(engine->failover_timing(), (std::pair<std::uint64_t, std::uint64_t>{300, 100}));
  EXPECT_TRUE(sim::wait_until([&] { return info("FO").switches == 1; }));
  // After the switch to I1, the last input, the next one wraps round to I0. It was never listed,
  // so it has no address.
  EXPECT_EQ(sender("FO")->failover, (sim::Switch{"I0", std::nullopt}));
  i1.stop_pacing();
}

TEST_F(ndi_failover, ChangingInputsNeverLosesTheRunningOutput) {
  auto i1 = live("I1");
  engine->set_failover_timing(300, 100);
  ASSERT_TRUE(engine->failover_create("FO", {"I0", "I1"}));
  ASSERT_TRUE(sim::wait_until([&] { return info("FO").switches == 1; }));
  // This is a copy of the sender's record; its id shows later whether the same sender is still
  // running.
  const auto before = sender("FO");

  auto unknown = engine->failover_set_inputs("nope", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "not found: failover \"nope\"");

  // An empty list is refused with the channel untouched, switches and sender included.
  auto empty = engine->failover_set_inputs("FO", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "ndi runtime error: failover channel needs at least one input");
  EXPECT_EQ(info("FO").switches, 1u);
  EXPECT_EQ(sender("FO")->id, before->id);

  // A refused sender brings the former inputs back on a fresh channel.
  net().fail(sim::Fail::SendCreate, 1, "FO");
  auto refused = engine->failover_set_inputs("FO", {"I1"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ndi runtime error: send_create failed for \"FO\"");
  EXPECT_THAT(info("FO").inputs, ElementsAre("I0", "I1"));
  // A count of 0 shows that the channel was built anew, in contrast to the empty list above, which
  // left the count at 1.
  EXPECT_EQ(info("FO").switches, 0u);
  ASSERT_TRUE(sender("FO"));

  // Accepted: the old sender goes before the new one comes.
  net().clear_calls();
  ASSERT_TRUE(engine->failover_set_inputs("FO", {"I1"}));
  EXPECT_THAT(info("FO").inputs, ElementsAre("I1"));
  std::vector<std::string> order;
  for (const auto& c : net().calls())
    if ((c.function == "NDIlib_send_destroy" || c.function == "NDIlib_send_create") && c.detail == "FO")
      order.push_back(c.function);
  EXPECT_THAT(order, ElementsAre("NDIlib_send_destroy", "NDIlib_send_create"));
  i1.stop_pacing();
}

TEST_F(ndi_failover, TheBankCreatesOnceRemovesAndListsInByteOrder) {
  ASSERT_TRUE(engine->failover_create("a", {"X"}));
  ASSERT_TRUE(engine->failover_create("Z", {"X"}));
  ASSERT_TRUE(engine->failover_create("a", {"Y", "Z"}));  // exists: nothing changes
  auto list = engine->failovers();
  ASSERT_EQ(list.size(), 2u);
  // In byte order Z (0x5A) comes before a (0x61), although a was created first.
  EXPECT_EQ(list[0].name, "Z");
  EXPECT_EQ(list[1].name, "a");
  EXPECT_THAT(list[1].inputs, ElementsAre("X"));

  // The name is a std::string because one case has a NUL inside it, which a plain C string would
  // cut short. That case therefore gives its length of 3 explicitly.
  struct Refusal {
    std::string name;
    std::vector<std::string> inputs;
    const char* message;
  };
  // Capturing starts here, so the lines counted below belong to the refusals alone.
  log::Capture log;
  net().fail(sim::Fail::SendCreate, 1, "Refused");
  const Refusal refusals[] = {
      {"None", {}, "ndi runtime error: failover channel needs at least one input"},
      {"Refused", {"X"}, "ndi runtime error: send_create failed for \"Refused\""},
      {std::string("N\0L", 3), {"X"}, "ndi runtime error: DA output name has NUL"},
  };
  for (const auto& r : refusals) {
    auto made = engine->failover_create(r.name, r.inputs);
    ASSERT_FALSE(made) << r.name;
    EXPECT_EQ(made.error().message(), r.message);
  }
  // A refused channel leaves no entry behind, so only a and Z remain.
  EXPECT_EQ(engine->failovers().size(), 2u);
  // Each refusal is one ERROR naming the output, beside the reply.
  const auto lines = log.lines();
  for (const char* output : {"output=None error=", "output=Refused error=", "output=N\\u{0}L error="}) {
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                              return l.find("ERROR vestrel::ndi: failed to start failover channel " + std::string(output)) !=
                                     std::string::npos;
                            }),
              1)
        << output << testing::PrintToString(lines);
  }

  ASSERT_TRUE(engine->failover_remove("a"));
  // There is no wait here: the sender must be gone by the time the removal returns.
  EXPECT_FALSE(sender("a"));
  auto gone = engine->failover_remove("a");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "not found: failover \"a\"");
  EXPECT_EQ(engine->failovers().size(), 1u);

  // Channel Z is still running at this point, so the checks after this show that shutdown empties
  // the bank and closes its sender and receivers.
  engine->shutdown();
  EXPECT_TRUE(engine->failovers().empty());
  EXPECT_FALSE(sender("Z"));
  EXPECT_EQ(net().live_receivers(), 0u);
}

}  // namespace
}  // namespace vestrel::ndi
