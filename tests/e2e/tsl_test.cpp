// TSL UMD output of the running server: the npm tsl-umd receiver shows the numbered camera's
// label and lamps and follows the vMix fake; the datagrams byte for byte on a raw socket; an
// unresolvable target is reported once and sends nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "control/source_slots.hpp"
#include "fakes/vmix.hpp"
#include "support/udp_sink.hpp"
#include "support/vestrel_server.hpp"

namespace vestrel {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// Slots file whose slot `slot` of each pair holds that source's id (others padding).
void write_slots(const TempDir& dir, const std::vector<std::pair<std::string, std::size_t>>& at) {
  std::size_t n = 0;
  for (const auto& [_, s] : at) n = std::max(n, s + 1);
  nlohmann::json ids = nlohmann::json::array();
  for (std::size_t i = 0; i < n; ++i) ids.push_back("00000000-0000-5000-8000-" + fmt::format("{:012}", i));
  for (const auto& [name, s] : at) ids[s] = source_id(name);
  test::write_file(dir.path() / kSourceSlotsFile, nlohmann::json({{"ids", ids}}).dump());
}

TEST(TslE2e, TslUmdReceiverFollowsTheMixer) {
  const auto peers = std::filesystem::path(VESTREL_SOURCE_DIR) / "tests" / "peers";
  if (!std::filesystem::exists(peers / "node_modules" / "tsl-umd")) GTEST_SKIP() << "tsl-umd not installed (scripts/deps installs it)";
  const auto udp = test::free_port();
  test::Process receiver(test::ProcessOptions{.program = "/usr/bin/node",
                                              .args = {(peers / "tsl_receiver.js").string(), std::to_string(udp)},
                                              .env = {{"PATH", "/usr/bin:/bin"}}});
  ASSERT_TRUE(receiver.wait_for_line("server listening", 10s)) << receiver.text(test::Stream::Stderr);
  test::FakeVmix vmix;
  TempDir dir;
  write_slots(dir, {{"CAM 1", 5}});
  test::VestrelServer box(dir, {{"VESTREL_SIM_SOURCES", "CAM 1=bars,CAM 2=moving"},
                                {"VESTREL_TALLY_VMIX", vmix.addr()},
                                {"VESTREL_TSL", "127.0.0.1:" + std::to_string(udp)}});
  ASSERT_TRUE(box.ready());
  ASSERT_TRUE(vmix.wait_received(std::string("SUBSCRIBE TALLY\r\nXML\r\n")));
  ASSERT_TRUE(vmix.send(test::FakeVmix::titles({{1, "CAM 1"}}) + "TALLY OK 1\r\n"));
  const std::string on_air = R"({"address":5,"brightness":3,"tally1":1,"tally2":0,"label":"CAM 1           "})";
  ASSERT_TRUE(receiver.wait_for_line(on_air, 10s)) << receiver.text();
  const auto before = receiver.lines().size();
  ASSERT_TRUE(vmix.send("TALLY OK 0\r\n"));
  const auto sent = std::chrono::steady_clock::now();
  const std::string off_air = R"({"address":5,"brightness":3,"tally1":0,"tally2":0,"label":"CAM 1           "})";
  ASSERT_TRUE(test::eventually([&] {
    auto lines = receiver.lines();
    return std::find(lines.begin() + static_cast<long>(before), lines.end(), off_air) != lines.end();
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
  for (const auto& line : receiver.lines()) EXPECT_EQ(line.find("CAM 2"), std::string::npos);  // no slot, never sent
}

// The router's output of a destination, named as the network names it ("MACHINE (D0)").
std::string router_output(std::string_view dest) {
  char buf[256] = {};
  std::string host = gethostname(buf, sizeof buf - 1) == 0 && buf[0] ? buf : "LOCALHOST";
  for (auto& c : host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return host + " (" + std::string(dest) + ")";
}

TEST(TslE2e, DatagramsByteForByte) {
  test::UdpSink sink;
  TempDir dir;
  // every source on the network holds a slot, the router's own output included
  write_slots(dir, {{"CAM 2", 0}, {router_output("D0"), 1}, {"CAM 1", 3}});
  test::VestrelServer box(dir, {{"VESTREL_DESTINATIONS", "D0"}, {"VESTREL_TSL", "127.0.0.1:" + std::to_string(sink.port())}});
  ASSERT_TRUE(box.ready());
  ASSERT_NE(box.get("/sources").body.find(router_output("D0")), std::string::npos);
  auto label = [](char addr, std::string_view name) {
    std::string m = {addr, '\x30'};
    m += name;
    m.resize(18, ' ');
    return m;
  };
  // one batch: a datagram per message, in the engine's order (CAM 1 is listed first)
  std::vector<std::string> batch;
  for (int i = 0; i < 40 && batch.size() < 2; ++i) {
    auto d = sink.next(1500ms);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size(), 18u);
    if (batch.empty() && *d != label('\x83', "CAM 1")) continue;  // wait for the start of a batch
    batch.push_back(*d);
  }
  EXPECT_EQ(batch, (std::vector<std::string>{label('\x83', "CAM 1"), label('\x80', "CAM 2")}));
  for (int i = 0; i < 6; ++i) {
    auto d = sink.next(1500ms);
    ASSERT_TRUE(d);
    EXPECT_NE(static_cast<unsigned char>((*d)[0]), 0x81);  // the router's output, slot 1, is never sent
  }
}

// A port outside 1-65535 is no port (not one cut to 16 bits): such a target cannot be resolved.
TEST(TslE2e, UnresolvableTargetIsReportedOnce) {
  test::UdpSink wrapped;  // where the low 16 bits of the last target point
  const std::vector<std::string> targets = {"127.0.0.1:notaport", "127.0.0.1:101347", "localhost:70000", ":65536",
                                            "127.0.0.1:" + std::to_string(wrapped.port() + 65536)};
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<test::VestrelServer>> boxes;
  for (const auto& target : targets) {
    dirs.push_back(std::make_unique<TempDir>());
    boxes.push_back(std::make_unique<test::VestrelServer>(*dirs.back(), test::Env{{"VESTREL_TSL", target}}));
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(targets[i]);
    ASSERT_TRUE(boxes[i]->ready());
    ASSERT_TRUE(boxes[i]->process().wait_for_line("TSL: cannot resolve target; tally output disabled", 10s));
  }
  EXPECT_FALSE(wrapped.next(2s));
  for (std::size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(targets[i]);
    int n = 0;
    for (const auto& line : boxes[i]->process().lines())
      if (line.find("TSL: cannot resolve target; tally output disabled") != std::string::npos) {
        ++n;
        EXPECT_NE(line.find("target=" + targets[i]), std::string::npos) << line;
      }
    EXPECT_EQ(n, 1);
    EXPECT_FALSE(boxes[i]->process().wait_for_line("TSL UMD tally output enabled", 100ms));
  }
}

}  // namespace
}  // namespace vestrel
