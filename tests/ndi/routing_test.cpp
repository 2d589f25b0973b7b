// Routing outputs against the simulated NDI network: one routing sender per destination,
// switched and cleared, reported, refused with the engine's texts, and safe under load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "config/config.hpp"
#include "ndi/real/real_backend.hpp"
#include "ndi/sim/network.hpp"
#include "support/engine_fixture.hpp"

namespace vestrel::ndi {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using test::net;

class RoutingTest : public test::EngineFixture {
 protected:
  std::size_t live_outputs(std::string_view name) {
    std::size_t n = 0;
    for (auto& r : net().routing_outputs()) n += r.live && r.requested_name == name;
    return n;
  }
};
// Named after the program, so that ctest -R ndi picks the engine's tests.
using ndi_routing = RoutingTest;

TEST_F(ndi_routing, RoutesAndClearsTheRoutingOutput) {
  auto cam = net().add_source(sim::SourceSpec("Cam 1").with_url("10.0.0.7:5961"));
  start({"Out 1", "Out 2"});
  auto out = net().routing_output("Out 1");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ndi_name, net().published_name("Out 1"));
  EXPECT_EQ(out->ndi_name, net().machine() + " (Out 1)");
  EXPECT_EQ(out->groups, std::nullopt);
  EXPECT_EQ(live_outputs("Out 2"), 1u);
  wait_listed("Cam 1");

  auto viewer = net().probe(out->ndi_name);
  ASSERT_TRUE(engine->route("Out 1", "Cam 1"));
  cam.push_frame();
  auto frame = viewer.next_video(1s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 64);

  auto report = dest("Out 1");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->source, "Cam 1");
  EXPECT_EQ(report->connections, 1u);
  EXPECT_EQ(report->output_mode, OutputMode::Follow);
  EXPECT_EQ(dest("Out 2")->connections, 0u);
  EXPECT_EQ(dest("Out 2")->source, std::nullopt);

  // A source the finder does not list is switched by name alone.
  ASSERT_TRUE(engine->route("Out 1", "Elsewhere"));
  ASSERT_TRUE(engine->clear("Out 1"));
  EXPECT_THAT(net().routing_output("Out 1")->history,
              ElementsAre(sim::Switch{"Cam 1", "10.0.0.7:5961"}, sim::Switch{"Elsewhere", std::nullopt}, sim::Switch{}));
  EXPECT_EQ(dest("Out 1")->source, std::nullopt);
  while (viewer.next(0ms)) {
  }
  cam.push_frame();
  EXPECT_TRUE(viewer.quiet_for(50ms));

  bool counted_without_waiting = true;
  for (auto& c : net().calls())
    if (c.function == "NDIlib_routing_get_no_connections") counted_without_waiting &= c.detail == "timeout 0";
  EXPECT_TRUE(counted_without_waiting);
}

TEST_F(ndi_routing, DestinationsAddedAndRemoved) {
  start({"Out 1"});
  ASSERT_TRUE(engine->add_destination("Out 2"));
  ASSERT_TRUE(engine->add_destination("out 1"));  // letter case makes another destination
  ASSERT_TRUE(engine->add_destination("Out 1"));  // already there: nothing changes
  std::vector<std::string> names;
  for (auto& d : engine->destinations()) names.push_back(d.name);
  EXPECT_THAT(names, ElementsAre("Out 1", "Out 2", "out 1"));
  EXPECT_EQ(live_outputs("Out 1"), 1u);
  EXPECT_EQ(net().routing_outputs().size(), 3u);

  ASSERT_TRUE(engine->remove_destination("Out 2"));
  EXPECT_EQ(live_outputs("Out 2"), 0u);
  EXPECT_FALSE(engine->route("Out 2", "Cam 1"));
}

TEST_F(ndi_routing, ErrorTexts) {
  start({"Out 1"});
  ASSERT_TRUE(engine->route("Out 1", "Cam 1"));
  const std::string nul_name("Out\0 3", 6);
  const std::string nul_source("Cam\0 2", 6);

  struct Case {
    const char* what;
    std::function<NdiResult<>()> call;
    const char* message;
  };
  const Case cases[] = {
      {"route to a missing destination", [&] { return engine->route("Nope \"1\"", "Cam 1"); },
       "not found: destination \"Nope \\\"1\\\"\""},
      {"clear of a missing destination", [&] { return engine->clear("Nope"); }, "not found: destination \"Nope\""},
      {"removal of a missing destination", [&] { return engine->remove_destination("out 1"); },
       "not found: destination \"out 1\""},
      {"destination name with NUL", [&] { return engine->add_destination(nul_name); },
       "ndi runtime error: dest name has NUL"},
      {"source name with NUL", [&] { return engine->route("Out 1", nul_source); },
       "ndi runtime error: source name has NUL"},
      {"refused routing sender",
       [&] {
         net().fail(sim::Fail::RoutingCreate, 1);
         return engine->add_destination("Out \"3\"");
       },
       "ndi runtime error: routing_create failed for \"Out \\\"3\\\"\""},
      {"refused switch",
       [&] {
         net().fail(sim::Fail::RoutingChange, 1);
         return engine->route("Out 1", "Cam 2");
       },
       "ndi runtime error: routing_change failed: Out 1 -> Cam 2"},
      {"refused clear",
       [&] {
         net().fail(sim::Fail::RoutingClear, 1);
         return engine->clear("Out 1");
       },
       "ndi runtime error: routing_clear failed: Out 1"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  // No failure changed anything: the route stands and nothing was added.
  auto report = engine->destinations();
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].source, "Cam 1");
  EXPECT_EQ(net().routing_output("Out 1")->current, (sim::Switch{"Cam 1", std::nullopt}));
  EXPECT_EQ(net().routing_outputs().size(), 1u);
}

TEST_F(ndi_routing, BackupEngineOnlyRecordsRoutes) {
  start({"Out 1"}, FailoverRole::Backup);
  EXPECT_FALSE(engine->is_advertising());
  ASSERT_TRUE(engine->add_destination("Out 2"));
  ASSERT_TRUE(engine->route("Out 1", "Cam 1"));
  // Without a sender a NUL in the source name is not looked at.
  const std::string nul_source("Cam\0 2", 6);
  ASSERT_TRUE(engine->route("Out 2", nul_source));
  EXPECT_THAT(net().routing_outputs(), IsEmpty());
  EXPECT_THAT(net().calls(), ::testing::Not(::testing::Contains(::testing::Field(
                                 &sim::CallRecord::function, ::testing::StartsWith("NDIlib_routing_")))));
  auto report = engine->destinations();
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report[0].source, "Cam 1");
  EXPECT_EQ(report[0].connections, 0u);
  EXPECT_EQ(report[1].source, nul_source);
  ASSERT_TRUE(engine->clear("Out 1"));
  EXPECT_EQ(engine->destinations()[0].source, std::nullopt);
}

TEST_F(ndi_routing, LostSenderIsCreatedAgainByRoute) {
  start({"Out 1"});
  ASSERT_TRUE(engine->route("Out 1", "Cam 1"));
  engine->router("Out 1")->deactivate();  // as an earlier failure leaves it

  net().fail(sim::Fail::RoutingCreate, 1);
  auto refused = engine->route("Out 1", "Cam 2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ndi runtime error: routing_create failed for \"Out 1\"");
  EXPECT_EQ(engine->destinations()[0].source, "Cam 1");

  ASSERT_TRUE(engine->route("Out 1", "Cam 2"));
  EXPECT_EQ(live_outputs("Out 1"), 1u);
  EXPECT_EQ(net().routing_output("Out 1")->current, (sim::Switch{"Cam 2", std::nullopt}));
  EXPECT_EQ(engine->destinations()[0].source, "Cam 2");
}

TEST_F(ndi_routing, ConcurrentAddsOfOneNameLeaveOneDestination) {
  start(std::vector<std::string>{});
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) EXPECT_TRUE(engine->add_destination("Out " + std::to_string(k)));
    });
  threads.clear();
  EXPECT_EQ(engine->destinations().size(), 20u);
  EXPECT_EQ(net().routing_outputs().size(), 20u);
  EXPECT_THAT(net().violations(), IsEmpty());
}

TEST_F(ndi_routing, ConcurrentChangesOfOneDestinationApplyInTurn) {
  start({"Out 1", "Out 2"});
  std::vector<std::jthread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 200; ++k) {
        const std::string dest = k % 2 ? "Out 1" : "Out 2";
        if ((k + t) % 3 == 0) {
          EXPECT_TRUE(engine->clear(dest));
        } else {
          EXPECT_TRUE(engine->route(dest, "Cam " + std::to_string(t)));
        }
      }
    });
  threads.clear();
  // What the engine reports is what the network carries.
  for (auto name : {"Out 1", "Out 2"}) {
    auto carried = net().routing_output(name)->current;
    EXPECT_EQ(dest(name)->source, carried ? carried->source : std::nullopt) << name;
  }
}

}  // namespace
}  // namespace vestrel::ndi
