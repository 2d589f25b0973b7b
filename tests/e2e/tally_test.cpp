// Tally on the running server: the vMix fake's titles and tally line become GET /tally and one
// tally_changed event; the TriCaster fake is polled once a second with the exact request; an
// OBS scene of many items holds up no request.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "fakes/obs.hpp"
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

// The 99th percentile of `samples`.
std::chrono::microseconds p99(std::vector<std::chrono::microseconds> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// An OBS scene of 100,000 items, a 7 MB message read at every poll, holds up no request: while
// the collector polls it, GET /healthz's 99th percentile stays within twice what it is while
// the collector polls a scene of three items, in the same run (with a margin for a loaded
// machine); the figures are printed.
TEST(TallyE2e, AnObsSceneOfManyItemsHoldsUpNoRequest) {
  test::FakeObs small;
  test::FakeObs big;
  test::FakeObs::Model m;
  m.program = "Program";
  m.scene_items["Program"] = nlohmann::json::array({test::FakeObs::ndi_item("cam"), test::FakeObs::ndi_item("b"), test::FakeObs::ndi_item("c")});
  m.input_settings["cam"] = {{"ndi_source_name", "CAM 2"}};
  small.set(m);
  m.program = "Wall";
  std::string items = "[";
  for (int i = 0; i < 100'000; ++i) {
    if (i) items += ',';
    items += fmt::format(R"({{"inputKind":"ndi_source","sceneItemEnabled":true,"sourceName":"in {:06}"}})", i);
  }
  items += "]";
  m.scene_items_text["Wall"] = std::move(items);
  m.input_settings.clear();
  m.input_settings["in 000000"] = {{"ndi_source_name", "CAM 1"}};
  big.set(std::move(m));

  TempDir dir;
  VestrelServer box(dir);
  ASSERT_TRUE(box.ready());
  // Points the collector at `obs` and waits for its first poll's tally, `on_air` on program.
  auto target = [&](test::FakeObs& obs, std::string_view on_air) {
    const auto colon = obs.addr().rfind(':');
    const auto body = fmt::format(R"({{"tally":{{"kind":"obs","host":"{}","port":{},"password":""}}}})",
                                  obs.addr().substr(0, colon), obs.addr().substr(colon + 1));
    EXPECT_EQ(box.call("PUT", "/settings", body).status, 200u);
    const std::string want = fmt::format(R"("direct":{{"{}":{{"preview":false,"program":true}}}})", on_air);
    return test::eventually([&] { return box.get("/tally").body.find(want) != std::string::npos; }, 20s);
  };
  // GET /healthz one after the other on one connection for `span`: each one's time.
  auto latencies = [&](std::chrono::milliseconds span) {
    std::vector<std::chrono::microseconds> out;
    test::HttpClient client(box.port(), 5s);
    for (const auto end = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < end;) {
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(client.get("/healthz").status, 200u);
      out.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0));
    }
    return out;
  };
  std::vector<std::chrono::microseconds> harmless, heavy;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(target(small, "CAM 2"));
    auto got = latencies(2500ms);
    harmless.insert(harmless.end(), got.begin(), got.end());
    ASSERT_TRUE(target(big, "CAM 1"));
    got = latencies(3500ms);  // three polls of the big scene at least
    heavy.insert(heavy.end(), got.begin(), got.end());
  }
  const auto base = p99(harmless);
  const auto with_big = p99(heavy);
  std::size_t peak_kb = 0;
  std::ifstream status(fmt::format("/proc/{}/status", box.process().pid()));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) peak_kb = std::stoul(line.substr(6));
  std::cout << fmt::format("/healthz p99 (max): {} us ({} us) with a three-item scene, {} requests; {} us ({} us) with 100,000 "
                           "items, {} requests; peak resident {} kB\n",
                           base.count(), std::ranges::max(harmless).count(), harmless.size(), with_big.count(),
                           std::ranges::max(heavy).count(), heavy.size(), peak_kb);
  EXPECT_LE(with_big, 2 * base + std::chrono::milliseconds(10));
  EXPECT_GE(big.connections(), 2);
}

}  // namespace
}  // namespace vestrel
