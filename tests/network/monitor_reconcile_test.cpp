// The reconcile loop in process: which destinations are stale, and the passes on an injected
// clock against the fake monitor (cooldown per address, one nudge per address per pass, the
// target's port ignored, the failure line when the monitor is down).
#include <gtest/gtest.h>

#include "fakes/studio_monitor.hpp"
#include "log.hpp"
#include "network/monitor_reconcile.hpp"
#include "network/studio_monitor.hpp"
#include "support/await.hpp"
#include "support/stub_engine.hpp"

namespace vestrel::monitor_reconcile {
namespace {

using namespace std::chrono_literals;
using test::FakeMonitor;

// Serves the receivers a test puts in the list and counts the queries. The list is empty by
// default, which makes each directed-connect destination stale.
class ReceiverEngine : public test::StubEngine {
 public:
  std::vector<ndi::ReceiverInfo> receivers() override {
    ++calls;
    return list;
  }
  std::vector<ndi::ReceiverInfo> list;
  int calls = 0;
};

// Adds the routing destinations first and then the directed ones in the order given, the order in
// which the stale targets are expected.
Destinations dests(const std::vector<std::pair<std::string, DestTarget>>& directed, std::vector<std::string> routing = {}) {
  Destinations d;
  for (const auto& r : routing) d.add(r);
  for (const auto& [name, target] : directed) d.add_directed_connect(name, target);
  return d;
}

TEST(MonitorReconcile, StaleTargetsAreDirectedConnectEntriesMatchingNoReceiver) {
  ReceiverEngine engine;
  engine.list = {{"u1", "MON-A", "10.0.0.1:5961", std::nullopt, true}, {"u2", "MON-B", "10.0.0.2:5961", std::nullopt, true}};
  auto d = dests({{"by name", {"MON-A", "10.9.9.9"}},
                  {"by host", {"other", "10.0.0.2:80"}},
                  {"stale", {"MON-X", "10.0.0.3:9999"}},
                  {"empty host", {"MON-Y", ":5960"}}},
                 {"Out 1"});
  EXPECT_EQ(stale_monitor_targets(engine, d),
            (std::vector<StaleTarget>{{"stale", "10.0.0.3:9999"}, {"empty host", ":5960"}}));
  EXPECT_EQ(engine.calls, 1);
  EXPECT_TRUE(stale_monitor_targets(engine, dests({}, {"Out 1"})).empty());
  EXPECT_EQ(engine.calls, 2);  // asked also without directed-connect entries
}

// Time moves only when a test changes t. The options hold a pointer to this object, so it must
// stay in place and outlive the Reconciler; the tests declare it first.
struct ManualClock {
  Clock::time_point t{std::chrono::hours(1000)};
  Options options(std::uint16_t port) {
    return {.nudge_pause = 10ms, .monitor_port = port, .now = [this] { return t; }};
  }
};

TEST(MonitorReconcile, PassesNudgeEachAddressOncePerCooldown) {
  log::Capture logs;
  FakeMonitor mon([](const std::string&) { return FakeMonitor::reply(200); });
  auto engine = std::make_shared<ReceiverEngine>();
  // Three destinations but two addresses, as Mon and Mon 2 share one. The ports 9999 and 1234 are
  // not where the fake listens: requests reach it through monitor_port.
  auto store = std::make_shared<util::RwLocked<Destinations>>(dests({{"Mon", {"MON", "127.0.0.1:9999"}},
                                                                     {"Mon 2", {"MON 2", "127.0.0.1:9999"}},
                                                                     {"Mon 3", {"MON 3", "127.0.0.1:1234"}}}));
  ManualClock clock;
  Reconciler r(engine, store, clock.options(mon.port()));

  auto bodies = [&] {
    std::vector<std::string> out;
    for (const auto& q : mon.requests()) out.push_back(FakeMonitor::body_of(q.bytes));
    return out;
  };
  // A nudge is two requests, off and then on, so two addresses give four.
  const std::vector<std::string> two_nudges = {std::string(studio_monitor::kAdvertiserOff), std::string(studio_monitor::kAdvertiserOn),
                                               std::string(studio_monitor::kAdvertiserOff), std::string(studio_monitor::kAdvertiserOn)};
  test::await(r.pass());
  EXPECT_EQ(bodies(), two_nudges);  // "…:9999" once for two destinations, "…:1234" once
  EXPECT_TRUE(logs.contains("reconcile: nudged monitor to re-register as controllable receiver dest=Mon monitor=127.0.0.1"));
  EXPECT_TRUE(logs.contains("dest=Mon 3 monitor=127.0.0.1"));

  for (auto later : {30s, 60s, 89s}) {
    // Sets the clock to the start plus the given offset: in the second round it stands at 30s, so
    // 60 - 30 adds another 30s.
    clock.t += later - (clock.t - Clock::time_point(std::chrono::hours(1000)));
    test::await(r.pass());
    EXPECT_EQ(mon.requests().size(), 4u) << later.count();
  }
  clock.t = Clock::time_point(std::chrono::hours(1000)) + 90s;
  test::await(r.pass());
  // At 90s exactly the cooldown is over, while 89s was still too early. Both addresses are nudged
  // again, 4 + 4 = 8 requests.
  EXPECT_EQ(mon.requests().size(), 8u);
  // An instant that lies before the last nudge counts as fresh.
  clock.t -= 1000s;
  test::await(r.pass());
  EXPECT_EQ(mon.requests().size(), 8u);
}

// A failed nudge starts the cooldown just as a successful one does, so a monitor that comes back
// has to wait for it to end.
TEST(MonitorReconcile, UnreachableMonitorIsLoggedAndRetriedAfterTheCooldown) {
  log::Capture logs;
  // Borrows a port from a fake that is destroyed at once, so that nothing listens there during the
  // first pass.
  std::uint16_t port;
  { FakeMonitor gone([](const std::string&) { return FakeMonitor::reply(200); }); port = gone.port(); }
  auto engine = std::make_shared<ReceiverEngine>();
  auto store = std::make_shared<util::RwLocked<Destinations>>(dests({{"Mon", {"MON", "127.0.0.1"}}}));
  ManualClock clock;
  Reconciler r(engine, store, clock.options(port));
  test::await(r.pass());
  EXPECT_TRUE(logs.contains("reconcile: monitor not reachable to nudge; will retry dest=Mon monitor=127.0.0.1 error="))
      << ::testing::PrintToString(logs.lines());
  FakeMonitor back([](const std::string&) { return FakeMonitor::reply(200); }, "127.0.0.1", port);
  // Something else may have taken the port in the meantime; without this check the empty request
  // list below would prove nothing.
  ASSERT_TRUE(back.bound());
  // The monitor is up again, but 60s is within the cooldown, so no request may arrive.
  clock.t += 60s;
  test::await(r.pass());
  EXPECT_TRUE(back.requests().empty());
  // Now 60 + 30 = 90s after the failed attempt: one nudge, which is two requests.
  clock.t += 30s;
  test::await(r.pass());
  EXPECT_EQ(back.requests().size(), 2u);
}

}  // namespace
}  // namespace vestrel::monitor_reconcile
