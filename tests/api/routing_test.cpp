// The routing endpoints in-process, served by the process's router over the real engine on the
// simulated NDI network: a route switches the picture a viewer of the destination sees, engine
// refusals leave the store, its file and the event channel untouched, a failed save is logged,
// and concurrent nameless additions get names of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "api/http/router.hpp"
#include "config/config.hpp"
#include "router/destinations.hpp"
#include "util/log.hpp"
#include "ndi/real/real_backend.hpp"
#include "ndi/sim/network.hpp"
#include "router/nicknames.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"

namespace vestrel::api {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::Fields;
using test::HttpClient;
using test::Reply;

// The token must match the one start gives to token_state.
const Fields kJson = {{"authorization", "Bearer t"}, {"content-type", "application/json"}};

// One network for the whole process, so what a test leaves on it would reach the next. SetUp and
// TearDown both reset it for that reason.
ndi::sim::Network& net() { return ndi::sim::network(); }

// Requests go over HTTP to the router, from there to the engine and on to the simulated network,
// where a probe sees the picture. A test calls start before anything else; until then there is no
// server, engine or event receiver.
class ApiRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    net().reset();
    net().set_find_wait_cap(20ms);
    // The two cameras have different widths, 64 and 32, and seen_widths tells them apart by
    // nothing else. Keep the widths distinct.
    cam1_ = net().add_source(ndi::sim::SourceSpec("CAM 1").with_video(ndi::sim::VideoPattern::Bars, ndi::rt::fourcc::BGRX, 64, 36));
    cam2_ = net().add_source(ndi::sim::SourceSpec("CAM 2").with_video(ndi::sim::VideoPattern::Moving, ndi::rt::fourcc::BGRX, 32, 18));
  }
  // The order matters. The server goes first, so that no request reaches an engine that is
  // shutting down. The engine is held twice, here and in state_.backend, and both must let go
  // before the network is checked for leftovers. The test on engine_ covers a start that failed
  // before making one.
  void TearDown() override {
    server_.reset();
    if (engine_) engine_->shutdown();
    engine_.reset();
    state_ = {};
    EXPECT_THAT(net().check(), IsEmpty());
    net().reset();
  }

  // The router over an engine serving "Out 1" and "Out 2"; the destinations file at `file`.
  void start(std::optional<std::filesystem::path> file) {
    ndi::EngineOptions config;
    config.destinations = {"Out 1", "Out 2"};
    config.runtime = &ndi::sim::runtime();
    auto made = ndi::real::RealBackend::create(config);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    engine_ = *made;
    // Waits until the engine has found both cameras, since the tests route by name or id straight
    // after start.
    ASSERT_TRUE(ndi::sim::wait_until([&] { return engine_->list_sources().size() >= 2; }));

    state_ = test::token_state("t");
    // Changes a copy of the config and puts it in place of the old one, all before the server is
    // built from state_.
    auto cfg = std::make_shared<Config>(*state_.config);
    cfg->destinations_path = std::move(file);
    state_.config = cfg;
    state_.backend = engine_;
    Destinations dests;
    // Fills the store with the same names the engine got. The two lists are separate, which is why
    // the tests check store_names and engine_names side by side.
    for (const auto& name : config.destinations) ASSERT_TRUE(dests.add(name));
    state_.destinations = std::make_shared<util::RwLocked<Destinations>>(std::move(dests));
    state_.nicknames = std::make_shared<util::RwLocked<Nicknames>>();
    // Subscribes before the server exists, so that no event from a request is missed.
    events_.emplace(state_.events.subscribe());
    server_ = std::make_unique<test::TestServer>(app(state_), ServeOptions{}, 4);
  }

  // Makes a client of its own for each call, which lets several threads call it at once.
  Reply call(std::string_view method, std::string_view path, std::string_view body) {
    HttpClient client(server_->port());
    return client.request(method, path, kJson, body);
  }

  // An unknown name fails the test but does not stop it: the caller goes on with an empty id.
  std::string id_of(std::string_view name) {
    for (const auto& s : engine_->list_sources())
      if (s.name == name) return s.id;
    ADD_FAILURE() << "no source " << name;
    return {};
  }

  // The events published since the last call, in their JSON form.
  std::vector<std::string> events() {
    // Takes what is queued without waiting and skips received items that are not an Event. Tests
    // also call it just to empty the queue before the part they care about.
    std::vector<std::string> out;
    while (auto r = events_->try_recv())
      if (auto* e = std::get_if<Event>(&*r)) out.push_back(e->to_json());
    return out;
  }

  std::vector<std::string> store_names() { return state_.destinations->snapshot().names(); }
  // The order can differ from store_names: after the reorder in the refusal test the store has
  // "Out 2" first, while the engine still lists "Out 1" first.
  std::vector<std::string> engine_names() {
    std::vector<std::string> out;
    for (const auto& d : engine_->destinations()) out.push_back(d.name);
    return out;
  }

  // The widths of the video frames a viewer receives while both cameras send one frame each.
  std::vector<int> seen_widths(ndi::sim::Probe& viewer) {
    // Throws away frames left over from before, so that only the two pushed next can count.
    // Reading then ends at the first 100 ms without a video frame: a destination on CAM 1 gives
    // {64} and one with no source gives an empty list.
    while (viewer.next(0ms)) {
    }
    cam1_->push_video();
    cam2_->push_video();
    std::vector<int> widths;
    while (auto v = viewer.next_video(100ms)) widths.push_back(v->width);
    return widths;
  }

  std::optional<ndi::sim::Source> cam1_, cam2_;
  std::shared_ptr<ndi::real::RealBackend> engine_;
  AppState state_;
  std::optional<EventReceiver> events_;
  std::unique_ptr<test::TestServer> server_;
  test::TempDir dir_;
};

TEST_F(ApiRouting, ARouteSwitchesThePictureAViewerOfTheDestinationSees) {
  start(std::nullopt);
  // The same viewer stays attached through the switches below, so it sees the picture change
  // without connecting again.
  auto viewer = net().probe(net().published_name("Out 1"));
  EXPECT_THAT(seen_widths(viewer), IsEmpty());

  // Routes by id and gets the name back in the reply; the next request gives the name itself. Both
  // ways of naming a source are covered.
  Reply r = call("POST", "/route", R"({"dest":"Out 1","source":")" + id_of("CAM 1") + R"("})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"current_source":"CAM 1","dest":"Out 1"})");
  EXPECT_THAT(seen_widths(viewer), ElementsAre(64));

  r = call("POST", "/route", R"({"dest":"Out 1","source":"CAM 2"})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_THAT(seen_widths(viewer), ElementsAre(32));

  // Back to follow: the routing output is switched again to what it carries.
  r = call("POST", "/route/audio", R"({"dest":"Out 1","source":"  "})");
  // A source of blanks counts as none, hence the null. The call still publishes a "routed" event,
  // and that event names the video source: it is the second of the two CAM 2 lines at the end.
  EXPECT_EQ(r.body, R"({"current_audio_source":null,"dest":"Out 1"})");
  EXPECT_THAT(seen_widths(viewer), ElementsAre(32));

  // A rename carries the crosspoint to the output of the new name; the old one is gone.
  r = call("PATCH", "/destinations", R"({"op":"rename","from":"Out 1","to":"Program"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto program = net().probe(net().published_name("Program"));
  EXPECT_THAT(seen_widths(program), ElementsAre(32));
  EXPECT_THAT(seen_widths(viewer), IsEmpty());
  auto old = net().routing_output("Out 1");
  // The old output may be forgotten or still listed, as long as it is not live.
  EXPECT_FALSE(old && old->live);
  EXPECT_THAT(engine_names(), ElementsAre("Out 2", "Program"));

  r = call("POST", "/route/clear", R"({"dest":"Program"})");
  EXPECT_EQ(r.body, R"({"current_source":null,"dest":"Program"})");
  EXPECT_THAT(seen_widths(program), IsEmpty());
  // Five successful requests and five events, in request order. The rename appears only as
  // destinations_changed, with no "routed" event for the crosspoint it carried over.
  EXPECT_THAT(events(), ElementsAre(R"({"event":"routed","dest":"Out 1","source":"CAM 1"})",
                                    R"({"event":"routed","dest":"Out 1","source":"CAM 2"})",
                                    R"({"event":"routed","dest":"Out 1","source":"CAM 2"})",
                                    R"({"event":"destinations_changed"})",
                                    R"({"event":"routed","dest":"Program","source":null})"));
}

TEST_F(ApiRouting, EngineRefusalsSaveAndAnnounceNothing) {
  const auto file = dir_ / "vestrel-destinations.json";
  start(file);
  // Builds a state worth losing: a source on "Out 2" and an order other than the starting one. A
  // refusal that changed either would show in the checks below.
  ASSERT_EQ(call("POST", "/route", R"({"dest":"Out 2","source":"CAM 1"})").status, 200u);
  ASSERT_EQ(call("PATCH", "/destinations", R"({"op":"reorder","order":["Out 2","Out 1"]})").status, 200u);
  const std::string saved = test::read_file(file);
  ASSERT_EQ(saved, "[\n  \"Out 2\",\n  \"Out 1\"\n]");
  // Drops the events of the two requests above.
  events();

  log::Capture logs;
  // The request asks for " New " with blanks, and both the fault and the expected error say "New":
  // the name is trimmed before it reaches the engine.
  net().fail(ndi::sim::Fail::RoutingCreate, 1, "New");
  Reply r = call("POST", "/destinations", R"({"name":" New "})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"ndi runtime error: routing_create failed for \"New\""})");
  EXPECT_THAT(store_names(), ElementsAre("Out 2", "Out 1"));

  net().fail(ndi::sim::Fail::RoutingCreate, 1, "Renamed");
  r = call("PATCH", "/destinations", R"({"op":"rename","from":"Out 2","to":"Renamed"})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"ndi runtime error: routing_create failed for \"Renamed\""})");
  EXPECT_THAT(store_names(), ElementsAre("Out 2", "Out 1"));
  EXPECT_THAT(engine_names(), ElementsAre("Out 1", "Out 2"));
  // Index 1 is "Out 2", as the line above has just checked. The refused rename must leave its
  // source in place as well as its name.
  EXPECT_EQ(engine_->destinations()[1].source, "CAM 1");

  // A switch the runtime refuses is not announced either.
  net().fail(ndi::sim::Fail::RoutingChange, 1);
  r = call("POST", "/route", R"({"dest":"Out 2","source":"CAM 2"})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"ndi runtime error: routing_change failed: Out 2 -> CAM 2"})");

  // A managed output whose new receiver the runtime refuses keeps its source.
  ASSERT_EQ(call("POST", "/route/mode", R"({"dest":"Out 2","mode":"video_only"})").status, 200u);
  events();
  net().fail(ndi::sim::Fail::RecvCreate, 1, "CAM 2");
  r = call("POST", "/route", R"({"dest":"Out 2","source":"CAM 2"})");
  EXPECT_EQ(r.status, 500u) << r.body;
  EXPECT_EQ(engine_->destinations()[1].source, "CAM 1");

  // Byte for byte the same text as after the reorder, so the refused addition and rename were not
  // written out.
  EXPECT_EQ(test::read_file(file), saved);
  EXPECT_THAT(events(), IsEmpty());
  // Each refused create is an ERROR line naming the output, as at start-up.
  auto logged = [&](std::initializer_list<std::string_view> parts) {
    return std::ranges::count_if(logs.lines(), [&](const std::string& line) {
      return std::ranges::all_of(parts, [&](std::string_view p) { return line.find(p) != std::string::npos; });
    });
  };
  EXPECT_EQ(logged({"ERROR vestrel::ndi: routing output cannot be created; the destination is not added", "New"}), 1);
  EXPECT_EQ(logged({"ERROR vestrel::ndi: routing output cannot be created; the destination is not added", "Renamed"}), 1);
  EXPECT_EQ(logged({"ERROR vestrel::ndi: failed to start the destination's output", "Out 2", "video_only"}), 1)
      << testing::PrintToString(logs.lines());
}

// A rename racing a client that routes the old name without pause: the new output carries the
// last source that client was answered for on the old one, round after round.
TEST_F(ApiRouting, ARenameCarriesTheLastRouteAcknowledgedOnTheOldName) {
  start(std::nullopt);
  std::string name = "Out 1";
  // Each round renames the output left by the round before, so the crosspoint is carried along a
  // chain of names.
  for (int round = 0; round < 30; ++round) {
    const std::string next = "Renamed " + std::to_string(round);
    std::atomic<int> answered{0};
    // Takes the name by copy, so this client stays on the old name for the whole round. It
    // alternates between the cameras and remembers the last source answered with 200. The loop has
    // no other end than a reply that is not 200, which comes once the rename has removed the old
    // name.
    auto router = std::async(std::launch::async, [&, name] {
      HttpClient client(server_->port());
      std::optional<std::string> acknowledged;
      for (int i = 0;; ++i) {
        const std::string source = i % 2 ? "CAM 2" : "CAM 1";
        Reply r = client.request("POST", "/route", kJson, R"({"dest":")" + name + R"(","source":")" + source + R"("})");
        if (r.status == 200) {
          acknowledged = source;
          ++answered;
          continue;
        }
        // The old output is gone.
        EXPECT_EQ(r.status, 404u) << r.body;
        return acknowledged;
      }
    });
    while (answered == 0) std::this_thread::sleep_for(1ms);
    // Delays of 0 to 4 ms let the rename fall at different points of the client's loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    Reply r = call("PATCH", "/destinations", R"({"op":"rename","from":")" + name + R"(","to":")" + next + R"("})");
    ASSERT_EQ(r.status, 200u) << r.body;
    // Waits until the client has met its 404, so no later route can change the answer.
    const auto last = router.get();
    std::optional<std::string> carried;
    for (const auto& d : engine_->destinations())
      if (d.name == next) carried = d.source;
    // As the sources alternate, a rename that copied the crosspoint just before the last
    // acknowledged route would carry the other camera and fail here.
    EXPECT_EQ(carried, last) << "round " << round;
    name = next;
  }
}

// A restart would lose the change: the reply says so, and the running state keeps it.
TEST_F(ApiRouting, AFailedSaveIsLoggedAnsweredAndTheChangeStillGoesThrough) {
  // A plain file in the place of a folder makes the save fail for whoever runs the test, which
  // removed write permission would not do for root.
  test::write_file(dir_ / "blocker", "a file where the folder should be");
  const auto file = dir_ / "blocker" / "vestrel-destinations.json";
  start(file);
  log::Capture logs;
  Reply r = call("POST", "/destinations", R"({"name":"Out 3"})");
  EXPECT_EQ(r.status, 500u);
  // What follows the prefix is the text of the system error, so only the start is compared.
  EXPECT_TRUE(r.body.starts_with(R"({"error":"applied but not saved: destinations io error: )")) << r.body;
  EXPECT_THAT(store_names(), ElementsAre("Out 1", "Out 2", "Out 3"));
  EXPECT_THAT(engine_names(), ElementsAre("Out 1", "Out 2", "Out 3"));
  bool logged = false;
  for (const auto& line : logs.lines()) {
    if (line.find("failed to persist destinations") == std::string::npos) continue;
    logged = line.find("ERROR") != std::string::npos && line.find("path=" + file.string()) != std::string::npos &&
             line.find("error=destinations io error: ") != std::string::npos;
  }
  EXPECT_TRUE(logged) << ::testing::PrintToString(logs.lines());
  // One addition publishes two events, and the failed save holds back neither. The concurrent test
  // counts on the same two for each addition.
  EXPECT_THAT(events(), ElementsAre(R"({"event":"destinations_changed"})", R"({"event":"destinations_changed"})"));
}

TEST_F(ApiRouting, ConcurrentNamelessAdditionsGetNamesOfTheirOwn) {
  start(std::nullopt);
  constexpr int kClients = 8;
  // Sized before the threads start, so each one writes an element of its own and no lock is
  // needed.
  std::vector<unsigned> statuses(kClients);
  {
    // The block ends by joining the threads, so the statuses are complete before they are read.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i)
      clients.emplace_back([&, i] { statuses[i] = call("POST", "/destinations", "{}").status; });
  }
  EXPECT_THAT(statuses, ::testing::Each(200u));
  auto names = store_names();
  // 2 + 8 = 10 names. The test must stop on any other count, because the next line steps over the
  // first two.
  ASSERT_EQ(names.size(), 2u + kClients);
  // Which client gets which number depends on timing, so the names are compared as sets. Two equal
  // names would shrink the set and fail against "Router Out 1" to "Router Out 8".
  std::set<std::string> added(names.begin() + 2, names.end());
  std::set<std::string> expected;
  for (int n = 1; n <= kClients; ++n) expected.insert("Router Out " + std::to_string(n));
  EXPECT_EQ(added, expected);
  auto served = engine_names();
  EXPECT_EQ(std::set<std::string>(served.begin(), served.end()), std::set<std::string>(names.begin(), names.end()));
  EXPECT_EQ(events().size(), 2u * kClients);
}

}  // namespace
}  // namespace vestrel::api
