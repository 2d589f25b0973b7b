// The peer sync task in process against scripted fake peers, on a hand-moved clock: the active
// box's pushes and forwarding, the standby's pull and heartbeat, a processing node's
// registration, and job pushes that never hold up the pair.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "fakes/studio_monitor.hpp"
#include "ha/peer/client.hpp"
#include "ha/sync.hpp"
#include "support/await.hpp"
#include "support/fake_clock.hpp"
#include "support/pair_harness.hpp"
#include "util/log.hpp"

namespace vestrel {
namespace {

using namespace std::chrono_literals;
using test::FakeMonitor;

std::string path_of(const std::string& request) {
  auto a = request.find(' ');
  auto b = request.find(' ', a + 1);
  return request.substr(0, b);
}

// A box whose sync task runs on its own thread, talking to a scripted fake peer.
struct SyncedBox {
  SyncedBox(FailoverRole role, FakeMonitor::Script script)
      : peer(std::move(script)),
        clock(std::make_shared<test::FakeClock>()),
        box({.role = role, .peer = "127.0.0.1:" + std::to_string(peer.port()), .serve = false, .clock = clock}),
        work(io.get_executor()),
        runner([this] { io.run(); }) {
    box.state.failover->set_executor(io.get_executor());
    box.state.failover->open_record(std::nullopt);  // as the process does at start
    // The task's own exchanges only: the watch's heartbeat has tests of its own.
    box.state.failover->set_heartbeat_every(util::WaitClock::duration::zero());
  }
  ~SyncedBox() {
    box.state.failover->stop_sync();
    work.reset();
    io.stop();
    runner.join();
  }
  void start() { box.state.failover->respawn_sync(box.state); }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : peer.requests()) out.push_back(path_of(r.bytes));
    return out;
  }
  // Moves the clock once the task waits for its next tick and nothing else (an exchange still
  // in flight would time out).
  void next_tick() {
    ASSERT_TRUE(test::eventually([&] { return clock->sleepers() == 1 && clock->wait_sleeper(kTick, 0ms); }));
    clock->advance(kTick);
  }
  static constexpr auto kTick = std::chrono::seconds(5);

  FakeMonitor peer;
  std::shared_ptr<test::FakeClock> clock;
  test::PairHarness box;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::thread runner;
};

TEST(PeerSync, ActiveBoxPushesForwardsAndReportsHealth) {
  std::atomic<unsigned> status{200};
  SyncedBox a(FailoverRole::Primary, [&](const std::string&) { return FakeMonitor::reply(status, "{}"); });
  std::vector<std::string> events;
  auto rx = a.box.state.events.subscribe();
  a.start();
  // The peer's heartbeat first; an answer without a state changes nothing.
  ASSERT_TRUE(a.peer.wait_requests(2, 5s));
  auto first = a.peer.requests()[1].bytes;
  EXPECT_EQ(path_of(first), "POST /peer/state");
  EXPECT_TRUE(FakeMonitor::body_of(first).starts_with(R"({"access":)"));
  EXPECT_NE(FakeMonitor::body_of(first).find(R"("generation":1,)"), std::string::npos);
  ASSERT_TRUE(test::eventually([&] { return a.box.state.failover->status().in_sync; }));
  EXPECT_TRUE(a.box.state.failover->status().peer_up);

  // A crosspoint change: exactly one forward; tally changes cause nothing.
  ASSERT_TRUE(a.box.engine->route("D0", "CAM 1"));
  a.box.state.events.send(Event::of(Event::Kind::TallyChanged));
  a.box.state.events.send(Event::routed("D0", "CAM 1"));
  ASSERT_TRUE(a.peer.wait_requests(3, 5s));
  EXPECT_EQ(path_of(a.peer.requests()[2].bytes), "POST /peer/routes");
  EXPECT_EQ(FakeMonitor::body_of(a.peer.requests()[2].bytes), R"({"crosspoints":[{"dest":"D0","source":"CAM 1"}]})");
  // Its answer taken (a forward that timed out would bring a full push at once).
  ASSERT_TRUE(a.clock->wait_sleeper(SyncedBox::kTick));

  // A refused push is not retried; the next carries the next generation. The peer answered,
  // so it is up, but not in sync.
  status = 500;
  a.next_tick();
  ASSERT_TRUE(a.peer.wait_requests(4, 5s));
  ASSERT_TRUE(test::eventually([&] {
    const auto s = a.box.state.failover->status();
    return !s.in_sync && s.peer_up;
  }));
  status = 200;
  a.next_tick();
  ASSERT_TRUE(a.peer.wait_requests(5, 5s));
  EXPECT_NE(FakeMonitor::body_of(a.peer.requests()[4].bytes).find(R"("generation":3,)"), std::string::npos);
  ASSERT_TRUE(test::eventually([&] { return a.box.state.failover->status().in_sync; }));
  EXPECT_EQ(a.paths(), (std::vector<std::string>{"GET /peer/heartbeat", "POST /peer/state", "POST /peer/routes",
                                                "POST /peer/state", "POST /peer/state"}));
  std::size_t failover_changed = 0;
  auto count = [&] {
    while (auto r = rx.try_recv())
      if (auto* e = std::get_if<Event>(&*r)) failover_changed += e->kind == Event::Kind::FailoverChanged;
    return failover_changed;
  };
  ASSERT_TRUE(test::eventually([&] { return count() >= 3; }));  // each tick's goes out after its exchange
  ASSERT_TRUE(a.clock->wait_sleeper(SyncedBox::kTick));
  EXPECT_EQ(count(), 3u);  // one per tick
}

TEST(PeerSync, StandbyPullsThenWatchesTheHeartbeat) {
  std::mutex m;
  std::string heartbeat = R"({"generation":5,"role":"primary","state":"active"})";
  bool answer = true;
  SyncedBox b(FailoverRole::Backup, [&](const std::string& req) {
    std::lock_guard lock(m);
    if (!answer) return FakeMonitor::close();
    if (path_of(req) == "GET /peer/state") {
      return FakeMonitor::reply(200, R"({"generation":5,"epoch":"e","destinations":["D0"],"crosspoints":[{"dest":"D0","source":"CAM 2"}],"salvos":[],"access":{"send_groups":[],"recv_groups":[],"external_sources":[]},"nicknames":{},"source_slots":{"ids":[]}})");
    }
    return FakeMonitor::reply(200, heartbeat);
  });
  b.start();
  // The meeting first: the peer is active, so its state is pulled.
  ASSERT_TRUE(b.peer.wait_requests(3, 5s));
  EXPECT_EQ(b.paths(), (std::vector<std::string>{"GET /peer/heartbeat", "GET /peer/state", "GET /peer/heartbeat"}));
  EXPECT_EQ(b.box.state.failover->generation().load(), 5u);
  EXPECT_EQ(b.box.engine->destinations()[0].source, "CAM 2");
  ASSERT_TRUE(test::eventually([&] { return b.box.state.failover->status().in_sync; }));

  {
    std::lock_guard lock(m);
    heartbeat = "[1]";
  }
  b.next_tick();
  ASSERT_TRUE(b.peer.wait_requests(4, 5s));
  ASSERT_TRUE(test::eventually([&] {
    auto s = b.box.state.failover->status();
    return s.peer_up && !s.in_sync;
  }));
  {
    std::lock_guard lock(m);
    answer = false;
  }
  b.next_tick();
  ASSERT_TRUE(test::eventually([&] { return !b.box.state.failover->status().peer_up; }));
  EXPECT_FALSE(b.box.state.failover->status().in_sync);
}

constexpr std::string_view kPeerSnapshot =
    R"({"generation":9,"epoch":"earlier","destinations":["D0","D1"],"crosspoints":[{"dest":"D0","source":"CAM 2"},{"dest":"D1"}],"salvos":[],"access":{"send_groups":[],"recv_groups":[],"external_sources":[]},"nicknames":{},"source_slots":{"ids":[]}})";

// A restarted primary whose standby still holds the mirror of its earlier boot: the state comes
// back before the first push, and the pushes go on from the peer's generation.
TEST(PeerSync, RestartedActiveBoxTakesItsStateBackFromTheStandby) {
  log::Capture logs;
  SyncedBox a(FailoverRole::Primary, [](const std::string& req) {
    if (path_of(req) == "GET /peer/heartbeat") return FakeMonitor::reply(200, R"({"generation":9,"role":"backup","state":"standby"})");
    if (path_of(req) == "GET /peer/state") return FakeMonitor::reply(200, std::string(kPeerSnapshot));
    return FakeMonitor::reply(200, R"({"generation":10,"ok":true})");
  });
  a.start();
  auto first_push = [&]() -> std::optional<std::string> {
    for (const auto& r : a.peer.requests())
      if (path_of(r.bytes) == "POST /peer/state") return FakeMonitor::body_of(r.bytes);
    return std::nullopt;
  };
  ASSERT_TRUE(test::eventually([&] { return first_push().has_value(); }));
  const auto paths = a.paths();
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 2),
            (std::vector<std::string>{"GET /peer/heartbeat", "GET /peer/state"}));
  EXPECT_NE(first_push()->find(R"("generation":10,)"), std::string::npos);
  EXPECT_NE(first_push()->find(R"({"dest":"D0","source":"CAM 2"})"), std::string::npos);
  EXPECT_EQ(a.box.engine->destinations()[0].source, "CAM 2");
  EXPECT_FALSE(a.box.state.failover->runtime_state());
  EXPECT_TRUE(logs.contains("restored state from peer peer=127.0.0.1:"));
  EXPECT_TRUE(logs.contains("generation=9 crosspoints=1"));

  // A later sync task of the same process (a settings change) pushes straight away.
  const std::size_t before = a.peer.requests().size();
  a.start();
  ASSERT_TRUE(test::eventually([&] {
    const auto p = a.paths();
    return std::count(p.begin() + static_cast<std::ptrdiff_t>(before), p.end(), "POST /peer/state") >= 1;
  }));
}

// The restarted box keeps what it routed since its start and takes the peer's other
// crosspoints, whatever generation the peer's mirror has.
TEST(PeerSync, ARestartedActiveBoxKeepsWhatItRouted) {
  for (const bool routed : {true, false}) {
    std::string snap(kPeerSnapshot);
    snap.replace(snap.find(R"("generation":9)"), 14, R"("generation":0)");
    if (!routed) snap.replace(snap.find(R"({"dest":"D0","source":"CAM 2"})"), 30, R"({"dest":"D0"})");
    SyncedBox a(FailoverRole::Primary, [&](const std::string& req) {
      if (path_of(req) == "GET /peer/heartbeat") return FakeMonitor::reply(200, R"({"generation":0,"role":"backup","state":"standby"})");
      if (path_of(req) == "GET /peer/state") return FakeMonitor::reply(200, snap);
      return FakeMonitor::reply(200, "{}");
    });
    ASSERT_TRUE(a.box.engine->route("D1", "CAM 1"));
    a.start();
    ASSERT_TRUE(a.peer.wait_requests(3, 5s));
    // The crosspoints are merged off the task's thread, a moment after the state came.
    const std::optional<std::string> d0 = routed ? std::optional<std::string>("CAM 2") : std::nullopt;
    EXPECT_TRUE(test::eventually([&] { return a.box.engine->destinations()[0].source == d0; })) << routed;
    EXPECT_EQ(a.box.engine->destinations()[1].source, "CAM 1") << routed;
  }
}

// The peer was promoted while this box was down: this box comes up as its standby, and hands
// what it held over to the peer before it takes the peer's state. With equal counts the
// primary stays active and waits for the peer to give way.
TEST(PeerSync, ActiveBoxBesideAnActivePeerStartsAsStandby) {
  {
    log::Capture logs;
    SyncedBox a(FailoverRole::Primary, [](const std::string& req) {
      if (path_of(req) == "GET /peer/heartbeat")
        return FakeMonitor::reply(200, R"({"generation":9,"promotions":1,"role":"backup","state":"active"})");
      if (path_of(req) == "POST /peer/merge") return FakeMonitor::reply(200, R"({"conflicts":0,"ok":true,"taken":0})");
      return FakeMonitor::reply(200, std::string(kPeerSnapshot));
    });
    a.start();
    ASSERT_TRUE(a.peer.wait_requests(4, 5s));
    EXPECT_EQ(a.paths(), (std::vector<std::string>{"GET /peer/heartbeat", "POST /peer/merge", "GET /peer/state",
                                                  "GET /peer/heartbeat"}));
    EXPECT_TRUE(FakeMonitor::body_of(a.peer.requests()[1].bytes).starts_with(R"({"changes":{)"));
    EXPECT_TRUE(a.box.state.failover->runtime_state());
    EXPECT_FALSE(a.box.engine->is_advertising());
    EXPECT_EQ(a.box.engine->destinations()[0].source, "CAM 2");
    EXPECT_EQ(a.box.state.failover->generation().load(), 9u);
    EXPECT_TRUE(logs.contains("peer is active; starting as standby peer=127.0.0.1:"));
    EXPECT_TRUE(logs.contains("reason=the peer was promoted more recently (promotion count 1 over this box's 0)"));
    EXPECT_FALSE(a.box.state.failover->pending_merge());
    ASSERT_TRUE(test::eventually([&] { return a.box.state.failover->status().in_sync; }));
  }
  {
    log::Capture logs;
    SyncedBox a(FailoverRole::Primary, [](const std::string& req) {
      if (path_of(req) == "GET /peer/heartbeat") return FakeMonitor::reply(200, R"({"generation":9,"role":"backup","state":"active"})");
      return FakeMonitor::reply(409, R"({"error":"this box is active; refusing a mirror push"})");
    });
    a.start();
    ASSERT_TRUE(a.peer.wait_requests(2, 5s));
    EXPECT_EQ(a.paths(), (std::vector<std::string>{"GET /peer/heartbeat", "POST /peer/state"}));
    EXPECT_FALSE(a.box.state.failover->runtime_state());
    EXPECT_TRUE(logs.contains("two active boxes: the peer steps down"));
    EXPECT_TRUE(logs.contains("equal promotion counts (0): the primary stays active"));
  }
}

// A peer that does not answer: the box serves in the state it stopped in, pushes nothing over
// the mirror it has not heard, and meets the peer again at every interval.
TEST(PeerSync, ASilentPeerIsMetAgainAndNeverOverwritten) {
  std::atomic<bool> silent{true};
  SyncedBox a(FailoverRole::Primary, [&](const std::string& req) {
    if (silent && path_of(req) == "GET /peer/heartbeat") return FakeMonitor::close();
    return FakeMonitor::reply(200, "{}");
  });
  EXPECT_TRUE(a.box.state.failover->starting());
  a.start();
  ASSERT_TRUE(a.peer.wait_requests(2, 5s));
  EXPECT_EQ(a.paths(), (std::vector<std::string>{"GET /peer/heartbeat", "GET /peer/heartbeat"}));
  EXPECT_FALSE(a.box.state.failover->starting());
  EXPECT_FALSE(a.box.state.failover->runtime_state());
  EXPECT_TRUE(a.box.engine->is_advertising());
  EXPECT_EQ(a.box.state.failover->status().peer_state, PeerState::Unreachable);
  silent = false;
  a.next_tick();  // heard: the push follows at once
  ASSERT_TRUE(a.peer.wait_requests(4, 5s));
  EXPECT_EQ(a.paths()[3], "POST /peer/state");
}

std::size_t lines_with(const log::Capture& logs, std::string_view text) {
  std::size_t n = 0;
  for (const auto& l : logs.lines()) n += l.find(text) != std::string::npos;
  return n;
}

// Broken pairs are said at WARN once per change of what the peer answers, never per tick.
TEST(PeerSync, BrokenPairsAreWarnedOncePerChange) {
  struct Case {
    FailoverRole role;
    unsigned status;
    std::string body;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {FailoverRole::Primary, 401, R"({"error":"peer auth"})", "peer refused our secret (401)"},
      {FailoverRole::Backup, 401, R"({"error":"peer auth"})", "peer refused our secret (401)"},
      {FailoverRole::Backup, 200, R"({"generation":0,"role":"backup","state":"standby"})", "peer is standby too: no box is active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning + " " + std::string(role_name(c.role)));
    log::Capture logs;
    std::atomic<bool> broken{true};
    SyncedBox box(c.role, [&](const std::string& req) {
      if (!broken) {
        if (path_of(req) == "GET /peer/heartbeat") return FakeMonitor::reply(200, R"({"generation":0,"role":"primary","state":"active"})");
        return FakeMonitor::reply(200, "{}");
      }
      if (path_of(req) == "GET /peer/heartbeat" && c.role == FailoverRole::Primary) return FakeMonitor::reply(200, "{}");
      return FakeMonitor::reply(c.status, c.body);
    });
    box.start();
    ASSERT_TRUE(test::eventually([&] { return lines_with(logs, c.warning) == 1; }));
    // Each step waits for the tick after it (the exchanges' own limits are shorter).
    ASSERT_TRUE(box.clock->advance_when_sleeping(SyncedBox::kTick));
    ASSERT_TRUE(box.clock->advance_when_sleeping(SyncedBox::kTick));
    ASSERT_TRUE(box.clock->wait_sleeper(SyncedBox::kTick));
    EXPECT_EQ(lines_with(logs, c.warning), 1u);
    EXPECT_FALSE(box.box.state.failover->status().in_sync);
    // Mended, then broken again: said again.
    broken = false;
    ASSERT_TRUE(box.clock->advance_when_sleeping(SyncedBox::kTick));
    ASSERT_TRUE(box.clock->wait_sleeper(SyncedBox::kTick));
    broken = true;
    ASSERT_TRUE(box.clock->advance_when_sleeping(SyncedBox::kTick));
    ASSERT_TRUE(test::eventually([&] { return lines_with(logs, c.warning) == 2; }));
  }
}

// A push the peer refuses (here its body limit, answered in plain text) leaves the standby out of
// sync: one ERROR while it lasts, whatever the heartbeats say between the pushes, and the
// refusal kept for /healthz until a push is taken again.
TEST(PeerSync, ARefusedPushIsAnErrorOnceWhileItLasts) {
  log::Capture logs;
  std::atomic<bool> refusing{true};
  SyncedBox a(FailoverRole::Primary, [&](const std::string& req) {
    if (path_of(req) == "POST /peer/state" && refusing)
      return FakeMonitor::reply(413, "Failed to buffer the request body: length limit exceeded");
    return FakeMonitor::reply(200, "{}");
  });
  a.start();
  const std::string said = "peer refused the full-state push; the standby is not in sync";
  ASSERT_TRUE(test::eventually([&] { return lines_with(logs, said) == 1; }));
  EXPECT_EQ(a.box.state.failover->push_refusal(), "413 Failed to buffer the request body: length limit exceeded");
  for (int i = 0; i < 3; ++i) {
    a.next_tick();
    ASSERT_TRUE(a.clock->wait_sleeper(SyncedBox::kTick));
  }
  EXPECT_EQ(lines_with(logs, said), 1u);
  EXPECT_FALSE(a.box.state.failover->status().in_sync);
  refusing = false;
  a.next_tick();
  ASSERT_TRUE(test::eventually([&] { return !a.box.state.failover->push_refusal(); }));
  EXPECT_EQ(lines_with(logs, "peer took the full-state push again"), 1u);
}

// A push numbered like a mirror the standby took meanwhile is refused as stale: no error, and
// the next push, numbered past it, is sent at once.
TEST(PeerSync, AStaleRefusalIsPushedPastNotAnError) {
  log::Capture logs;
  std::atomic<int> pushes{0};
  SyncedBox a(FailoverRole::Primary, [&](const std::string& req) {
    if (path_of(req) == "POST /peer/state" && pushes.fetch_add(1) == 0)
      return FakeMonitor::reply(409, R"({"error":"stale mirror generation"})");
    return FakeMonitor::reply(200, "{}");
  });
  a.start();
  ASSERT_TRUE(test::eventually([&] { return pushes.load() >= 2; }));
  ASSERT_TRUE(test::eventually([&] { return a.box.state.failover->status().in_sync; }));
  EXPECT_EQ(lines_with(logs, "peer refused the full-state push"), 0u);
  EXPECT_FALSE(a.box.state.failover->push_refusal());
}

// Stopping the task wherever it waits (between ticks, in an exchange) is no failure.
TEST(PeerSync, AnAbortIsNoFailure) {
  log::Capture logs;
  std::atomic<bool> stall{false};
  for (FailoverRole role : {FailoverRole::Primary, FailoverRole::Backup}) {
    SyncedBox box(role, [&](const std::string&) { return stall ? FakeMonitor::stall() : FakeMonitor::reply(200, "{}"); });
    stall = false;
    box.start();
    ASSERT_TRUE(box.clock->wait_sleeper(SyncedBox::kTick));
    box.start();  // a respawn while the old task waits for its tick
    ASSERT_TRUE(test::eventually([&] { return box.clock->sleepers() == 1; }));
    ASSERT_TRUE(box.clock->wait_sleeper(SyncedBox::kTick));
    stall = true;
    ASSERT_TRUE(box.clock->advance_when_sleeping(SyncedBox::kTick));
    ASSERT_TRUE(box.clock->wait_sleeper(peer::kExchangeLimit));  // inside the exchange
    box.box.state.failover->stop_sync();
    ASSERT_TRUE(test::eventually([&] { return box.clock->sleepers() == 0; }));
  }
  EXPECT_FALSE(logs.contains("peer sync task failed"));
}

TEST(PeerSync, ProcessorRegistersAndRunsItsJobs) {
  log::Capture logs;
  std::atomic<bool> accept{false};
  SyncedBox n(FailoverRole::Processor, [&](const std::string&) {
    if (!accept) return FakeMonitor::reply(401, R"({"error":"peer auth"})");
    return FakeMonitor::reply(200, R"({"jobs":[{"source":"CAM 1","name":"DA 1","node":"local"}],"ok":true})");
  });
  n.start();
  ASSERT_TRUE(n.peer.wait_requests(1, 5s));
  auto req = n.peer.requests()[0].bytes;
  EXPECT_EQ(path_of(req), "POST /peer/register");
  EXPECT_EQ(FakeMonitor::body_of(req), R"({"addr":"","capacity":0,"node_id":"local","role":"processor"})");
  ASSERT_TRUE(test::eventually([&] { return logs.contains("controller rejected register code=401"); }));
  EXPECT_FALSE(n.box.state.failover->status().peer_up);
  accept = true;
  n.next_tick();
  ASSERT_TRUE(test::eventually([&] { return n.box.state.failover->status().peer_up; }));
  EXPECT_EQ(n.box.engine->calls(), (std::vector<std::string>{"add_amplifier DA 1"}));
  EXPECT_EQ(n.box.state.amplifiers->snapshot().entries.size(), 1u);
}

TEST(PeerSync, AStalledNodeHoldsUpNothing) {
  FakeMonitor node([](const std::string&) { return FakeMonitor::stall(); });
  SyncedBox a(FailoverRole::Primary, [](const std::string&) { return FakeMonitor::reply(200, "{}"); });
  a.box.state.failover->register_node("n1", {"127.0.0.1:" + std::to_string(node.port()), "processor", 0});
  a.start();
  ASSERT_TRUE(a.peer.wait_requests(2, 5s));
  a.box.state.events.send(Event::of(Event::Kind::AmplifiersChanged));
  ASSERT_TRUE(node.wait_requests(1, 5s));
  EXPECT_EQ(path_of(node.requests()[0].bytes), "POST /peer/jobs");
  EXPECT_EQ(FakeMonitor::body_of(node.requests()[0].bytes), R"({"jobs":[]})");
  ASSERT_TRUE(a.box.engine->route("D0", "CAM 1"));
  a.box.state.events.send(Event::routed("D0", "CAM 1"));
  // The node's push still waits for its answer (the clock has not moved); the pair goes on.
  ASSERT_TRUE(a.peer.wait_requests(4, 5s));
  EXPECT_EQ(a.paths(),
            (std::vector<std::string>{"GET /peer/heartbeat", "POST /peer/state", "POST /peer/state", "POST /peer/routes"}));
}

TEST(PeerSync, NoSecretNoTask) {
  SyncedBox a(FailoverRole::Primary, [](const std::string&) { return FakeMonitor::reply(200, "{}"); });
  a.box.state.failover->set_role(FailoverRole::Primary, a.box.state.failover->status().peer_addr, "");
  a.start();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(a.peer.requests().empty());
}

}  // namespace
}  // namespace vestrel
