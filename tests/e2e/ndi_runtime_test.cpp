// The server on a runtime library opened at start-up: the stand-in runtime (tests/fakes/
// ndi_runtime) carries sources, routing outputs, amplifiers, failover outputs and the preview,
// and gets every captured frame back once; a library that cannot serve ends start-up with its
// fatal line and status 1.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <map>
#include <sstream>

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
