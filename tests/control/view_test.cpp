// The numbered control view over a test engine, and both control servers together: every
// change reaches every panel, a slow panel holds nobody up, and the numbering survives a restart.
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "support/control_fixture.hpp"
#include "util/log.hpp"
#include "control/swp08/server.hpp"
#include "util/atomic_file.hpp"
#include "control/videohub/server.hpp"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using test::Client;
using test::hex;
using test::Router;
using test::Runtime;

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("vestrel-control-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<std::string> slot_ids(const Router& r) {
  return r.slots->read([](const SourceSlots& s) { return s.ids(); });
}

TEST(ControlContextTest, NumbersSourcesInEngineOrderLeavingRouterOutputsOut) {
  Router r;
  r.add_dests({"Out A", "Out (B)"});
  r.engine->set_sources({"CAM 1", "BOX (Out A)", "BOX (Out (B))", "CAM 2", "cam 2", "CAM 2 "});
  auto map = r.ctx().source_map();
  EXPECT_EQ(map.slot_count, 4u);
  EXPECT_EQ(map.slot_names, (std::vector<std::optional<std::string>>{"CAM 1", "CAM 2", "cam 2", "CAM 2 "}));
  EXPECT_EQ(map.slot_of.at("CAM 2"), 1u);
  EXPECT_FALSE(map.slot_of.contains("BOX (Out A)"));
  EXPECT_EQ(slot_ids(r), (std::vector<std::string>{source_id("CAM 1"), source_id("CAM 2"), source_id("cam 2"),
                                                   source_id("CAM 2 ")}));

  // Once its destination is gone, a router output is numbered like any other source.
  r.destinations->write([](Destinations& d) { d.remove("Out A"); });
  map = r.ctx().source_map();
  EXPECT_EQ(map.slot_of.at("BOX (Out A)"), 4u);
  EXPECT_FALSE(map.slot_of.contains("BOX (Out (B))"));
}

TEST(ControlContextTest, RouterOutputRule) {
  const std::vector<std::string> dests = {"A", "Out (2)", ""};
  EXPECT_TRUE(is_router_output("HOST (A)", dests));
  EXPECT_TRUE(is_router_output("(A)", dests));
  EXPECT_TRUE(is_router_output("HOST (Out (2))", dests));
  EXPECT_TRUE(is_router_output("HOST ()", dests));
  EXPECT_FALSE(is_router_output("HOST (A) ", dests));
  EXPECT_FALSE(is_router_output("HOST (a)", dests));
  EXPECT_FALSE(is_router_output("HOST A)", dests));
  EXPECT_FALSE(is_router_output("HOST (B)", dests));
  EXPECT_FALSE(is_router_output("HOST (A)", {}));
}

TEST(ControlContextTest, OnlyNumberedSourcesHaveNumbersAndOfflineSlotsStay) {
  Router r;
  r.add_dests({"Out 0", "Out 1", "Out 2"});
  r.number_sources({"CAM 0", "CAM 1"});
  r.engine->set_sources({"CAM 1", "NEW"});
  ASSERT_TRUE(r.engine->route("Out 0", "NEW"));
  ASSERT_TRUE(r.engine->route("Out 1", "CAM 1"));
  auto ctx = r.ctx();
  EXPECT_FALSE(ctx.source_number("NEW")) << "never passed through source_map";
  // Showing the routing to a client numbers the routed source, as the source map would.
  EXPECT_EQ(ctx.routing(), (std::vector<std::pair<std::size_t, std::optional<std::size_t>>>{
                               {0, 2}, {1, 1}, {2, std::nullopt}}));
  EXPECT_EQ(ctx.source_number("NEW"), 2u);

  auto map = ctx.source_map();
  EXPECT_EQ(map.slot_count, 3u);
  EXPECT_EQ(map.slot_names, (std::vector<std::optional<std::string>>{std::nullopt, "CAM 1", "NEW"}));
  EXPECT_EQ(ctx.source_number("NEW"), 2u);
  EXPECT_EQ(ctx.source_number("CAM 0"), 0u) << "an offline source keeps its slot";
  EXPECT_EQ(ctx.routing()[0].second, 2u);

  auto bad = ctx.apply_route(2, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ControlError::bad_source(0));
  EXPECT_EQ(ctx.apply_route(2, 3).error(), ControlError::bad_source(3));
}

TEST(ControlContextTest, DestinationNumbers) {
  Router r;
  r.add_dests({"A", "B"});
  auto ctx = r.ctx();
  EXPECT_EQ(ctx.dest_names(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(ctx.dest_index("B"), 1u);
  EXPECT_FALSE(ctx.dest_index("b"));
  EXPECT_EQ(ctx.dest_name(1), "B");
  EXPECT_FALSE(ctx.dest_name(2));
}

TEST(ControlContextTest, ApplyRouteSwitchesAndPublishesExactlyOnce) {
  Router r;
  r.add_dests({"A", "B"});
  r.number_sources({"CAM 0", "CAM 1"});
  auto events = r.events.subscribe();
  auto ctx = r.ctx();
  auto ok = ctx.apply_route(1, 1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::pair<std::string, std::string>{"B", "CAM 1"}));
  EXPECT_EQ(r.engine->calls(), (std::vector<std::pair<std::string, std::string>>{{"B", "CAM 1"}}));
  auto e = events.try_recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<Event>(*e), Event::routed("B", "CAM 1"));
  EXPECT_FALSE(events.try_recv());

  r.engine->refuse_routes(true);
  auto refused = ctx.apply_route(0, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ControlError::Kind::Ndi);
  EXPECT_EQ(refused.error().debug(), "Ndi(Rejected(\"refused by test\"))");
  EXPECT_FALSE(events.try_recv()) << "nothing is published for a refused switch";

  // A destination the engine does not have: the engine's own refusal.
  r.destinations->write([](Destinations& d) { (void)d.add("Not in engine"); });
  r.engine->refuse_routes(false);
  EXPECT_EQ(ctx.apply_route(2, 0).error().ndi.kind, ndi::NdiError::Kind::NotFound);
}

TEST(ControlContextTest, BadDestinationLeavesTheSlotsAloneButABadSlotMayNumberNewSources) {
  TempDir dir;
  Router r;
  r.slots_path = dir.path() / "vestrel-source-slots.json";
  r.add_dests({"A"});
  r.engine->set_sources({"CAM 0", "CAM 1"});
  auto ctx = r.ctx();
  EXPECT_EQ(ctx.apply_route(1, 0).error(), ControlError::bad_dest(1));
  EXPECT_TRUE(slot_ids(r).empty());
  EXPECT_FALSE(fs::exists(*r.slots_path));

  EXPECT_EQ(ctx.apply_route(0, 5).error(), ControlError::bad_source(5));
  EXPECT_EQ(slot_ids(r).size(), 2u);
  EXPECT_EQ(SourceSlots::load(*r.slots_path).ids(), slot_ids(r));
}

TEST(ControlContextTest, AFailedSaveIsLoggedAndTheSlotsStayInMemory) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  Router r;
  r.slots_path = dir.path() / "file" / "vestrel-source-slots.json";
  r.add_dests({"A"});
  r.engine->set_sources({"CAM 0"});
  log::Capture cap;
  EXPECT_TRUE(r.ctx().apply_route(0, 0));
  EXPECT_TRUE(cap.contains("WARN vestrel::control: control: failed to persist source slots error="));
  EXPECT_EQ(slot_ids(r).size(), 1u);
}

TEST(ControlContextTest, NumberingSurvivesARestartAndNeverGoesBack) {
  TempDir dir;
  const fs::path file = dir.path() / "vestrel-source-slots.json";
  {
    Router r;
    r.slots_path = file;
    r.add_dests({"A"});
    r.number_sources({"CAM 0", "CAM 1", "CAM 2"});
  }
  // The next start: the engine lists the sources in another order, one is gone, one is new.
  Router r;
  r.slots_path = file;
  r.slots->replace(SourceSlots::load(file));
  r.add_dests({"A"});
  r.engine->set_sources({"NEW", "CAM 2", "CAM 0"});
  auto map = r.ctx().source_map();
  EXPECT_EQ(map.slot_names, (std::vector<std::optional<std::string>>{"CAM 0", std::nullopt, "CAM 2", "NEW"}));
  EXPECT_EQ(SourceSlots::load(file).ids(), slot_ids(r));
}

// The moment a source is first shown: a routed source on the network gets the next slot, saved;
// one off the network or a router output gets none.
TEST(ControlContextTest, ARoutedSourceIsNumberedWhenAClientIsFirstShownIt) {
  TempDir dir;
  Router r;
  r.slots_path = dir.path() / "slots.json";
  r.add_dests({"Out 0", "Out 1", "Out 2"});
  r.number_sources({"CAM 0"});
  r.engine->set_sources({"CAM 0", "CAM 3", "HOST (Out 0)"});
  ASSERT_TRUE(r.engine->route("Out 1", "CAM 3"));
  ASSERT_TRUE(r.engine->route("Out 2", "HOST (Out 0)"));
  ASSERT_TRUE(r.engine->route("Out 0", "GONE"));
  auto ctx = r.ctx();
  EXPECT_EQ(ctx.number_source("GONE"), std::nullopt);
  EXPECT_EQ(ctx.number_source("HOST (Out 0)"), std::nullopt);
  EXPECT_EQ(*swp08::routed_message(ctx, "Out 1", "CAM 3"), swp08::crosspoint_message(0x04, 1, 1));
  EXPECT_EQ(SourceSlots::load(*r.slots_path).ids(), (std::vector<std::string>{source_id("CAM 0"), source_id("CAM 3")}));
  EXPECT_EQ(ctx.routing(), (std::vector<std::pair<std::size_t, std::optional<std::size_t>>>{
                               {0, std::nullopt}, {1, 1}, {2, std::nullopt}}));
  EXPECT_EQ(ctx.source_map().slot_count, 2u);
}

// The outgoing queue on its own: order, room, the backlog of offered messages and closing.
TEST(OutQueueTest, OrderRoomBacklogAndClosing) {
  using control_server::Message;
  using control_server::OutQueue;
  boost::asio::io_context io;
  auto msg = [](std::string s) { return std::make_shared<const std::string>(std::move(s)); };
  std::vector<std::string> taken;
  bool late_put = true;
  auto q = std::make_shared<OutQueue>(2, 3);
  auto body = [&]() -> boost::asio::awaitable<void> {
    auto reply = q->putter();
    auto events = q->putter();
    q->hold_offers();
    EXPECT_TRUE(events.offer(msg("e1")));  // held behind the greeting
    EXPECT_TRUE(co_await reply.put(msg("greeting")));
    q->release_offers();
    EXPECT_TRUE(events.offer(msg("e2")));  // the room is full: into the backlog
    for (int i = 3; i <= 6; ++i) EXPECT_TRUE(events.offer(msg("e" + std::to_string(i))));  // e2, e3 skipped
    EXPECT_EQ(q->size(), 5u);
    events.reset();
    reply.reset();
    while (auto m = co_await q->take()) taken.push_back(**m);  // drained, then closed

    auto q2 = std::make_shared<OutQueue>(1, 1);
    auto p = q2->putter();
    EXPECT_TRUE(co_await p.put(msg("x")));
    q2->close_taker();
    late_put = co_await p.put(msg("y"));
    EXPECT_FALSE(p.offer(msg("z")));
  };
  boost::asio::co_spawn(io, body(), boost::asio::detached);
  io.run();
  EXPECT_EQ(taken, (std::vector<std::string>{"greeting", "e1", "e4", "e5", "e6"}));
  EXPECT_FALSE(late_put);
}

// A queue that can resynchronise drops its overflowing backlog, and what is offered until the
// state goes out, and sends the state, read when it is taken, once what is queued before it is
// out; so does one told that the server lagged.
TEST(OutQueueTest, ALaggingQueueIsResynchronised) {
  using control_server::OutQueue;
  boost::asio::io_context io;
  auto msg = [](std::string s) { return std::make_shared<const std::string>(std::move(s)); };
  std::vector<std::string> taken;
  int state = 0;
  auto q = std::make_shared<OutQueue>(2, 3);
  q->on_resync([&] { return "state " + std::to_string(state); });
  auto body = [&]() -> boost::asio::awaitable<void> {
    auto events = q->putter();
    for (int i = 1; i <= 7; ++i) events.offer(msg("e" + std::to_string(i)));  // e3..e5 dropped at e6, e6 and e7 too
    EXPECT_TRUE(q->resync_pending());
    state = 7;
    for (int i = 0; i < 3; ++i) taken.push_back(**co_await q->take());
    EXPECT_FALSE(q->resync_pending());
    q->need_resync();
    EXPECT_TRUE(events.offer(msg("e9")));  // covered by the state to come
    state = 8;
    taken.push_back(**co_await q->take());
    events.reset();
    EXPECT_FALSE(co_await q->take());
  };
  boost::asio::co_spawn(io, body(), boost::asio::detached);
  io.run();
  EXPECT_EQ(taken, (std::vector<std::string>{"e1", "e2", "state 7", "state 8"}));
}

// Both servers over one router, with clients of each.
class ControlServers : public ::testing::Test {
 protected:
  void start(control_server::ServerOptions opts = {}) {
    swp08_port = rt.start(swp08::spawn, router.ctx(), opts);
    videohub_port = rt.start(videohub::spawn, router.ctx(), opts);
  }
  std::string dump() { return videohub::device_dump(router.ctx()); }
  // Dumps of about 100 kB: a few dozen fill any socket's buffers.
  void big_router() {
    router.add_dests({"Out 0", "Out 1", "Out 2", "Out 3", "Out 4", "Out 5", "Out 6", "Out 7"});
    std::vector<std::string> sources = {"CAM 0", "CAM 1"};
    for (int i = 0; i < 1000; ++i) sources.push_back(fmt::format("{:0>96}", i));
    router.number_sources(sources);
  }

  Router router;
  Runtime rt{4};
  std::uint16_t swp08_port = 0;
  std::uint16_t videohub_port = 0;
};

TEST_F(ControlServers, EveryChangeReachesEveryPanelOfBothProtocols) {
  router.add_dests({"Out 0", "Out 1", "Out 2"});
  router.number_sources({"CAM 0", "CAM 1", "CAM 2"});
  start();
  Client p1(swp08_port), p2(swp08_port), h1(videohub_port), h2(videohub_port);
  ASSERT_TRUE(h1.read(dump().size()) && h2.read(dump().size()));
  ASSERT_TRUE(test::swp08_ready(p1));

  // A change made over the API, one from a Videohub client and one from an SW-P-08 panel.
  router.events.send(Event::routed("Out 2", "CAM 1"));
  ASSERT_TRUE(h2.send("VIDEO OUTPUT ROUTING:\n0 2\n\n"));
  EXPECT_EQ(p1.read(11), hex("10 02 04 00 00 02 01 05 F4 10 03"));
  EXPECT_EQ(p1.read(11), hex("10 02 04 00 00 00 02 05 F5 10 03"));
  ASSERT_TRUE(p2.send(hex("10 02 02 00 00 01 00 05 F8 10 03")));

  const std::string pushed = hex("10 02 04 00 00 01 00 05 F6 10 03");
  EXPECT_EQ(p1.read(11), pushed);
  EXPECT_EQ(h1.read_until(videohub::change_notice(1, 0)),
            videohub::change_notice(2, 1) + videohub::change_notice(0, 2) + videohub::change_notice(1, 0));
  EXPECT_EQ(router.engine->routed("Out 0"), "CAM 2");
  EXPECT_EQ(router.engine->routed("Out 1"), "CAM 0");
}

TEST_F(ControlServers, ALargeFanOutKeepsEveryClientsOrder) {
  // Beyond the converter's own lane the messages are written from several threads at once.
  std::vector<std::string> dests;
  for (int i = 0; i < 50; ++i) dests.push_back("Out " + std::to_string(i));
  router.add_dests(dests);
  router.number_sources({"CAM 0"});
  start();
  std::vector<std::unique_ptr<Client>> panels;
  for (int i = 0; i < 40; ++i) {
    panels.push_back(std::make_unique<Client>(swp08_port));
    ASSERT_TRUE(test::swp08_ready(*panels.back()));
  }
  std::string expected;
  for (int d = 0; d < 50; ++d) {
    router.events.send(Event::routed("Out " + std::to_string(d), "CAM 0"));
    expected += *swp08::routed_message(router.ctx(), "Out " + std::to_string(d), "CAM 0");
  }
  for (auto& p : panels) EXPECT_EQ(p->read(expected.size()), expected);
}

TEST_F(ControlServers, AClientThatNeverReadsHoldsNobodyUp) {
  big_router();
  start();
  Client slow(videohub_port, 4096), fast(videohub_port), panel(swp08_port);
  // The slow one reads its greeting (so it follows changes) and then nothing more.
  ASSERT_TRUE(slow.read(dump().size()) && fast.read(dump().size()));
  ASSERT_TRUE(test::swp08_ready(panel));

  // Megabytes of dumps: far more than the slow client's socket and queue can hold.
  for (int i = 0; i < 200; ++i) router.events.send(Event::of(Event::Kind::DestinationsChanged));
  router.events.send(Event::routed("Out 7", "CAM 1"));
  const auto notice = videohub::change_notice(7, 1);
  EXPECT_TRUE(fast.read_until(notice, std::chrono::seconds(10)));
  EXPECT_EQ(panel.read(11), hex("10 02 04 00 00 07 01 05 EF 10 03"));
}

// Stopping a server ends its accept loop without a warning and closes its clients.
TEST_F(ControlServers, StoppingAServerQuietlyClosesItsClients) {
  router.add_dests({"Out 0"});
  start();
  Client panel(swp08_port), hub(videohub_port);
  ASSERT_TRUE(test::swp08_ready(panel));
  ASSERT_TRUE(hub.read_until("END PRELUDE:\n\n"));
  log::Capture cap;
  rt.stop_servers();
  EXPECT_TRUE(panel.closed_by_peer());
  EXPECT_TRUE(hub.closed_by_peer());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const auto& l : cap.lines()) EXPECT_EQ(l.find("WARN"), std::string::npos) << l;
  EXPECT_TRUE(cap.contains("SW-P-08 client disconnected"));
  EXPECT_TRUE(cap.contains("Videohub client disconnected"));
}

// Final crosspoint per destination as a panel's stream tells it.
std::map<std::size_t, std::size_t> swp08_routing(const std::string& bytes) {
  std::map<std::size_t, std::size_t> out;
  for (const auto& f : swp08::parse_frames(bytes).frames) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(f[i]); };
    if (b(0) == 0x04) out[((b(2) >> 4) & 7) * 128 + b(3)] = (b(2) & 7) * 128 + b(4);
    if (b(0) == 0x84) out[b(3) * 256 + b(4)] = b(5) * 256 + b(6);
  }
  return out;
}

std::map<std::size_t, std::size_t> videohub_routing(std::string text) {
  std::map<std::size_t, std::size_t> out;
  for (const auto& block : videohub::take_blocks(text)) {
    if (!block.starts_with("VIDEO OUTPUT ROUTING:\n")) continue;
    std::istringstream lines(block.substr(22));
    std::size_t o, i;
    while (lines >> o >> i) out[o] = i;
  }
  return out;
}

// Panels that stop reading through a long run of changes and a salvo over every destination,
// then read again, end showing every destination as it is.
TEST_F(ControlServers, APanelThatLaggedEndsWithEveryDestinationRight) {
  std::vector<std::string> dests;
  for (int i = 0; i < 256; ++i) dests.push_back("Out " + std::to_string(i));
  router.add_dests(dests);
  router.number_sources({"CAM 0", "CAM 1", "CAM 2", "CAM 3"});
  start();
  Client panel(swp08_port, 4096), hub(videohub_port, 4096);
  const std::string greeting = *hub.read_until("END PRELUDE:\n\n");
  ASSERT_TRUE(test::swp08_ready(panel));
  auto route = [&](const std::string& dest, const std::string& source) {
    ASSERT_TRUE(router.engine->route(dest, source));
    router.events.send(Event::routed(dest, source));
  };
  for (int i = 0; i < 20000; ++i) route("Out 0", i % 2 ? "CAM 1" : "CAM 0");
  for (int d = 0; d < 256; ++d) route(dests[d], d % 2 ? "CAM 3" : "CAM 2");
  for (int i = 0; i < 400; ++i) route("Out 0", i % 2 ? "CAM 0" : "CAM 1");

  std::map<std::size_t, std::size_t> expected;
  for (int d = 0; d < 256; ++d) expected[d] = d % 2 ? 3 : 2;
  expected[0] = 0;
  EXPECT_EQ(swp08_routing(panel.drain(std::chrono::milliseconds(1500))), expected);
  EXPECT_EQ(videohub_routing(greeting + hub.drain(std::chrono::milliseconds(1500))), expected);
}

TEST_F(ControlServers, AClientWhoseWriterTimedOutIsClosedAndOthersStillTold) {
  big_router();
  // Short enough for a test, long enough for any write to a client that reads.
  start({.on_listening = {}, .write_timeout = std::chrono::seconds(1)});
  Client slow(videohub_port, 4096), fast(videohub_port), other(swp08_port);
  const std::size_t size = dump().size();
  ASSERT_TRUE(slow.read(size) && fast.read(size));
  ASSERT_TRUE(test::swp08_ready(other));
  for (int i = 0; i < 200; ++i) router.events.send(Event::of(Event::Kind::DestinationsChanged));
  // Once the reading client has every dump, all of them were offered to the slow one, whose
  // writer is stuck; give its (shortened) bound time to run out.
  ASSERT_TRUE(fast.read(200 * size, std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));

  // Its answers could never be sent, so its requests are not read any more: the connection is
  // closed in both directions.
  slow.send("VIDEO OUTPUT ROUTING:\n3 1\n\n");
  EXPECT_TRUE(slow.closed_by_peer());
  EXPECT_TRUE(other.silent(std::chrono::milliseconds(300)));
  EXPECT_NE(router.engine->routed("Out 3"), "CAM 1");
  ASSERT_TRUE(fast.send("VIDEO OUTPUT ROUTING:\n3 1\n\n"));
  EXPECT_EQ(other.read(11), hex("10 02 04 00 00 03 01 05 F3 10 03"));
}

}  // namespace
}  // namespace vestrel
