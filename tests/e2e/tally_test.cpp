// Tally on the running server: the vMix fake's titles and tally line become GET /tally and one
// tally_changed event; the TriCaster fake is polled once a second with the exact request.
#include <gtest/gtest.h>

#include "fakes/tricaster.hpp"
#include "fakes/vmix.hpp"
#include "support/vestrel_server.hpp"
#include "tally/vmix/codec.hpp"

namespace vestrel {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::VestrelServer;

constexpr const char* kOnAir =
    R"({"direct":{"CAM 1":{"preview":false,"program":true}},"outputs":{"D0":{"preview":true,"program":false}}})";

// The events that arrive within `window`.
std::vector<std::string> events_within(test::WsClient& ws, std::chrono::milliseconds window) {
  std::vector<std::string> got;
  const auto end = std::chrono::steady_clock::now() + window;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (auto m = ws.read(left)) got.push_back(*m);
  }
  return got;
}

TEST(TallyE2e, VmixTitlesAndTallyLine) {
  test::FakeVmix vmix;
  TempDir dir;
  VestrelServer box(dir, {{"VESTREL_TALLY_VMIX", vmix.addr()}, {"VESTREL_DESTINATIONS", "D0"}});
  ASSERT_TRUE(box.ready());
  EXPECT_EQ(box.get("/tally").body, R"({"direct":{},"outputs":{}})");
  ASSERT_TRUE(vmix.wait_received(std::string(tally::kVmixSubscribe)));
  ASSERT_TRUE(vmix.send(test::FakeVmix::titles({{1, "CAM 1"}, {2, "HOST (D0)"}})));
  auto ws = box.events();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(vmix.send("TALLY OK 12\r\n"));
  ASSERT_TRUE(test::eventually([&] { return box.get("/tally").body == kOnAir; })) << box.get("/tally").body;
  EXPECT_EQ(events_within(*ws, 500ms), std::vector<std::string>{R"({"event":"tally_changed"})"});
  ASSERT_TRUE(vmix.send("TALLY OK 12\r\n"));
  EXPECT_TRUE(events_within(*ws, 1500ms).empty());
  EXPECT_EQ(box.get("/tally").body, kOnAir);
}

TEST(TallyE2e, TricasterPolls) {
  // Before the switcher, so that they outlive its thread, which notes every poll.
  std::vector<std::chrono::steady_clock::time_point> polls;
  std::mutex mutex;
  test::FakeTricaster switcher;
  switcher.set_columns(
      R"x(<column name="CAM 1" on_pgm="true" on_prev="false"/><column name="HOST (D0)" on_pgm="false" on_prev="true"/>)x");
  switcher.on_accept([&] {
    std::lock_guard lock(mutex);
    polls.push_back(std::chrono::steady_clock::now());
  });
  TempDir dir;
  const auto port = switcher.addr().substr(switcher.addr().rfind(':') + 1);
  test::write_file(dir.path() / "vestrel-settings.json",
                   R"({"tally":{"kind":"tricaster","host":"127.0.0.1","port":)" + port + "}}");
  VestrelServer box(dir, {{"VESTREL_DESTINATIONS", "D0"}});
  ASSERT_TRUE(box.ready());
  ASSERT_TRUE(test::eventually([&] { return box.get("/tally").body == kOnAir; })) << box.get("/tally").body;
  ASSERT_TRUE(switcher.wait_polls(4));
  for (const auto& r : switcher.requests())
    EXPECT_EQ(r, "GET /v1/dictionary?key=tally HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAccept: */*\r\n\r\n");
  std::lock_guard lock(mutex);
  for (std::size_t i = 1; i < polls.size(); ++i) {
    const auto gap = polls[i] - polls[i - 1];
    EXPECT_GT(gap, 900ms);
    EXPECT_LT(gap, 3s);
  }
}

TEST(TallyE2e, TallyNeedsACredential) {
  TempDir dir;
  VestrelServer box(dir);
  ASSERT_TRUE(box.ready());
  test::HttpClient anonymous(box.port());
  auto r = anonymous.get("/tally");
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, "unauthorized");
}

}  // namespace
}  // namespace vestrel
