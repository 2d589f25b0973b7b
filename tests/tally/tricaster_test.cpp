// The TriCaster collector: the tally dictionary, the request it sends, and the failures that
// empty the tally and back off (error status, oversized reply, a switcher that never closes).
#include <gtest/gtest.h>

#include "fakes/tricaster.hpp"
#include "support/tally_fixture.hpp"
#include "tally/tricaster.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace vestrel::test {
namespace {

using namespace std::chrono_literals;

TEST(TricasterDictionary, Columns) {
  const auto c = tricaster::parse_tricaster_tally(
      R"(<tally><column name="CAM 1" on_pgm="true" on_prev="false"/>)"
      R"x(<column name="HOST (D0)" on_prev="true"/><column name="both" on_pgm="true" on_prev="true">)x"
      R"(<column name="T1" on_pgm="True"/><column name="T2" on_pgm="TRUE"/><column name="T3" on_pgm="1"/>)"
      R"(<column on_pgm="true"/><column name="A &amp; B" on_pgm="true"/></tally>)");
  EXPECT_EQ(c.program, (std::vector<std::string>{"CAM 1", "both", "A &amp; B"}));
  EXPECT_EQ(c.preview, (std::vector<std::string>{"HOST (D0)", "both"}));
}

TEST(TricasterDictionary, RequestAndReply) {
  EXPECT_EQ(tricaster::tally_request("switcher.local:80"),
            "GET /v1/dictionary?key=tally HTTP/1.1\r\nHost: switcher.local\r\nConnection: close\r\nAccept: */*\r\n\r\n");
  EXPECT_EQ(tricaster::reply_body("HTTP/1.1 200 OK\r\nX: y\r\n\r\n<tally/>"), "<tally/>");
  EXPECT_EQ(tricaster::reply_body("HTTP/1.1 204 No Content\r\n\r\n"), "");
  EXPECT_EQ(tricaster::reply_body("HTTP/1.1 404 Not Found\r\n\r\n<column name=\"x\"/>"), std::nullopt);
  EXPECT_EQ(tricaster::reply_body("HTTP/1.1 200 OK\r\n"), std::nullopt);  // closed before the header end
  EXPECT_EQ(tricaster::reply_body("garbage\r\n\r\n"), std::nullopt);
}

class TricasterCollector : public TallyFixture {
 protected:
  FakeTricaster switcher;
  const TallyState on_air = tally_of({{"CAM 1", {true, false}}}, {{"D0", {false, true}}});

  void SetUp() override {
    switcher.set_columns(R"x(<column name="CAM 1" on_pgm="true" on_prev="false"/><column name="HOST (D0)" on_pgm="false" on_prev="true"/>)x");
    start(tricaster::run_tricaster_collector(switcher.addr(), handles()));
    ASSERT_TRUE(eventually([&] { return state() == on_air; }));
    EXPECT_TRUE(*connected);
  }
};

TEST_F(TricasterCollector, PollsOnceASecond) {
  ASSERT_TRUE(clock->advance_when_sleeping(1s));
  ASSERT_TRUE(switcher.wait_polls(2));
  ASSERT_TRUE(clock->advance_when_sleeping(1s));
  ASSERT_TRUE(switcher.wait_polls(3));
  for (const auto& r : switcher.requests())
    EXPECT_EQ(r, "GET /v1/dictionary?key=tally HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAccept: */*\r\n\r\n");
  EXPECT_EQ(changes(), 1);
}

TEST_F(TricasterCollector, FailuresEmptyTheTallyAndBackOff) {
  for (auto mode : {FakeTricaster::Mode::NotFound, FakeTricaster::Mode::Oversized, FakeTricaster::Mode::Hang}) {
    log::Capture logs;
    switcher.set_mode(mode);
    const int before = switcher.polls();
    // The read limit of a switcher that never closes: a poll begins two sleeps, the connect
    // limit and then the read limit, both five seconds; time moves once the second has begun.
    auto read_limit = [&](std::uint64_t begun) {
      if (mode != FakeTricaster::Mode::Hang) return;
      ASSERT_TRUE(clock->wait_sleeps_begun(begun + 2));
      ASSERT_TRUE(clock->advance_when_sleeping(5s));
    };
    ASSERT_TRUE(clock->wait_sleeper(1s));
    auto begun = clock->sleeps_begun();
    clock->advance(1s);
    read_limit(begun);
    for (auto wait : {1s, 2s, 4s}) {
      ASSERT_TRUE(clock->wait_sleeper(wait)) << static_cast<int>(mode) << " " << wait.count();
      EXPECT_EQ(state(), TallyState{});
      EXPECT_FALSE(*connected);
      begun = clock->sleeps_begun();
      clock->advance(wait);
      read_limit(begun);
    }
    ASSERT_TRUE(switcher.wait_polls(before + 4)) << static_cast<int>(mode) << " " << switcher.polls() << " " << before;
    EXPECT_TRUE(logs.contains("tricaster tally unreachable; retrying"));
    EXPECT_TRUE(logs.contains("addr=" + switcher.addr()));
    // The fourth failure is complete once the collector backs off; a mode changed sooner could
    // answer that poll.
    ASSERT_TRUE(clock->wait_sleeper(8s)) << static_cast<int>(mode);
    switcher.set_mode(FakeTricaster::Mode::Tally);
    clock->advance(8s);
    ASSERT_TRUE(eventually([&] { return state() == on_air && *connected; }));
  }
}

// A reply whose elements nest as deep as the request reader refuses is dropped like a failed
// poll, with a line of its own; the next good reply is used again.
TEST_F(TricasterCollector, AReplyNestedTooDeeplyIsDroppedLikeAFailedPoll) {
  log::Capture logs;
  std::string deep;
  for (int i = 1; i < json::kMaxDepth; ++i) deep += "<g>";
  deep += R"(<column name="CAM 1" on_pgm="true" on_prev="false"/>)";
  for (int i = 1; i < json::kMaxDepth; ++i) deep += "</g>";
  switcher.set_columns(deep);
  ASSERT_TRUE(clock->wait_sleeper(1s));
  const int before = switcher.polls();
  clock->advance(1s);
  ASSERT_TRUE(switcher.wait_polls(before + 1));
  ASSERT_TRUE(clock->wait_sleeper(1s));  // the first back-off
  EXPECT_EQ(state(), TallyState{});
  EXPECT_FALSE(*connected);
  EXPECT_TRUE(logs.contains("WARN vestrel::tricaster: tricaster tally reply nested too deeply; retrying addr=" +
                            switcher.addr() + " limit=128"));
  EXPECT_FALSE(logs.contains("unreachable"));
  clock->advance(1s);
  ASSERT_TRUE(clock->wait_sleeper(2s));  // doubled
  switcher.set_columns(R"x(<column name="CAM 1" on_pgm="true" on_prev="false"/><column name="HOST (D0)" on_pgm="false" on_prev="true"/>)x");
  clock->advance(2s);
  ASSERT_TRUE(eventually([&] { return state() == on_air && *connected; }));
}

}  // namespace
}  // namespace vestrel::test
