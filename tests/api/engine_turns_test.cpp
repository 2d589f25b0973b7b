// The engine's turns: a change that waits inside the engine holds neither the server's only
// thread nor any other output; a quick crosspoint is switched at once unless its output has a
// turn in flight, and then lands after it; two connections routing one output each get what
// the engine did for them, announced in the order it did it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "api/http/router.hpp"
#include "control/source_slots.hpp"
#include "control/videohub/server.hpp"
#include "control/view.hpp"
#include "router/destinations.hpp"
#include "support/await.hpp"
#include "support/http_client.hpp"
#include "support/stub_engine.hpp"
#include "util/serial.hpp"

namespace vestrel::api {
namespace {

using namespace std::chrono_literals;
using test::HttpClient;
using test::Reply;

// Changes of "Out 1" wait until the test opens their gate (mode changes the first, routes the
// second); every change is written down in the order the engine saw it.
class GatedEngine : public test::StubEngine {
 public:
  ndi::NdiResult<> route(std::string_view dest, std::string_view source) override {
    note("route " + std::string(dest) + " " + std::string(source));
    if (dest == "Out 1") pass(1);
    return {};
  }
  // Every switch is quick here: one made at once is written down with a "!".
  std::optional<ndi::NdiResult<>> route_now(std::string_view dest, std::string_view source) override {
    note("route! " + std::string(dest) + " " + std::string(source));
    return ndi::NdiResult<>{};
  }
  ndi::NdiResult<> set_output_mode(std::string_view dest, ndi::OutputMode, const std::optional<std::string>&,
                                   const std::vector<ChannelPatch>&, const std::vector<MixInput>&) override {
    note("mode " + std::string(dest));
    if (dest == "Out 1") pass(0);
    return {};
  }
  ndi::NdiResult<> preview_select(std::string_view source) override {
    note("preview " + std::string(source));
    return {};
  }
  std::vector<ndi::SourceInfo> list_sources() override { return {{"cam-1", "CAM 1", "", {}}}; }

  bool wait_inside(int gate) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 5s, [&] { return waiting_[gate]; });
  }
  void open(int gate) {
    std::lock_guard lock(mutex_);
    open_[gate] = true;
    cv_.notify_all();
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  void pass(int gate) {
    std::unique_lock lock(mutex_);
    waiting_[gate] = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_[gate]; });
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool waiting_[2] = {false, false};
  bool open_[2] = {false, false};
  std::vector<std::string> calls_;
};

// A route for an output whose mode change is in flight waits for it and lands after it, its event
// after the mode change's; the other outputs and the preview go on meanwhile.
TEST(ApiEngineTurns, ARouteBehindAModeChangeInFlightWaitsAndLandsAfterIt) {
  auto engine = std::make_shared<GatedEngine>();
  AppState state = test::token_state("t");
  state.backend = engine;
  state.destinations = std::make_shared<util::RwLocked<Destinations>>();
  auto events = state.events.subscribe();
  // One I/O thread: anything that held it would hold every request.
  test::TestServer server(api::app(state), {}, 1);
  const test::Fields json = {{"authorization", "Bearer t"}, {"content-type", "application/json"}};

  auto post = [&](std::string path, std::string body) {
    return std::async(std::launch::async, [&, path, body] {
      HttpClient client(server.port(), 10s);
      return client.request("POST", path, json, body).status;
    });
  };
  auto first = post("/route/mode", R"({"dest":"Out 1","mode":"follow"})");
  ASSERT_TRUE(engine->wait_inside(0));
  auto second = post("/route", R"({"dest":"Out 1","source":"CAM 2"})");

  // Meanwhile another output is switched (at once) and the preview selected, on the same thread.
  const std::string other = "Out 2";
  HttpClient client(server.port());
  EXPECT_EQ(client.request("POST", "/route", json, R"({"dest":")" + other + R"(","source":"CAM 1"})").status, 200);
  EXPECT_EQ(client.request("POST", "/preview", json, R"({"source":"CAM 3"})").status, 200);
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout) << "the second change did not wait its turn";

  // The first is answered while the second is being applied: its turn ended with its event.
  engine->open(0);
  ASSERT_TRUE(engine->wait_inside(1));
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(first.get(), 200);
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  engine->open(1);
  EXPECT_EQ(second.get(), 200);
  EXPECT_EQ(engine->calls(), (std::vector<std::string>{"mode Out 1", "route! " + other + " CAM 1", "preview CAM 3",
                                                       "route Out 1 CAM 2"}));
  std::vector<std::string> announced;
  while (auto r = events.try_recv())
    if (auto* e = std::get_if<Event>(&*r)) announced.push_back(e->to_json());
  EXPECT_EQ(announced, (std::vector<std::string>{
                           R"({"event":"routed","dest":")" + other + R"(","source":"CAM 1"})",
                           R"({"event":"preview_changed","source":"CAM 3"})",
                           R"({"event":"routed","dest":"Out 1","source":null})",
                           R"({"event":"routed","dest":"Out 1","source":"CAM 2"})",
                       }));
}

// A panel's crosspoint takes its output's turn as the API's changes do: it waits behind a change
// the API began before for that output, and holds no other output meanwhile.
TEST(ApiEngineTurns, APanelsCrosspointWaitsItsOutputsTurn) {
  auto engine = std::make_shared<GatedEngine>();
  AppState state = test::token_state("t");
  state.backend = engine;
  const std::string other = "Out 2";
  Destinations dests;
  (void)dests.add("Out 1");
  (void)dests.add(other);
  state.destinations = std::make_shared<util::RwLocked<Destinations>>(std::move(dests));
  test::TestServer server(api::app(state), {}, 1);
  ControlContext ctx(engine, state.destinations, std::make_shared<util::RwLocked<SourceSlots>>(), std::nullopt,
                     state.events);
  const test::Fields json = {{"authorization", "Bearer t"}, {"content-type", "application/json"}};

  auto mode = std::async(std::launch::async, [&] {
    HttpClient client(server.port(), 10s);
    return client.request("POST", "/route/mode", json, R"({"dest":"Out 1","mode":"follow"})").status;
  });
  ASSERT_TRUE(engine->wait_inside(0));
  auto panel = std::async(std::launch::async, [&] { return test::await(videohub::handle_block(ctx, "VIDEO OUTPUT ROUTING:\n0 0\n")); });
  EXPECT_EQ(panel.wait_for(200ms), std::future_status::timeout) << "the panel's route did not wait its turn";
  EXPECT_EQ(test::await(videohub::handle_block(ctx, "VIDEO OUTPUT ROUTING:\n1 0\n")), "ACK\n\n");

  engine->open(0);
  engine->open(1);
  EXPECT_EQ(mode.get(), 200);
  EXPECT_EQ(panel.get(), "ACK\n\n");
  EXPECT_EQ(engine->calls(), (std::vector<std::string>{"mode Out 1", "route! " + other + " CAM 1", "route Out 1 CAM 1"}));
}

// No output waits for another's turn, however many there are: while "Out 1" waits in the engine,
// every other output is switched and cleared from the API and from a panel.
TEST(ApiEngineTurns, ARouteNeverWaitsForAnotherOutputsTurn) {
  auto engine = std::make_shared<GatedEngine>();
  AppState state = test::token_state("t");
  state.backend = engine;
  Destinations dests;
  for (int i = 1; i <= 65; ++i) (void)dests.add("Out " + std::to_string(i));
  state.destinations = std::make_shared<util::RwLocked<Destinations>>(std::move(dests));
  test::TestServer server(api::app(state), {}, 1);
  ControlContext ctx(engine, state.destinations, std::make_shared<util::RwLocked<SourceSlots>>(), std::nullopt,
                     state.events);
  const test::Fields json = {{"authorization", "Bearer t"}, {"content-type", "application/json"}};

  auto mode = std::async(std::launch::async, [&] {
    HttpClient client(server.port(), 10s);
    return client.request("POST", "/route/mode", json, R"({"dest":"Out 1","mode":"follow"})").status;
  });
  ASSERT_TRUE(engine->wait_inside(0));
  HttpClient client(server.port());
  for (int i = 2; i <= 65; ++i) {
    const std::string dest = "Out " + std::to_string(i);
    EXPECT_EQ(client.request("POST", "/route", json, R"({"dest":")" + dest + R"(","source":"CAM 1"})").status, 200) << dest;
    EXPECT_EQ(client.request("POST", "/route/clear", json, R"({"dest":")" + dest + R"("})").status, 200) << dest;
  }
  EXPECT_EQ(test::await(videohub::handle_block(ctx, "VIDEO OUTPUT ROUTING:\n64 0\n")), "ACK\n\n");
  EXPECT_EQ(mode.wait_for(0ms), std::future_status::timeout);
  engine->open(0);
  EXPECT_EQ(mode.get(), 200);
}

// Two connections route one output as fast as they can, sources the engine refuses among them
// and switches it cannot make at once among those it takes: each reply says what the engine did
// for that request, and the events tell the engine's own order.
class TakingEngine : public test::StubEngine {
 public:
  ndi::NdiResult<> route(std::string_view dest, std::string_view source) override { return take(source); }
  std::optional<ndi::NdiResult<>> route_now(std::string_view dest, std::string_view source) override {
    if (++asked_ % 4 == 0) return std::nullopt;  // this one in the output's turn
    return take(source);
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  ndi::NdiResult<> take(std::string_view source) {
    if (source.ends_with("X")) return std::unexpected(ndi::NdiError::rejected("no " + std::string(source)));
    std::lock_guard lock(mutex_);
    taken_.emplace_back(source);
    return {};
  }
  std::atomic<int> asked_{0};
  std::mutex mutex_;
  std::vector<std::string> taken_;
};

TEST(ApiEngineTurns, TwoConnectionsOnOneOutputEachGetWhatTheEngineDidForThem) {
  auto engine = std::make_shared<TakingEngine>();
  AppState state = test::token_state("t");
  state.backend = engine;
  Destinations dests;
  (void)dests.add("Out 1");
  state.destinations = std::make_shared<util::RwLocked<Destinations>>(std::move(dests));
  auto events = state.events.subscribe();
  test::TestServer server(api::app(state), {}, 4);
  const test::Fields json = {{"authorization", "Bearer t"}, {"content-type", "application/json"}};

  constexpr int kRoutes = 100;
  auto client = [&](char who) {
    return std::async(std::launch::async, [&, who] {
      HttpClient http(server.port(), 10s);
      std::vector<std::string> wrong;
      for (int i = 0; i < kRoutes; ++i) {
        const std::string source = std::string(1, who) + std::to_string(i) + (i % 5 == 4 ? "X" : "");
        const Reply r = http.request("POST", "/route", json, R"({"dest":"Out 1","source":")" + source + R"("})");
        const std::string expected = source.ends_with("X")
                                         ? R"({"error":"rejected: no )" + source + R"("})"
                                         : R"({"current_source":")" + source + R"(","dest":"Out 1"})";
        if (r.body != expected) wrong.push_back(source + ": " + std::to_string(r.status) + " " + r.body);
      }
      return wrong;
    });
  };
  auto a = client('A');
  auto b = client('B');
  EXPECT_THAT(a.get(), ::testing::IsEmpty());
  EXPECT_THAT(b.get(), ::testing::IsEmpty());

  std::vector<std::string> announced;
  while (auto r = events.try_recv())
    if (auto* e = std::get_if<Event>(&*r)) announced.push_back(e->to_json());
  std::vector<std::string> taken;
  for (const auto& source : engine->taken())
    taken.push_back(R"({"event":"routed","dest":"Out 1","source":")" + source + R"("})");
  EXPECT_EQ(taken.size(), 2u * (kRoutes - kRoutes / 5));
  EXPECT_EQ(announced, taken);
}

}  // namespace
}  // namespace vestrel::api
