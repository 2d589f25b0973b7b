// The router-control ports as a panel meets them on the running server: a panel's connect
// switches the crosspoint for everyone, an API route reaches every panel, a panel that never
// reads holds nobody up, and the numbering survives a restart.
#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/tcp_client.hpp"
#include "control/swp08/codec.hpp"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Client;
using test::ExitStatus;
using test::TempDir;

constexpr const char* kWarn =
    "inbound router-control (SW-P-08 / Videohub) is UNAUTHENTICATED by protocol; restrict the ports to a trusted "
    "control LAN";

struct Box {
  // The control ports go into the settings file at the first start and stay there.
  explicit Box(const TempDir& dir, std::uint16_t swp_port = test::free_port(), std::uint16_t vh_port = test::free_port())
      : http(test::free_port()), swp(swp_port), vh(vh_port) {
    proc = std::make_unique<test::Process>(test::ProcessOptions{
        .env = {{"AUTH_MODE", "none"},
                {"BIND_ADDR", "127.0.0.1"},
                {"PORT", std::to_string(http)},
                {"NDI_CONFIG_DIR", dir.path().string()},
                {"VESTREL_DESTINATIONS", "Out 1,Out 2"},
                {"VESTREL_SIM_SOURCES", "CAM 1=bars,CAM 2=moving"},
                {"VESTREL_SWP08", std::to_string(swp)},
                {"VESTREL_VIDEOHUB", std::to_string(vh)},
                {"NO_COLOR", "1"}}});
  }
  bool up() {
    if (!proc->wait_for_line("vestrel listening", 20s)) return false;
    // The finder has seen both sources once GET /sources lists them.
    test::HttpClient c(http);
    for (int i = 0; i < 200; ++i) {
      auto r = c.get("/sources");
      if (r.body.find("CAM 1") != std::string::npos && r.body.find("CAM 2") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::uint16_t http, swp, vh;
  std::unique_ptr<test::Process> proc;
};

// The Videohub dump's input labels: slot number by label.
std::map<std::string, int> input_slots(const std::string& dump) {
  std::map<std::string, int> out;
  auto at = dump.find("INPUT LABELS:\n");
  if (at == std::string::npos) return out;
  std::size_t pos = at + 14;
  while (pos < dump.size() && dump[pos] != '\n') {
    auto eol = dump.find('\n', pos);
    auto line = dump.substr(pos, eol - pos);
    auto space = line.find(' ');
    out[line.substr(space + 1)] = std::stoi(line.substr(0, space));
    pos = eol + 1;
  }
  return out;
}

std::string dump_of(Client& vh) {
  std::string dump = vh.read_until("VIDEO OUTPUT LOCKS:\n").value_or("");
  return dump + vh.read_until("\n\n").value_or("");
}

TEST(ControlPorts, PanelsAndTheApiSwitchOneRouter) {
  TempDir dir;
  int cam2 = -1;
  std::uint16_t swp = 0, vh_port = 0;
  {
    Box box(dir);
    ASSERT_TRUE(box.up()) << box.proc->text();
    int warns = 0;
    for (const auto& l : box.proc->lines()) warns += l.find(kWarn) != std::string::npos;
    EXPECT_EQ(warns, 1);

    swp = box.swp;
    vh_port = box.vh;
    Client stalled(box.swp, 4096);  // never reads
    Client vh(box.vh);
    auto dump = dump_of(vh);
    auto slots = input_slots(dump);
    ASSERT_TRUE(slots.count("CAM 1") && slots.count("CAM 2")) << dump;
    cam2 = slots["CAM 2"];
    Client panel(box.swp);
    ASSERT_TRUE(test::swp08_ready(panel));
    auto ws = test::WsClient::connect(box.http, "/ws", {});
    ASSERT_TRUE(ws);

    // A panel's connect: acknowledged, announced to every panel and to the API.
    ASSERT_TRUE(panel.send(swp08::frame(0x02, {0x00, 0x00, 0x00, static_cast<std::uint8_t>(cam2)})));
    EXPECT_EQ(panel.read(2), swp08::ack());
    EXPECT_EQ(panel.read(swp08::crosspoint_message(0x04, 0, cam2).size()), swp08::crosspoint_message(0x04, 0, cam2));
    EXPECT_EQ(vh.read_until("\n\n"), "VIDEO OUTPUT ROUTING:\n0 " + std::to_string(cam2) + "\n\n");
    EXPECT_EQ(ws->read(), R"({"event":"routed","dest":"Out 1","source":"CAM 2"})");
    test::HttpClient api(box.http);
    auto dests = api.get("/destinations");
    EXPECT_NE(dests.body.find(R"("current_source":"CAM 2","dest":"Out 1")"), std::string::npos) << dests.body;

    // An API route reaches the panels.
    int cam1 = slots["CAM 1"];
    auto r = api.request("POST", "/route", {{"content-type", "application/json"}}, R"({"dest":"Out 2","source":"CAM 1"})");
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(panel.read(swp08::crosspoint_message(0x04, 1, cam1).size()), swp08::crosspoint_message(0x04, 1, cam1));
    EXPECT_EQ(vh.read_until("\n\n"), "VIDEO OUTPUT ROUTING:\n1 " + std::to_string(cam1) + "\n\n");
    EXPECT_TRUE(box.proc->wait_for_line("failed", 100ms) == std::nullopt);

    box.proc->interrupt();
    ASSERT_EQ(box.proc->wait_exit(20s), ExitStatus::exited(0));
  }
  // The numbering is permanent: after a restart the panels see the same slots.
  ASSERT_TRUE(fs::exists(dir / "vestrel-source-slots.json"));
  Box again(dir, swp, vh_port);
  ASSERT_TRUE(again.up()) << again.proc->text();
  Client vh(again.vh);
  auto dump = dump_of(vh);
  EXPECT_EQ(input_slots(dump)["CAM 2"], cam2) << dump;
}

}  // namespace
}  // namespace vestrel
