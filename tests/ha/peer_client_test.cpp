// The peer client against a scripted raw-TCP peer: the bytes it sends, the reply it makes of
// what comes back, the deadline on an injected clock and the 8 MiB read limit.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fakes/studio_monitor.hpp"
#include "ha/peer/client.hpp"
#include "support/await.hpp"
#include "support/fake_clock.hpp"

namespace vestrel::peer {
namespace {

using test::FakeMonitor;
using namespace std::chrono_literals;

// Runs the peer client's coroutines against a fake peer on a loopback port. A script given to the
// fake answers each request, and the fake keeps the bytes it received, so a test can check both
// what went out and what the client made of the reply. Most tests wait on the real steady clock.
// The deadline test drives a fake clock while the client runs on a second thread, so there the
// order of waiting, advancing and joining matters.
std::string addr(const FakeMonitor& f) { return "127.0.0.1:" + std::to_string(f.port()); }

TEST(PeerClient, SendsOneRequestAndReadsTheReply) {
  FakeMonitor peer([](const std::string&) { return FakeMonitor::Action{FakeMonitor::Action::Kind::Reply, "HTTP/1.1 200 OK\r\n\r\n{\"generation\":3}"}; });
  auto got = test::await(peer_get(*util::steady_wait_clock(), addr(peer), "/peer/heartbeat", "s3cret"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, nlohmann::json({{"generation", 3}}));
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].bytes, "GET /peer/heartbeat HTTP/1.1\r\nHost: " + addr(peer) +
                                          "\r\nConnection: close\r\nx-peer-secret: s3cret\r\nContent-Type: "
                                          "application/json\r\nContent-Length: 0\r\n\r\n");

  // An empty object is still a body: it goes out as the two bytes {}, hence Content-Length 2,
  // where the GET above sends 0.
  auto posted = test::await(peer_post(*util::steady_wait_clock(), addr(peer), "/peer/demote", "s3cret", nlohmann::json::object()));
  ASSERT_TRUE(posted);
  EXPECT_TRUE(peer.requests()[1].bytes.ends_with("Content-Length: 2\r\n\r\n{}"));
}

// A status line that can't be read fails the whole exchange, while a body that isn't JSON keeps
// its status and becomes null, so callers can still act on the status. The number may carry a plus
// sign but must fit 16 bits: +204 reads as 204, 70000 is refused. Line ends must be CRLF.
TEST(PeerClient, RepliesThatAreNotJsonOrNotHttp) {
  struct Case {
    std::string reply;
    std::optional<std::uint16_t> status;  // nothing: "malformed HTTP response"
  };
  for (const auto& c : std::vector<Case>{{"HTTP/1.1 +204 X\r\n\r\n{}", 204},
                                         {"HTTP/1.1 200 OK\r\n\r\nnot json", 200},
                                         {"HTTP/1.1 200 OK\n\n{}", std::nullopt},
                                         {"HTTP/1.1 OK\r\n\r\n{}", std::nullopt},
                                         {"HTTP/1.1 70000 X\r\n\r\n{}", std::nullopt}}) {
    FakeMonitor peer([&](const std::string&) { return FakeMonitor::Action{FakeMonitor::Action::Kind::Reply, c.reply}; });
    auto got = test::await(peer_get(*util::steady_wait_clock(), addr(peer), "/peer/state", "s"));
    if (!c.status) {
      ASSERT_FALSE(got) << c.reply;
      EXPECT_EQ(got.error().message(), "malformed HTTP response");
      continue;
    }
    ASSERT_TRUE(got) << c.reply;
    EXPECT_EQ(got->status, *c.status);
    if (c.reply.ends_with("not json")) {
      EXPECT_TRUE(got->body.is_null());
    }
  }
}

TEST(PeerClient, RefusesHeaderInjectionWithoutConnecting) {
  FakeMonitor peer([](const std::string&) { return FakeMonitor::reply(200, "{}"); });
  auto got = test::await(peer_get(*util::steady_wait_clock(), addr(peer), "/peer/heartbeat", "s\r\nX-Evil: 1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "invalid header value");
  // Gives a connection opened by mistake time to reach the fake; without the wait the empty list
  // would prove little.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(peer.requests().empty());
}

// The deadline is 4000 ms on the injected clock: at 3999 the reply is still pending, and one more
// millisecond ends it.
TEST(PeerClient, SilentPeerTimesOutAtTheDeadline) {
  FakeMonitor peer([](const std::string&) { return FakeMonitor::stall(); });
  test::FakeClock clock;
  boost::asio::io_context io;
  std::optional<std::expected<JsonReply, PeerError>> got;
  boost::asio::co_spawn(io, peer_get(clock, addr(peer), "/peer/heartbeat", "s"),
                        [&](std::exception_ptr, std::expected<JsonReply, PeerError> r) { got = std::move(r); });
  std::thread runner([&] { io.run(); });
  ASSERT_TRUE(peer.wait_requests(1, 5s));
  // The client must be asleep on the fake clock before time moves; an advance made earlier would
  // not count towards its deadline.
  ASSERT_TRUE(test::eventually([&] { return clock.sleepers() == 1; }));
  clock.advance(3999ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.has_value());
  clock.advance(1ms);
  // The completion handler sets got on the runner thread, so join before reading the result.
  runner.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().message(), "peer request timed out");
  EXPECT_EQ(got->error().kind, PeerError::Kind::TimedOut);
}

// The peer offers 9 MiB and then stalls, yet the call succeeds with a cut body instead of failing.
// The limit counts the head too: 8388608 bytes less the 19 of the status line and blank line leave
// 8388589. peer_request is used because it hands back the body as text; peer_get would turn these
// bytes into null.
TEST(PeerClient, ReadsAtMostEightMebibytes) {
  std::string big = "HTTP/1.1 200 OK\r\n\r\n" + std::string(9 * 1024 * 1024, 'x');
  FakeMonitor peer([&](const std::string&) { return FakeMonitor::Action{FakeMonitor::Action::Kind::Stall, big}; });
  auto got = test::await(peer_request(*util::steady_wait_clock(), addr(peer), "GET", "/peer/state", "s", ""));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body.size(), kReplyLimit - std::string_view("HTTP/1.1 200 OK\r\n\r\n").size());
}

TEST(PeerClient, ConnectionRefusedIsThePlatformError) {
  // Declared outside the block so that it outlives the fake: once the fake is destroyed, nothing
  // listens on its port.
  std::uint16_t port;
  { FakeMonitor gone([](const std::string&) { return FakeMonitor::close(); }); port = gone.port(); }
  auto got = test::await(peer_get(*util::steady_wait_clock(), "127.0.0.1:" + std::to_string(port), "/peer/heartbeat", "s"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, PeerError::Kind::Io);
}

}  // namespace
}  // namespace vestrel::peer
