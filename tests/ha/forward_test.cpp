// Forwarding to the standby: the queue that coalesces what waits, the framing of a reply on a
// kept connection, the kept connection itself (reused, opened again after the peer closed it)
// and the batched crosspoints taken by a standby and refused by an active box.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "fakes/studio_monitor.hpp"
#include "ha/forward.hpp"
#include "ha/peer/client.hpp"
#include "ha/peer/protocol.hpp"
#include "support/await.hpp"
#include "support/pair_harness.hpp"

namespace vestrel::peer {
namespace {

using test::FakeMonitor;
using test::PairHarness;

// Named: g++ 12 cannot take a string literal as an argument inside a coroutine lambda.
const std::string kPost = "POST", kRoutes = "/peer/routes", kSecret = "s3cret";

TEST(ForwardQueue, CoalescesDestinationsAndStoreChanges) {
  ForwardQueue q;
  EXPECT_FALSE(q.pending());
  q.note(Event::of(Event::Kind::TallyChanged));
  q.note(Event::of(Event::Kind::PreviewChanged));
  EXPECT_FALSE(q.pending());
  for (const char* d : {"D0", "D1", "D0", "D2", "D1"}) q.note(Event::routed(d, "CAM 1"));
  EXPECT_TRUE(q.pending());
  EXPECT_FALSE(q.wants_full());
  EXPECT_EQ(q.take_dests(2), (std::vector<std::string>{"D0", "D1"}));
  q.note(Event::routed("D0", std::nullopt));  // taken already: queued again, behind D2
  EXPECT_EQ(q.take_dests(), (std::vector<std::string>{"D2", "D0"}));
  EXPECT_FALSE(q.pending());

  // Salvos announce no event: their endpoints ask for the push.
  q.note(Event::routed("D3", "CAM 2"));
  q.note_store_change();
  EXPECT_TRUE(q.wants_full());
  q.take_full();
  for (auto k : {Event::Kind::NicknamesChanged, Event::Kind::DestinationsChanged,
                 Event::Kind::AmplifiersChanged, Event::Kind::AccessChanged, Event::Kind::SettingsChanged}) {
    q.note(Event::routed("D3", "CAM 2"));
    q.note(Event::of(k));
    EXPECT_TRUE(q.wants_full()) << Event::of(k).name();
    // The full push's snapshot covers the crosspoints noted before it.
    q.take_full();
    EXPECT_FALSE(q.pending());
  }
  // An amplifier change also hands the nodes their jobs, once, whatever else is taken.
  EXPECT_TRUE(q.take_jobs());
  EXPECT_FALSE(q.take_jobs());
  q.note_lost();
  EXPECT_TRUE(q.wants_full());
  EXPECT_TRUE(q.take_jobs());
  q.note(Event::routed("D4", "CAM 2"));
  q.drop_full();
  EXPECT_EQ(q.take_dests(), (std::vector<std::string>{"D4"}));
}

TEST(ForwardQueue, TheInboxAsksForAFullPushWhenItFellBehind) {
  boost::asio::io_context io;
  EventSender events(4);
  ForwardInbox inbox(io.get_executor(), events.subscribe());
  // The collector has not run yet: ten events overrun a channel of four.
  for (int i = 0; i < 10; ++i) events.send(Event::routed("D" + std::to_string(i), "CAM 1"));
  io.run_for(std::chrono::milliseconds(50));
  bool full = false;
  std::vector<std::string> dests;
  inbox.with_queue([&](ForwardQueue& q) {
    full = q.wants_full();
    dests = q.take_dests();
    q.take_full();
  });
  EXPECT_TRUE(full);
  EXPECT_EQ(dests, (std::vector<std::string>{"D6", "D7", "D8", "D9"}));
  EXPECT_TRUE(inbox.take_jobs());

  // Events that change nothing to forward are read and leave the queue empty.
  events.send(Event::of(Event::Kind::TallyChanged));
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(inbox.pending());
  EXPECT_FALSE(inbox.closed());
}

TEST(ForwardQueue, ReplyFramingOfAKeptConnection) {
  struct Case {
    std::string head;
    std::optional<ReplyFraming> framing;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 11", ReplyFraming{11, false}},
      {"HTTP/1.1 200 OK\r\ncontent-length:  0 \r\nConnection: keep-alive", ReplyFraming{0, false}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: Close", ReplyFraming{2, true}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2", ReplyFraming{2, false}},
      {"HTTP/1.1 200 OK", ReplyFraming{std::nullopt, true}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5", ReplyFraming{std::nullopt, true}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0x10", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length:", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = reply_framing(c.head);
    ASSERT_EQ(got.has_value(), c.framing.has_value()) << c.head;
    if (!got) continue;
    EXPECT_EQ(got->length, c.framing->length) << c.head;
    EXPECT_EQ(got->closes, c.framing->closes) << c.head;
  }
  auto kept = format_request("h:1", "POST", "/peer/routes", "s", "{}", true);
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->find("\r\nConnection: keep-alive\r\n"), std::string::npos);
}

TEST(ForwardQueue, AStandbyTakesBatchesOverOneKeptConnection) {
  PairHarness box({.dests = {"D0", "D1", "D2"}});
  const std::string addr = "127.0.0.1:" + std::to_string(box.port());
  KeptConnection link(*util::steady_wait_clock());
  auto statuses = test::await([&]() -> boost::asio::awaitable<std::vector<unsigned>> {
    std::vector<unsigned> out;
    const std::vector<std::string> bodies = {
        R"({"crosspoints":[{"dest":"D0","source":"CAM 1"},{"dest":"D1","source":"CAM 2"}]})",
        R"({"crosspoints":[{"dest":"D0"},{"dest":"D2","source":"CAM 1"}]})",
        R"({"crosspoints":[]})",
        R"({"crosspoints":[{"source":"CAM 1"}]})",
        R"({"crosspoints":[{"dest":"D1","source":"CAM 2"}]})",
    };
    for (const auto& b : bodies) {
      auto r = co_await link.request(addr, kPost, kRoutes, kSecret, b);
      out.push_back(r ? r->status : 0);
    }
    // The socket goes with the run's io_context, not after it.
    link.close();
    co_return out;
  }());
  EXPECT_EQ(statuses, (std::vector<unsigned>{200, 200, 200, 422, 200}));
  // The 422 came with a body of its own length: the connection went on.
  EXPECT_EQ(link.opened(), 1u);
  const auto dests = box.engine->destinations();
  EXPECT_FALSE(dests[0].source);
  EXPECT_EQ(dests[1].source, "CAM 2");
  EXPECT_EQ(dests[2].source, "CAM 1");
  // In order, and nothing for the crosspoint that was already so.
  EXPECT_EQ(box.events(), (std::vector<std::string>{R"({"event":"routed","dest":"D0","source":"CAM 1"})",
                                                    R"({"event":"routed","dest":"D1","source":"CAM 2"})",
                                                    R"({"event":"routed","dest":"D0","source":null})",
                                                    R"({"event":"routed","dest":"D2","source":"CAM 1"})"}));
}

TEST(ForwardQueue, AnActiveBoxRefusesABatch) {
  PairHarness box({.role = FailoverRole::Primary});
  const std::string addr = "127.0.0.1:" + std::to_string(box.port());
  ASSERT_TRUE(box.engine->route("D0", "CAM 1"));
  KeptConnection link(*util::steady_wait_clock());
  const std::vector<std::string> dests = {"D0", "D1"};
  const std::string wrong = "wrong";
  // One run for both: a kept connection stays on the executor it was opened on.
  auto results = test::await([&]() -> boost::asio::awaitable<std::vector<ForwardResult>> {
    std::vector<ForwardResult> out;
    out.push_back(co_await forward_crosspoints(box.state, link, addr, kSecret, dests));
    out.push_back(co_await forward_crosspoints(box.state, link, addr, wrong, dests));
    link.close();
    co_return out;
  }());
  EXPECT_EQ(results, (std::vector<ForwardResult>{ForwardResult::Refused, ForwardResult::Failed}));
  EXPECT_EQ(box.engine->calls(), (std::vector<std::string>{"route D0 CAM 1"}));
}

TEST(ForwardQueue, AConnectionThePeerClosedIsOpenedAgain) {
  // The fake answers with a length and then closes: each next request finds the old
  // connection closed and is sent once more on a new one.
  FakeMonitor peer([](const std::string&) { return FakeMonitor::reply(200, R"({"ok":true})"); });
  const std::string addr = "127.0.0.1:" + std::to_string(peer.port());
  KeptConnection link(*util::steady_wait_clock());
  const nlohmann::json empty = {{"crosspoints", nlohmann::json::array()}};
  const nlohmann::json ok_reply = {{"ok", true}};
  // A peer that closes without answering: a plain failure, after one more try.
  FakeMonitor gone([](const std::string&) { return FakeMonitor::close(); });
  const std::string gone_addr = "127.0.0.1:" + std::to_string(gone.port());
  bool gone_failed = false;
  auto ok = test::await([&]() -> boost::asio::awaitable<int> {
    int n = 0;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await link.post(addr, kRoutes, kSecret, empty);
      if (r && r->status == 200 && r->body == ok_reply) ++n;
    }
    gone_failed = !(co_await link.post(gone_addr, kRoutes, kSecret, empty));
    link.close();
    co_return n;
  }());
  EXPECT_EQ(ok, 3);
  ASSERT_EQ(peer.requests().size(), 3u);
  EXPECT_NE(peer.requests()[0].bytes.find("Connection: keep-alive"), std::string::npos);
  EXPECT_TRUE(gone_failed);
  EXPECT_EQ(link.opened(), 4u);
}

}  // namespace
}  // namespace vestrel::peer
