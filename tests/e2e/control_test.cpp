// The router-control ports as a panel meets them on the running server: a panel's connect
// switches the crosspoint for everyone, an API route reaches every panel, a panel that never
// reads holds nobody up, the numbering survives a restart, and silent clients of one address
// keep no panel out.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/vestrel_server.hpp"
#include "support/tcp_client.hpp"
#include "control/source_slots.hpp"
#include "control/swp08/codec.hpp"
#include "control/videohub/codec.hpp"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Client;
using test::hex;
using test::ExitStatus;
using test::TempDir;

constexpr const char* kWarn =
    "inbound router-control (SW-P-08 / Videohub) is UNAUTHENTICATED by protocol; restrict the ports to a trusted "
    "control LAN";

// The control ports go into the settings file at the first start and stay there: a restart
// names the same ones.
struct Box : test::VestrelServer {
  explicit Box(const TempDir& dir, std::uint16_t swp_port = 0, std::uint16_t vh_port = 0,
               std::string sources = "CAM 1=bars,CAM 2=moving")
      : VestrelServer(dir, {{"AUTH_MODE", "none"}, {"VESTREL_SIM_SOURCES", sources}},
                      {.swp08 = true, .videohub = true, .swp08_port = swp_port, .videohub_port = vh_port}) {}
  // Listening, with every source discovered.
  ::testing::AssertionResult up() { return ready(); }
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

std::string dump_of(Client& vh) { return vh.read_until("END PRELUDE:\n\n").value_or(""); }

TEST(ControlPorts, PanelsAndTheApiSwitchOneRouter) {
  TempDir dir;
  int cam2 = -1;
  std::uint16_t swp = 0, vh_port = 0;
  {
    Box box(dir);
    ASSERT_TRUE(box.up()) << box.process().text();
    int warns = 0;
    for (const auto& l : box.process().lines()) warns += l.find(kWarn) != std::string::npos;
    EXPECT_EQ(warns, 1);

    swp = box.swp08_port();
    vh_port = box.videohub_port();
    Client stalled(box.swp08_port(), 4096);  // never reads
    Client vh(box.videohub_port());
    auto dump = dump_of(vh);
    auto slots = input_slots(dump);
    ASSERT_TRUE(slots.count("CAM 1") && slots.count("CAM 2")) << dump;
    cam2 = slots["CAM 2"];
    Client panel(box.swp08_port());
    ASSERT_TRUE(test::swp08_ready(panel));
    auto ws = test::WsClient::connect(box.port(), "/ws", {});
    ASSERT_TRUE(ws);

    // A panel's connect: acknowledged, announced to every panel and to the API.
    ASSERT_TRUE(panel.send(swp08::frame(0x02, {0x00, 0x00, 0x00, static_cast<std::uint8_t>(cam2)})));
    EXPECT_EQ(panel.read(2), swp08::ack());
    EXPECT_EQ(panel.read(swp08::crosspoint_message(0x04, 0, cam2).size()), swp08::crosspoint_message(0x04, 0, cam2));
    EXPECT_EQ(vh.read_until("\n\n"), "VIDEO OUTPUT ROUTING:\n0 " + std::to_string(cam2) + "\n\n");
    EXPECT_EQ(ws->read(), R"({"event":"routed","dest":"Out 1","source":"CAM 2"})");
    test::HttpClient api(box.port());
    auto dests = api.get("/destinations");
    EXPECT_NE(dests.body.find(R"("current_source":"CAM 2","dest":"Out 1")"), std::string::npos) << dests.body;

    // An API route reaches the panels.
    int cam1 = slots["CAM 1"];
    auto r = api.request("POST", "/route", {{"content-type", "application/json"}}, R"({"dest":"Out 2","source":"CAM 1"})");
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(panel.read(swp08::crosspoint_message(0x04, 1, cam1).size()), swp08::crosspoint_message(0x04, 1, cam1));
    EXPECT_EQ(vh.read_until("\n\n"), "VIDEO OUTPUT ROUTING:\n1 " + std::to_string(cam1) + "\n\n");
    EXPECT_TRUE(box.process().wait_for_line("failed", 100ms) == std::nullopt);

    box.process().interrupt();
    ASSERT_EQ(box.process().wait_exit(20s), ExitStatus::exited(0));
  }
  // The numbering is permanent: after a restart the panels see the same slots.
  ASSERT_TRUE(fs::exists(dir / "vestrel-source-slots.json"));
  Box again(dir, swp, vh_port);
  ASSERT_TRUE(again.up()) << again.process().text();
  Client vh(again.videohub_port());
  auto dump = dump_of(vh);
  EXPECT_EQ(input_slots(dump)["CAM 2"], cam2) << dump;
}

test::Reply post_route(std::uint16_t http, const std::string& dest, const std::string& source) {
  test::HttpClient api(http);
  return api.request("POST", "/route", {{"content-type", "application/json"}},
                     R"({"dest":")" + dest + R"(","source":")" + source + R"("})");
}

// With only SW-P-08 panels on a fresh store, a source gets its slot the first time a panel is
// told of it: the change, the interrogate and the slots file after a restart all agree.
TEST(ControlPorts, APanelOnAFreshStoreIsToldTheRightSlot) {
  TempDir dir;
  std::uint16_t swp = 0, vh = 0;
  {
    Box box(dir, 0, 0, "CAM 1=bars,CAM 2=moving,CAM 3=bars");
    ASSERT_TRUE(box.up()) << box.process().text();
    swp = box.swp08_port();
    vh = box.videohub_port();
    Client panel(box.swp08_port());
    ASSERT_TRUE(test::swp08_ready(panel));
    ASSERT_EQ(post_route(box.port(), "Out 1", "CAM 1").status, 200u);
    EXPECT_EQ(panel.read(11), hex("10 02 04 00 00 00 00 05 F7 10 03"));  // CAM 1: slot 0
    ASSERT_EQ(post_route(box.port(), "Out 2", "CAM 3").status, 200u);
    EXPECT_EQ(panel.read(11), hex("10 02 04 00 00 01 01 05 F5 10 03"));  // CAM 3: slot 1
    ASSERT_TRUE(panel.send(hex("10 02 01 00 00 01 04 FA 10 03")));        // interrogate Out 2
    EXPECT_EQ(panel.read(2 + 11), swp08::ack() + hex("10 02 03 00 00 01 01 05 F6 10 03"));
    box.process().interrupt();
    ASSERT_EQ(box.process().wait_exit(20s), ExitStatus::exited(0));
  }
  Box again(dir, swp, vh, "CAM 1=bars,CAM 2=moving,CAM 3=bars");
  ASSERT_TRUE(again.up()) << again.process().text();
  const auto ids = SourceSlots::load(dir / "vestrel-source-slots.json").ids();
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids[0], source_id("CAM 1"));
  EXPECT_EQ(ids[1], source_id("CAM 3"));
}

// An API route and a panel's connect racing on one destination: whichever wins, every panel's
// last word on it is what GET /destinations shows.
TEST(ControlPorts, RacingSwitchesLeaveEveryPanelShowingTheWinner) {
  TempDir dir;
  Box box(dir);
  ASSERT_TRUE(box.up()) << box.process().text();
  Client vh(box.videohub_port());
  auto slots = input_slots(dump_of(vh));
  ASSERT_TRUE(slots.count("CAM 1") && slots.count("CAM 2"));
  Client switcher(box.swp08_port()), watcher(box.swp08_port());
  ASSERT_TRUE(test::swp08_ready(switcher) && test::swp08_ready(watcher));
  std::map<int, std::string> name_of = {{slots["CAM 1"], "CAM 1"}, {slots["CAM 2"], "CAM 2"}};
  test::HttpClient api(box.port());
  for (int round = 0; round < 40; ++round) {
    const std::string by_api = round % 2 ? "CAM 1" : "CAM 2";
    const int by_panel = slots[round % 2 ? "CAM 2" : "CAM 1"];
    std::thread http([&] { EXPECT_EQ(post_route(box.port(), "Out 1", by_api).status, 200u); });
    ASSERT_TRUE(switcher.send(swp08::frame(0x02, {0x00, 0x00, 0x00, static_cast<std::uint8_t>(by_panel)})));
    http.join();
    // Two changes, so two messages on every panel; the switcher also has its ACK among them.
    std::string last_watched, last_switched, last_hub;
    for (int k = 0; k < 2; ++k) last_watched = watcher.read(11).value_or("");
    // Its own ACK comes before the message its connect causes, so the last 11 bytes are a message.
    std::string got = switcher.read(2 + 22).value_or("");
    if (got.size() == 24) last_switched = got.substr(13);
    for (int k = 0; k < 2; ++k) last_hub = vh.read_until("\n\n").value_or("");
    auto dests = api.get("/destinations").body;
    std::string shown;
    for (const auto& [slot, name] : name_of)
      if (dests.find(R"("current_source":")" + name + R"(","dest":"Out 1")") != std::string::npos) shown = name;
    ASSERT_FALSE(shown.empty()) << dests;
    const int slot = slots[shown];
    EXPECT_EQ(last_watched, swp08::crosspoint_message(0x04, 0, slot)) << "round " << round;
    EXPECT_EQ(last_switched, swp08::crosspoint_message(0x04, 0, slot)) << "round " << round;
    EXPECT_EQ(last_hub, videohub::change_notice(0, slot)) << "round " << round;
  }
}

// Stopping with both control ports serving clients: no warning, status 0.
TEST(ControlPorts, ShutdownWithControlClientsIsQuiet) {
  TempDir dir;
  Box box(dir);
  ASSERT_TRUE(box.up()) << box.process().text();
  Client panel(box.swp08_port()), vh(box.videohub_port());
  ASSERT_TRUE(test::swp08_ready(panel));
  ASSERT_TRUE(vh.read_until("END PRELUDE:\n\n"));
  box.process().interrupt();
  ASSERT_EQ(box.process().wait_exit(20s), ExitStatus::exited(0));
  bool listening = false;
  for (const auto& l : box.process().lines()) {
    if (l.find("vestrel listening") != std::string::npos) listening = true;
    if (listening) {
      EXPECT_EQ(l.find(" WARN "), std::string::npos) << l;
    }
  }
  EXPECT_TRUE(panel.closed_by_peer());
  EXPECT_TRUE(vh.closed_by_peer());
}

// Either control port at a low open-file limit: its cap and 6 more silent clients from
// 127.0.0.1 hold half of its places, and a panel from 127.0.0.2 gets in; the same crowd from
// 127.0.0.3 fills the port, and a panel from 127.0.0.4 gets in there too, in the place of the
// longest-silent client of the address holding the most, while the first panel keeps its place.
TEST(ControlPorts, SilentClientsOfOneAddressLeaveNewPanelsAPlace) {
  TempDir dir;
  test::VestrelServer v(dir, {{"AUTH_MODE", "none"}}, {.swp08 = true, .videohub = true, .max_open_files = 176});
  ASSERT_TRUE(v.ready()) << v.process().text();
  auto split = v.process().wait_for_line("open-file limit low; connections capped", 1s);
  ASSERT_TRUE(split) << v.process().text();
  const auto each = split->find("control_each=");
  ASSERT_NE(each, std::string::npos) << *split;
  const std::size_t cap = std::stoul(split->substr(each + 13));
  ASSERT_EQ(cap % 2, 0u) << "two addresses at their share fill the port: " << *split;
  const std::size_t share = cap / 2;

  using Clients = std::vector<std::unique_ptr<Client>>;
  auto crowd = [&](std::uint16_t port, const char* from) {
    Clients out;
    for (std::size_t i = 0; i < cap + 6; ++i) out.push_back(std::make_unique<Client>(port, 0, from));
    return out;
  };
  // Clients not yet accepted count as open: a count at the share means the crowd is all in.
  auto open_count = [](const Clients& clients) {
    std::size_t n = 0;
    for (const auto& c : clients) n += !c->closed_by_peer(10ms);
    return n;
  };
  auto settles = [&](const Clients& a, std::size_t in_a, const Clients& b, std::size_t in_b) {
    for (int tries = 0; tries < 100; ++tries)
      if (open_count(a) == in_a && open_count(b) == in_b) return true;
    return false;
  };
  struct PortCase {
    const char* name;
    std::uint16_t port;
    bool videohub;
  };
  for (const PortCase& c : {PortCase{"SW-P-08", v.swp08_port(), false}, PortCase{"Videohub", v.videohub_port(), true}}) {
    SCOPED_TRACE(c.name);
    // A new panel is served: the Videohub one gets its preamble, the SW-P-08 one an answer.
    auto served = [&](Client& panel) {
      if (!c.videohub) return test::swp08_ready(panel);
      const auto dump = panel.read_until("END PRELUDE:\n\n");
      return dump && dump->starts_with("PROTOCOL PREAMBLE:\n");
    };
    auto still_served = [&](Client& panel) {
      if (!c.videohub) return test::swp08_ready(panel);
      return panel.send("PING:\n\n") && panel.read_until("ACK\n\n").has_value();
    };
    const std::string p = "port=" + std::to_string(c.port);
    Clients one = crowd(c.port, "127.0.0.1");
    ASSERT_TRUE(settles(one, share, one, share));
    Client first(c.port, 0, "127.0.0.2");
    EXPECT_TRUE(served(first));
    EXPECT_TRUE(v.process().wait_for_line(
        "control clients of one address at its share; closing its longest-silent " + p + " address=127.0.0.1 share=" +
            std::to_string(share),
        1s))
        << v.process().text();

    Clients three = crowd(c.port, "127.0.0.3");
    ASSERT_TRUE(settles(one, share - 1, three, share));
    EXPECT_TRUE(v.process().wait_for_line("control clients over cap; closing the longest-silent of the address holding "
                                          "the most " + p + " address=127.0.0.1 held=" + std::to_string(share),
                                          1s));
    Client second(c.port, 0, "127.0.0.4");
    EXPECT_TRUE(served(second));
    EXPECT_TRUE(settles(one, share - 1, three, share - 1));
    EXPECT_TRUE(v.process().wait_for_line("control clients over cap; closing the longest-silent of the address holding "
                                          "the most " + p + " address=127.0.0.3 held=" + std::to_string(share),
                                          1s));
    EXPECT_TRUE(still_served(first));
    EXPECT_TRUE(still_served(second));
  }
  EXPECT_FALSE(v.process().wait_for_line("accept failed", 100ms)) << v.process().text();
  EXPECT_EQ(v.stop(), ExitStatus::exited(0));
}

}  // namespace
}  // namespace vestrel
