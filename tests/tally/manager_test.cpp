// The tally model's replace rule and the manager's retargeting: clearing publishes only when
// something was there, the switcher address is built from host and port, overlapping retargets
// leave one target.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/stub_engine.hpp"
#include "tally/manager.hpp"
#include "tally/model.hpp"

namespace vestrel {
namespace {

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
  tally::clear_tally(tally, events, connected);
  EXPECT_FALSE(connected);
  EXPECT_EQ(published(rx), 0);
  TallyState one;
  one.outputs["Stage"] = {true, false};
  tally::replace(tally, events, one);
  tally::replace(tally, events, one);
  EXPECT_EQ(published(rx), 1);
  EXPECT_EQ(to_json(tally.snapshot()).dump(), R"({"direct":{},"outputs":{"Stage":{"preview":false,"program":true}}})");
  connected = true;
  tally::clear_tally(tally, events, connected);
  EXPECT_EQ(published(rx), 1);
  EXPECT_EQ(tally.snapshot(), TallyState{});
}

TEST(TallyManager, RetargetClearsAndKeepsTheLastTarget) {
  auto tally = std::make_shared<util::RwLocked<TallyState>>();
  EventSender events(256);
  auto rx = events.subscribe();
  auto m = TallyManager::create(std::make_shared<test::StubEngine>(), tally, events);
  EXPECT_FALSE(m->switcher_address());
  TallyState on_air;
  on_air.direct["CAM 1"] = {true, true};
  tally->replace(on_air);
  m->set_target({SwitcherKind::Vmix, "mixer", 8099, ""});
  EXPECT_EQ(m->switcher_address(), "mixer:8099");
  EXPECT_EQ(published(rx), 1);
  EXPECT_EQ(tally->snapshot(), TallyState{});
  m->set_target({SwitcherKind::Obs, "10.0.0.9:4455", 1, "pw"});
  EXPECT_EQ(m->switcher_address(), "10.0.0.9:4455");  // a host with a port keeps it
  EXPECT_EQ(published(rx), 0);
  m->set_target({SwitcherKind::None, "", 8099, ""});
  EXPECT_FALSE(m->switcher_address());
  EXPECT_FALSE(m->connected());

  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] { m->set_target({SwitcherKind::Vmix, "m" + std::to_string(i), 8099, ""}); });
  for (auto& t : ts) t.join();
  ASSERT_TRUE(m->switcher_address());
  EXPECT_EQ(m->switcher_address()->substr(0, 1), "m");
  m->shutdown();
  m->shutdown();
}

}  // namespace
}  // namespace vestrel
