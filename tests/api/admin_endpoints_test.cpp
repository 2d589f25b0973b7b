// The settings, health and update-check endpoints in-process behind the real router: the
// normalising steps and refusals with their exact texts, what a PUT applies (only changed
// sections, seen through the engine, the files, the managers and the events), the view that
// never shows a secret, and overlapping PUTs that stay whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "network/access.hpp"
#include "api/admin_endpoints.hpp"
#include "api/http/router.hpp"
#include "config/config.hpp"
#include "control/source_slots.hpp"
#include "router/destinations.hpp"
#include "router/nicknames.hpp"
#include "ha/failover_manager.hpp"
#include "util/log.hpp"
#include "network/discovery.hpp"
#include "config/settings.hpp"
#include "router/source_failover.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/stub_engine.hpp"
#include "tally/manager.hpp"

namespace vestrel::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Fields;
using test::HttpClient;
using test::Reply;

// Sends requests over HTTP to an in-process server and checks both the reply and what lies behind
// it: stores, saved files, managers, the engine's call count and published events. start() must
// come first in a test, since it builds the state, the event subscription and the server. The test
// and the server share the stores and managers through shared pointers, so a test can write a
// store directly and see the effect in the next reply. Events pile up until drain_events() empties
// the receiver, so a check after a drain covers only later requests.
const Fields kJson = {{"authorization", "Bearer t"}, {"content-type", "application/json"}};

// The server calls into this engine from its own threads while the test thread resets the counter
// or swaps the reports, hence the atomic and the mutex.
class CountingEngine : public test::StubEngine {
 public:
  void apply_access(const ndi::FinderAccess&) override { ++applied; }
  std::vector<ndi::SourceInfo> list_sources() override { return {{"id1", "CAM 1", "", {}}, {"id2", "CAM 2", "", {}}}; }
  std::vector<ndi::DestInfo> destinations() override {
    std::lock_guard lock(mutex);
    return reports;
  }
  void report(std::vector<ndi::DestInfo> r) {
    std::lock_guard lock(mutex);
    reports = std::move(r);
  }
  std::atomic<int> applied{0};
  std::mutex mutex;
  std::vector<ndi::DestInfo> reports;
};

class AdminEndpoints : public ::testing::Test {
 protected:
  // `stored` goes into the settings store and also into the discovery and failover managers, so
  // that they agree before the first PUT. The stores are created before the managers that take
  // them.
  void start(Settings stored = {}) {
    state_ = test::token_state("t");
    auto cfg = std::make_shared<Config>(*state_.config);
    // This is the port the collision refusals compare with, not the one listened on: clients
    // connect to server_->port().
    cfg->bind = util::SocketAddr::loopback(8088);
    cfg->settings_path = dir_ / "vestrel-settings.json";
    cfg->access_state_path = dir_ / "vestrel-access.json";
    cfg->config_dir = dir_.path();
    config_ = cfg;
    state_.config = cfg;
    state_.backend = engine_;
    state_.settings = std::make_shared<util::RwLocked<Settings>>(stored);
    state_.access = std::make_shared<util::RwLocked<AccessConfig>>();
    state_.destinations = std::make_shared<util::RwLocked<Destinations>>();
    state_.failovers = std::make_shared<util::RwLocked<Failovers>>();
    state_.tally = std::make_shared<util::RwLocked<TallyState>>();
    state_.nicknames = std::make_shared<util::RwLocked<Nicknames>>();
    state_.source_slots = std::make_shared<util::RwLocked<SourceSlots>>();
    // The manager is not handed stored.tally, so tests compare its switcher address with the one
    // read just before a request.
    state_.tally_manager = TallyManager::create(engine_, state_.tally, state_.events);
    state_.discovery = std::make_shared<DiscoveryManager>(io_.get_executor(), std::nullopt,
                                                         DiscoveryHandle::unmanaged(stored.discovery.server_addr));
    state_.failover = FailoverManager::create(stored.failover.role, stored.failover.peer_addr, stored.failover.peer_secret);
    // Subscribed before the server exists, so no request can publish an event that the receiver
    // misses.
    events_.emplace(state_.events.subscribe());
    server_ = std::make_unique<test::TestServer>(app(state_), ServeOptions{}, 4);
  }
  // The state goes first: its tally collector runs on a strand of the server's io_context,
  // which must outlive it.
  void TearDown() override {
    state_ = AppState{};
    server_.reset();
  }

  // Each call opens its own client, which lets OverlappingPutsStayWhole use it from many threads
  // at once.
  Reply put(std::string_view body) {
    HttpClient c(server_->port());
    return c.request("PUT", "/settings", kJson, body);
  }
  // A wrong status is recorded without stopping the test, and a body that is not JSON gives a
  // discarded value instead of an exception, so the caller's own checks still run and fail.
  json get_json(std::string_view path) {
    HttpClient c(server_->port());
    Reply r = c.get(path, kJson);
    EXPECT_EQ(r.status, 200u) << path << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Every event published so far, as JSON texts.
  std::vector<std::string> drain_events() {
    std::vector<std::string> out;
    // Reads until the receiver is empty; whatever is not an Event is skipped rather than ending
    // the loop.
    while (auto got = events_->try_recv()) {
      if (auto* e = std::get_if<Event>(&*got)) out.push_back(e->to_json());
    }
    return out;
  }

  boost::asio::io_context io_;  // the discovery manager's: it starts no child here
  test::TempDir dir_;
  std::shared_ptr<CountingEngine> engine_ = std::make_shared<CountingEngine>();
  std::shared_ptr<Config> config_;
  AppState state_;
  // Optional because a receiver can only come from the subscription made in start().
  std::optional<EventReceiver> events_;
  std::unique_ptr<test::TestServer> server_;
};

// Fills all three sections, with a peer secret and a switcher password, so that a test can tell
// kept values from defaults and search replies for the secrets.
Settings stored_pair() {
  Settings s;
  s.failover = {FailoverRole::Primary, "10.0.0.2:8088", "s3cret"};
  s.tally = {SwitcherKind::Obs, "10.0.0.9", 4455, "obs-pass"};
  s.discovery = {false, "10.0.0.5:5959", ""};
  return s;
}

TEST_F(AdminEndpoints, RefusalsWithTheirExactTexts) {
  start();
  struct Case {
    std::string body;
    unsigned status;
    std::string reply;  // the whole body, or its start for a 422
  };
  // A value of the wrong type or range for its field is a 422 from reading the body; a readable
  // body with unacceptable settings is a 400. The third row breaks two rules at once, both ports
  // being 8088 like the HTTP port, and the answer shows that the settings are validated in
  // themselves before they are compared with the HTTP port.
  for (const auto& c : std::initializer_list<Case>{
           {R"({"swp08_port":8088})", 400, R"({"error":"SW-P-08 port 8088 collides with the HTTP port"})"},
           {R"({"videohub_port":8088})", 400, R"({"error":"Videohub port 8088 collides with the HTTP port"})"},
           {R"({"swp08_port":8088,"videohub_port":8088})", 400,
            R"({"error":"invalid settings: SW-P-08 and Videohub ports must differ"})"},
           {R"({"failover":{"role":"primary","peer_addr":"10.0.0.2:8088"}})", 400,
            R"({"error":"invalid settings: a Primary/Backup/Processor needs a peer secret"})"},
           {R"({"tally":{"kind":"vmix","host":"a b"}})", 400,
            R"({"error":"invalid settings: switcher host is empty or malformed"})"},
           {R"({"tally":{"port":"x"}})", 422, "Failed to deserialize the JSON body into the target type: tally.port: "},
           {R"({"tally":{"kind":"VMIX"}})", 422, "Failed to deserialize the JSON body into the target type: tally.kind: "},
           {R"({"swp08_port":70000})", 422, "Failed to deserialize the JSON body into the target type: swp08_port: "},
           // Discovery servers are listed comma-separated in ndi-config.v1.json.
           {R"({"discovery":{"server_addr":"10.0.0.9,10.6.6.6"}})", 400,
            R"({"error":"discovery.server_addr: contains a comma"})"},
       }) {
    Reply r = put(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // Only the text up to the field's path is fixed here; the reason that follows may vary.
    if (c.status == 422) {
      EXPECT_THAT(r.body, ::testing::StartsWith(c.reply)) << c.body;
    } else {
      EXPECT_EQ(r.body, c.reply) << c.body;
    }
  }
  // Checked once after the loop: if a single row had published, saved or stored something, it
  // would show here.
  EXPECT_THAT(drain_events(), ::testing::IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "vestrel-settings.json"));
  EXPECT_EQ(state_.settings->snapshot(), Settings{});
}

TEST_F(AdminEndpoints, NormalisesBeforeStoringAndNeverShowsSecrets) {
  start(stored_pair());
  json before = get_json("/settings");
  // The whole object is compared, so an extra key, such as the secret itself, would fail.
  EXPECT_EQ(before["settings"]["failover"], json({{"peer_addr", "10.0.0.2:8088"}, {"peer_secret_set", true}, {"role", "primary"}}));
  EXPECT_EQ(before["settings"]["tally"]["password_set"], true);
  EXPECT_EQ(before["can_host_discovery"], false);
  EXPECT_EQ(before["failover_status"]["role"], "primary");
  const std::string text = before.dump();
  // Searching the full text also covers the parts outside `settings`, such as failover_status.
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("obs-pass"), std::string::npos);

  // The view sent back keeps the stored secret and OBS password, and changes nothing.
  engine_->applied = 0;
  Reply same = put(before["settings"].dump());
  ASSERT_EQ(same.status, 200u) << same.body;
  EXPECT_EQ(state_.settings->snapshot(), stored_pair());
  // The discovery section is the same as before, so neither the engine nor the NDI configuration
  // file is touched.
  EXPECT_EQ(engine_->applied, 0);
  // A PUT that changes nothing still announces settings_changed, but no failover_changed.
  EXPECT_THAT(drain_events(), ::testing::ElementsAre(R"({"event":"settings_changed"})"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "vestrel-settings.json"));  // saved all the same
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ndi-config.v1.json"));
  EXPECT_FALSE(json::parse(same.body).contains("can_host_discovery"));

  Reply r = put(R"({"discovery":{"manage":true,"server_addr":"  "},"tsl_addr":"   ",
                    "tally":{"kind":"vmix","host":"mixer","password":"pw"},
                    "failover":{"role":"standalone","peer_secret":"leak"}})");
  ASSERT_EQ(r.status, 200u) << r.body;
  Settings now = state_.settings->snapshot();
  EXPECT_EQ(now.discovery.server_addr, "127.0.0.1:5959");
  EXPECT_FALSE(now.tsl_addr);
  EXPECT_EQ(now.tally.password, "");
  EXPECT_EQ(now.failover.peer_secret, "");
  json reply = json::parse(r.body);
  EXPECT_EQ(reply["settings"]["tsl_addr"], nullptr);
  EXPECT_EQ(reply["settings"]["failover"]["peer_secret_set"], false);
  EXPECT_EQ(reply["settings"]["tally"]["password_set"], false);
  // The request asked for a managed server, but this setup cannot host one (can_host_discovery is
  // false above), so the status reports it as neither managed nor running.
  EXPECT_EQ(reply["discovery_status"], json({{"addr", "127.0.0.1:5959"}, {"managed", false}, {"running", false}}));
  EXPECT_EQ(reply["failover_status"],
            json({{"in_sync", false}, {"peer_addr", ""}, {"peer_up", false}, {"role", "standalone"}, {"state", "active"}}));
  EXPECT_EQ(r.body.find("leak"), std::string::npos);
  EXPECT_EQ(test::read_file(dir_ / "vestrel-settings.json").find("leak"), std::string::npos);
}

TEST_F(AdminEndpoints, AppliesOnlyTheSectionsThatChanged) {
  start(stored_pair());
  // The steps build on each other: each starts from the settings that the one before it left in
  // the store.
  struct Step {
    std::string change;  // JSON merged over the stored settings
    int applies;         // engine apply_access calls
    std::vector<std::string> events;
    std::optional<std::string> tally_addr;
  };
  const std::string kSettings = R"({"event":"settings_changed"})";
  const std::string kFailover = R"({"event":"failover_changed"})";
  for (const auto& s : std::initializer_list<Step>{
           {R"({"videohub_port":9990})", 0, {kSettings}, std::nullopt},
           {R"({"discovery":{"server_addr_backup":"10.0.0.6:5959"}})", 1, {kSettings}, std::nullopt},
           {R"({"tally":{"kind":"vmix","host":"mixer","port":8099}})", 0, {kSettings}, "mixer:8099"},
           {R"({"tally":{"kind":"tricaster","host":"tc:5951"}})", 0, {kSettings}, "tc:5951"},
           {R"({"failover":{"role":"backup","peer_addr":"10.0.0.3:8088"}})", 0, {kFailover, kSettings}, std::nullopt},
       }) {
    SCOPED_TRACE(s.change);
    // The full document is sent so that only the step's own section differs from the store.
    // merge_patch goes into nested objects, so naming one key of a section leaves its other keys
    // alone; the dump and parse convert from the ordered JSON type to the plain one.
    json body = json::parse(to_ordered_json(state_.settings->snapshot()).dump());
    body.merge_patch(json::parse(s.change));
    engine_->applied = 0;
    // A step without a tally_addr expects the switcher address to stay as it was, so it is read
    // before the request.
    const auto addr_before = state_.tally_manager->switcher_address();
    Reply r = put(body.dump());
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(engine_->applied, s.applies);
    // The order counts: failover_changed comes before the settings_changed of the same request.
    EXPECT_EQ(drain_events(), s.events);
    // With host mixer and port 8099 the address is mixer:8099; the host tc:5951 brings its own
    // port, and no second one is added.
    EXPECT_EQ(state_.tally_manager->switcher_address(), s.tally_addr ? s.tally_addr : addr_before);
  }
  // The discovery change reached the access store, its file and the NDI config file.
  EXPECT_EQ(state_.access->snapshot().discovery_server, "10.0.0.5:5959");
  // The access store was empty after start(), so the main address checked above, which no step
  // changed, shows that a change to the backup alone carries both addresses over.
  EXPECT_EQ(state_.access->snapshot().discovery_server_backup, "10.0.0.6:5959");
  EXPECT_NE(test::read_file(dir_ / "ndi-config.v1.json").find("10.0.0.6:5959"), std::string::npos);
  EXPECT_NE(test::read_file(dir_ / "vestrel-access.json").find("10.0.0.6:5959"), std::string::npos);
  EXPECT_EQ(state_.discovery->status().addr, "10.0.0.5:5959");
  auto fo = state_.failover->status();
  EXPECT_EQ(fo.role, FailoverRole::Backup);
  // A pair member with a peer takes its new role's state at its next meeting with the peer.
  EXPECT_TRUE(fo.standby || state_.failover->deciding());
  EXPECT_EQ(state_.failover->peer_secret(), "s3cret");  // kept from the stored settings
}

TEST_F(AdminEndpoints, FailedSavesAreLoggedAndAnsweredTheChangeStands) {
  start();
  std::filesystem::create_directories(dir_ / "vestrel-settings.json");  // a folder: cannot be replaced
  std::filesystem::create_directories(dir_ / "vestrel-access.json");
  log::Capture logs;
  // A discovery change is needed here, because it makes the request save the access state as well
  // as the settings.
  Reply r = put(R"({"discovery":{"server_addr":"10.0.0.7:5959"}})");
  ASSERT_EQ(r.status, 500u) << r.body;
  // Both saves fail and both are logged, but the reply opens with the settings failure.
  EXPECT_TRUE(r.body.starts_with(R"({"error":"applied but not saved: settings io error: )")) << r.body;
  EXPECT_TRUE(logs.contains("failed to persist settings"));
  EXPECT_TRUE(logs.contains("failed to persist access state"));
  EXPECT_EQ(get_json("/settings")["settings"]["discovery"]["server_addr"], "10.0.0.7:5959");
}

TEST_F(AdminEndpoints, OverlappingPutsStayWhole) {
  start();
  // The two bodies differ in every section they name, so a mixture of them would show up in the
  // final state.
  const std::string a = R"({"discovery":{"server_addr":"10.0.0.1:5959"},"tally":{"kind":"vmix","host":"mixer-a"},
                            "failover":{"role":"primary","peer_addr":"10.0.0.11:8088","peer_secret":"x"}})";
  const std::string b = R"({"discovery":{"server_addr":"10.0.0.2:5959"},"tally":{"kind":"vmix","host":"mixer-b"},
                            "failover":{"role":"backup","peer_addr":"10.0.0.12:8088","peer_secret":"x"}})";
  std::vector<std::thread> clients;
  // Eight requests carry each body. Which one is applied last is left to chance, so the checks
  // below first find the winner and then expect every manager to match it.
  for (int i = 0; i < 16; ++i) clients.emplace_back([&, i] { EXPECT_EQ(put(i % 2 ? b : a).status, 200u); });
  for (auto& t : clients) t.join();
  json s = get_json("/settings");
  const bool is_a = s["settings"]["discovery"]["server_addr"] == "10.0.0.1:5959";
  EXPECT_EQ(s["discovery_status"]["addr"], is_a ? "10.0.0.1:5959" : "10.0.0.2:5959");
  EXPECT_EQ(s["failover_status"]["role"], is_a ? "primary" : "backup");
  // Neither body gives a port; 8099 is filled in for vmix.
  EXPECT_EQ(state_.tally_manager->switcher_address(), is_a ? "mixer-a:8099" : "mixer-b:8099");
  // Each PUT's events side by side: a failover_changed is always directly followed by the
  // settings_changed of the same request.
  auto ev = drain_events();
  // One for each request, even where it repeats the stored settings. The number of
  // failover_changed events depends on the order the requests ran in, so it is not fixed.
  EXPECT_EQ(std::count(ev.begin(), ev.end(), R"({"event":"settings_changed"})"), 16);
  for (std::size_t i = 0; i < ev.size(); ++i) {
    if (ev[i] == R"({"event":"failover_changed"})") {
      // Stops the test before ev[i + 1] would read past the end.
      ASSERT_LT(i + 1, ev.size());
      EXPECT_EQ(ev[i + 1], R"({"event":"settings_changed"})") << i;
    }
  }
}

TEST_F(AdminEndpoints, HealthSummary) {
  start();
  // A failing ASSERT only leaves the lambda, not the test; the destination count below would then
  // be wrong too.
  state_.destinations->write([](Destinations& d) { ASSERT_TRUE(d.add("Out 1")); });
  json h = get_json("/healthz");
  EXPECT_EQ(h["status"], "ok");
  EXPECT_EQ(h["version"], "0.1.0");
  EXPECT_EQ(h["git_hash"], "unknown");
  EXPECT_EQ(h["sources"], 2);
  EXPECT_EQ(h["destinations"], 1);
  EXPECT_EQ(h["preview_active"], false);
  EXPECT_EQ(h["directed_connect"], false);
  EXPECT_EQ(h["failover"]["state"], "active");
  // Fixes the number of keys, so a new field in /healthz has to be counted here. mirror_refused is
  // left out while there is no refusal.
  EXPECT_EQ(h.size(), 12u);
  // Public: no credential needed.
  HttpClient c(server_->port());
  EXPECT_EQ(c.get("/healthz").status, 200u);
  // A peer refusing the box's pushes is shown while it lasts.
  state_.failover->set_push_refusal("413 Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(get_json("/healthz")["mirror_refused"], "413 Failed to buffer the request body: length limit exceeded");
  state_.failover->set_push_refusal(std::nullopt);
  EXPECT_FALSE(get_json("/healthz").contains("mirror_refused"));
}

// A destination whose routing output the runtime refused: listed in /healthz, offline in the
// control-surface state, its tally off there and on the source it carries.
TEST_F(AdminEndpoints, ADestinationOffTheNetworkIsShownSo) {
  // Kept in a local so that the test can change one flag and report the list again. Out 1 leaves
  // on_network at its default and is expected online.
  std::vector<ndi::DestInfo> reports = {{.name = "Out 1", .source = "CAM 1"},
                                        {.name = "Out 2", .source = "CAM 2", .on_network = false}};
  engine_->report(reports);
  start();
  // The names must be the same as in the engine's report and in the tally below, since that is all
  // that ties the three together here.
  state_.destinations->write([](Destinations& d) {
    ASSERT_TRUE(d.add("Out 1"));
    ASSERT_TRUE(d.add("Out 2"));
  });
  TallyState on_air;
  // The pair is program, then preview: {true, false} is shown as program on, preview off. Out 2
  // has both lit, so seeing it dark below can only come from its being off the network.
  on_air.outputs["Out 1"] = {true, false};
  on_air.outputs["Out 2"] = {true, true};
  state_.tally->replace(on_air);

  EXPECT_EQ(get_json("/healthz")["destinations_off_network"], json::array({"Out 2"}));
  const json doc = get_json("/companion/state");
  ASSERT_EQ(doc["destinations"].size(), 2u) << doc;
  const json on = {{"preview", false}, {"program", true}};
  const json off = {{"preview", false}, {"program", false}};
  EXPECT_EQ(doc["destinations"][0]["online"], true);
  EXPECT_EQ(doc["destinations"][0]["tally"], on);
  EXPECT_EQ(doc["destinations"][1]["online"], false);
  EXPECT_EQ(doc["destinations"][1]["tally"], off);
  // The routing is still shown while the destination is offline; only its tally is held back.
  EXPECT_EQ(doc["destinations"][1]["current_source"], "CAM 2");
  ASSERT_EQ(doc["sources"].size(), 2u) << doc;
  EXPECT_EQ(doc["sources"][0]["name"], "CAM 1");
  EXPECT_EQ(doc["sources"][0]["tally"], on);
  // CAM 2 feeds only Out 2, so it goes dark with it, while CAM 1 stays lit through Out 1.
  EXPECT_EQ(doc["sources"][1]["tally"], off);

  // Back on the network: gone from /healthz, online, its tally back.
  reports[1].on_network = true;
  engine_->report(reports);
  EXPECT_FALSE(get_json("/healthz").contains("destinations_off_network"));
  const json back = get_json("/companion/state");
  EXPECT_EQ(back["destinations"][1]["online"], true);
  // The tally store was not written again: the stored {true, true} was only hidden while the
  // destination was offline.
  EXPECT_EQ(back["destinations"][1]["tally"], (json{{"preview", true}, {"program", true}}));
}

TEST_F(AdminEndpoints, UpdateCheckWithoutUrl) {
  start();
  HttpClient c(server_->port());
  Reply r = c.get("/update/check", kJson);
  EXPECT_EQ(r.status, 200u);
  // No update URL is set, so `checked` is false and update_available says nothing about newer
  // versions. The body is compared as text, key order included.
  EXPECT_EQ(r.body, R"({"current_version":"0.1.0","current_build_date":"2026-07-02","checked":false,"update_available":false})");
}

}  // namespace
}  // namespace vestrel::api
