// The control ports against clients that cost work out of proportion: one that asks for dumps
// and never reads, more clients than a port serves (and which of them make room), and one whose
// writer has ended.
#include <sys/resource.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "control/swp08/server.hpp"
#include "control/videohub/server.hpp"
#include "support/control_fixture.hpp"
#include "util/descriptors.hpp"
#include "util/log.hpp"

namespace vestrel {
namespace {

using namespace std::chrono_literals;
using test::Client;
using test::hex;
using test::Router;
using test::Runtime;

const std::string kTallyDump = hex("10 02 15 00 02 E9 10 03");

// CPU time of the whole process (every runtime thread) so far.
std::chrono::microseconds cpu_used() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

// Sends tally-dump requests for as long as the server takes them, waiting (without spinning)
// while the socket's buffers are full.
class Flood {
 public:
  explicit Flood(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool connected() const { return connected_; }
  std::size_t sent() const { return sent_; }
  bool refused() const { return refused_; }  // the server closed the connection

 private:
  void run() {
    std::string burst;
    for (int i = 0; i < 128; ++i) burst += kTallyDump;
    std::string_view left;
    while (!stop_ && !refused_) {
      if (left.empty()) left = burst;
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (p.revents & (POLLERR | POLLHUP)) {
        refused_ = true;
        break;
      }
      ssize_t n = ::send(fd_, left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) refused_ = true;
      if (n > 0) {
        left.remove_prefix(static_cast<std::size_t>(n));
        sent_ += static_cast<std::size_t>(n) / kTallyDump.size();
      }
    }
  }

  int fd_;
  bool connected_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> refused_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

class Frame : public ::testing::Test {
 protected:
  void SetUp() override { util::raise_open_file_limit(); }
  std::uint16_t start(control_server::ServerOptions opts = {}) { return rt.start(swp08::spawn, router.ctx(), opts); }
  // 256 destinations: every tally dump is three messages, about 1.5 kB.
  void full_router() {
    std::vector<std::string> dests;
    for (int i = 0; i < 256; ++i) dests.push_back("Out " + std::to_string(i));
    router.add_dests(dests);
    router.number_sources({"CAM 0", "CAM 1", "CAM 2"});
  }

  Router router;
  Runtime rt{4};
};

TEST_F(Frame, AClientAskingForDumpsWithoutReadingCostsOneQueueAndPanelsGetEveryChange) {
  full_router();
  const auto port = start({.on_listening = {}, .write_timeout = 3s});
  Client panel(port);
  ASSERT_TRUE(test::swp08_ready(panel));
  Flood flood(port);
  ASSERT_TRUE(flood.connected());

  // Its queue and the socket's buffers fill within a moment; from then on its requests are not
  // read, and once the write bound has run out the connection is gone.
  auto idle = [&](const char* phase) {
    const auto before = cpu_used();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpu_used() - before, 100ms) << phase;
  };
  std::this_thread::sleep_for(1s);
  EXPECT_GE(flood.sent(), 10000u);
  idle("with its queue full");
  const auto ctx = router.ctx();
  for (std::size_t d = 0; d < 3; ++d) {
    ASSERT_TRUE(ctx.apply_route(d, 2));
    EXPECT_EQ(panel.read(11), swp08::crosspoint_message(0x04, d, 2)) << d;
  }
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(flood.refused());
  idle("after its writer ended");
  ASSERT_TRUE(ctx.apply_route(5, 1));
  EXPECT_EQ(panel.read(11), swp08::crosspoint_message(0x04, 5, 1));
}

// Places on a port of `cap`: the id, the address's last byte (127.0.0.N), connected at second
// `at`, last heard at second `heard` (-1: silent).
struct PlaceRow {
  std::uint64_t id;
  int from;
  int at;
  int heard = -1;
};
struct RoomCase {
  const char* what;
  std::size_t cap;
  std::vector<PlaceRow> places;
  int from;
  std::optional<std::uint64_t> close;
  control_server::Room::Why why = control_server::Room::Why::PortFull;
  int gives = 0;  // the address that gives up the place
  std::size_t held = 0;
};

boost::asio::ip::address loopback(int n) { return boost::asio::ip::make_address("127.0.0." + std::to_string(n)); }

TEST(MakingRoom, TheAddressHoldingTheMostGivesUpItsLongestSilentClient) {
  using Why = control_server::Room::Why;
  const RoomCase cases[] = {
      {"a free place and an address below its share", 6, {{1, 1, 0}, {2, 1, 1}, {3, 2, 2}}, 1, std::nullopt},
      {"a new address on a port with one place free", 6, {{1, 1, 0}, {2, 1, 1}, {3, 1, 2}, {4, 2, 3}, {5, 3, 4}}, 4,
       std::nullopt},
      {"an address at its share closes its own silent one connected first, the port not full", 6,
       {{1, 1, 0}, {2, 1, 1}, {3, 1, 2}}, 1, 1, Why::AddressShare, 1, 3},
      {"a client that sent keeps its place while its address has a silent one", 6,
       {{1, 1, 0, 5}, {2, 1, 8}, {3, 1, 9}}, 1, 2, Why::AddressShare, 1, 3},
      {"an address whose clients all sent gives up the one heard from least recently", 6,
       {{1, 1, 0, 9}, {2, 1, 1, 4}, {3, 1, 2, 7}}, 1, 2, Why::AddressShare, 1, 3},
      {"a full port: the address holding the most, not the longest-silent client of all", 6,
       {{1, 2, 0}, {2, 1, 1}, {3, 1, 2}, {4, 3, 3}, {5, 1, 4}, {6, 3, 5}}, 4, 2, Why::PortFull, 1, 3},
      {"a full port: the address holding the most closes a silent one before one that sent", 6,
       {{1, 1, 0, 1}, {2, 1, 1}, {3, 2, 2}, {4, 2, 3}, {5, 3, 4}, {6, 4, 5}}, 5, 2, Why::PortFull, 1, 2},
      {"a full port, two addresses holding the most: the one whose candidate is longest-silent", 6,
       {{1, 1, 0, 2}, {2, 1, 1, 3}, {3, 2, 2}, {4, 2, 3}, {5, 3, 4}, {6, 4, 5}}, 5, 3, Why::PortFull, 2, 2},
      {"a full port: the newcomer's own address when it holds the most", 7,
       {{1, 1, 0}, {2, 1, 1}, {3, 2, 2}, {4, 3, 3}, {5, 4, 4}, {6, 5, 5}, {7, 6, 6}}, 1, 1, Why::PortFull, 1, 2},
      {"a port of one place: the share is that place", 1, {{1, 1, 0, 3}}, 1, 1, Why::AddressShare, 1, 1},
      {"a port of one place, another address", 1, {{1, 1, 0, 3}}, 2, 1, Why::PortFull, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<control_server::Place> places;
    const auto t0 = control_server::Place::Clock::time_point() + 1h;
    for (const auto& r : c.places) {
      places.push_back({r.id, loopback(r.from), t0 + std::chrono::seconds(r.at),
                        r.heard < 0 ? std::nullopt : std::optional(t0 + std::chrono::seconds(r.heard))});
    }
    const auto room = control_server::choose_room(places, loopback(c.from), c.cap);
    ASSERT_EQ(room.has_value(), c.close.has_value());
    if (!room) continue;
    EXPECT_EQ(room->close, *c.close);
    EXPECT_EQ(room->why, c.why);
    EXPECT_EQ(room->addr, loopback(c.gives));
    EXPECT_EQ(room->held, c.held);
  }
  EXPECT_EQ(control_server::address_share(1024), 512u);
  EXPECT_EQ(control_server::address_share(37), 18u);
  EXPECT_EQ(control_server::address_share(1), 1u);
}

// A flood names each address once an interval, with what it did since; addresses beyond the
// ones named at once share one line.
TEST(MakingRoom, WarningsNameEachAddressOnceAnInterval) {
  using Clock = control_server::AddressLines::Clock;
  control_server::AddressLines lines(1min);
  const auto t0 = Clock::now();
  EXPECT_EQ(lines.add(loopback(1), t0), 1u);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(lines.add(loopback(1), t0 + 1s));
  EXPECT_EQ(lines.add(loopback(2), t0 + 10s), 1u);
  EXPECT_EQ(lines.add(loopback(1), t0 + 61s), 101u);
  // 64 addresses are named at once (two of them so far): the 63rd new one shares a line.
  for (int n = 3; n <= 64; ++n) EXPECT_EQ(lines.add(loopback(n), t0 + 62s), 1u) << n;
  EXPECT_EQ(lines.add(loopback(65), t0 + 62s), 1u);
  EXPECT_FALSE(lines.add(loopback(66), t0 + 62s));
  // Once the interval has passed, an address that said nothing since gives its place up.
  EXPECT_EQ(lines.add(loopback(67), t0 + 123s), 1u);
}

// Clients from two loopback addresses fill a Videohub port of 8 (whose dump tells a client it
// was accepted without it sending anything): each address holds at most 4, a panel that has
// sent keeps its place against the silent ones of its own address, and a panel from a third
// address gets in, in the place of the longest-silent client of an address holding 4.
TEST_F(Frame, AFullPortMakesRoomFromTheAddressHoldingTheMost) {
  router.add_dests({"Out 0"});
  const auto port = rt.start(videohub::spawn, router.ctx(), {.on_listening = {}, .max_clients = 8});
  log::Capture cap;
  auto greeted = [](Client& c) { return c.read_until("END PRELUDE:\n\n").has_value(); };
  auto answers = [](Client& c) { return c.send("PING:\n\n") && c.read_until("ACK\n\n").has_value(); };
  Client panel(port, 0, "127.0.0.1");
  ASSERT_TRUE(greeted(panel));
  ASSERT_TRUE(answers(panel));
  using Clients = std::vector<std::unique_ptr<Client>>;
  auto connect = [&](Clients& to, int n, const char* from) {
    for (int i = 0; i < n; ++i) {
      to.push_back(std::make_unique<Client>(port, 0, from));
      ASSERT_TRUE(greeted(*to.back())) << from << " " << i;
    }
  };
  // Which clients are still open, once the closings under way are done.
  auto open_ones = [](const Clients& clients, const std::vector<std::size_t>& want) {
    std::vector<std::size_t> open;
    for (int tries = 0; tries < 50; ++tries) {
      open.clear();
      for (std::size_t i = 0; i < clients.size(); ++i)
        if (!clients[i]->closed_by_peer(10ms)) open.push_back(i);
      if (open == want) break;
    }
    return open;
  };
  Clients one, three;
  connect(one, 10, "127.0.0.1");
  // The panel and the last three silent ones stay.
  EXPECT_EQ(open_ones(one, {7, 8, 9}), (std::vector<std::size_t>{7, 8, 9}));
  EXPECT_TRUE(answers(panel));
  connect(three, 4, "127.0.0.3");
  EXPECT_EQ(open_ones(three, {0, 1, 2, 3}), (std::vector<std::size_t>{0, 1, 2, 3}));
  // The port is full (4 + 4): the newcomer closes the silent client of 127.0.0.1 that connected
  // first, its panel staying.
  Client newcomer(port, 0, "127.0.0.2");
  EXPECT_TRUE(greeted(newcomer));
  EXPECT_TRUE(answers(newcomer));
  EXPECT_EQ(open_ones(one, {8, 9}), (std::vector<std::size_t>{8, 9}));
  EXPECT_EQ(open_ones(three, {0, 1, 2, 3}), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_TRUE(answers(panel));

  std::vector<std::string> warns;
  for (const auto& l : cap.lines())
    if (l.find("control clients") != std::string::npos) warns.push_back(l);
  const std::string p = "port=" + std::to_string(port);
  ASSERT_EQ(warns.size(), 2u) << ::testing::PrintToString(warns);
  EXPECT_NE(warns[0].find("control clients of one address at its share; closing its longest-silent " + p +
                          " address=127.0.0.1 share=4 closed=1"),
            std::string::npos)
      << warns[0];
  EXPECT_NE(warns[1].find("control clients over cap; closing the longest-silent of the address holding the most " + p +
                          " address=127.0.0.1 held=4 closed=1"),
            std::string::npos)
      << warns[1];
}

}  // namespace
}  // namespace vestrel
