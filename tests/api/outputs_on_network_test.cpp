// Amplifier and failover outputs made through the endpoints are real on the simulated
// network: a viewer of an amplifier output gets its source's pictures, a split output also
// publishes its audio output, a deletion takes them away, a failover moves off a vanished
// input; the runtime's refusals leave the store, the file and the listed outputs as they
// were; and creations racing deletions of one name leave nothing of it running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/http_client.hpp"

#include "support/api_harness.hpp"
#include "support/engine_fixture.hpp"
#include "util/uuid.hpp"

namespace vestrel::api {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class OutputsOnNetwork : public test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    cam1 = test::net().add_source(ndi::sim::SourceSpec("CAM 1").with_video(ndi::sim::VideoPattern::Bars, ndi::rt::fourcc::BGRX, 64, 36));
    cam2 = test::net().add_source(ndi::sim::SourceSpec("CAM 2").with_video(ndi::sim::VideoPattern::Moving, ndi::rt::fourcc::BGRX, 32, 18));
    start(std::vector<std::string>{});
    wait_listed("CAM 1");
    wait_listed("CAM 2");
    api.emplace(engine);
  }
  void TearDown() override {
    api.reset();
    EngineFixture::TearDown();
  }

  bool live_sender(std::string_view name) {
    for (const auto& s : test::net().senders())
      if (s.live && s.requested_name == name) return true;
    return false;
  }
  // Whether GET /sources lists a source whose name ends with " (name)".
  bool listed_source(std::string_view name) {
    const std::string suffix = " (" + std::string(name) + ")";
    for (const auto& s : nlohmann::json::parse(api->get("/sources").body))
      if (s["name"].get<std::string>().ends_with(suffix)) return true;
    return false;
  }
  nlohmann::json failover(std::string_view name) {
    for (auto& f : nlohmann::json::parse(api->get("/failovers").body))
      if (f["name"] == name) return f;
    return nullptr;
  }

  std::optional<ndi::sim::Source> cam1, cam2;
  std::optional<test::ApiHarness> api;
};

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = test::read_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The process's threads come back to no more than `before` (those of a channel end a little
// after its deletion has answered).
void expect_threads_back_to(const std::vector<std::string>& before) {
  EXPECT_TRUE(ndi::sim::wait_until([&] { return thread_names().size() <= before.size(); }, 20s))
      << testing::PrintToString(thread_names()) << " against " << testing::PrintToString(before) << " before";
}

// 300 creations of one output name (three clients) while six clients delete it, each deleter
// deleting once more after the last creation has answered. Every reply is one the endpoints
// give on their own (200, 409; 200, 404).
void race_creates_and_deletes(std::uint16_t port, std::string_view path, const std::string& create,
                              const std::string& remove) {
  const test::Fields headers = {{"authorization", "Bearer t"}, {"content-type", "application/json"}};
  std::atomic<int> creators_left = 3;
  std::atomic<int> odd_replies = 0;
  auto expect = [&](const test::Reply& r, unsigned other) {
    if (r.status != 200 && r.status != other) ++odd_replies;
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < 3; ++c) {
    clients.emplace_back([&] {
      test::HttpClient client(port, 20s);
      for (int i = 0; i < 100; ++i) expect(client.request("POST", path, headers, create), 409);
      --creators_left;
    });
  }
  for (int d = 0; d < 6; ++d) {
    clients.emplace_back([&] {
      test::HttpClient client(port, 20s);
      for (int i = 0; i < 5000 && creators_left > 0; ++i) expect(client.request("DELETE", path, headers, remove), 404);
      expect(client.request("DELETE", path, headers, remove), 404);
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(odd_replies, 0);
}

TEST_F(OutputsOnNetwork, AnAmplifierCreatedWhileDeletedLeavesNothingRunning) {
  // A first save starts the threads that write the files.
  ASSERT_EQ(api->call("POST", "/amplifiers", R"({"source":"CAM 2","name":"First"})").status, 200u);
  ASSERT_EQ(api->call("DELETE", "/amplifiers", R"({"name":"First"})").status, 200u);
  const auto threads_before = thread_names();
  race_creates_and_deletes(api->port(), "/amplifiers", R"({"source":"CAM 1","name":"Race"})", R"({"name":"Race"})");
  // The last deletion has answered: nothing of the name is on the network, listed or stored.
  EXPECT_FALSE(live_sender("Race"));
  EXPECT_EQ(api->get("/amplifiers").body, "[]");
  EXPECT_TRUE(engine->amplifiers().empty());
  EXPECT_TRUE(api->state.amplifiers->snapshot().entries.empty());
  EXPECT_EQ(api->file("vestrel-amplifiers.json"), "[]");
  expect_threads_back_to(threads_before);
  // The name is free again for any output.
  EXPECT_EQ(api->call("POST", "/failovers", R"({"name":"Race","inputs":["CAM 1"]})").status, 200u);
}

TEST_F(OutputsOnNetwork, AFailoverCreatedWhileDeletedLeavesNothingRunning) {
  ASSERT_EQ(api->call("POST", "/failovers", R"({"name":"First","inputs":["CAM 2"]})").status, 200u);
  ASSERT_EQ(api->call("DELETE", "/failovers", R"({"name":"First"})").status, 200u);
  const auto threads_before = thread_names();
  race_creates_and_deletes(api->port(), "/failovers", R"({"name":"Race","inputs":["CAM 1","CAM 2"]})",
                           R"({"name":"Race"})");
  EXPECT_FALSE(live_sender("Race"));
  EXPECT_EQ(api->get("/failovers").body, "[]");
  EXPECT_TRUE(engine->failovers().empty());
  EXPECT_TRUE(api->state.failovers->snapshot().entries.empty());
  EXPECT_EQ(api->file("vestrel-failover.json"), "[]");
  expect_threads_back_to(threads_before);
  EXPECT_EQ(api->call("POST", "/amplifiers", R"({"source":"CAM 1","name":"Race"})").status, 200u);
}

TEST_F(OutputsOnNetwork, AmplifierOutputsCarryTheirSourceUntilDeleted) {
  test::Reply r = api->call("POST", "/amplifiers", R"({"source":")" + util::uuid_v5_dns("CAM 1") + R"("})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body,
            R"([{"connections":0,"detail":"passthrough","dropped":0,"kind":"amplifier","name":"DA CAM 1","source":"CAM 1"}])");
  ASSERT_TRUE(ndi::sim::wait_until([&] { return listed_source("DA CAM 1"); }, 5s));

  auto viewer = test::net().probe(test::net().published_name("DA CAM 1"));
  ASSERT_TRUE(ndi::sim::wait_until([&] {
    cam1->push_video();
    auto v = viewer.next_video(20ms);
    return v && v->width == 64;
  }, 5s));

  r = api->call("POST", "/amplifiers", R"({"source":"CAM 2","name":"Split","kind":"remux","streams":"split"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_TRUE(live_sender("Split"));
  EXPECT_TRUE(live_sender("Split Audio"));
  ASSERT_TRUE(ndi::sim::wait_until([&] { return listed_source("Split Audio"); }, 5s));

  ASSERT_EQ(api->call("DELETE", "/amplifiers", R"({"name":"Split"})").status, 200u);
  r = api->call("DELETE", "/amplifiers", R"({"name":"DA CAM 1"})");
  EXPECT_EQ(r.body, "[]");
  EXPECT_FALSE(live_sender("DA CAM 1"));
  EXPECT_FALSE(live_sender("Split"));
  EXPECT_FALSE(live_sender("Split Audio"));
  EXPECT_TRUE(ndi::sim::wait_until([&] { return !listed_source("DA CAM 1") && !listed_source("Split Audio"); }, 5s));
  EXPECT_EQ(api->events(), std::vector<std::string>(4, R"({"event":"amplifiers_changed"})"));
}

TEST_F(OutputsOnNetwork, ARefusedAmplifierLeavesNoOutputBehind) {
  ASSERT_EQ(api->call("POST", "/amplifiers", R"({"source":"CAM 2"})").status, 200u);
  api->events();
  const std::string file = api->file("vestrel-amplifiers.json");
  test::net().fail(ndi::sim::Fail::SendCreate, -1, "Broken");
  test::Reply r = api->call("POST", "/amplifiers", R"({"source":"CAM 1","name":"Broken"})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"ndi runtime error: send_create failed for \"Broken\""})");
  auto listed = nlohmann::json::parse(api->get("/amplifiers").body);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "DA CAM 2");
  EXPECT_EQ(api->state.amplifiers->snapshot().entries.size(), 1u);
  EXPECT_EQ(api->file("vestrel-amplifiers.json"), file);
  EXPECT_THAT(api->events(), IsEmpty());
}

TEST_F(OutputsOnNetwork, AFailoverLeavesAVanishedInputAndARefusedChangeKeepsItRunning) {
  cam1->start_pacing();
  cam2->start_pacing();
  ASSERT_EQ(api->call("PUT", "/failovers/config", R"({"dead_ms":300,"debounce_ms":0})").body,
            R"({"dead_ms":300,"debounce_ms":0})");
  test::Reply r = api->call("POST", "/failovers", R"({"inputs":["CAM 1","CAM 2"]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto created = nlohmann::json::parse(r.body).at(0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : created.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("active_index", "active_input", "connections", "health", "inputs", "name", "switches"));
  EXPECT_EQ(created["active_input"], "CAM 1");
  EXPECT_TRUE(live_sender("FO 1"));

  cam1->vanish();
  EXPECT_TRUE(ndi::sim::wait_until([&] {
    auto f = failover("FO 1");
    return f["active_input"] == "CAM 2" && f["switches"] == 1;
  }, 2s)) << failover("FO 1").dump();

  // The runtime refuses the new channel's sender once: the store keeps the former inputs and
  // the output stays on the network on them.
  api->events();
  const std::string file = api->file("vestrel-failover.json");
  test::net().fail(ndi::sim::Fail::SendCreate, 1, "FO 1");
  r = api->call("PATCH", "/failovers", R"({"name":"FO 1","inputs":["CAM 2"]})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"ndi runtime error: send_create failed for \"FO 1\""})");
  EXPECT_EQ(api->state.failovers->snapshot().entries.at(0).inputs, (std::vector<std::string>{"CAM 1", "CAM 2"}));
  EXPECT_EQ(failover("FO 1")["inputs"], nlohmann::json::parse(R"(["CAM 1","CAM 2"])"));
  EXPECT_TRUE(live_sender("FO 1"));
  EXPECT_EQ(api->file("vestrel-failover.json"), file);
  EXPECT_THAT(api->events(), IsEmpty());

  r = api->call("DELETE", "/failovers", R"({"name":"FO 1"})");
  EXPECT_EQ(r.body, "[]");
  EXPECT_FALSE(live_sender("FO 1"));
}

}  // namespace
}  // namespace vestrel::api
