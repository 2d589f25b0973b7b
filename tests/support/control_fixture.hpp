// Shared pieces of the control-protocol tests, benchmark and fuzz targets: a small engine with a
// settable source list that records the routes it is given, a router built around it and a
// runtime for in-process servers.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tcp_client.hpp"
#include "stub_engine.hpp"

#include "control/view.hpp"
#include "control/frame.hpp"
#include "router/destinations.hpp"
#include "ndi/backend.hpp"
#include "control/source_slots.hpp"
#include "app/state.hpp"
#include "util/uuid.hpp"

namespace vestrel::test {

class TestEngine : public StubEngine {
 public:
  void set_sources(const std::vector<std::string>& names) {
    std::lock_guard lock(mutex_);
    sources_.clear();
    for (const auto& n : names) sources_.push_back({util::uuid_v5_dns(n), n, "", {}});
  }
  // Every route and clear in call order: (destination, source or "" for a clear).
  std::vector<std::pair<std::string, std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void refuse_routes(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_ = refuse;
  }
  std::optional<std::string> routed(std::string_view dest) const {
    std::lock_guard lock(mutex_);
    for (const auto& d : dests_)
      if (d.name == dest) return d.source;
    return std::nullopt;
  }

  std::vector<ndi::SourceInfo> list_sources() override {
    std::lock_guard lock(mutex_);
    return sources_;
  }
  std::vector<ndi::DestInfo> destinations() override {
    std::lock_guard lock(mutex_);
    return dests_;
  }
  ndi::NdiResult<> add_destination(std::string_view name) override {
    std::lock_guard lock(mutex_);
    for (const auto& d : dests_)
      if (d.name == name) return {};
    ndi::DestInfo d;
    d.name = std::string(name);
    dests_.push_back(std::move(d));
    return {};
  }
  ndi::NdiResult<> remove_destination(std::string_view name) override {
    std::lock_guard lock(mutex_);
    std::erase_if(dests_, [&](const auto& d) { return d.name == name; });
    return {};
  }
  ndi::NdiResult<> route(std::string_view dest, std::string_view source) override { return set(dest, source); }
  ndi::NdiResult<> clear(std::string_view dest) override { return set(dest, ""); }

 private:
  ndi::NdiResult<> set(std::string_view dest, std::string_view source) {
    std::lock_guard lock(mutex_);
    if (refuse_) return std::unexpected(ndi::NdiError::rejected("refused by test"));
    for (auto& d : dests_) {
      if (d.name != dest) continue;
      d.source = source.empty() ? std::nullopt : std::optional<std::string>(source);
      calls_.emplace_back(dest, source);
      return {};
    }
    return std::unexpected(ndi::NdiError::not_found("destination \"" + std::string(dest) + "\""));
  }

  mutable std::mutex mutex_;
  std::vector<ndi::SourceInfo> sources_;
  std::vector<ndi::DestInfo> dests_;
  std::vector<std::pair<std::string, std::string>> calls_;
  bool refuse_ = false;
};

// The router's shared handles around one test engine.
struct Router {
  std::shared_ptr<TestEngine> engine = std::make_shared<TestEngine>();
  Shared<Destinations> destinations = std::make_shared<util::RwLocked<Destinations>>();
  Shared<SourceSlots> slots = std::make_shared<util::RwLocked<SourceSlots>>();
  EventSender events{kEventCapacity};
  std::optional<std::filesystem::path> slots_path;

  ControlContext ctx() const { return ControlContext(engine, destinations, slots, slots_path, events); }

  // Destinations in the list and in the engine.
  void add_dests(const std::vector<std::string>& names) {
    for (const auto& n : names) {
      destinations->write([&](Destinations& d) { (void)d.add(n); });
      (void)engine->add_destination(n);
    }
  }
  // The sources, numbered in this order.
  void number_sources(const std::vector<std::string>& names) {
    engine->set_sources(names);
    (void)ctx().source_map();
  }
};

// The runtime the servers of one test run on.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 2) : work_(boost::asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        io_.run();
        ++returned_;
      });
    }
  }
  // Stops the servers and lets every connection end on its own (the clients are closed by
  // now), so no coroutine is torn down half-way; a runtime that does not drain is stopped.
  ~Runtime() {
    for (auto& t : tasks_) t.abort();
    work_.reset();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (returned_ < threads_.size() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // Aborts every server started so far, as the process does at shutdown.
  void stop_servers() {
    for (auto& t : tasks_) t.abort();
  }

  // Starts a server with `spawn` on port 0 of loopback and returns its port.
  template <class Spawn>
  std::uint16_t start(Spawn spawn, const ControlContext& ctx, control_server::ServerOptions opts = {}) {
    auto bound = std::make_shared<std::promise<util::SocketAddr>>();
    auto fut = bound->get_future();
    opts.on_listening = [bound](const util::SocketAddr& a) { bound->set_value(a); };
    tasks_.push_back(spawn(executor(), ctx, util::SocketAddr::loopback(0), opts));
    return fut.get().port;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> returned_{0};
  std::vector<util::TaskHandle> tasks_;
};


}  // namespace vestrel::test
