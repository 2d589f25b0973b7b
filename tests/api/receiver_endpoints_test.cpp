// The receiver endpoints in process, over a test engine that reports receivers and takes
// directed connects, with the fake Studio Monitor behind receiver r1.
#include <gtest/gtest.h>

#include <mutex>

#include "api/http/router.hpp"
#include "fakes/studio_monitor.hpp"
#include "support/http_client.hpp"
#include "support/stub_engine.hpp"

namespace vestrel::api {
namespace {

using test::FakeMonitor;
using test::Fields;
using test::HttpClient;
using test::Reply;

// The token has to match the one SetUp gives token_state. The GETs send these fields alone; the
// POSTs use kJsonT, which adds the content type of their JSON bodies.
const Fields kBearerT = {{"authorization", "Bearer t"}};
const Fields kJsonT = {{"authorization", "Bearer t"}, {"content-type", "application/json"}};

// Serves a fixed list of sources and receivers and records each directed connect, so a test can
// compare the reply with what reached the engine.
class ReceiverEngine : public test::StubEngine {
 public:
  // The id differs from the name, so a request made with the id shows whether it was turned into
  // the name.
  std::vector<ndi::SourceInfo> list_sources() override { return {{"id-cam-1", "CAM 1", "10.0.0.9:5961", {}}}; }
  std::vector<ndi::ReceiverInfo> receivers() override {
    return {{"r1", "MON (Studio Monitor)", "127.0.0.1:5961", "CAM 1", true},
            {"r2", "OTHER", "monitor-host", std::nullopt, false},
            {"r1", "SHADOW", "10.1.1.1:1", std::nullopt, true}};
  }
  bool directed_connect_available() override { return true; }
  // The call is recorded before the uuid is checked, so a refused connect appears in calls too.
  ndi::NdiResult<> directed_connect(std::string_view uuid, std::string_view source) override {
    std::lock_guard lock(mutex);
    calls.emplace_back(uuid, source);
    if (uuid == "gone") return std::unexpected(ndi::NdiError::not_found("receiver gone"));
    return {};
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> calls;
};

// Each test gets its own engine, server and client, so calls starts empty. Members are destroyed
// in reverse order: the client goes first, then the server, then the fixture's hold on the engine.
class ReceiverEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    AppState state = test::token_state("t");
    // The backend has to be in place before app() receives the state.
    state.backend = engine;
    server = std::make_unique<test::TestServer>(app(state));
    client = std::make_unique<HttpClient>(server->port(), std::chrono::seconds(10));
  }
  Reply post(std::string_view path, std::string_view body) { return client->request("POST", path, kJsonT, body); }

  std::shared_ptr<ReceiverEngine> engine = std::make_shared<ReceiverEngine>();
  std::unique_ptr<test::TestServer> server;
  std::unique_ptr<HttpClient> client;
};

TEST_F(ReceiverEndpoints, ListAndConnect) {
  Reply list = client->get("/receivers", kBearerT);
  EXPECT_EQ(list.status, 200u);
  // Both r1 entries are listed, in the engine's order, and a receiver without a source shows null.
  // The raw string needs the x delimiter because the name ends in a parenthesis followed by a
  // quote, which would close a plain one.
  EXPECT_EQ(list.body,
            R"x([{"address":"127.0.0.1:5961","can_connect":true,"current_source":"CAM 1","name":"MON (Studio Monitor)","uuid":"r1"},)x"
            R"({"address":"monitor-host","can_connect":false,"current_source":null,"name":"OTHER","uuid":"r2"},)"
            R"({"address":"10.1.1.1:1","can_connect":true,"current_source":null,"name":"SHADOW","uuid":"r1"}])");

  struct Case {
    std::string body;
    unsigned status;
    std::string reply;
  };
  // A listed id becomes its name, while an unlisted source is passed on as written. An empty
  // source is accepted as well, even for r2, which reports can_connect false. The uuid "gone" is
  // in no receiver entry, yet the call still reaches the engine, whose not_found gives the 404.
  const std::vector<Case> cases = {
      {R"({"receiver_uuid":"r1","source":"id-cam-1"})", 200, R"({"ok":true,"source":"CAM 1"})"},
      {R"({"receiver_uuid":"r1","source":"Not Listed"})", 200, R"({"ok":true,"source":"Not Listed"})"},
      {R"({"receiver_uuid":"r2","source":""})", 200, R"({"ok":true,"source":""})"},
      {R"({"receiver_uuid":"gone","source":"CAM 1"})", 404, R"({"error":"not found: receiver gone"})"},
  };
  for (const auto& c : cases) {
    Reply r = post("/connect", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply);
  }
  // A missing source is not the same as an empty one: it is refused with 422, and the four
  // recorded calls below show that it never reached the engine.
  Reply missing = post("/connect", R"({"receiver_uuid":"r1"})");
  EXPECT_EQ(missing.status, 422u);
  EXPECT_EQ(engine->calls, (std::vector<std::pair<std::string, std::string>>{
                               {"r1", "CAM 1"}, {"r1", "Not Listed"}, {"r2", ""}, {"gone", "CAM 1"}}));
}

TEST_F(ReceiverEndpoints, AudioQueryRefusals) {
  // Each refusal is a 400 with plain text. An empty port and a non-digit have separate messages,
  // and 65536 is one more than a 16-bit port can hold.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/receivers/audio", "Failed to deserialize query string: missing field `receiver_uuid`"},
      {"/receivers/audio?receiver_uuid=r1&receiver_uuid=r2", "Failed to deserialize query string: duplicate field `receiver_uuid`"},
      {"/receivers/audio?receiver_uuid=r1&port=", "Failed to deserialize query string: cannot parse integer from empty string"},
      {"/receivers/audio?receiver_uuid=r1&port=8x", "Failed to deserialize query string: invalid digit found in string"},
      {"/receivers/audio?receiver_uuid=r1&port=65536", "Failed to deserialize query string: number too large to fit in target type"},
  };
  for (const auto& [target, text] : cases) {
    Reply r = client->get(target, kBearerT);
    EXPECT_EQ(r.status, 400u) << target;
    EXPECT_EQ(r.body, text);
  }
  // The query itself is valid here, so the answer is a 404, with a plain text body where /connect
  // replies with a JSON error.
  Reply unknown = client->get("/receivers/audio?receiver_uuid=nobody", kBearerT);
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, "unknown receiver");
  Reply unknown_post = post("/receivers/audio", R"({"receiver_uuid":"nobody"})");
  EXPECT_EQ(unknown_post.status, 404u);
  EXPECT_EQ(unknown_post.body, "unknown receiver");
}

TEST_F(ReceiverEndpoints, AudioReadFromTheMonitorOnTheGivenPort) {
  // The trailing space in the prefix makes the path match exactly. Any other request gets the
  // device list.
  FakeMonitor mon([](const std::string& req) {
    if (req.starts_with("GET /v1/configuration "))
      return FakeMonitor::reply(200, R"({"decorations":{"mute_audio":false,"audio_gain":-6},"audio_output":"Speakers",)"
                                     R"("window":{"display_device":"Full Screen"},"NDI_source":"CAM 1"})");
    return FakeMonitor::reply(200, R"({"audio_devices":["Speakers","HDMI"]})");
  });
  // The port in the query replaces the 5961 of r1's address; only the host part is still used.
  Reply r = client->get("/receivers/audio?receiver_uuid=r1&port=" + std::to_string(mon.port()), kBearerT);
  EXPECT_EQ(r.status, 200u);
  // The reply merges both monitor answers: the "Full Screen" display device becomes fullscreen
  // true, and outputs comes from the second request.
  EXPECT_EQ(r.body,
            R"({"audio_output":"Speakers","fullscreen":true,"gain":-6,"mute":false,"ndi_source":"CAM 1","outputs":["Speakers","HDMI"],"reachable":true})");
  // Exactly two requests are made, the configuration first and the sources second.
  ASSERT_EQ(mon.requests().size(), 2u);
  EXPECT_TRUE(mon.requests()[1].bytes.starts_with("GET /v1/sources HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
}

TEST_F(ReceiverEndpoints, AudioChangeSentAndMonitorFailuresMapped) {
  // The fake captures this by reference, so assigning it later changes the answers of the running
  // monitor.
  int status = 200;
  FakeMonitor mon([&](const std::string&) { return FakeMonitor::reply(status); });
  const std::string port = std::to_string(mon.port());
  // A null gain counts as not given, so no gain appears in the document sent. Fullscreen false is
  // sent as an empty display_device.
  Reply ok = post("/receivers/audio", R"({"receiver_uuid":"r1","fullscreen":false,"mute":true,"gain":null,"port":)" + port + "}");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, R"({"ok":true})");
  ASSERT_EQ(mon.requests().size(), 1u);
  const std::string sent = mon.requests()[0].bytes;
  // 78 is the byte length of the JSON compared on the next line, so the two must change together.
  EXPECT_NE(sent.find("\r\nContent-Length: 78\r\n"), std::string::npos) << sent;
  EXPECT_EQ(FakeMonitor::body_of(sent), R"({"decorations":{"mute_audio":true},"version":1,"window":{"display_device":""}})");

  status = 500;
  // With no setting given, a request still goes to the monitor. Its 500 is passed on as 502, and
  // the text names the host and the port actually used.
  Reply failed = post("/receivers/audio", R"({"receiver_uuid":"r1","port":)" + port + "}");
  EXPECT_EQ(failed.status, 502u);
  EXPECT_EQ(failed.body, "studio monitor at 127.0.0.1:" + port + " returned HTTP 500");

  // The gain has to be a whole number. The two requests counted below are the accepted change and
  // the one answered with 500.
  Reply fraction = post("/receivers/audio", R"({"receiver_uuid":"r1","gain":1.5})");
  EXPECT_EQ(fraction.status, 422u);
  EXPECT_EQ(mon.requests().size(), 2u);
}

TEST_F(ReceiverEndpoints, AudioOfAMonitorThatIsDown) {
  // The fake is destroyed at the end of the inner block and only its port number is kept, so the
  // requests below find no monitor there.
  std::uint16_t port;
  { FakeMonitor gone([](const std::string&) { return FakeMonitor::reply(200); }); port = gone.port(); }
  // Reading from an unreachable monitor is not an error: the reply is a 200 with reachable false,
  // nulls and an empty list. A change, which cannot be carried out, gets 503.
  Reply read = client->get("/receivers/audio?receiver_uuid=r1&port=" + std::to_string(port), kBearerT);
  EXPECT_EQ(read.status, 200u);
  EXPECT_EQ(read.body,
            R"({"audio_output":null,"fullscreen":null,"gain":null,"mute":null,"ndi_source":null,"outputs":[],"reachable":false})");
  Reply change = post("/receivers/audio", R"({"receiver_uuid":"r1","mute":false,"port":)" + std::to_string(port) + "}");
  EXPECT_EQ(change.status, 503u);
  // Only the start is compared; the detail after the last colon is left open.
  EXPECT_TRUE(change.body.starts_with("studio monitor not reachable at 127.0.0.1:" + std::to_string(port) + ": ")) << change.body;
}

}  // namespace
}  // namespace vestrel::api
