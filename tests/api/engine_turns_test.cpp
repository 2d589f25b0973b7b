// The engine's calls made away from the I/O threads: a change that waits inside the engine
// holds neither the server's only thread nor the other outputs, and two requests for one
// output are applied, announced and answered in the order they came.
#include <gtest/gtest.h>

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

// An output whose turn is not that of "Out 1", so that it shows what another output waits for.
std::string other_output() {
  const auto* busy = &util::engine_turns().lane("Out 1");
  for (int i = 2;; ++i) {
    std::string name = "Out " + std::to_string(i);
    if (&util::engine_turns().lane(name) != busy) return name;
  }
}

TEST(ApiEngineTurns, AWaitingEngineCallHoldsNoIoThreadAndRequestsForOneOutputKeepTheirOrder) {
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

  // Meanwhile another output is switched and the preview selected, on the same thread.
  const std::string other = other_output();
  HttpClient client(server.port());
  EXPECT_EQ(client.request("POST", "/route", json, R"({"dest":")" + other + R"(","source":"CAM 1"})").status, 200);
  EXPECT_EQ(client.request("POST", "/preview", json, R"({"source":"CAM 3"})").status, 200);
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout) << "the second change did not wait its turn";

  // The first is answered while the second is still being applied.
  engine->open(0);
  ASSERT_TRUE(engine->wait_inside(1));
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(first.get(), 200);
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  engine->open(1);
  EXPECT_EQ(second.get(), 200);
  EXPECT_EQ(engine->calls(), (std::vector<std::string>{"mode Out 1", "route " + other + " CAM 1", "preview CAM 3",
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
  const std::string other = other_output();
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
  EXPECT_EQ(engine->calls(), (std::vector<std::string>{"mode Out 1", "route " + other + " CAM 1", "route Out 1 CAM 1"}));
}

}  // namespace
}  // namespace vestrel::api
