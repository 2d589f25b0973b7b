// One box of a redundant pair in process: every mirrored store with its file in a fresh
// folder, a failover manager of the given role and secret, the pair engine, the events
// published since the last look, and the router served on a free loopback port.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/http/router.hpp"
#include "config/config.hpp"
#include "control/source_slots.hpp"
#include "ha/failover_manager.hpp"
#include "network/access.hpp"
#include "router/amplifiers.hpp"
#include "router/destinations.hpp"
#include "router/nicknames.hpp"
#include "router/salvos.hpp"
#include "router/source_failover.hpp"
#include "config/settings.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/pair_engine.hpp"

namespace vestrel::test {

// Builds an application state around a `PairEngine` and, if asked, serves it over HTTP, so a test
// can send requests to one box and then inspect its engine, stores, files and events. The
// constructor fills the state first, then subscribes to events, and starts the server last, so
// that requests meet a complete state and their events are received. The destructor stops the
// failover sync before it takes the server down.
class PairHarness {
 public:
  struct Options {
    FailoverRole role = FailoverRole::Backup;
    std::string secret = "s3cret";
    std::string peer;
    std::vector<std::string> dests = {"D0", "D1"};
    // Without the server, `call`, `peer_call` and `port` must not be used, as they dereference it.
    bool serve = true;
    // Handed to the failover manager; a test can pass its own to control the manager's waits.
    std::shared_ptr<const util::WaitClock> clock = util::steady_wait_clock();
  };

  explicit PairHarness(Options o) : engine(std::make_shared<PairEngine>(o.dests)) {
    state = token_state("t");
    // A copy, so that the paths can be set here without touching the config `token_state`
    // returned.
    auto cfg = std::make_shared<Config>(*state.config);
    cfg->config_dir = dir_.path();
    cfg->access_state_path = dir_ / "vestrel-access.json";
    cfg->nicknames_path = dir_ / "vestrel-nicknames.json";
    cfg->salvos_path = dir_ / "vestrel-salvos.json";
    cfg->source_slots_path = dir_ / "vestrel-source-slots.json";
    cfg->destinations_path = dir_ / "vestrel-destinations.json";
    cfg->amplifiers_path = dir_ / "vestrel-amplifiers.json";
    state.config = cfg;
    state.backend = engine;
    Destinations d;
    // The same names the engine was built with, so the store and the engine start out agreeing.
    for (const auto& name : o.dests) d.add(name);
    state.destinations = std::make_shared<util::RwLocked<Destinations>>(std::move(d));
    state.access = std::make_shared<util::RwLocked<AccessConfig>>();
    state.nicknames = std::make_shared<util::RwLocked<Nicknames>>();
    state.salvos = std::make_shared<util::RwLocked<Salvos>>();
    state.amplifiers = std::make_shared<util::RwLocked<Amplifiers>>();
    state.failovers = std::make_shared<util::RwLocked<Failovers>>();
    state.source_slots = std::make_shared<util::RwLocked<SourceSlots>>();
    Settings settings;
    // Role, peer and secret go into the settings as well as the manager below; the two must match.
    settings.failover = {o.role, o.peer, o.secret};
    state.settings = std::make_shared<util::RwLocked<Settings>>(settings);
    state.failover = FailoverManager::create(o.role, o.peer, o.secret, o.clock);
    events_.emplace(state.events.subscribe());
    if (o.serve) server_ = std::make_unique<TestServer>(api::app(state), api::ServeOptions{}, 4);
  }
  ~PairHarness() {
    if (state.failover) state.failover->stop_sync();
    server_.reset();
  }

  Reply call(std::string_view method, std::string_view path, std::string_view body, Fields headers = {}) {
    // A new client for each call, so no connection state carries over between requests.
    HttpClient client(server_->port());
    headers.push_back({"content-type", "application/json"});
    return client.request(method, path, headers, body);
  }
  Reply peer_call(std::string_view method, std::string_view path, std::string_view body = {}) {
    // Sends the default of `Options::secret`, not the one this box was given; a box with another
    // secret sees a mismatch.
    return call(method, path, body, {{"x-peer-secret", "s3cret"}});
  }

  // The events published since the last call, in their JSON form.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    // Drains without waiting; received items that are not an `Event` are dropped.
    while (auto r = events_->try_recv())
      if (auto* e = std::get_if<Event>(&*r)) out.push_back(e->to_json());
    return out;
  }

  std::string file(std::string_view name) const { return read_file(dir_ / name); }
  std::filesystem::file_time_type mtime(std::string_view name) const {
    std::error_code ec;
    // With an error code a missing file does not throw: the result is `file_time_type::min()`.
    return std::filesystem::last_write_time(dir_ / name, ec);
  }
  const TempDir& dir() const { return dir_; }
  std::uint16_t port() const { return server_->port(); }

  std::shared_ptr<PairEngine> engine;
  AppState state;

 private:
  TempDir dir_;
  std::optional<EventReceiver> events_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace vestrel::test
