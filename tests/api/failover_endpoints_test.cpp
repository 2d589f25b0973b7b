// The failover endpoints over the process's router and a test engine that keeps channels by
// name: inputs resolved, cleaned and capped, names given and refused, a refused input change
// putting the former inputs back in the store and on the network, and the timing bounded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/api_harness.hpp"
#include "support/output_engine.hpp"

namespace vestrel::api {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kFailoversChanged = R"({"event":"failovers_changed"})";

std::string channel(std::string_view name, const std::vector<std::string>& inputs) {
  return nlohmann::json{{"active_index", 0}, {"active_input", inputs.front()}, {"connections", 0}, {"health", "starting"},
                        {"inputs", inputs},  {"name", name},                   {"switches", 0}}
      .dump();
}

class FailoverEndpoints : public ::testing::Test {
 protected:
  std::shared_ptr<test::OutputEngine> engine = std::make_shared<test::OutputEngine>();
  test::ApiHarness api{engine};

  std::vector<FailoverEntry> stored() { return api.state.failovers->snapshot().entries; }
};

// `n` inputs, repeats included ("CAM 1","CAM 1",...).
std::string listed_inputs(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + R"("CAM 1")";
  return out;
}

TEST_F(FailoverEndpoints, CreationsCleanTheirInputsAndNameTheChannel) {
  const std::string cam2 = util::uuid_v5_dns("CAM 2");
  struct Case {
    std::string body;
    unsigned status;
    std::string reply;  // for 200: the last channel of the list
  };
  const std::string ten = R"(["1","2","3","4","5","6","7","8","9","10"])";
  const Case cases[] = {
      {R"({"inputs":["CAM 1",")" + cam2 + R"(","CAM 1"," "]})", 200, channel("FO 1", {"CAM 1", "CAM 2"})},
      {R"({"name":null,"inputs":["CAM 2"]})", 200, channel("FO 2", {"CAM 2"})},
      {R"({"name":" Main ","inputs":)" + ten + "}", 200, channel("Main", {"1", "2", "3", "4", "5", "6", "7", "8"})},
      {R"({"inputs":[" ",""]})", 400, R"({"error":"at least one input is required"})"},
      // A control character is refused as such, before any cleaning.
      {R"({"inputs":["\u0001"]})", 400, R"({"error":"inputs[0]: contains a control character"})"},
      {R"({"name":" FO 1 ","inputs":["CAM 1"]})", 409, R"({"error":"output name already in use: FO 1"})"},
      {R"({"name":"X"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `inputs` at line 1 column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    test::Reply r = api.call("POST", "/failovers", c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.reply);
      EXPECT_THAT(api.events(), IsEmpty());
      continue;
    }
    auto list = nlohmann::json::parse(r.body);
    EXPECT_EQ(list.back().dump(), c.reply) << r.body;
    EXPECT_THAT(api.events(), ElementsAre(kFailoversChanged));
  }
  // The list is the engine's, by name; the store keeps creation order.
  EXPECT_EQ(api.get("/failovers").body, "[" + channel("FO 1", {"CAM 1", "CAM 2"}) + "," + channel("FO 2", {"CAM 2"}) +
                                            "," + channel("Main", {"1", "2", "3", "4", "5", "6", "7", "8"}) + "]");
  // A deletion's gap is the next default name.
  ASSERT_EQ(api.call("DELETE", "/failovers", R"({"name":"FO 1"})").status, 200u);
  ASSERT_EQ(api.call("POST", "/failovers", R"({"inputs":["CAM 1"]})").status, 200u);
  auto names = stored();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[2].name, "FO 1");
  EXPECT_EQ(nlohmann::json::parse(api.file("vestrel-failover.json")),
            nlohmann::json::parse(R"([{"name":"FO 2","inputs":["CAM 2"]},{"name":"Main","inputs":["1","2","3","4","5","6","7","8"]},)"
                                  R"({"name":"FO 1","inputs":["CAM 1"]}])"));
}

TEST_F(FailoverEndpoints, RefusalsLeaveStoreFileAndNetworkAsTheyWere) {
  ASSERT_EQ(api.call("POST", "/failovers", R"({"inputs":["CAM 1","CAM 2"]})").status, 200u);
  api.events();
  const std::string file = api.file("vestrel-failover.json");

  engine->refuse_create = ndi::NdiError::runtime("send_create failed for \"FO 2\"");
  test::Reply r = api.call("POST", "/failovers", R"({"inputs":["CAM 2"]})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"ndi runtime error: send_create failed for \"FO 2\""})");
  ASSERT_EQ(stored().size(), 1u);

  struct Case {
    std::string body;
    unsigned status;
    std::string reply;
  };
  const Case patches[] = {
      {R"({"name":"X","inputs":["CAM 1"]})", 404, R"({"error":"no such failover channel: X"})"},
      {R"({"name":"X","inputs":[" "]})", 400, R"({"error":"at least one input is required"})"},
      {R"({"name":" FO 1","inputs":["CAM 1"]})", 404, R"({"error":"no such failover channel:  FO 1"})"},
      // Checked before the store: at most 16 listed inputs, no control characters.
      {R"({"name":"FO 1","inputs":[)" + listed_inputs(17) + "]}", 400,
       R"x({"error":"too many inputs (max 16)"})x"},
      {R"({"name":"FO 1","inputs":["CAM 1","CAM\u00002"]})", 400, R"({"error":"inputs[1]: contains a control character"})"},
  };
  for (const auto& c : patches) {
    SCOPED_TRACE(c.body);
    r = api.call("PATCH", "/failovers", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }

  // The engine stops the old channel and cannot start the new one: the former inputs are back
  // in the store and the channel runs on them again.
  engine->refuse_set_inputs = ndi::NdiError::runtime("send_create failed for \"FO 1\"");
  r = api.call("PATCH", "/failovers", R"({"name":"FO 1","inputs":["CAM 2"]})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"ndi runtime error: send_create failed for \"FO 1\""})");
  EXPECT_EQ(stored()[0].inputs, (std::vector<std::string>{"CAM 1", "CAM 2"}));
  EXPECT_EQ(api.get("/failovers").body, "[" + channel("FO 1", {"CAM 1", "CAM 2"}) + "]");

  engine->refuse_fo_remove = ndi::NdiError::runtime("busy");
  r = api.call("DELETE", "/failovers", R"({"name":"FO 1"})");
  EXPECT_EQ(r.status, 500u);
  r = api.call("DELETE", "/failovers", R"({"name":"abc"})");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, R"({"error":"not found: failover \"abc\""})");
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(api.file("vestrel-failover.json"), file);
  EXPECT_THAT(api.events(), IsEmpty());

  // Accepted: saved, announced once; a channel the engine no longer runs is still deleted.
  r = api.call("PATCH", "/failovers", R"({"name":"FO 1","inputs":["CAM 2","CAM 1"]})");
  EXPECT_EQ(r.body, "[" + channel("FO 1", {"CAM 2", "CAM 1"}) + "]");
  ASSERT_TRUE(engine->failover_remove("FO 1"));
  r = api.call("DELETE", "/failovers", R"({"name":"FO 1"})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "[]");
  EXPECT_THAT(stored(), IsEmpty());
  EXPECT_EQ(api.file("vestrel-failover.json"), "[]");
  EXPECT_THAT(api.events(), ElementsAre(kFailoversChanged, kFailoversChanged));
}

TEST_F(FailoverEndpoints, TheTimingIsBoundedAppliedAndSaved) {
  EXPECT_EQ(api.get("/failovers/config").body, R"({"dead_ms":1200,"debounce_ms":600})");
  struct Case {
    std::string body;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"dead_ms":0,"debounce_ms":9000})", R"({"dead_ms":300,"debounce_ms":5000})"},
      {R"({"dead_ms":20000,"debounce_ms":0})", R"({"dead_ms":10000,"debounce_ms":0})"},
      {R"({"debounce_ms":600,"dead_ms":301})", R"({"dead_ms":301,"debounce_ms":600})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    test::Reply r = api.call("PUT", "/failovers/config", c.body);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(api.get("/failovers/config").body, c.reply);
    EXPECT_EQ(nlohmann::json::parse(api.file("vestrel-failover-config.json")).dump(), c.reply);
    EXPECT_THAT(api.events(), ElementsAre(kFailoversChanged));
  }
  ASSERT_EQ(api.call("PUT", "/failovers/config", R"({"dead_ms":0,"debounce_ms":9000})").status, 200u);
  EXPECT_EQ(api.file("vestrel-failover-config.json"), "{\n  \"dead_ms\": 300,\n  \"debounce_ms\": 5000\n}");
  api.events();

  const std::string unreadable = "Failed to deserialize the JSON body into the target type: ";
  const Case refused[] = {
      {R"({"dead_ms":-1,"debounce_ms":0})", unreadable + "dead_ms: invalid value: integer `-1`, expected u64 at line 1 column 13"},
      {R"({"dead_ms":1.5,"debounce_ms":0})", unreadable + "dead_ms: invalid type: floating point `1.5`, expected u64 at line 1 column 14"},
      {R"({"dead_ms":300})", unreadable + "missing field `debounce_ms` at line 1 column 15"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    test::Reply r = api.call("PUT", "/failovers/config", c.body);
    EXPECT_EQ(r.status, 422u);
    EXPECT_EQ(r.body, c.reply);
  }
  EXPECT_EQ(api.get("/failovers/config").body, R"({"dead_ms":300,"debounce_ms":5000})");
  EXPECT_THAT(api.events(), IsEmpty());
}

// A deletion that meets a creation or a refused input change of its name takes its turn after
// it: the change (or its roll-back) is complete when the deletion looks, so nothing of the
// name is left running, listed or stored.
TEST_F(FailoverEndpoints, ADeletionDuringAChangeOfItsNameWaitsForIt) {
  auto remove = [&] { return api.call("DELETE", "/failovers", R"({"name":"X"})"); };
  {
    test::RequestDuring deletion(engine->before_next_change, remove);
    EXPECT_EQ(api.call("POST", "/failovers", R"({"name":"X","inputs":["CAM 1"]})").status, 200u);
    EXPECT_EQ(deletion.reply().status, 200u);
    EXPECT_EQ(api.get("/failovers").body, "[]");
    EXPECT_THAT(stored(), IsEmpty());
  }
  ASSERT_EQ(api.call("POST", "/failovers", R"({"name":"X","inputs":["CAM 1"]})").status, 200u);
  engine->refuse_set_inputs = ndi::NdiError::runtime("send_create failed");
  test::RequestDuring deletion(engine->before_next_change, remove);
  EXPECT_EQ(api.call("PATCH", "/failovers", R"({"name":"X","inputs":["CAM 2"]})").status, 500u);
  EXPECT_EQ(deletion.reply().status, 200u);
  EXPECT_EQ(api.get("/failovers").body, "[]");
  EXPECT_THAT(stored(), IsEmpty());
  EXPECT_EQ(api.file("vestrel-failover.json"), "[]");
}

}  // namespace
}  // namespace vestrel::api
