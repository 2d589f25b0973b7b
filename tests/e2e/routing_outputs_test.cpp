// Amplifier and failover outputs against the built server: exact replies, one event per
// accepted change and none for a refusal (a runtime refusal from VESTREL_SIM_FAIL included),
// the outputs on the network, and the lists, the timing and the channels back after a restart.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ndi/sim/network.hpp"
#include "support/vestrel_server.hpp"
#include "util/uuid.hpp"

namespace vestrel {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::TempDir;
using test::VestrelServer;

const std::string kAmps = R"({"event":"amplifiers_changed"})";
const std::string kFos = R"({"event":"failovers_changed"})";

// Listed names end in the output name in brackets, so the match is on that suffix: "DA CAM 1" is
// found in a name ending in " (DA CAM 1)". The blank and the bracket in front keep a longer output
// name with the same ending from matching.
bool lists_output(VestrelServer& v, std::string_view name) {
  const std::string suffix = " (" + std::string(name) + ")";
  for (const auto& s : nlohmann::json::parse(v.get("/sources").body))
    if (s["name"].get<std::string>().ends_with(suffix)) return true;
  return false;
}

TEST(E2eRoutingOutputs, OutputsAreMadeRefusedAndKeptAcrossARestart) {
  TempDir dir;
  // The failure is tied to the output name Broken, so just the step asking for that name gets the
  // 500. The restarted server below runs without this setting.
  const test::Env env = {{"VESTREL_SIM_FAIL", "send_create=Broken"}};
  const std::string da_cam1 =
      R"({"connections":0,"detail":"passthrough","dropped":0,"kind":"amplifier","name":"DA CAM 1","source":"CAM 1"})";
  std::string amps, fos;
  {
    // The inner block ends the first server's lifetime before the second one opens the same
    // directory; amps and fos are declared outside it to carry the replies over.
    VestrelServer v(dir, env);
    ASSERT_TRUE(v.ready());
    auto ws = v.events();
    ASSERT_TRUE(ws);
    struct Step {
      std::string method, path, body;
      unsigned status;
      std::string reply;  // empty: not compared
      std::vector<std::string> events = {};
    };
    // The steps build on each other. The first gives CAM 1 by id and gets the derived name DA CAM
    // 1, so giving CAM 1 by name then collides with it. The timing is clamped: 0 rises to 300 and
    // 9000 falls to 5000. The failover drops the repeated and the blank input and is named FO 1,
    // which " FO 1 " then hits once trimmed.
    const Step steps[] = {
        {"POST", "/amplifiers", R"({"source":")" + util::uuid_v5_dns("CAM 1") + R"("})", 200, "[" + da_cam1 + "]", {kAmps}},
        {"POST", "/amplifiers", R"({"source":"CAM 1"})", 409, R"({"error":"output name already in use: DA CAM 1"})"},
        {"POST", "/amplifiers", R"({"source":"CAM 1","name":"Broken"})", 500,
         R"({"error":"ndi runtime error: send_create failed for \"Broken\""})"},
        {"POST", "/amplifiers", R"({"source":"CAM 2","node":"elsewhere"})", 200,
         "[" + da_cam1 + R"(,{"connections":0,"detail":"passthrough","dropped":0,"kind":"amplifier","name":"DA CAM 2","source":"CAM 2"}])",
         {kAmps}},
        {"DELETE", "/amplifiers", R"({"name":"abc"})", 404, R"({"error":"not found: amplifier \"abc\""})"},
        {"PUT", "/failovers/config", R"({"dead_ms":0,"debounce_ms":9000})", 200, R"({"dead_ms":300,"debounce_ms":5000})", {kFos}},
        {"POST", "/failovers", R"({"inputs":["CAM 1","CAM 2","CAM 1"," "]})", 200, "", {kFos}},
        {"POST", "/failovers", R"({"inputs":[" ",""]})", 400, R"({"error":"at least one input is required"})"},
        {"POST", "/failovers", R"({"name":" FO 1 ","inputs":["CAM 2"]})", 409, R"({"error":"output name already in use: FO 1"})"},
        {"PATCH", "/failovers", R"({"name":"X","inputs":["CAM 2"]})", 404, R"({"error":"no such failover channel: X"})"},
        {"DELETE", "/failovers", R"({"name":"abc"})", 404, R"({"error":"not found: failover \"abc\""})"},
        {"PUT", "/failovers/config", R"({"dead_ms":-1,"debounce_ms":0})", 422,
         "Failed to deserialize the JSON body into the target type: dead_ms: invalid value: integer `-1`, expected u64 at "
         "line 1 column 13"},
    };
    for (const auto& s : steps) {
      SCOPED_TRACE(s.method + " " + s.path + " " + s.body);
      Reply r = v.call(s.method, s.path, s.body);
      EXPECT_EQ(r.status, s.status) << r.error;
      if (!s.reply.empty()) {
        EXPECT_EQ(r.body, s.reply);
      }
      // A missing event reads as "(no event)" and shows up as a plain mismatch. A step without
      // events reads nothing, so a stray one stays queued for a later read.
      for (const auto& e : s.events) EXPECT_EQ(ws->read(5s).value_or("(no event)"), e);
    }
    // The steps after the failover was made are all refusals; this silence is what shows that they
    // published nothing.
    EXPECT_FALSE(ws->read(300ms));
    auto fo = nlohmann::json::parse(v.get("/failovers").body);
    ASSERT_EQ(fo.size(), 1u);
    EXPECT_EQ(fo[0]["name"], "FO 1");
    EXPECT_EQ(fo[0]["inputs"], nlohmann::json::parse(R"(["CAM 1","CAM 2"])"));
    EXPECT_TRUE(lists_output(v, "DA CAM 1"));
    EXPECT_TRUE(lists_output(v, "FO 1"));
    // The file holds the clamped pair, and the refused -1 that came last has not touched it.
    EXPECT_EQ(test::read_file(dir / "vestrel-failover-config.json"), "{\n  \"dead_ms\": 300,\n  \"debounce_ms\": 5000\n}");
    amps = v.get("/amplifiers").body;
    fos = v.get("/failovers").body;
  }
  VestrelServer again(dir);
  ASSERT_TRUE(again.ready());
  EXPECT_EQ(again.get("/amplifiers").body, amps);
  EXPECT_EQ(again.get("/failovers/config").body, R"({"dead_ms":300,"debounce_ms":5000})");
  auto fo = nlohmann::json::parse(again.get("/failovers").body);
  ASSERT_EQ(fo.size(), 1u);
  EXPECT_EQ(fo[0]["inputs"], nlohmann::json::parse(fos)[0]["inputs"]);
  // Polled for up to 10 s, so the test does not depend on both outputs being listed the moment the
  // server is ready.
  EXPECT_TRUE(ndi::sim::wait_until([&] { return lists_output(again, "DA CAM 1") && lists_output(again, "FO 1"); }, 10s));
  // A fresh box answers the default timing.
  TempDir fresh;
  VestrelServer other(fresh);
  ASSERT_TRUE(other.ready());
  // These differ from 300 and 5000, so the pair answered after the restart cannot have been the
  // defaults.
  EXPECT_EQ(other.get("/failovers/config").body, R"({"dead_ms":1200,"debounce_ms":600})");
}

}  // namespace
}  // namespace vestrel
