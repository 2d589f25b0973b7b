// Tally from a real OBS Studio (obs-websocket 5) under Xvfb: the program scene's NDI input,
// studio mode's preview scene, a wrong password, and OBS going away.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "fakes/tcp_peer.hpp"
#include "support/vestrel_server.hpp"
#include "tally/obs/codec.hpp"

namespace vestrel {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using asio::ip::tcp;

// Runs OBS as a separate process and checks the tally that a Vestrel server derives from it. Obs
// writes the whole OBS configuration before starting the program, then waits for its websocket
// port, sends it requests and stops it. The test drives scenes through Obs::call and reads the
// result from the server's /tally, which follows OBS on a connection of its own, so most checks
// poll. The later steps build on the scene state that the earlier ones left in OBS.
constexpr const char* kPassword = "obs-test-password";

// The shell's own lookup gives the answer: "command -v" exits with 0 when the program is found on
// the test's PATH, and its output is discarded.
bool installed(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// OBS with its own HOME: the websocket server on `port` with a password, and a scene collection
// of NDI inputs (the NDI plugin is absent; OBS keeps the inputs with their settings).
class Obs {
 public:
  // The files must be in place before the process starts, because OBS reads its port, password,
  // profile and scene collection from them at startup. launch_ is kept as a member so that
  // listening() can start the same command again.
  Obs(const test::TempDir& home, std::uint16_t port) : port_(port) {
    const auto cfg = home.path() / ".config" / "obs-studio";
    test::write_file(cfg / "global.ini",
                     "[General]\nEnableAutoUpdates=false\n\n[Basic]\nProfile=Test\nProfileDir=Test\nSceneCollection=Test\n"
                     "SceneCollectionFile=Test\nConfigOnNewProfile=false\n\n[OBSWebSocket]\nFirstLoad=false\n"
                     "ServerEnabled=true\nServerPort=" + std::to_string(port) +
                         "\nAlertsEnabled=false\nAuthRequired=true\nServerPassword=" + kPassword + "\n");
    test::write_file(cfg / "basic" / "profiles" / "Test" / "basic.ini",
                     "[General]\nName=Test\n\n[Video]\nBaseCX=320\nBaseCY=180\nOutputCX=320\nOutputCY=180\nFPSType=0\nFPSCommon=10\n");
    // A null input gives a scene without items. Otherwise the scene holds one visible item, which
    // refers to its input by name, so the name must match an entry made by ndi().
    auto scene = [](const char* name, const char* input) {
      nlohmann::json items = nlohmann::json::array();
      if (input) items.push_back({{"name", input}, {"id", 1}, {"visible", true}});
      return nlohmann::json{{"id", "scene"}, {"versioned_id", "scene"}, {"name", name},
                            {"settings", {{"id_counter", 1}, {"items", items}}}};
    };
    auto ndi = [](const char* name, const char* source) {
      return nlohmann::json{{"id", "ndi_source"}, {"versioned_id", "ndi_source"}, {"name", name},
                            {"settings", {{"ndi_source_name", source}}}};
    };
    // The program scene shows "cam", whose NDI source is "CAM 1", and the other scene shows
    // "host", whose source is "HOST (D0)". The tally is expected to use those NDI source names,
    // not the input names.
    nlohmann::json collection = {
        {"name", "Test"},
        {"current_scene", "Program"},
        {"current_program_scene", "Program"},
        {"scene_order", {{{"name", "Program"}}, {{"name", "Preview"}}}},
        {"sources", {scene("Program", "cam"), scene("Preview", "host"), ndi("cam", "CAM 1"), ndi("host", "HOST (D0)")}},
        {"groups", nlohmann::json::array()},
        {"transitions", nlohmann::json::array()},
        {"current_transition", "Cut"},
        {"transition_duration", 0}};
    test::write_file(cfg / "basic" / "scenes" / "Test.json", collection.dump(2));
    // HTTP clients that honour the proxy variables are sent to a loopback port picked as free,
    // instead of out to the network.
    const std::string proxy = "http://127.0.0.1:" + std::to_string(test::free_port());
    // A session of its own, so that stopping it stops Xvfb and OBS together.
    launch_ = test::ProcessOptions{.program = "/usr/bin/setsid",
                                   .args = {"xvfb-run", "-a", "obs", "--multi", "--disable-missing-files-check"},
                                   .env = {{"HOME", home.path().string()},
                                           {"LIBGL_ALWAYS_SOFTWARE", "1"},
                                           {"http_proxy", proxy},
                                           {"https_proxy", proxy},
                                           {"PATH", "/usr/bin:/bin"}}};
    proc_ = std::make_unique<test::Process>(launch_);
  }
  ~Obs() { stop(); }

  // OBS under Xvfb now and then never comes up on a loaded machine (seen once in a whole suite
  // run, 9 s alone): a second start, once, before the test gives up on the peer.
  bool listening() {
    auto up = [&] {
      return test::eventually(
          [&] {
            // A new socket for each attempt: one that failed to connect is not reused. Success
            // only shows that the port accepts TCP; the websocket handshake is left to call().
            asio::io_context io;
            tcp::socket s(io);
            boost::system::error_code ec;
            s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
            return !ec;
          },
          40s);
    };
    // Each start gets up to 40 s, and the first process group is stopped before the second start
    // so that two of them do not compete for the port.
    if (up()) return true;
    stop();
    proc_ = std::make_unique<test::Process>(launch_);
    return up();
  }
  void stop() {
    // Makes a second stop harmless, as when the test has stopped OBS and the destructor runs
    // afterwards.
    if (!proc_) return;
    ::kill(-proc_->pid(), SIGTERM);
    // The negative pid addresses the whole process group. Whatever outlives SIGTERM by 15 s is
    // killed, and the next wait collects the exit before the handle is dropped.
    if (!proc_->wait_exit(15s)) ::kill(-proc_->pid(), SIGKILL);
    proc_->wait_exit(5s);
    proc_.reset();
  }

  // One request over a connection of the test's own; the response data.
  nlohmann::json call(const std::string& type, nlohmann::json data = nullptr) {
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    ws.handshake("127.0.0.1:" + std::to_string(port_), "/");
    boost::beast::flat_buffer buf;
    // The buffer is cleared first because a read appends to it; without that, the next parse would
    // see two messages joined together.
    auto read = [&] {
      buf.clear();
      ws.read(buf);
      return nlohmann::json::parse(boost::beast::buffers_to_string(buf.data()));
    };
    auto hello = read();
    // The server's Hello carries a salt and a challenge, and the Identify message (op 1) must
    // answer with a value computed from both and the password.
    const auto& auth = hello["d"]["authentication"];
    ws.text(true);
    ws.write(asio::buffer(nlohmann::json({{"op", 1},
                                          {"d", {{"rpcVersion", 1},
                                                 {"authentication", obs::obs_auth_response(kPassword, auth["salt"].get<std::string>(),
                                                                                           auth["challenge"].get<std::string>())}}}})
                              .dump()));
    read();  // Identified
    nlohmann::json d = {{"requestType", type}, {"requestId", "t"}};
    if (!data.is_null()) d["requestData"] = data;
    ws.write(asio::buffer(nlohmann::json({{"op", 6}, {"d", d}}).dump()));
    // Events may arrive between the request and its response, so everything but op 7 is passed
    // over. A response without data comes back as null, and the request's status is not checked
    // here.
    for (;;) {
      auto m = read();
      if (m["op"] == 7) return m["d"].value("responseData", nlohmann::json());
    }
  }

 private:
  std::uint16_t port_;
  test::ProcessOptions launch_;
  std::unique_ptr<test::Process> proc_;
};

// The same JSON serves as the settings file read at startup and as the body of PUT /settings, so
// changing the password needs no restart.
std::string settings_with(std::uint16_t port, const std::string& password) {
  return nlohmann::json({{"tally", {{"kind", "obs"}, {"host", "127.0.0.1"}, {"port", port}, {"password", password}}}}).dump();
}

TEST(ObsPeer, SceneTallyFromObs) {
  if (!installed("obs") || !installed("xvfb-run")) GTEST_SKIP() << "obs-studio or xvfb-run not installed (scripts/deps installs them)";
  test::TempDir home, dir;
  const std::uint16_t port = test::free_port();
  Obs obs(home, port);
  ASSERT_TRUE(obs.listening());
  test::write_file(dir.path() / "vestrel-settings.json", settings_with(port, kPassword));
  test::VestrelServer box(dir, {{"VESTREL_DESTINATIONS", "D0"}});
  ASSERT_TRUE(box.ready());

  // Only the program scene counts until studio mode is on, so "HOST (D0)" is absent and outputs
  // stays empty.
  const std::string program = R"({"direct":{"CAM 1":{"preview":false,"program":true}},"outputs":{}})";
  ASSERT_TRUE(test::eventually([&] { return box.get("/tally").body == program; }, 30s)) << box.get("/tally").body;

  // Studio mode comes first, since OBS has no separate preview scene to set without it. The source
  // "HOST (D0)" then shows up as output D0 and not under direct.
  obs.call("SetStudioModeEnabled", {{"studioModeEnabled", true}});
  obs.call("SetCurrentPreviewScene", {{"sceneName", "Preview"}});
  const std::string both =
      R"({"direct":{"CAM 1":{"preview":false,"program":true}},"outputs":{"D0":{"preview":true,"program":false}}})";
  ASSERT_TRUE(test::eventually([&] { return box.get("/tally").body == both; }, 30s)) << box.get("/tally").body;

  // New settings make the server connect again. With the login refused, the tally must be empty
  // and not keep the last state it had from OBS.
  auto put = box.call("PUT", "/settings", settings_with(port, "not-the-password"));
  ASSERT_EQ(put.status, 200u) << put.body;
  EXPECT_TRUE(box.process().wait_for_line("OBS authentication failed \u2014 check the obs-websocket password", 30s));
  EXPECT_TRUE(box.process().wait_for_line("obs tally: connect/handshake failed; backing off", 30s));
  EXPECT_EQ(box.get("/tally").body, R"({"direct":{},"outputs":{}})");

  // OBS kept running with studio mode on, so the right password alone must bring back both entries
  // without another scene request.
  put = box.call("PUT", "/settings", settings_with(port, kPassword));
  ASSERT_EQ(put.status, 200u) << put.body;
  ASSERT_TRUE(test::eventually([&] { return box.get("/tally").body == both; }, 30s)) << box.get("/tally").body;
  obs.stop();
  EXPECT_TRUE(test::eventually([&] { return box.get("/tally").body == R"({"direct":{},"outputs":{}})"; }, 30s));
}

}  // namespace
}  // namespace vestrel
