// The server on a runtime library opened at start-up: the stand-in runtime (tests/fakes/
// ndi_runtime) carries sources, routing outputs, amplifiers, failover outputs and the preview,
// and gets every captured frame back once; a library that cannot serve ends start-up with its
// fatal line and status 1.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/await.hpp"
#include "support/vestrel_server.hpp"

namespace vestrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::TempDir;
using test::VestrelServer;

// The stand-in's counts file: "key value" lines, a route as "route OUT=SOURCE".
std::map<std::string, std::string> read_counts(const std::filesystem::path& path) {
  std::map<std::string, std::string> out;
  std::istringstream in(test::read_file(path));
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    auto key = line.substr(0, space);
    auto value = line.substr(space + 1);
    if (key == "route" || key == "violation") {
      const auto eq = value.find('=');
      key += " " + value.substr(0, eq);
      value = eq == std::string::npos ? "" : value.substr(eq + 1);
    }
    out[key] = value;
  }
  return out;
}

bool lists(VestrelServer& v, std::string_view name, bool own_output = false) {
  auto r = v.get("/sources");
  if (r.status != 200) return false;
  for (const auto& s : json::parse(r.body)) {
    const auto n = s["name"].get<std::string>();
    if (own_output ? n.ends_with(" (" + std::string(name) + ")") : n == name) return true;
  }
  return false;
}

// The width and height of the latest preview picture, once there is one.
std::optional<std::pair<int, int>> preview_size(VestrelServer& v) {
  auto r = v.get("/preview.jpg");
  if (r.status != 200 || r.body.size() < 4) return std::nullopt;
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  const int failed = tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(r.body.data()),
                                         static_cast<unsigned long>(r.body.size()), &w, &h, &sub, &space);
  tjDestroy(tj);
  if (failed) return std::nullopt;
  return std::pair{w, h};
}

TEST(E2eNdiRuntime, TheStandInRuntimeCarriesTheServerAndGetsEveryFrameBack) {
  TempDir dir;
  const auto counts = dir.path() / "standin-counts";
  VestrelServer v(dir, {{"VESTREL_NDI_RUNTIME", VESTREL_NDI_STANDIN},
                        {"VESTREL_SIM_SOURCES", std::nullopt},
                        {"STANDIN_SOURCES", "Cam BGRX=bars:BGRX:320x180,Cam UYVY=moving:UYVY:160x90"},
                        {"STANDIN_COUNTS", counts.string()}});
  ASSERT_TRUE(v.listening());
  auto loaded = v.process().wait_for_line("NDI runtime loaded", 1s);
  ASSERT_TRUE(loaded);
  EXPECT_NE(loaded->find(std::string("path=") + VESTREL_NDI_STANDIN), std::string::npos) << *loaded;
  EXPECT_NE(loaded->find("version=NDI stand-in for tests 6.0.0"), std::string::npos) << *loaded;
  ASSERT_TRUE(test::eventually([&] { return lists(v, "Cam BGRX") && lists(v, "Cam UYVY"); }, 20s))
      << v.get("/sources").body;
  ASSERT_TRUE(test::eventually([&] { return lists(v, "Out 1", true); }, 20s)) << v.get("/sources").body;

  // A route reaches the routing output; the server's report and the runtime agree.
  ASSERT_EQ(v.call("POST", "/route", R"({"dest":"Out 1","source":"Cam UYVY"})").status, 200u);
  const auto dests = json::parse(v.get("/destinations").body);
  ASSERT_EQ(dests[0]["dest"], "Out 1");
  EXPECT_EQ(dests[0]["current_source"], "Cam UYVY");
  EXPECT_EQ(read_counts(counts)["route Out 1"], "Cam UYVY");
  ASSERT_EQ(v.call("POST", "/route/clear", R"({"dest":"Out 1"})").status, 200u);
  EXPECT_EQ(read_counts(counts)["route Out 1"], "");

  // An amplifier's output is a source of its own, carrying what it forwards.
  ASSERT_EQ(v.call("POST", "/amplifiers", R"({"source":"Cam BGRX"})").status, 200u);
  EXPECT_TRUE(test::eventually([&] { return lists(v, "DA Cam BGRX", true); }, 20s)) << v.get("/sources").body;

  // A failover output whose first input never sends moves on to the next.
  ASSERT_EQ(v.call("POST", "/failovers", R"({"name":"FO 1","inputs":["Nobody","Cam BGRX"]})").status, 200u);
  EXPECT_TRUE(test::eventually(
      [&] {
        auto list = json::parse(v.get("/failovers").body);
        return !list.empty() && list[0]["active_input"] == "Cam BGRX" && list[0]["switches"].get<int>() >= 1;
      },
      20s))
      << v.get("/failovers").body;

  // The preview encodes a picture of the source's size, from BGRX and from UYVY (which the
  // runtime delivers as BGRX), and sends its audio as PCM.
  for (auto [source, w, h] : {std::tuple{"Cam BGRX", 320, 180}, std::tuple{"Cam UYVY", 160, 90}}) {
    SCOPED_TRACE(source);
    ASSERT_EQ(v.call("POST", "/preview", json{{"source", source}}.dump()).status, 200u);
    EXPECT_TRUE(test::eventually(
        [&, w = w, h = h] {
          auto size = preview_size(v);
          return size && *size == std::pair{w, h};
        },
        20s));
  }
  test::Reply upgrade;
  auto ws = test::WsClient::connect(v.port(), "/preview.audio",
                                    {{"authorization", "Bearer " + std::string(VestrelServer::kToken)}}, &upgrade);
  ASSERT_TRUE(ws) << upgrade.status;
  auto format = ws->read(10s);
  ASSERT_TRUE(format);
  EXPECT_EQ(json::parse(*format), json::parse(R"({"channels":2,"sample_rate":48000})"));
  auto pcm = ws->read(10s);
  ASSERT_TRUE(pcm);
  EXPECT_GT(pcm->size(), 0u);
  EXPECT_EQ(pcm->size() % 4, 0u);  // 16-bit samples, two channels
  ws.reset();

  // After Ctrl+C every captured frame has gone back once, through the free of its kind.
  ASSERT_EQ(v.stop(), test::ExitStatus::exited(0));
  auto c = read_counts(counts);
  for (std::string kind : {"video", "audio"}) {
    EXPECT_GT(std::stoull(c["captured_" + kind]), 0u) << kind;
    EXPECT_EQ(c["captured_" + kind], c["freed_" + kind]) << kind;
  }
  EXPECT_EQ(c["captured_metadata"], c["freed_metadata"]);
  EXPECT_GT(std::stoull(c["sent_video"]), 0u);
  EXPECT_EQ(c["bad_frees"], "0");
  EXPECT_EQ(c["outstanding"], "0");
  EXPECT_EQ(c["live_receivers"], "0");
  for (const auto& [key, value] : c) EXPECT_FALSE(key.starts_with("violation")) << key << " " << value;
}

// ---- a runtime that behaves as a real one may: the stand-in's control file ----

// The stand-in with its counts and control files in `dir`, the given sources and rules.
struct HostileRuntime {
  std::filesystem::path counts;
  std::filesystem::path control;
  HostileRuntime(const TempDir& dir, std::string_view rules)
      : counts(dir.path() / "standin-counts"), control(dir.path() / "standin-control") {
    set(rules);
  }
  void set(std::string_view rules) const { test::write_file(control, rules); }
  test::Env env(std::string sources) const {
    return {{"VESTREL_NDI_RUNTIME", VESTREL_NDI_STANDIN},
            {"VESTREL_SIM_SOURCES", std::nullopt},
            {"STANDIN_SOURCES", std::move(sources)},
            {"STANDIN_COUNTS", counts.string()},
            {"STANDIN_CONTROL", control.string()}};
  }
};

// The destination's report, or null when it is not listed.
json destination(VestrelServer& v, std::string_view name) {
  auto r = v.get("/destinations");
  if (r.status != 200) return nullptr;
  for (const auto& d : json::parse(r.body))
    if (d["dest"] == name) return d;
  return nullptr;
}

std::vector<std::string> lines_with(VestrelServer& v, std::initializer_list<std::string_view> parts) {
  std::vector<std::string> out;
  for (const auto& line : v.process().lines()) {
    bool all = true;
    for (auto part : parts) all = all && line.find(part) != std::string::npos;
    if (all) out.push_back(line);
  }
  return out;
}

// Every captured frame given back, no receiver left, nothing the simulation objects to.
void expect_clean_runtime(const std::filesystem::path& counts) {
  auto c = read_counts(counts);
  for (std::string kind : {"video", "audio", "metadata"}) EXPECT_EQ(c["captured_" + kind], c["freed_" + kind]) << kind;
  EXPECT_EQ(c["bad_frees"], "0");
  EXPECT_EQ(c["outstanding"], "0");
  EXPECT_EQ(c["live_receivers"], "0");
  for (const auto& [key, value] : c) EXPECT_FALSE(key.starts_with("violation")) << key << " " << value;
}

TEST(E2eNdiRuntime, BreakawayClearModeChangeAndDeleteAnswerWhileTheRuntimeAlwaysHasAFrame) {
  TempDir dir;
  HostileRuntime runtime(dir, "flood\n");
  VestrelServer v(dir, runtime.env("Cam=bars:BGRX:64x36,Mic=tone"));
  ASSERT_TRUE(v.listening());
  ASSERT_TRUE(test::eventually([&] { return lists(v, "Cam") && lists(v, "Mic"); }, 20s)) << v.get("/sources").body;
  auto breakaway = [&] {
    ASSERT_EQ(v.call("POST", "/route", R"({"dest":"Out 1","source":"Cam"})").status, 200u);
    ASSERT_EQ(v.call("POST", "/route/audio", R"({"dest":"Out 1","source":"Mic"})").status, 200u);
    ASSERT_EQ(destination(v, "Out 1")["output_mode"], "breakaway");
    // The pump drains the audio source, which hands out a frame at every call.
    const auto before = std::stoull(read_counts(runtime.counts)["captures"]);
    ASSERT_TRUE(test::eventually(
        [&] { return std::stoull(read_counts(runtime.counts)["captures"]) > before + 300; }, 20s));
  };

  // Each answers (the client gives up after 5 s), and the API goes on answering.
  breakaway();
  ASSERT_EQ(v.call("POST", "/route/clear", R"({"dest":"Out 1"})").status, 200u);
  auto out1 = destination(v, "Out 1");
  EXPECT_EQ(out1["output_mode"], "follow");
  EXPECT_TRUE(out1["current_source"].is_null()) << out1;

  breakaway();
  ASSERT_EQ(v.call("POST", "/route/mode", R"({"dest":"Out 1","mode":"video_only"})").status, 200u);
  EXPECT_EQ(destination(v, "Out 1")["output_mode"], "video_only");

  breakaway();
  ASSERT_EQ(v.call("DELETE", "/destinations", R"({"dest":"Out 1"})").status, 200u);
  EXPECT_TRUE(destination(v, "Out 1").is_null());

  // Shutdown stops the pumps of managed outputs too, and gives back their receivers.
  ASSERT_EQ(v.call("POST", "/route", R"({"dest":"Out 2","source":"Cam"})").status, 200u);
  ASSERT_EQ(v.call("POST", "/route/mode", R"({"dest":"Out 2","mode":"audio_only"})").status, 200u);
  ASSERT_EQ(v.stop(), test::ExitStatus::exited(0));
  expect_clean_runtime(runtime.counts);
}

// A runtime that hands out each frame in memory it allocated for that capture (as a decoder
// does): the amplifier forwards it, the preview of the amplifier's output shows it, and every
// frame goes back once.
TEST(E2eNdiRuntime, FramesTheRuntimeAllocatesForEachCaptureAreForwardedAndFreedOnce) {
  TempDir dir;
  HostileRuntime runtime(dir, "malloc\n");
  VestrelServer v(dir, runtime.env("Cam=moving:UYVY:160x90"));
  ASSERT_TRUE(v.listening());
  ASSERT_TRUE(test::eventually([&] { return lists(v, "Cam"); }, 20s)) << v.get("/sources").body;
  ASSERT_EQ(v.call("POST", "/amplifiers", R"({"source":"Cam"})").status, 200u);
  std::string output;
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& s : json::parse(v.get("/sources").body))
          if (s["name"].get<std::string>().ends_with(" (DA Cam)")) output = s["name"];
        return !output.empty();
      },
      20s));
  ASSERT_EQ(v.call("POST", "/preview", json{{"source", output}}.dump()).status, 200u);
  EXPECT_TRUE(test::eventually([&] { return preview_size(v) == std::pair{160, 90}; }, 20s));
  ASSERT_EQ(v.stop(), test::ExitStatus::exited(0));
  const auto c = read_counts(runtime.counts);
  EXPECT_GT(std::stoull(c.at("sent_video")), 0u);
  expect_clean_runtime(runtime.counts);
}

TEST(E2eNdiRuntime, AFailedModeChangeLeavesTheDestinationWithTheOutputItHad) {
  TempDir dir;
  HostileRuntime runtime(dir, "fail send Out 2\nfail recv Nobody\n");
  VestrelServer v(dir, runtime.env("Cam=bars:BGRX:64x36"));
  ASSERT_TRUE(v.listening());
  ASSERT_TRUE(test::eventually([&] { return lists(v, "Cam"); }, 20s));
  ASSERT_EQ(v.call("POST", "/route", R"({"dest":"Out 2","source":"Cam"})").status, 200u);

  // Follow -> video only: the pump's sender is refused; the routing output comes back,
  // carrying the source, before the error is answered.
  auto failed = v.call("POST", "/route/mode", R"({"dest":"Out 2","mode":"video_only"})");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_NE(failed.body.find("send_create failed for \\\"Out 2\\\""), std::string::npos) << failed.body;
  auto out2 = destination(v, "Out 2");
  EXPECT_EQ(out2["output_mode"], "follow");
  EXPECT_EQ(out2["current_source"], "Cam");
  EXPECT_EQ(read_counts(runtime.counts)["route Out 2"], "Cam");
  EXPECT_TRUE(test::eventually([&] { return lists(v, "Out 2", true); }, 20s)) << v.get("/sources").body;

  // Video only -> breakaway on an audio source whose receiver is refused: the error names the
  // destination's receiver, and the video-only pump comes back.
  runtime.set("fail recv Nobody\n");
  ASSERT_EQ(v.call("POST", "/route/mode", R"({"dest":"Out 2","mode":"video_only"})").status, 200u);
  failed = v.call("POST", "/route/audio", R"({"dest":"Out 2","source":"Nobody"})");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_NE(failed.body.find("receiver of destination \\\"Out 2\\\" on source \\\"Nobody\\\""), std::string::npos)
      << failed.body;
  EXPECT_EQ(failed.body.find("amplifier"), std::string::npos) << failed.body;
  out2 = destination(v, "Out 2");
  EXPECT_EQ(out2["output_mode"], "video_only");
  EXPECT_TRUE(out2["audio_source"].is_null()) << out2;
  const auto sent = std::stoull(read_counts(runtime.counts)["sent_video"]);
  EXPECT_TRUE(test::eventually([&] { return std::stoull(read_counts(runtime.counts)["sent_video"]) > sent + 10; }, 20s));

  ASSERT_EQ(v.stop(), test::ExitStatus::exited(0));
  expect_clean_runtime(runtime.counts);
}

TEST(E2eNdiRuntime, OutputsTheRuntimeRefusesAtStartUpDoNotStopTheBox) {
  TempDir dir;
  test::write_file(dir.path() / "vestrel-amplifiers.json", R"([{"source": "Cam", "name": "DA Refused"}])");
  test::write_file(dir.path() / "vestrel-failover.json", R"([{"name": "FO Refused", "inputs": ["Cam"]}])");
  HostileRuntime runtime(dir, "fail routing Out 2\nfail send DA Refused\nfail send FO Refused\n");
  VestrelServer v(dir, runtime.env("Cam=bars:BGRX:64x36"));
  ASSERT_TRUE(v.listening()) << v.process().text();

  // One ERROR line each, naming what was refused.
  EXPECT_EQ(lines_with(v, {" ERROR ", "routing output cannot be created", "Out 2"}).size(), 1u) << v.process().text();
  EXPECT_EQ(lines_with(v, {" ERROR ", "failed to start amplifier channel", "DA Refused"}).size(), 1u);
  EXPECT_EQ(lines_with(v, {" ERROR ", "failed to start failover channel", "FO Refused"}).size(), 1u);
  EXPECT_TRUE(lines_with(v, {"fatal"}).empty());

  // The destination stays, listed without an output; routes to it try again.
  auto out2 = destination(v, "Out 2");
  ASSERT_FALSE(out2.is_null());
  EXPECT_EQ(out2["connections"], 0);
  ASSERT_TRUE(test::eventually([&] { return lists(v, "Cam") && lists(v, "Out 1", true); }, 20s));
  EXPECT_FALSE(lists(v, "Out 2", true));
  EXPECT_EQ(v.call("POST", "/route", R"({"dest":"Out 2","source":"Cam"})").status, 500u);
  EXPECT_TRUE(destination(v, "Out 2")["current_source"].is_null());
  runtime.set("");
  ASSERT_TRUE(test::eventually([&] { return v.call("POST", "/route", R"({"dest":"Out 2","source":"Cam"})").status == 200; }, 10s));
  EXPECT_EQ(destination(v, "Out 2")["current_source"], "Cam");
  EXPECT_EQ(read_counts(runtime.counts)["route Out 2"], "Cam");
  EXPECT_TRUE(test::eventually([&] { return lists(v, "Out 2", true); }, 20s)) << v.get("/sources").body;

  // The refused amplifier and failover stay in their stores.
  EXPECT_NE(v.file("vestrel-amplifiers.json").find("DA Refused"), std::string::npos);
  EXPECT_NE(v.file("vestrel-failover.json").find("FO Refused"), std::string::npos);
  ASSERT_EQ(v.stop(), test::ExitStatus::exited(0));
}

TEST(E2eNdiRuntime, ReceiversThatLoseTheirSourceAreReportedOnceAndAgainWhenItReturns) {
  TempDir dir;
  HostileRuntime runtime(dir, "error Cam\n");
  VestrelServer v(dir, runtime.env("Cam=bars:BGRX:64x36,Mic=tone"));
  ASSERT_TRUE(v.listening());
  ASSERT_TRUE(test::eventually([&] { return lists(v, "Cam"); }, 20s));
  ASSERT_EQ(v.call("POST", "/preview", R"({"source":"Cam"})").status, 200u);
  ASSERT_EQ(v.call("POST", "/amplifiers", R"({"source":"Cam"})").status, 200u);
  ASSERT_EQ(v.call("POST", "/failovers", R"({"name":"FO 1","inputs":["Cam"]})").status, 200u);
  // A mix whose video source is lost, beside an audio input that works.
  ASSERT_EQ(v.call("POST", "/route", R"({"dest":"Out 1","source":"Cam"})").status, 200u);
  ASSERT_EQ(v.call("POST", "/route/audio", R"({"dest":"Out 1","source":"Mic","extra":[{"source":"Mic","out_channel":2}]})")
                .status,
            200u);

  const auto lost = [&](std::string_view output) {
    return lines_with(v, {" WARN ", "NDI receiver lost its source", "source=Cam", output}).size();
  };
  ASSERT_TRUE(test::eventually([&] { return lost("DA Cam") && lost("FO 1") && lost("preview") && lost("Out 1"); }, 20s))
      << v.process().text();
  // Each run of errors is told once: the pumps go on getting `error` meanwhile.
  const auto captures = std::stoull(read_counts(runtime.counts)["captures"]);
  ASSERT_TRUE(test::eventually(
      [&] { return std::stoull(read_counts(runtime.counts)["captures"]) > captures + 256; }, 20s));
  for (auto output : {"DA Cam", "FO 1", "preview", "Out 1"}) EXPECT_EQ(lost(output), 1u) << output;

  runtime.set("");
  const auto back = [&](std::string_view output) {
    return lines_with(v, {" INFO ", "NDI receiver has its source again", "source=Cam", output}).size();
  };
  EXPECT_TRUE(test::eventually([&] { return back("DA Cam") && back("FO 1") && back("preview") && back("Out 1"); }, 20s))
      << v.process().text();
  ASSERT_EQ(v.stop(), test::ExitStatus::exited(0));
  expect_clean_runtime(runtime.counts);
}

TEST(E2eNdiRuntime, FailoverSeesBlackInPlanarFramesAndFramesWithoutAStride) {
  TempDir dir;
  HostileRuntime runtime(dir, "stride0\n");
  VestrelServer v(dir, runtime.env("Black BGRX=black:BGRX:64x36,Black NV12=black:NV12:64x36,"
                                   "Black I420=black:I420:64x36,Black UYVY=black:UYVY:64x36,Cam=bars:BGRX:64x36"));
  ASSERT_TRUE(v.listening());
  ASSERT_TRUE(test::eventually([&] { return lists(v, "Black NV12") && lists(v, "Cam"); }, 20s));
  const std::vector<std::string> blacks = {"Black BGRX", "Black NV12", "Black I420", "Black UYVY"};
  for (const auto& black : blacks)
    ASSERT_EQ(v.call("POST", "/failovers", json{{"name", "FO " + black}, {"inputs", {black, "Cam"}}}.dump()).status,
              200u);
  // A black input is seen as black (not dead: its frames keep coming), and left for the next.
  for (const auto& black : blacks) {
    SCOPED_TRACE(black);
    EXPECT_TRUE(test::eventually(
        [&] {
          for (const auto& fo : json::parse(v.get("/failovers").body))
            if (fo["name"] == "FO " + black) return fo["active_input"] == "Cam" && fo["switches"] == 1;
          return false;
        },
        20s))
        << v.get("/failovers").body;
    // Each line names its failover output: four of them switch here. The line is counted before
    // the switch, but the server's output reaches this test through a pipe a moment later.
    const std::string line = "switched active input output=FO " + black + " from=" + black + " to=Cam";
    EXPECT_TRUE(test::eventually([&] { return !lines_with(v, {line}).empty(); }, 5s)) << v.process().text();
    EXPECT_EQ(lines_with(v, {line}).size(), 1u) << v.process().text();
  }
  ASSERT_EQ(v.stop(), test::ExitStatus::exited(0));
  expect_clean_runtime(runtime.counts);
}

// The finder is tried again until the runtime gives it; a refused preview selection changes
// nothing (the preview stays as it was and is not switched when the runtime recovers), and a
// selection made once it has recovered previews.
TEST(E2eNdiRuntime, AFinderOrPreviewReceiverTheRuntimeRefusesIsToldAndTriedAgain) {
  TempDir dir;
  HostileRuntime runtime(dir, "fail find\nfail recv Cam\n");
  VestrelServer v(dir, runtime.env("Cam=bars:BGRX:64x36"));
  ASSERT_TRUE(v.listening());
  ASSERT_TRUE(test::eventually([&] { return json::parse(v.get("/healthz").body).contains("ndi_finder_error"); }, 10s))
      << v.get("/healthz").body;
  EXPECT_EQ(json::parse(v.get("/healthz").body)["status"], "ok");

  auto refused = v.call("POST", "/preview", R"({"source":"Cam"})");
  EXPECT_EQ(refused.status, 500u);
  EXPECT_NE(refused.body.find("preview source \\\"Cam\\\""), std::string::npos) << refused.body;

  EXPECT_EQ(v.get("/preview").body, R"({"source":null})");

  runtime.set("");
  ASSERT_TRUE(test::eventually([&] { return lists(v, "Cam"); }, 30s));
  EXPECT_FALSE(json::parse(v.get("/healthz").body).contains("ndi_finder_error"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(v.get("/preview").body, R"({"source":null})");
  EXPECT_EQ(v.get("/preview.jpg").status, 204u);
  ASSERT_EQ(v.call("POST", "/preview", R"({"source":"Cam"})").status, 200u);
  EXPECT_TRUE(test::eventually([&] { return v.get("/preview.jpg").status == 200; }, 30s));
  EXPECT_EQ(lines_with(v, {" WARN ", "NDI finder cannot be created"}).size(), 1u) << v.process().text();
  EXPECT_EQ(lines_with(v, {" INFO ", "NDI finder created"}).size(), 1u);
  EXPECT_EQ(lines_with(v, {" WARN ", "NDI preview receiver cannot be created", "Cam"}).size(), 1u);
  // The refused selection was given up, not retried into success.
  EXPECT_EQ(lines_with(v, {" INFO ", "NDI preview receiver created", "Cam"}).size(), 0u);

  // A failover whose only input sends nothing is never "ok".
  runtime.set("error Cam\n");
  ASSERT_EQ(v.call("POST", "/failovers", R"({"name":"FO 1","inputs":["Cam"]})").status, 200u);
  std::set<std::string> seen;
  ASSERT_TRUE(test::eventually(
      [&] {
        auto list = json::parse(v.get("/failovers").body);
        if (list.empty()) return false;
        seen.insert(list[0]["health"].get<std::string>());
        return list[0]["health"] == "dead";
      },
      20s));
  EXPECT_FALSE(seen.contains("ok")) << testing::PrintToString(seen);
  ASSERT_EQ(v.stop(), test::ExitStatus::exited(0));
}

TEST(E2eNdiRuntime, TheLoadedLineNamesTheFileOpenedAndAnUnknownVersion) {
  TempDir dir;
  const auto libs = dir.path() / "libs";
  std::filesystem::create_directory(libs);
  std::filesystem::create_symlink(VESTREL_NDI_STANDIN, libs / "libndi.so.6");
  VestrelServer v(dir, {{"VESTREL_NDI_RUNTIME", "sdk"},
                        {"NDI_RUNTIME_DIR_V6", std::nullopt},
                        {"LD_LIBRARY_PATH", libs.string()},
                        {"VESTREL_SIM_SOURCES", std::nullopt},
                        {"STANDIN_NULL_VERSION", "1"}});
  ASSERT_TRUE(v.listening()) << v.process().text();
  auto loaded = v.process().wait_for_line("NDI runtime loaded", 1s);
  ASSERT_TRUE(loaded);
  EXPECT_NE(loaded->find("path=" + (libs / "libndi.so.6").string()), std::string::npos) << *loaded;
  EXPECT_NE(loaded->find("version=unknown"), std::string::npos) << *loaded;
}

TEST(E2eNdiRuntime, ARuntimeThatCannotServeEndsStartUp) {
  TempDir dir;
  const auto empty = dir.path() / "empty";
  std::filesystem::create_directory(empty);
  struct Case {
    std::optional<std::string> runtime;  // absent: unset
    std::vector<std::string> expected;   // in the fatal line
  };
  const Case cases[] = {
      {VESTREL_NDI_STANDIN_NO_QUEUE,
       {"error=NDI runtime lacks a function ", "function=NDIlib_recv_get_queue",
        std::string("path=") + VESTREL_NDI_STANDIN_NO_QUEUE}},
      {"/nonexistent/libndi.so.6",
       {"error=NDI runtime cannot be opened ", "path=/nonexistent/libndi.so.6",
        "loader_error=/nonexistent/libndi.so.6: cannot open shared object file", "hint=no library file at this path"}},
      {std::nullopt,
       {"error=NDI runtime not found ", "looked_in=" + (empty / "libndi.so.6").string() + ", libndi.so.6, libndi.so.5 ",
        "NDI_RUNTIME_DIR_V6", "VESTREL_NDI_RUNTIME=sim"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime.value_or("(unset)"));
    std::map<std::string, std::string> env = {{"AUTH_MODE", "none"},
                                              {"BIND_ADDR", "127.0.0.1"},
                                              {"PORT", std::to_string(test::free_port())},
                                              {"NDI_CONFIG_DIR", dir.path().string()},
                                              {"NDI_RUNTIME_DIR_V6", empty.string()},
                                              {"VESTREL_SIM_SOURCES", "CAM 1=bars"},
                                              {"NO_COLOR", "1"}};
    if (c.runtime) env["VESTREL_NDI_RUNTIME"] = *c.runtime;
    auto r = test::run_to_end({.env = env, .simulated_ndi = false});
    EXPECT_EQ(r.status, test::ExitStatus::exited(1));
    std::vector<std::string> fatal;
    for (const auto& line : r.out)
      if (line.find(" ERROR vestrel: fatal ") != std::string::npos) fatal.push_back(line);
    ASSERT_EQ(fatal.size(), 1u) << testing::PrintToString(r.out);
    for (const auto& part : c.expected) EXPECT_NE(fatal[0].find(part), std::string::npos) << part << "\n" << fatal[0];
    for (const auto& line : r.out) EXPECT_EQ(line.find("listening"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vestrel
