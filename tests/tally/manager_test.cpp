// The tally model's replace rule and the manager's retargeting: clearing publishes only when
// something was there, the switcher address is built from host and port, a retarget waits for
// the old collector to end before it clears, overlapping retargets leave one collector.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "fakes/vmix.hpp"
#include "support/tally_fixture.hpp"
#include "tally/manager.hpp"
#include "tally/model.hpp"
#include "tally/vmix/codec.hpp"

namespace vestrel {
namespace {

using namespace std::chrono_literals;

// Tests that a tally change is published once and that a retarget leaves nothing of the old
// switcher behind. The model test calls the tally functions directly and counts with published(),
// which drains the receiver, so each count covers the events since the last one. The Manager tests
// go through retarget(), whose future becomes ready when set_target ends; that lets a test look at
// a retarget still in progress, while retarget_now() waits for its end. Fake vMix servers show
// which collector is connected.
int published(EventReceiver& rx) {
  int n = 0;
  while (auto got = rx.try_recv())
    if (auto* e = std::get_if<Event>(&*got); e && e->kind == Event::Kind::TallyChanged) ++n;
  return n;
}

TEST(TallyModel, ReplaceAndClearPublishOnlyChanges) {
  util::RwLocked<TallyState> tally;
  EventSender events(16);
  auto rx = events.subscribe();
  std::atomic<bool> connected{true};
  // The tally is empty already, so this lowers `connected` and publishes nothing.
  tally::clear_tally(tally, events, connected);
  EXPECT_FALSE(connected);
  EXPECT_EQ(published(rx), 0);
  TallyState one;
  one.outputs["Stage"] = {true, false};
  tally::replace(tally, events, one);
  // The same state again is no change, hence one event for two calls.
  tally::replace(tally, events, one);
  EXPECT_EQ(published(rx), 1);
  EXPECT_EQ(to_json(tally.snapshot()).dump(), R"({"direct":{},"outputs":{"Stage":{"preview":false,"program":true}}})");
  connected = true;
  tally::clear_tally(tally, events, connected);
  EXPECT_EQ(published(rx), 1);
  EXPECT_EQ(tally.snapshot(), TallyState{});
}

class Manager : public test::TallyFixture {
 protected:
  std::shared_ptr<TallyManager> manager = TallyManager::create(engine, tally, events, clock);

  std::future<void> retarget(TallyTarget t) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    // The handler shares ownership of the promise, which therefore outlives this call, and it runs
    // whether set_target returns or throws.
    boost::asio::co_spawn(io, manager->set_target(std::move(t)), [done](std::exception_ptr) { done->set_value(); });
    return f;
  }
  void retarget_now(TallyTarget t) { ASSERT_EQ(retarget(std::move(t)).wait_for(10s), std::future_status::ready); }
  // Shut down here, while the members of the base fixture that the manager was given still exist.
  ~Manager() override { manager->shutdown(); }
};

TEST_F(Manager, RetargetClearsAndBuildsTheAddress) {
  EXPECT_FALSE(manager->switcher_address());
  tally->replace(test::tally_of({{"CAM 1", {true, true}}}));
  retarget_now({SwitcherKind::Vmix, "127.0.0.1", 9, ""});
  EXPECT_EQ(manager->switcher_address(), "127.0.0.1:9");
  // The one change is the clearing of the tally set above.
  EXPECT_EQ(changes(), 1);
  EXPECT_EQ(state(), TallyState{});
  retarget_now({SwitcherKind::Tricaster, "127.0.0.1:9", 1, ""});
  EXPECT_EQ(manager->switcher_address(), "127.0.0.1:9");  // a host with a port keeps it
  // Nothing was left to clear, so the second retarget publishes nothing.
  EXPECT_EQ(changes(), 0);
  retarget_now({SwitcherKind::None, "", 8099, ""});
  EXPECT_FALSE(manager->switcher_address());
  EXPECT_FALSE(manager->connected());
}

TEST_F(Manager, NoWriteOfTheOldCollectorLandsAfterTheRetarget) {
  test::FakeVmix vmix;
  retarget_now({SwitcherKind::Vmix, vmix.addr(), 0, ""});
  ASSERT_TRUE(vmix.wait_received(std::string(tally::kVmixSubscribe)));
  engine->hold();
  // Read before the message is sent, so that reaching listed + 1 shows the collector at work on
  // this message.
  const int listed = engine->listed();
  ASSERT_TRUE(vmix.send(test::FakeVmix::titles({{1, "CAM 1"}}) + "TALLY OK 1\r\n"));
  ASSERT_TRUE(engine->wait_listed(listed + 1));  // the collector is inside its apply
  // Not retarget_now(), as this one must stay unfinished until the engine is released.
  auto done = retarget({SwitcherKind::None, "", 8099, ""});
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);  // waits for the collector's end
  engine->release();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(state(), TallyState{});
  EXPECT_FALSE(manager->connected());
  // Gives a late write of the old collector time to show up before the state is checked again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(state(), TallyState{});
}

TEST_F(Manager, OverlappingRetargetsLeaveOneCollector) {
  test::FakeVmix a, b;
  auto first = retarget({SwitcherKind::Vmix, a.addr(), 0, ""});
  auto second = retarget({SwitcherKind::Vmix, b.addr(), 0, ""});
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  const auto addr = manager->switcher_address();
  // Either retarget may come out last; the test works out which one did and calls its server
  // `live`.
  ASSERT_TRUE(addr == a.addr() || addr == b.addr());
  test::FakeVmix& live = *addr == a.addr() ? a : b;
  test::FakeVmix& gone = *addr == a.addr() ? b : a;
  ASSERT_TRUE(live.wait_received(std::string(tally::kVmixSubscribe)));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(live.ended());
  // The other collector was either never connected or has had its connection ended.
  EXPECT_TRUE(gone.connections() == 0 || gone.ended());
}

TEST_F(Manager, ShutdownKeepsTheTallyAndStartsNothingMore) {
  tally->replace(test::tally_of({{"CAM 1", {true, false}}}));
  manager->shutdown();
  // Unlike a retarget, a shutdown does not clear the tally.
  EXPECT_EQ(state(), test::tally_of({{"CAM 1", {true, false}}}));
  test::FakeVmix vmix;
  // set_target still has to complete after the shutdown; it just opens no connection.
  retarget_now({SwitcherKind::Vmix, vmix.addr(), 0, ""});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(vmix.connections(), 0);
  // Calling it again has to work, as the fixture's destructor does so too.
  manager->shutdown();
}

}  // namespace
}  // namespace vestrel
