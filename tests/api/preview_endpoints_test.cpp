// The preview endpoints in-process behind the real router, over an engine whose preview the
// test sets: selection and its events, the single picture, the statistics, the MJPEG stream
// (part layout, pacing, a client that leaves) and the audio websocket (format messages, two
// listeners, a listener that falls behind).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/preview_endpoints.hpp"
#include "api/http/router.hpp"
#include "util/log.hpp"
#include "support/api_harness.hpp"
#include "support/engine_fixture.hpp"
#include "support/http_client.hpp"
#include "support/stub_engine.hpp"
#include "support/tcp_client.hpp"

namespace vestrel::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Fields;
using test::HttpClient;
using test::Reply;
using Clock = std::chrono::steady_clock;

const Fields kJson = {{"authorization", "Bearer t"}, {"content-type", "application/json"}};

class PreviewEngine : public test::StubEngine {
 public:
  std::vector<ndi::SourceInfo> list_sources() override { return {{"id-cam1", "CAM 1", "", {}}}; }
  // A refused name is kept as the selection, as the engine keeps it to retry.
  ndi::NdiResult<> preview_select(std::string_view s) override {
    std::lock_guard lock(mutex);
    selected = std::string(s);
    if (s == refused) return std::unexpected(ndi::NdiError::runtime("recv create failed for preview source \"Broken\""));
    return {};
  }
  void preview_stop() override {
    std::lock_guard lock(mutex);
    selected.reset();
  }
  std::optional<std::string> preview_source() override {
    std::lock_guard lock(mutex);
    return selected;
  }
  std::optional<std::vector<std::uint8_t>> preview_jpeg() override {
    std::lock_guard lock(mutex);
    return jpeg;
  }
  std::optional<ndi::PreviewStats> preview_stats() override {
    std::lock_guard lock(mutex);
    return stats;
  }
  util::Receiver<ndi::AudioChunk> preview_audio() override { return audio.subscribe(); }
  std::optional<ndi::AudioFormat> preview_audio_format() override {
    std::lock_guard lock(mutex);
    return format;
  }
  void set_jpeg(std::optional<std::vector<std::uint8_t>> j) {
    std::lock_guard lock(mutex);
    jpeg = std::move(j);
  }
  void set_format(std::optional<ndi::AudioFormat> f) {
    std::lock_guard lock(mutex);
    format = f;
  }
  // A chunk whose first four bytes hold `n`.
  void send_chunk(std::uint32_t n, std::size_t size = 8) {
    auto c = std::make_shared<std::vector<std::uint8_t>>(size, 0);
    std::memcpy(c->data(), &n, 4);
    audio.send(c);
  }

  std::mutex mutex;
  std::string refused = "Broken";
  std::optional<std::string> selected;
  std::optional<std::vector<std::uint8_t>> jpeg;
  std::optional<ndi::PreviewStats> stats;
  std::optional<ndi::AudioFormat> format;
  util::Sender<ndi::AudioChunk> audio{64};
};

class PreviewEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = test::token_state("t");
    state_.backend = engine_;
    events_.emplace(state_.events.subscribe());
    server_ = std::make_unique<test::TestServer>(app(state_), ServeOptions{}, 4);
  }
  void TearDown() override { server_.reset(); }

  Reply call(std::string_view method, std::string_view path, std::string_view body = {}) {
    HttpClient c(server_->port());
    return c.request(method, path, kJson, body);
  }
  std::string next_event() {
    auto got = events_->try_recv();
    if (!got) return "(none)";
    auto* e = std::get_if<Event>(&*got);
    return e ? e->to_json() : "(lag)";
  }
  std::unique_ptr<test::WsClient> listen() {
    Reply reply;
    auto ws = test::WsClient::connect(server_->port(), "/preview.audio", {{"authorization", "Bearer t"}}, &reply);
    EXPECT_TRUE(ws) << reply.status << " " << reply.body;
    return ws;
  }
  // Sends probe chunks (no format known yet) until each client has one, then drops the rest:
  // the subscription is taken once the upgrade is done, after the 101 has reached the client.
  void wait_subscribed(std::initializer_list<test::WsClient*> clients) {
    for (auto* ws : clients) {
      bool got = false;
      for (int i = 0; i < 100 && !got; ++i) {
        engine_->send_chunk(0xffffffff);
        got = ws->read(100ms).has_value();
      }
      ASSERT_TRUE(got);
    }
    for (auto* ws : clients)
      while (ws->read(200ms)) {
      }
  }

  std::shared_ptr<PreviewEngine> engine_ = std::make_shared<PreviewEngine>();
  AppState state_;
  std::optional<EventReceiver> events_;
  std::unique_ptr<test::TestServer> server_;
};

TEST_F(PreviewEndpoints, SelectStopAndRead) {
  EXPECT_EQ(call("GET", "/preview").body, R"({"source":null})");
  Reply r = call("POST", "/preview", R"({"source":"id-cam1","extra":1})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"source":"CAM 1"})");
  EXPECT_EQ(next_event(), R"({"event":"preview_changed","source":"CAM 1"})");
  EXPECT_EQ(call("POST", "/preview", R"({"source":"Not listed"})").body, R"({"source":"Not listed"})");
  EXPECT_EQ(next_event(), R"({"event":"preview_changed","source":"Not listed"})");
  EXPECT_EQ(call("POST", "/preview", R"({"other":"x"})").status, 422u);
  EXPECT_EQ(call("GET", "/preview").body, R"({"source":"Not listed"})");
  EXPECT_EQ(next_event(), "(none)");
  for (int i = 0; i < 2; ++i) {  // also when nothing is selected
    r = call("DELETE", "/preview");
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(next_event(), R"({"event":"preview_changed","source":null})");
  }
}

// A selection the runtime refuses changes nothing: the preview goes back to what it showed (or
// stops), GET /preview says so, and no event is published.
TEST_F(PreviewEndpoints, ARefusedSelectionKeepsThePreviousSource) {
  for (std::optional<std::string> before : {std::optional<std::string>(), std::optional<std::string>("CAM 1")}) {
    SCOPED_TRACE(before.value_or("(none)"));
    if (before) {
      ASSERT_EQ(call("POST", "/preview", R"({"source":"CAM 1"})").status, 200u);
      EXPECT_EQ(next_event(), R"({"event":"preview_changed","source":"CAM 1"})");
    }
    Reply r = call("POST", "/preview", R"({"source":"Broken"})");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, R"({"error":"ndi runtime error: recv create failed for preview source \"Broken\""})");
    EXPECT_EQ(call("GET", "/preview").body, before ? R"({"source":"CAM 1"})" : R"({"source":null})");
    EXPECT_EQ(engine_->preview_source(), before);
    EXPECT_EQ(next_event(), "(none)");
  }
  EXPECT_EQ(call("POST", "/preview", R"({"source":"CAM\u00001"})").status, 400u);
  EXPECT_EQ(engine_->preview_source(), "CAM 1");
}

TEST_F(PreviewEndpoints, PictureAndStatistics) {
  Reply none = call("GET", "/preview.jpg");
  EXPECT_EQ(none.status, 204u);
  EXPECT_EQ(none.body, "");
  EXPECT_EQ(call("GET", "/preview/stats").status, 204u);

  engine_->set_jpeg(std::vector<std::uint8_t>{0xff, 0xd8, 0x00, 0xff, 0xd9});
  Reply pic = call("GET", "/preview.jpg");
  EXPECT_EQ(pic.status, 200u);
  EXPECT_EQ(pic.header("content-type"), "image/jpeg");
  EXPECT_EQ(pic.body, std::string("\xff\xd8\x00\xff\xd9", 5));

  ndi::PreviewStats st;
  st.source = "CAM 1";
  st.width = 1280;
  st.fps = std::nan("");
  st.audio_channels = 2;
  {
    std::lock_guard lock(engine_->mutex);
    engine_->stats = st;
  }
  json stats = json::parse(call("GET", "/preview/stats").body);
  ASSERT_EQ(stats.size(), 19u);
  EXPECT_EQ(stats.begin().key(), "audio_channels");
  EXPECT_EQ((--stats.end()).key(), "width");
  EXPECT_EQ(stats["fps"], nullptr);
  EXPECT_EQ(stats["width"], 1280);
  EXPECT_EQ(stats["source"], "CAM 1");
}

// An HTTP/1.0 MJPEG viewer: without chunking the body is the parts themselves.
struct MjpegReader {
  explicit MjpegReader(std::uint16_t port) : c(port) {
    c.send("GET /preview.mjpg HTTP/1.0\r\nauthorization: Bearer t\r\n\r\n");
  }
  std::string head() { return c.read_until("\r\n\r\n", 2s).value_or(""); }
  test::Client c;
};

TEST_F(PreviewEndpoints, MjpegPartsArePacedAndWholeAndWaitForAPicture) {
  MjpegReader m(server_->port());
  const std::string head = m.head();
  ASSERT_THAT(head, ::testing::StartsWith("HTTP/1.0 200"));
  EXPECT_THAT(head, ::testing::HasSubstr("multipart/x-mixed-replace; boundary=ndiframe"));
  EXPECT_TRUE(m.c.silent(300ms));  // no picture yet: no part

  const std::string jpeg = "\xff\xd8jpeg-bytes\r\n--ndiframe\xff\xd9";
  engine_->set_jpeg(std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()));
  std::vector<Clock::time_point> arrivals;
  for (int i = 0; i < 6; ++i) {
    std::string part_head = m.c.read_until("\r\n\r\n", 2s).value_or("");
    arrivals.push_back(Clock::now());
    ASSERT_EQ(part_head,
              "--ndiframe\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) + "\r\n\r\n");
    EXPECT_EQ(m.c.read(jpeg.size() + 2, 2s), jpeg + "\r\n");
  }
  // The server waits 66 ms before each look. The first part may be read late (it can come
  // before the test waits for it); from then on the reader is waiting when each part comes.
  for (std::size_t i = 2; i < arrivals.size(); ++i) EXPECT_GE(arrivals[i] - arrivals[i - 1], 60ms) << i;
}

TEST_F(PreviewEndpoints, MjpegClientsThatLeaveReleaseTheirStreamAtOnce) {
  const long baseline = engine_.use_count();
  {
    std::vector<std::unique_ptr<MjpegReader>> viewers;
    for (int i = 0; i < 50; ++i) viewers.push_back(std::make_unique<MjpegReader>(server_->port()));
    for (auto& v : viewers) ASSERT_FALSE(v->head().empty());
    EXPECT_GE(engine_.use_count(), baseline + 50);  // each stream holds its state
  }
  // Nothing is selected, so no write would ever notice: the outstanding read does.
  const auto deadline = Clock::now() + 1s;
  while (engine_.use_count() > baseline && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(engine_.use_count(), baseline);
}

TEST_F(PreviewEndpoints, AudioFormatMessagesPrecedeChunksWhenTheFormatIsNew) {
  auto one = listen();
  auto two = listen();
  ASSERT_TRUE(one && two);
  wait_subscribed({one.get(), two.get()});
  EXPECT_TRUE(one->send_text("ignored"));
  auto chunk = [](std::uint32_t n) {
    std::string s(8, '\0');
    std::memcpy(s.data(), &n, 4);
    return s;
  };
  // The format is looked up as each chunk goes out, so each change waits for the chunks before it.
  engine_->set_format(ndi::AudioFormat{48000, 2});
  engine_->send_chunk(1);
  engine_->send_chunk(2);
  for (auto* ws : {one.get(), two.get()}) {
    EXPECT_EQ(ws->read(), R"({"channels":2,"sample_rate":48000})");
    EXPECT_EQ(ws->read(), chunk(1));
    EXPECT_EQ(ws->read(), chunk(2));
  }
  engine_->set_format(ndi::AudioFormat{44100, 2});
  engine_->send_chunk(3);
  for (auto* ws : {one.get(), two.get()}) {
    EXPECT_EQ(ws->read(), R"({"channels":2,"sample_rate":44100})");
    EXPECT_EQ(ws->read(), chunk(3));
  }
  engine_->set_format(ndi::AudioFormat{44100, 2});
  engine_->send_chunk(4);
  for (auto* ws : {one.get(), two.get()}) EXPECT_EQ(ws->read(), chunk(4));
  EXPECT_FALSE(one->read(200ms));
}

TEST_F(PreviewEndpoints, AListenerThatFallsBehindContinuesWithLaterChunks) {
  auto slow = listen();
  ASSERT_TRUE(slow);
  wait_subscribed({slow.get()});
  engine_->set_format(ndi::AudioFormat{48000, 2});
  // Large chunks fill the socket while the client does not read, so the stream falls behind.
  constexpr std::uint32_t kChunks = 400;
  for (std::uint32_t n = 0; n < kChunks; ++n) engine_->send_chunk(n, 256 * 1024);
  std::this_thread::sleep_for(300ms);
  std::vector<std::uint32_t> got;
  while (auto m = slow->read(1s)) {
    if (m->size() < 4 || m->front() == '{') continue;
    std::uint32_t n;
    std::memcpy(&n, m->data(), 4);
    got.push_back(n);
    if (n == kChunks - 1) break;
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), kChunks - 1);
  EXPECT_LT(got.size(), kChunks);  // some were skipped
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
}

TEST_F(PreviewEndpoints, AudioStreamEndsOnTheClientsClose) {
  const long baseline = engine_.use_count();
  {
    auto ws = listen();
    ASSERT_TRUE(ws);
    wait_subscribed({ws.get()});
    EXPECT_GT(engine_.use_count(), baseline);
  }
  const auto deadline = Clock::now() + 2s;
  while (engine_.use_count() > baseline && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(engine_.use_count(), baseline);
}

// Over the engine on the simulated network, whose preview keeps a refused selection to retry it:
// the refusal changes nothing, and the runtime's recovery later brings no switch to it either.
class PreviewOnTheEngine : public test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    test::net().add_source("CAM 1");
    broken.emplace(test::net().add_source("Broken"));
    start({"Out 1"});
    ASSERT_TRUE(ndi::sim::wait_until([&] { return engine->list_sources().size() >= 2; }));
    api.emplace(engine, std::vector<std::string>{"Out 1"});
  }
  void TearDown() override {
    api.reset();
    broken.reset();
    EngineFixture::TearDown();
  }
  std::optional<test::ApiHarness> api;
  std::optional<decltype(test::net().add_source(""))> broken;
};

TEST_F(PreviewOnTheEngine, ARefusedSelectionIsNotTakenWhenTheRuntimeRecovers) {
  ASSERT_EQ(api->call("POST", "/preview", R"({"source":"CAM 1"})").status, 200u);
  test::net().fail(ndi::sim::Fail::RecvCreate, 1, "Broken");
  log::Capture logs;
  EXPECT_EQ(api->call("POST", "/preview", R"({"source":"Broken"})").status, 500u);
  EXPECT_EQ(api->get("/preview").body, R"({"source":"CAM 1"})");
  // The one refusal is spent: a retry of the refused source would now succeed, and must not come.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(api->get("/preview").body, R"({"source":"CAM 1"})");
  EXPECT_EQ(broken->connections(), 0u);
  // The line says what was done, and nothing claims a retry.
  EXPECT_TRUE(logs.contains("WARN vestrel::api: NDI preview receiver cannot be created; went back to the previous source "
                            "source=Broken previous=CAM 1"))
      << testing::PrintToString(logs.lines());
  EXPECT_FALSE(logs.contains("retrying"));
  EXPECT_EQ(api->events(), std::vector<std::string>{R"({"event":"preview_changed","source":"CAM 1"})"});
}

}  // namespace
}  // namespace vestrel::api
