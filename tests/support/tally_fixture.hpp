// In-process tally collectors on a fake clock: an engine with fixed source and destination
// names (whose source list can be held on a latch), the shared tally, the events and the
// `connected` flag, and an io_context run by two threads.
#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "fakes/tcp_peer.hpp"
#include "support/fake_clock.hpp"
#include "support/stub_engine.hpp"
#include "tally/collector.hpp"
#include "util/task.hpp"
#include "util/uuid.hpp"

namespace vestrel::test {

class NamesEngine : public StubEngine {
 public:
  NamesEngine(std::vector<std::string> sources, std::vector<std::string> dests) {
    for (auto& s : sources) sources_.push_back({util::uuid_v5_dns(s), s, "", {}});
    for (auto& d : dests) dests_.push_back({d, {}, {}, {}, {}, 0, ndi::OutputMode::Follow});
  }
  std::vector<ndi::SourceInfo> list_sources() override {
    std::unique_lock lock(mutex_);
    ++listed_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    return sources_;
  }
  std::vector<ndi::DestInfo> destinations() override { return dests_; }

  // While held, list_sources waits.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    cv_.notify_all();
  }
  bool wait_listed(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return listed_ >= n; });
  }
  int listed() {
    std::lock_guard lock(mutex_);
    return listed_;
  }

 private:
  std::vector<ndi::SourceInfo> sources_;
  std::vector<ndi::DestInfo> dests_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  int listed_ = 0;
};

class TallyFixture : public ::testing::Test {
 protected:
  TallyFixture() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~TallyFixture() override {
    task.abort();
    work_.reset();
    // Aborted tasks end at their next wait; the threads then run out of work.
    for (auto& t : threads_) t.join();
  }

  tally::CollectorHandles handles() { return {engine, tally, events, connected, clock}; }
  void start(boost::asio::awaitable<void> body) { task = util::spawn_task(io.get_executor(), std::move(body)); }

  TallyState state() const { return tally->snapshot(); }
  int changes() {
    int n = 0;
    while (auto got = rx.try_recv())
      if (auto* e = std::get_if<Event>(&*got); e && e->kind == Event::Kind::TallyChanged) ++n;
    return n;
  }

  boost::asio::io_context io;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<NamesEngine> engine = std::make_shared<NamesEngine>(std::vector<std::string>{"CAM 1", "CAM 2"},
                                                                      std::vector<std::string>{"D0"});
  Shared<TallyState> tally = std::make_shared<util::RwLocked<TallyState>>();
  EventSender events{256};
  EventReceiver rx = events.subscribe();
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
  util::TaskHandle task;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads_;
};

// The tally with `program` direct sources and `preview` outputs, for comparisons.
inline TallyState tally_of(std::vector<std::pair<std::string, Tally>> direct,
                           std::vector<std::pair<std::string, Tally>> outputs = {}) {
  TallyState s;
  for (auto& [k, v] : direct) s.direct[k] = v;
  for (auto& [k, v] : outputs) s.outputs[k] = v;
  return s;
}

}  // namespace vestrel::test
