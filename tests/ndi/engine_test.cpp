// The engine against the simulated NDI network: construction, the source finder, the access
// configuration, shutdown, and the interface's own records and texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "ndi/real/real_backend.hpp"
#include "network/access.hpp"
#include "ndi/sim/network.hpp"
#include "support/engine_fixture.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace vestrel::ndi {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using test::net;

class EngineTest : public test::EngineFixture {
 protected:
  using EngineFixture::start;
  // Declaring this overload hides the fixture's own start functions, which is why the using line
  // above brings them back. It hands default options to the overload that takes an EngineOptions.
  std::shared_ptr<real::RealBackend> start() { return start(ndi::EngineOptions{}); }

  // Each call takes a fresh list from the engine, so the function can be polled while the finder
  // changes it. It returns a copy of the first source with that name, or nullopt if none matches.
  std::optional<SourceInfo> listed(std::string_view name) {
    for (auto& s : engine->list_sources())
      if (s.name == name) return s;
    return std::nullopt;
  }
};
// Named after the program, so that ctest -R ndi picks the engine's tests.
using ndi_engine = EngineTest;

// The two cases differ in which runtime step refuses. Both must give a Runtime error with the
// exact text, since callers see that text.
TEST_F(ndi_engine, ConstructionFailures) {
  struct Case {
    sim::Fail fail;
    const char* message;
  };
  const Case cases[] = {
      {sim::Fail::CpuUnsupported, "ndi runtime error: this CPU is not supported by NDI (needs SSE4.2+)"},
      {sim::Fail::Initialize, "ndi runtime error: NDIlib_initialize() failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The network is reset for each case, so the live counts and routing records checked below
    // come from this case alone.
    net().reset();
    net().fail(c.fail, -1);
    ndi::EngineOptions config;
    config.destinations = {"Out 1", "Out 2"};
    config.runtime = &sim::runtime();
    // The engine is created directly here because the test needs the returned error, not a running
    // engine.
    auto made = real::RealBackend::create(config);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind, NdiError::Kind::Runtime);
    EXPECT_EQ(made.error().message(), c.message);
    // Whatever was built before the failure is gone again, and no finder was started.
    for (auto& r : net().routing_outputs()) EXPECT_FALSE(r.live) << r.requested_name;
    EXPECT_EQ(net().live_finders(), 0u);
    EXPECT_THAT(net().check(), IsEmpty());
  }
}

// The sources are added before the engine starts, and each one stands for a different edge: an
// address, no address, no name, a shared name and a byte that is not UTF-8.
TEST_F(ndi_engine, ListsSourcesWithIdsAndAddresses) {
  net().add_source(sim::SourceSpec("Cam 1").with_url("10.0.0.7:5961"));
  net().add_source(sim::SourceSpec("No Url").without_url());
  net().add_source("");
  net().add_source(sim::SourceSpec("Twin").with_url("10.0.0.8:5961"));
  net().add_source(sim::SourceSpec("Twin").with_url("10.0.0.9:5961"));
  net().add_source("Bad \xff name");
  start();
  // Six sources were added but five are expected, because the one with the empty name is left out.
  // The wait is needed since the finder fills the list on its own thread.
  ASSERT_TRUE(sim::wait_until([&] { return engine->list_sources().size() == 5; }));

  auto cam = listed("Cam 1");
  ASSERT_TRUE(cam);
  // The id is pinned as a literal, so a change in how ids are made for a given source fails here.
  EXPECT_EQ(cam->id, "47fb1931-f68b-5fab-b91d-c2013399be94");
  EXPECT_EQ(cam->address, "10.0.0.7:5961");
  EXPECT_THAT(cam->groups, IsEmpty());
  EXPECT_EQ(engine->source_address("Cam 1"), "10.0.0.7:5961");

  auto no_url = listed("No Url");
  ASSERT_TRUE(no_url);
  // A missing address shows in two ways: the listed record holds an empty string, while
  // source_address answers nullopt.
  EXPECT_EQ(no_url->address, "");
  EXPECT_EQ(engine->source_address("No Url"), std::nullopt);

  // The first of two sources of one name answers; names match byte for byte.
  EXPECT_EQ(engine->source_address("Twin"), "10.0.0.8:5961");
  EXPECT_EQ(engine->source_address("twin"), std::nullopt);
  // The byte 0xff cannot occur in UTF-8, so it is listed as U+FFFD, which is encoded as the three
  // bytes ef bf bd.
  EXPECT_TRUE(listed("Bad \xef\xbf\xbd name"));

  // The runtime's order is kept.
  std::vector<std::string> names;
  for (auto& s : engine->list_sources()) names.push_back(s.name);
  EXPECT_THAT(names, ElementsAre("Cam 1", "No Url", "Twin", "Twin", "Bad \xef\xbf\xbd name"));
}

// The list must follow a source that goes away and comes back without any call on the engine that
// asks for a refresh.
TEST_F(ndi_engine, FinderFollowsTheNetworkOnItsOwnThread) {
  auto cam = net().add_source("Cam 1");
  start();
  ASSERT_TRUE(sim::wait_until([&] { return listed("Cam 1").has_value(); }));
  cam.vanish();
  ASSERT_TRUE(sim::wait_until([&] { return !listed("Cam 1"); }));
  cam.reappear();
  ASSERT_TRUE(sim::wait_until([&] { return listed("Cam 1").has_value(); }));

  // One find call from another thread turns this false for good. The waits above have already
  // shown that the finder ran, so the loop has calls to look at.
  bool finder_calls_named = true;
  for (auto& call : net().calls())
    if (call.function.starts_with("NDIlib_find_")) finder_calls_named &= call.thread == "ndi-finder";
  EXPECT_TRUE(finder_calls_named);
}

// Each source is visible under a different setting: one through the group studio, one without a
// named group, and one through an extra address. Which names are listed therefore tells which
// settings the finder really uses.
TEST_F(ndi_engine, FinderGroupsAndAccessConfiguration) {
  net().add_source(sim::SourceSpec("Studio Cam").in_groups({"studio"}));
  net().add_source("Public Cam");
  net().add_source(sim::SourceSpec("Far Cam").via_ip("10.0.0.6"));
  ndi::EngineOptions config;
  config.recv_groups = {"studio", "news"};
  start(config);
  ASSERT_TRUE(sim::wait_until([&] { return net().finders().size() == 1; }));
  auto first = net().finders().front();
  EXPECT_TRUE(first.show_local_sources);
  // The groups are joined by a comma with no space, in the order of the configuration.
  EXPECT_EQ(first.groups, "studio,news");
  EXPECT_EQ(first.extra_ips, std::nullopt);
  ASSERT_TRUE(sim::wait_until([&] { return listed("Studio Cam").has_value(); }));
  // This check comes after Studio Cam has been listed. On a list that is still empty it would pass
  // without proving anything.
  EXPECT_FALSE(listed("Public Cam"));

  AccessConfig access;
  access.recv_groups = {"public"};
  access.external_sources = {{"far", "10.0.0.5"}, {"farther", "10.0.0.6"}};
  // New access settings replace the finder by a new one instead of altering the running one.
  engine->apply_access(access.finder_access());
  // The finder records include those already destroyed, so a size of 2 shows that a new one was
  // made and a live count of 1 shows that the old one is gone.
  ASSERT_TRUE(sim::wait_until([&] { return net().finders().size() == 2 && net().live_finders() == 1; }));
  auto second = net().finders().back();
  EXPECT_TRUE(second.live);
  EXPECT_EQ(second.groups, "public");
  // Of each external source only the address goes to the finder; the names far and farther do not.
  EXPECT_EQ(second.extra_ips, "10.0.0.5,10.0.0.6");
  ASSERT_TRUE(sim::wait_until([&] { return listed("Far Cam").has_value(); }));
  EXPECT_TRUE(listed("Public Cam"));
  EXPECT_FALSE(listed("Studio Cam"));

  // No groups and no external sources: no restriction at all.
  engine->apply_access(FinderAccess{});
  ASSERT_TRUE(sim::wait_until([&] { return net().finders().size() == 3 && net().live_finders() == 1; }));
  EXPECT_EQ(net().finders().back().groups, std::nullopt);
  EXPECT_EQ(net().finders().back().extra_ips, std::nullopt);
}

TEST_F(ndi_engine, ARefusedRoutingOutputLeavesItsDestinationWithoutOne) {
  log::Capture log;
  // The refusal is armed once and for Out 2 alone, so Out 1 is created normally in the same start.
  net().fail(sim::Fail::RoutingCreate, 1, "Out 2");
  ndi::EngineOptions config;
  config.destinations = {"Out 1", "Out 2"};
  start(config);
  int refused = 0;
  // Both parts must be in the same line, so an error about another destination does not count.
  for (const auto& line : log.lines())
    refused += line.find("ERROR vestrel::ndi: routing output cannot be created") != std::string::npos &&
               line.find("dest=Out 2") != std::string::npos;
  EXPECT_EQ(refused, 1) << testing::PrintToString(log.lines());
  EXPECT_TRUE(net().routing_output("Out 1")->live);
  EXPECT_FALSE(engine->router("Out 2")->has_sender());
  // The flags come in the order of the destinations, so {true, false} reads as Out 1 on the
  // network and Out 2 off it.
  auto on_network = [&] {
    std::vector<bool> out;
    for (const auto& d : engine->destinations()) out.push_back(d.on_network);
    return out;
  };
  EXPECT_EQ(on_network(), (std::vector<bool>{true, false}));
  // A route while the runtime still refuses: refused, and still off the network.
  net().fail(sim::Fail::RoutingCreate, 1, "Out 2");
  // The refusal armed before the start was used up by it, which is why it was armed again for this
  // route.
  EXPECT_FALSE(engine->route("Out 2", "Cam 1"));
  EXPECT_EQ(on_network(), (std::vector<bool>{true, false}));
  // The next route tries again.
  ASSERT_TRUE(engine->route("Out 2", "Cam 1"));
  EXPECT_TRUE(engine->router("Out 2")->has_sender());
  EXPECT_EQ(engine->destinations()[1].source, "Cam 1");
  EXPECT_EQ(on_network(), (std::vector<bool>{true, true}));
  // A box that withdrew its outputs on purpose reports none off the network.
  engine->suspend_advertising();
  EXPECT_EQ(on_network(), (std::vector<bool>{true, true}));
}

TEST_F(ndi_engine, FindInstanceRetriedUntilCreated) {
  log::Capture log;
  net().add_source("Cam 1");
  net().fail(sim::Fail::FindCreate, 2);
  start();
  // The error is awaited before the success; otherwise the test could pass without ever seeing the
  // failing state.
  ASSERT_TRUE(sim::wait_until([&] { return engine->finder_error().has_value(); }));
  ASSERT_TRUE(sim::wait_until([&] { return listed("Cam 1").has_value(); }, 10s));
  // Refused attempts leave no finder record, so the one here is the attempt that succeeded, and
  // the stored error is cleared with it.
  EXPECT_EQ(net().finders().size(), 1u);
  EXPECT_EQ(engine->finder_error(), std::nullopt);
  // Two refusals, one line; and one when it came.
  long warned = 0, recovered = 0;
  for (const auto& line : log.lines()) {
    warned += line.find("WARN vestrel::ndi: NDI finder cannot be created") != std::string::npos;
    recovered += line.find("INFO vestrel::ndi: NDI finder created") != std::string::npos;
  }
  EXPECT_EQ(warned, 1);
  EXPECT_EQ(recovered, 1);
}

TEST_F(ndi_engine, ShutdownLeavesNoFinderReceiverOrFrame) {
  net().add_source("Cam 1");
  ndi::EngineOptions config;
  config.destinations = {"Out 1"};
  start(config);
  ASSERT_TRUE(sim::wait_until([&] { return listed("Cam 1").has_value(); }));
  // A managed pump is a channel of the engine too.
  ASSERT_TRUE(engine->route("Out 1", "Cam 1"));
  ASSERT_TRUE(engine->set_output_mode("Out 1", OutputMode::VideoOnly, std::nullopt, {}, {}));
  // A receiver must be live before the shutdown, or the zero counts after it would prove nothing.
  ASSERT_GT(net().live_receivers(), 0u);
  engine->shutdown();
  EXPECT_EQ(net().live_finders(), 0u);
  EXPECT_EQ(net().live_receivers(), 0u);
  EXPECT_EQ(net().outstanding_frames(), 0u);
  for (const auto& sender : net().senders()) EXPECT_FALSE(sender.live) << sender.requested_name;
  engine->shutdown();  // nothing left to stop
  // A change after shutdown builds no pump.
  EXPECT_FALSE(engine->route("Out 1", "Cam 1"));
  EXPECT_EQ(net().live_receivers(), 0u);
  engine.reset();
  // The routing output is checked after the engine itself is destroyed, not straight after
  // shutdown.
  EXPECT_FALSE(net().routing_output("Out 1")->live);
}

TEST_F(ndi_engine, FailoverTimingIsTheEnginesOwn) {
  start(ndi::EngineOptions{});
  // These are the defaults of an engine started with plain options. The pair keeps the argument
  // order of set_failover_timing.
  EXPECT_EQ(engine->failover_timing(), (std::pair<std::uint64_t, std::uint64_t>{1200, 600}));
  engine->set_failover_timing(2000, 100);
  EXPECT_EQ(engine->failover_timing(), (std::pair<std::uint64_t, std::uint64_t>{2000, 100}));
}

// For each kind of error the message, the debug text and the HTTP status are fixed. The debug text
// escapes inner quotes, and FeatureDisabled, which carries no text, has no parentheses.
TEST(ndi_interface, ErrorsAndDirectedConnect) {
  struct Case {
    NdiError error;
    const char* message;
    const char* debug;
    unsigned status;
  };
  const Case cases[] = {
      {NdiError::runtime("x"), "ndi runtime error: x", "Runtime(\"x\")", 500},
      {NdiError::not_found("destination \"A\""), "not found: destination \"A\"",
       "NotFound(\"destination \\\"A\\\"\")", 404},
      {NdiError::rejected("x"), "rejected: x", "Rejected(\"x\")", 409},
      {NdiError::unavailable("x"), "unavailable: x", "Unavailable(\"x\")", 503},
      {NdiError::feature_disabled(), "ndi feature disabled in this build", "FeatureDisabled", 503},
      {NdiError::not_implemented("x"), "not implemented: x", "NotImplemented(\"x\")", 501},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.http_status(), c.status);
  }

  // This test does not use the fixture, so it has to clear the shared network and build its own
  // engine.
  net().reset();
  auto engine = real::RealBackend::create(ndi::EngineOptions{.runtime = &sim::runtime()});
  ASSERT_TRUE(engine);
  // The first star opens the expected value and the second the pointer in it. The calls below then
  // go through the interface type.
  NdiBackend& backend = **engine;
  // Empty and filled arguments must get the same refusal, so the answer does not depend on what
  // was asked for.
  for (auto [uuid, source] : {std::pair{"", ""}, std::pair{"abc", "Cam 1"}}) {
    auto r = backend.directed_connect(uuid, source);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, NdiError::Kind::Unavailable);
    EXPECT_TRUE(r.error().message().starts_with("unavailable: "));
  }
  EXPECT_FALSE(backend.directed_connect_available());
  EXPECT_THAT(backend.receivers(), IsEmpty());
  backend.shutdown();
}

TEST(ndi_interface, OutputModeNamesAreExact) {
  EXPECT_EQ(json::parse<OutputMode>("\"audio_only\""), OutputMode::AudioOnly);
  // The variants differ from follow by case, a leading space, a trailing space and an extra
  // letter. None may be trimmed or folded into a valid name.
  for (const char* text : {"\"Follow\"", "\" follow\"", "\"follow \"", "\"followx\""}) {
    auto r = json::parse<OutputMode>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_THAT(r.error().message, ::testing::HasSubstr("expected one of `follow`, `breakaway`, `audio_only`, `video_only`"));
  }
}

}  // namespace
}  // namespace vestrel::ndi
