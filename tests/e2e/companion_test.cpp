// The control-surface state on the running server: the empty router's exact document and its
// entity tag, 304 on a matching If-None-Match, numbering, routes, nicknames and the preview,
// and the switcher's reachability while the vMix fake answers and after it went.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "control/source_slots.hpp"
#include "fakes/vmix.hpp"
#include "support/vestrel_server.hpp"

namespace vestrel {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// The ids expected for the simulated CAM 1 and CAM 2. They must be the same on every run, as a
// test below writes one into the nicknames file before the server starts.
constexpr const char* kCam1 = "b38d00b9-d4f4-553e-9fa6-03879cee5721";
constexpr const char* kCam2 = "a50e17ca-b86e-523e-acd7-90b2abede20c";

// Asks the server anew on each call, so two calls show two moments. A refused request would fail
// in the parse, its body being plain text.
nlohmann::json state_of(test::VestrelServer& box) { return nlohmann::json::parse(box.get("/companion/state").body); }

TEST(CompanionE2e, EmptyRouterAndTheEntityTag) {
  TempDir dir;
  test::VestrelServer box(dir, {{"VESTREL_SIM_SOURCES", ""}, {"VESTREL_DESTINATIONS", ""}});
  ASSERT_TRUE(box.ready());
  auto r = box.get("/companion/state");
  ASSERT_EQ(r.status, 200u);
  // Compared as text, version included: the number has to come out the same for this state on
  // every run. The entity tag is that number in quotes.
  EXPECT_EQ(r.body,
            R"({"counts":{"destinations":0,"sources":0},"destinations":[],"preview":{"source":null,"source_id":null,"source_index":null},)"
            R"("router":{"git_hash":"unknown","version":"0.1.0"},"salvos":[],"sources":[],"switcher_reachable":true,)"
            R"("tally":{"address":":8099","configured":false,"connected":false,"kind":"none"},"version":15635056837460946203})");
  EXPECT_EQ(r.header("etag"), "\"15635056837460946203\"");
  EXPECT_EQ(r.header("content-type"), "application/json");
  // client() sends no credential by itself, so the bearer header is given by hand here and left
  // out for the anonymous request below.
  const test::Fields auth = {{"authorization", "Bearer " + std::string(test::VestrelServer::kToken)}};
  // Both must match: the weak prefix W/ is ignored, and in a list the second entry counts even
  // without quotes.
  for (const char* tag : {"W/\"15635056837460946203\"", "\"1\", 15635056837460946203"}) {
    auto again = box.client().get("/companion/state", {auth[0], {"if-none-match", tag}});
    EXPECT_EQ(again.status, 304u) << tag;
    EXPECT_EQ(again.header("etag"), "\"15635056837460946203\"");
    EXPECT_EQ(again.body, "");
  }
  // "*" is not taken as a match, so the full document comes back.
  EXPECT_EQ(box.client().get("/companion/state", {auth[0], {"if-none-match", "*"}}).status, 200u);
  auto anonymous = box.client().get("/companion/state");
  EXPECT_EQ(anonymous.status, 401u);
  EXPECT_EQ(anonymous.body, "unauthorized");
}

TEST(CompanionE2e, NumberingRoutesNicknamesAndPreview) {
  TempDir dir;
  // Written before the start so that the server loads it. One entry is keyed by id and the other
  // by name; only the first gives a nickname below.
  test::write_file(dir.path() / "vestrel-nicknames.json", std::string(R"({")") + kCam1 + R"(":"Wide","CAM 2":"by name"})");
  test::VestrelServer box(dir);
  ASSERT_TRUE(box.ready());
  ASSERT_EQ(box.call("POST", "/route", R"({"dest":"Out 1","source":"CAM 2"})").status, 200u);
  // Has to come before the first state request: the route does not write the numbering file,
  // reading the state does.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kSourceSlotsFile));

  const auto doc = state_of(box);
  ASSERT_EQ(doc["sources"].size(), 2u) << doc.dump();  // the router's own outputs are not listed
  // Numbers start at 1, so the first array element has index 1.
  EXPECT_EQ(doc["sources"][0]["index"], 1);
  EXPECT_EQ(doc["sources"][0]["id"], kCam1);
  EXPECT_EQ(doc["sources"][0]["nickname"], "Wide");
  EXPECT_EQ(doc["sources"][1]["index"], 2);
  EXPECT_EQ(doc["sources"][1]["id"], kCam2);
  EXPECT_TRUE(doc["sources"][1]["nickname"].is_null());
  const auto& out1 = doc["destinations"][0];
  EXPECT_EQ(out1["name"], "Out 1");
  EXPECT_EQ(out1["current_source"], "CAM 2");
  EXPECT_EQ(out1["current_source_id"], kCam2);
  EXPECT_EQ(out1["current_source_index"], 2);
  EXPECT_EQ(out1["index"], 1);
  EXPECT_EQ(out1["locked"], false);
  EXPECT_EQ(out1["online"], true);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / kSourceSlotsFile));
  // A second read of an unchanged state keeps the version, even though the first one wrote the
  // numbering file.
  EXPECT_EQ(state_of(box)["version"], doc["version"]);

  ASSERT_EQ(box.call("POST", "/preview", R"({"source":"CAM 2"})").status, 200u);
  // The preview may change after the POST has been answered, so the state is polled.
  ASSERT_TRUE(test::eventually([&] { return state_of(box)["preview"]["source"] == "CAM 2"; }));
  const auto previewed = state_of(box);
  EXPECT_EQ(previewed["preview"], nlohmann::json({{"source", "CAM 2"}, {"source_id", kCam2}, {"source_index", 2}}));
  EXPECT_NE(previewed["version"], doc["version"]);
}

TEST(CompanionE2e, SwitcherReachability) {
  // Held by pointer so that it can be destroyed halfway through. It comes before the server, whose
  // environment needs its address.
  auto vmix = std::make_unique<test::FakeVmix>();
  TempDir dir;
  test::VestrelServer box(dir, {{"VESTREL_TALLY_VMIX", vmix->addr()}});
  ASSERT_TRUE(box.ready());
  // The titles and tally are sent only once the server has subscribed, so there is a connection to
  // receive them.
  ASSERT_TRUE(vmix->wait_received(std::string("SUBSCRIBE TALLY\r\nXML\r\n")));
  // Input 1 is titled CAM 1, and the digit 1 in TALLY OK marks it as on program, hence program
  // true and preview false for the first source below.
  ASSERT_TRUE(vmix->send(test::FakeVmix::titles({{1, "CAM 1"}}) + "TALLY OK 1\r\n"));
  const nlohmann::json live = {{"address", vmix->addr()}, {"configured", true}, {"connected", true}, {"kind", "vmix"}};
  ASSERT_TRUE(test::eventually([&] { return state_of(box)["tally"] == live; })) << state_of(box).dump();
  EXPECT_EQ(state_of(box)["switcher_reachable"], true);
  EXPECT_EQ(state_of(box)["sources"][0]["tally"], nlohmann::json({{"preview", false}, {"program", true}}));
  // Takes the switcher away while the server runs. The loss is noticed with some delay, so the
  // next check polls.
  vmix.reset();
  // False needs a configured switcher that is gone; with none configured the field is true, as in
  // the empty router's document.
  ASSERT_TRUE(test::eventually([&] { return state_of(box)["switcher_reachable"] == false; }));
  EXPECT_EQ(state_of(box)["tally"]["connected"], false);
}

}  // namespace
}  // namespace vestrel
