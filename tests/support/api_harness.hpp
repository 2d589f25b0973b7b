// The process's router over a given engine with every routing store, served on a free loopback
// port, the store files in a fresh folder: requests with the test token, the events published
// since the last look, and the files as written.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "router/amplifiers.hpp"
#include "api/http/router.hpp"
#include "config/config.hpp"
#include "router/destinations.hpp"
#include "router/nicknames.hpp"
#include "router/salvos.hpp"
#include "router/source_failover.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"

namespace vestrel::test {

class ApiHarness {
 public:
  // `dests` are the destinations of the store (the engine serves its own); the store files
  // live in `dir()` unless `files` is false.
  explicit ApiHarness(std::shared_ptr<ndi::NdiBackend> engine, std::vector<std::string> dests = {}, bool files = true) {
    state = token_state("t");
    auto cfg = std::make_shared<Config>(*state.config);
    if (files) {
      cfg->amplifiers_path = dir_ / "vestrel-amplifiers.json";
      cfg->failovers_path = dir_ / "vestrel-failover.json";
      cfg->failover_config_path = dir_ / "vestrel-failover-config.json";
      cfg->salvos_path = dir_ / "vestrel-salvos.json";
      cfg->nicknames_path = dir_ / "vestrel-nicknames.json";
    }
    state.config = cfg;
    state.backend = std::move(engine);
    Destinations d;
    for (const auto& name : dests) EXPECT_TRUE(d.add(name));
    state.destinations = std::make_shared<util::RwLocked<Destinations>>(std::move(d));
    state.nicknames = std::make_shared<util::RwLocked<Nicknames>>();
    state.salvos = std::make_shared<util::RwLocked<Salvos>>();
    state.amplifiers = std::make_shared<util::RwLocked<Amplifiers>>();
    state.failovers = std::make_shared<util::RwLocked<Failovers>>();
    events_.emplace(state.events.subscribe());
    server_ = std::make_unique<TestServer>(api::app(state), api::ServeOptions{}, 4);
  }
  ~ApiHarness() { server_.reset(); }

  Reply call(std::string_view method, std::string_view path, std::string_view body) {
    HttpClient client(server_->port());
    return client.request(method, path, {{"authorization", "Bearer t"}, {"content-type", "application/json"}}, body);
  }
  Reply get(std::string_view path) {
    HttpClient client(server_->port());
    return client.get(path, {{"authorization", "Bearer t"}});
  }

  // The events published since the last call, in their JSON form.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    while (auto r = events_->try_recv())
      if (auto* e = std::get_if<Event>(&*r)) out.push_back(e->to_json());
    return out;
  }

  // A store file's text; empty when it was never written.
  std::string file(std::string_view name) const { return read_file(dir_ / name); }
  const TempDir& dir() const { return dir_; }
  std::uint16_t port() const { return server_->port(); }

  AppState state;

 private:
  TempDir dir_;
  std::optional<EventReceiver> events_;
  std::unique_ptr<TestServer> server_;
};

// A request sent from a thread of its own when `hook` runs (a test engine's hook at the start
// of a change), given time to reach its handler before the change goes on; its reply once it
// has come. An endpoint that holds the change's turn makes the request wait for the change.
class RequestDuring {
 public:
  RequestDuring(std::function<void()>& hook, std::function<Reply()> request) {
    hook = [this, request = std::move(request)] {
      thread_ = std::thread([this, request] { reply_ = request(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
  }
  ~RequestDuring() {
    if (thread_.joinable()) thread_.join();
  }
  RequestDuring(const RequestDuring&) = delete;
  RequestDuring& operator=(const RequestDuring&) = delete;

  Reply reply() {
    if (thread_.joinable()) thread_.join();
    return reply_;
  }

 private:
  std::thread thread_;
  Reply reply_;
};

}  // namespace vestrel::test
