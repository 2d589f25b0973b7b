// The OBS collector against the fake OBS on a fake clock: Identify and its authentication
// string, the close codes while identifying, the requests of one poll, skipped responses and
// the 10 s bound on every answer.
#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/obs.hpp"
#include "support/tally_fixture.hpp"
#include "tally/obs/client.hpp"
#include "tally/obs/codec.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace vestrel::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Tests the OBS session codec by itself, then the whole collector against a fake OBS. The ObsCodec
// tests feed frames into a SessionCodec and check the text to send, the phase it is in and what it
// keeps of an answer. The ObsCollector tests set a model on the fake, start the collector with
// run() and move a fake clock by hand. They wait until the collector sleeps before they advance
// the clock, so a step cannot be spent before the sleep it is meant to end has begun.
constexpr const char* kBackingOff = "obs tally: connect/handshake failed; backing off";

TEST(ObsCodec, AuthenticationString) {
  // The arguments are password, salt and challenge in that order. All are plain strings, so
  // swapping two would still compile and give another answer.
  EXPECT_EQ(obs::obs_auth_response("supersecretpassword", "lM3MkjlwJWiUj5dS0ybMDgWBctciSHY4B5sXIx3uuxQ=",
                                   "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="),
            "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=");
}

TEST(ObsCodec, HelloToIdentify) {
  struct Case {
    std::string hello;
    std::string password;
    // Empty where no Identify may be sent; the session must then have ended.
    std::optional<std::string> identify;
    // Text the log must hold; when empty, the log is not checked.
    std::string log;
  };
  // A Hello without an `authentication` member needs no password, but one that is null or
  // incomplete counts as malformed, not as absent. The cases after the first have no `op`: the
  // first message is read as the Hello without it.
  const std::vector<Case> cases = {
      {R"({"op":0,"d":{"rpcVersion":1}})", "pw", R"({"d":{"eventSubscriptions":0,"rpcVersion":1},"op":1})", ""},
      {R"({"d":{"authentication":{"salt":"s","challenge":"c"}}})", "pw",
       R"({"d":{"authentication":")" + obs::obs_auth_response("pw", "s", "c") + R"(","eventSubscriptions":0,"rpcVersion":1},"op":1})", ""},
      {R"({"d":{"authentication":{"salt":"s","challenge":"c"}}})", "", std::nullopt,
       "obs requires a password but none is configured \u2014 set it in Settings"},
      {R"({"d":{"authentication":{}}})", "pw", std::nullopt, "obs sent a malformed authentication challenge"},
      {R"({"d":{"authentication":null}})", "pw", std::nullopt, "obs sent a malformed authentication challenge"},
      {R"({"d":{"authentication":{"salt":1,"challenge":"c"}}})", "pw", std::nullopt, "obs sent a malformed authentication challenge"},
      {R"({"d":{"authentication":{"challenge":"c"}}})", "pw", std::nullopt, "obs sent a malformed authentication challenge"},
      {"not json", "pw", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that a line logged by an earlier one cannot satisfy this
    // check.
    log::Capture logs;
    obs::SessionCodec codec(c.password);
    auto out = codec.on_frame({obs::Frame::Kind::Text, util::BigString(c.hello), std::nullopt, {}});
    EXPECT_EQ(out.send, c.identify) << c.hello;
    EXPECT_EQ(codec.phase(), c.identify ? obs::SessionCodec::Phase::Identifying : obs::SessionCodec::Phase::Ended);
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains(c.log)) << c.hello;
    }
  }
}

TEST(ObsCodec, IdentifiedAndResponses) {
  obs::SessionCodec codec("");
  codec.on_frame({obs::Frame::Kind::Text, R"({"op":0,"d":{}})", std::nullopt, {}});
  // While identifying, all three are passed over: 2.0 is not the integer 2, the second is no JSON,
  // and 5 is another op.
  for (const char* skipped : {R"({"op":2.0})", "not json", R"({"op":5,"d":{}})"}) {
    codec.on_frame({obs::Frame::Kind::Text, skipped, std::nullopt, {}});
    EXPECT_EQ(codec.phase(), obs::SessionCodec::Phase::Identifying) << skipped;
  }
  codec.on_frame({obs::Frame::Kind::Close, {}, std::nullopt, {}});  // a close without a code ends it quietly
  EXPECT_EQ(codec.phase(), obs::SessionCodec::Phase::Ended);

  // The first codec has ended, so the request part needs a new one, taken through Hello and
  // Identified.
  obs::SessionCodec ok("");
  ok.on_frame({obs::Frame::Kind::Text, R"({"op":0,"d":{}})", std::nullopt, {}});
  ok.on_frame({obs::Frame::Kind::Text, R"({"op":2,"d":{}})", std::nullopt, {}});
  ASSERT_TRUE(ok.identified());
  // The request id is the fixed "r", which is what an answer has to carry to be taken.
  EXPECT_EQ(ok.request("GetStudioModeEnabled", std::nullopt),
            R"({"d":{"requestId":"r","requestType":"GetStudioModeEnabled"},"op":6})");
  // An answer with another id yields no response and leaves the request open, so the next frame
  // can still answer it.
  EXPECT_FALSE(ok.on_frame({obs::Frame::Kind::Text, R"({"op":7,"d":{"requestId":"x","responseData":1}})", std::nullopt, {}}).response);
  // An answer without responseData is still an answer: the response is present and holds JSON
  // null, unlike the missing response above.
  EXPECT_EQ(ok.on_frame({obs::Frame::Kind::Text, R"({"op":7,"d":{"requestId":"r"}})", std::nullopt, {}}).response,
            nlohmann::json(nullptr));
  EXPECT_EQ(ok.request("GetSceneItemList", nlohmann::json{{"sceneName", "S"}}),
            R"({"d":{"requestData":{"sceneName":"S"},"requestId":"r","requestType":"GetSceneItemList"},"op":6})");
  // With a request open, text that is no JSON ends the session; while identifying, the same text
  // was skipped.
  EXPECT_FALSE(ok.on_frame({obs::Frame::Kind::Text, "not json", std::nullopt, {}}).response);
  EXPECT_EQ(ok.phase(), obs::SessionCodec::Phase::Ended);
}

// What is kept of an answer is what the poll reads: a scene item list's first NDI items with
// their kind and name (all of them counted), one member of the others; the rest of the
// message is checked as JSON and dropped. Another request's answer is kept whole.
TEST(ObsCodec, AnAnswerKeepsWhatThePollReads) {
  obs::SessionCodec codec("");
  codec.on_frame({obs::Frame::Kind::Text, R"({"op":0,"d":{}})", std::nullopt, {}});
  codec.on_frame({obs::Frame::Kind::Text, R"({"op":2,"d":{}})", std::nullopt, {}});
  // Makes a request and feeds its answer in. The answer names its type "x", so what is kept has to
  // follow from the request made. `data` is pasted in as text, which lets a case pass broken JSON.
  auto answer = [&](std::string_view type, const std::string& data) {
    codec.request(type, std::nullopt);
    return codec.on_frame({obs::Frame::Kind::Text,
                           util::BigString(R"({"d":{"requestId":"r","responseData":)" + data + R"(,"requestType":"x"},"op":7})"),
                           std::nullopt, {}}).response;
  };
  auto item = [](std::string_view name) { return nlohmann::json{{"inputKind", "ndi_source"}, {"sourceName", name}}; };
  // Of these only "a" and "c" count. The rest are another kind, no object, without a name, or with
  // a name that is no string. Where sourceName is repeated, the last one wins.
  std::string items = R"([{"inputKind":"ndi_source","sceneItemEnabled":false,"sourceName":"a","x":[1,{"y":2}]},)"
                      R"({"inputKind":"browser_source","sourceName":"b"},5,{"inputKind":"ndi_source"},)"
                      R"({"inputKind":"ndi_source","sourceName":"x","sourceName":"c"},{"inputKind":"ndi_source","sourceName":7})";
  for (std::size_t i = 0; i < obs::kMaxSceneNdiItems + 100; ++i) items += R"(,{"inputKind":"ndi_source","sourceName":"n)" + std::to_string(i) + R"("})";
  items += "]";
  auto kept = nlohmann::json::array({item("a"), item("c")});
  // "a" and "c" take two of the 256 places, so n0 to n253 fill the rest.
  for (std::size_t i = 0; i + 2 < obs::kMaxSceneNdiItems; ++i) kept.push_back(item("n" + std::to_string(i)));
  EXPECT_EQ(answer(obs::kGetSceneItemList, R"({"other":{"z":[1,2,3]},"sceneItems":)" + items + "}"),
            nlohmann::json({{"sceneItems", kept}}));
  // Counting goes on past the limit: "a", "c" and 256 + 100 numbered items make 358.
  EXPECT_EQ(codec.scene_ndi_items(), obs::kMaxSceneNdiItems + 102);
  // A member of the wrong type is kept as null rather than failing the request, and the item count
  // starts again with each scene answer.
  EXPECT_EQ(answer(obs::kGetSceneItemList, R"({"sceneItems":{"a":1}})"), nlohmann::json({{"sceneItems", nullptr}}));
  EXPECT_EQ(codec.scene_ndi_items(), 0u);
  EXPECT_EQ(answer(obs::kGetInputSettings, R"({"inputKind":"ndi_source","inputSettings":{"ndi_source_name":"CAM 1","w":[{}]}})"),
            nlohmann::json({{"inputSettings", {{"ndi_source_name", "CAM 1"}}}}));
  EXPECT_EQ(answer(obs::kGetStudioModeEnabled, R"({"studioModeEnabled":[true]})"), nlohmann::json({{"studioModeEnabled", nullptr}}));
  // Where responseData is no object there is no member to pick, so the whole response is null.
  EXPECT_EQ(answer(obs::kGetCurrentProgramScene, R"("Scene")"), nlohmann::json(nullptr));
  EXPECT_EQ(answer("GetVersion", R"({"a":[1,{"b":null}],"c":"d"})"), nlohmann::json::parse(R"({"a":[1,{"b":null}],"c":"d"})"));
  // Not JSON anywhere in it, a part dropped or not, fails the request.
  EXPECT_FALSE(answer(obs::kGetSceneItemList, R"({"sceneItems":[],"other":[1,]})"));
  EXPECT_EQ(codec.phase(), obs::SessionCodec::Phase::Ended);
  // Broken JSON ends the session without making it faulted.
  EXPECT_FALSE(codec.faulted());
}

// `levels` arrays one inside the other.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Counts the lines that hold the text, so a test can prove that a warning came exactly once and
// not just that it came.
std::size_t lines_with(const log::Capture& logs, std::string_view text) {
  std::size_t n = 0;
  for (const auto& l : logs.lines()) n += l.find(text) != std::string::npos;
  return n;
}

// The limit in this text has to agree with json::kMaxDepth, from which the tests below build their
// nesting.
constexpr std::string_view kTooDeep = "WARN vestrel::obs: obs sent a message nested too deeply; reconnecting limit=128";

// Nesting as deep as the request reader refuses (128 containers in all) ends the session in
// every phase, with one line each; one level less is read as usual.
TEST(ObsCodec, NestingTheRequestReaderRefusesEndsTheSession) {
  auto text = [](std::string t) { return obs::Frame{obs::Frame::Kind::Text, util::BigString(t), std::nullopt, {}}; };
  {
    log::Capture logs;
    obs::SessionCodec hello("");
    // The message object and `d` are two containers, so 126 arrays inside them make 128, the first
    // depth refused.
    EXPECT_FALSE(hello.on_frame(text(R"({"op":0,"d":{"x":)" + nested(json::kMaxDepth - 2) + "}}")).send);
    EXPECT_EQ(hello.phase(), obs::SessionCodec::Phase::Ended);
    EXPECT_EQ(lines_with(logs, kTooDeep), 1u);
  }
  log::Capture logs;
  obs::SessionCodec codec("");
  // One array fewer makes 127 containers, and the Identify is sent.
  EXPECT_TRUE(codec.on_frame(text(R"({"op":0,"d":{"x":)" + nested(json::kMaxDepth - 3) + "}}")).send);
  codec.on_frame(text(nested(json::kMaxDepth)));
  EXPECT_EQ(codec.phase(), obs::SessionCodec::Phase::Ended);  // where text that is no JSON is skipped

  obs::SessionCodec awaiting("");
  awaiting.on_frame(text(R"({"op":0,"d":{}})"));
  awaiting.on_frame(text(R"({"op":2,"d":{}})"));
  awaiting.request("GetVersion", std::nullopt);  // kept whole
  // Message, `d`, this object and 124 arrays: 127 containers, just within the limit.
  const std::string within = R"({"x":)" + nested(json::kMaxDepth - 4) + "}";
  EXPECT_EQ(awaiting.on_frame(text(R"({"op":7,"d":{"requestId":"r","responseData":)" + within + "}}")).response,
            nlohmann::json::parse(within));
  awaiting.request(obs::kGetSceneItemList, std::nullopt);  // dropped, but read all the same
  // Message, `d` and 126 arrays reach 128. The scene list request would keep nothing of this, yet
  // the depth still counts.
  EXPECT_FALSE(
      awaiting.on_frame(text(R"({"op":7,"d":{"requestId":"r","responseData":)" + nested(json::kMaxDepth - 2) + "}}")).response);
  EXPECT_EQ(awaiting.phase(), obs::SessionCodec::Phase::Ended);
  // One line each from `codec` and `awaiting`; the capture of the first block ended with that
  // block.
  EXPECT_EQ(lines_with(logs, kTooDeep), 2u);
}

// Adds a fake OBS to the tally fixture. A test sets the model on `fake` before run(), so that the
// first connection already meets it.
class ObsCollector : public TallyFixture {
 protected:
  void run(std::string password = "") { start(obs::run_obs_collector(fake.addr(), std::move(password), handles())); }
  void backs_off_after(const char* member, nlohmann::json value, std::string_view warned);
  // The program scene has one input that gives tally ("cam"), a browser source that is not asked
  // about, and "blank", which is asked about but gives none. The preview input's name matches the
  // destination D0, so it lights an output and not a source.
  static FakeObs::Model scenes() {
    FakeObs::Model m;
    m.program = "Program";
    m.preview = "Preview";
    m.scene_items["Program"] = nlohmann::json::array(
        {FakeObs::ndi_item("cam"), {{"inputKind", "browser_source"}, {"sourceName", "web"}}, FakeObs::ndi_item("blank")});
    m.scene_items["Preview"] = nlohmann::json::array({FakeObs::ndi_item("host")});
    m.input_settings["cam"] = {{"ndi_source_name", "CAM 1"}};
    m.input_settings["blank"] = {{"ndi_source_name", ""}};
    m.input_settings["host"] = {{"ndi_source_name", "HOST (D0)"}};
    return m;
  }
  FakeObs fake;
};

TEST_F(ObsCollector, PollsProgramAndPreviewInOrder) {
  auto m = scenes();
  m.wrong_id_first = true;
  fake.set(m);
  run("pw");
  ASSERT_TRUE(eventually([&] { return state() == tally_of({{"CAM 1", {true, false}}}); }));
  EXPECT_TRUE(*connected);
  auto received = fake.received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0], R"({"d":{"eventSubscriptions":0,"rpcVersion":1},"op":1})");  // no challenge: no answer to it
  // Two GetInputSettings, for "cam" and "blank". With studio mode off the poll ends there, without
  // asking for the preview scene.
  EXPECT_EQ(fake.request_types(),
            (Strings{"GetCurrentProgramScene", "GetSceneItemList", "GetInputSettings", "GetInputSettings", "GetStudioModeEnabled"}));

  m.studio_mode = true;
  m.wrong_id_first = false;
  fake.set(m);
  // Polls are 1 s apart, so this starts the second one with the new model.
  ASSERT_TRUE(clock->advance_when_sleeping(1s));
  ASSERT_TRUE(eventually([&] { return state() == tally_of({{"CAM 1", {true, false}}}, {{"D0", {false, true}}}); }));
  const auto types = fake.request_types();
  // The first poll made five requests. The second makes eight, as studio mode adds the preview
  // scene, its items and the settings of its one input.
  EXPECT_EQ(Strings(types.begin() + 5, types.end()),
            (Strings{"GetCurrentProgramScene", "GetSceneItemList", "GetInputSettings", "GetInputSettings",
                     "GetStudioModeEnabled", "GetCurrentPreviewScene", "GetSceneItemList", "GetInputSettings"}));
  // One change for each poll, as each gave a different state.
  EXPECT_EQ(changes(), 2);
}

TEST_F(ObsCollector, ClosesWhileIdentifying) {
  struct Case {
    std::uint16_t code;
    std::string reason;
    std::string log;
  };
  const std::vector<Case> cases = {
      {4009, "", "OBS authentication failed \u2014 check the obs-websocket password"},
      {4010, "", "OBS rpcVersion unsupported by this build"},
      {4011, "gone", "obs closed during identify code=4011 reason=gone"},
  };
  auto m = scenes();
  m.authentication = nlohmann::json{{"salt", "s"}, {"challenge", "c"}};
  m.on_identify = FakeObs::OnIdentify::Close;
  int attempt = 0;
  std::chrono::seconds wait{1};
  for (const auto& c : cases) {
    log::Capture logs;
    m.close_code = c.code;
    m.close_reason = c.reason;
    fake.set(m);
    // The collector is started once; later rounds only change what its next attempt will meet,
    // while it sleeps between attempts.
    if (attempt++ == 0) run("wrong");
    ASSERT_TRUE(clock->wait_sleeper(wait)) << c.code;
    EXPECT_TRUE(logs.contains(c.log)) << c.code;
    EXPECT_TRUE(logs.contains(kBackingOff));
    clock->advance(wait);
    // Each failed attempt doubles the wait: 1 s, 2 s, then 4 s.
    wait *= 2;
  }
  auto received = fake.received();
  EXPECT_NE(received[0].find(R"("authentication":")" + obs::obs_auth_response("wrong", "s", "c") + "\""), std::string::npos);
  EXPECT_FALSE(*connected);
}

TEST_F(ObsCollector, PasswordMissingAndLookAlikeIdentified) {
  log::Capture logs;
  auto m = scenes();
  m.authentication = nlohmann::json{{"salt", "s"}, {"challenge", "c"}};
  fake.set(m);
  run("");
  ASSERT_TRUE(clock->wait_sleeper(1s));
  EXPECT_TRUE(logs.contains("obs requires a password but none is configured \u2014 set it in Settings"));

  m.authentication.reset();
  m.on_identify = FakeObs::OnIdentify::FloatOp;
  fake.set(m);
  // Read while the collector still sleeps, so that the one message more is the Identify of the
  // next attempt.
  const auto sent = fake.received().size();
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return fake.received().size() == sent + 1; }));  // the Identify
  ASSERT_TRUE(clock->advance_when_sleeping(10s));  // op 2.0 is not Identified: the wait runs out
  // The second failure in a row, so the wait is now 2 s.
  ASSERT_TRUE(clock->wait_sleeper(2s));
  // Neither attempt got as far as being identified, so no request may have been sent.
  EXPECT_TRUE(fake.request_types().empty());
}

// A session identified but never polled is no success: the waits after it grow, without the
// back-off line of a failed handshake.
TEST_F(ObsCollector, SilenceAfterIdentifiedEndsTheSessionAt10s) {
  log::Capture logs;
  auto m = scenes();
  m.silent_after_identified = true;
  fake.set(m);
  run();
  std::chrono::seconds wait{1};
  for (std::size_t connection = 1; connection <= 3; ++connection) {
    // Each connection sends its first request and gets no answer, so the total equals the number
    // of connections.
    ASSERT_TRUE(eventually([&] { return fake.request_types().size() == connection; })) << connection;
    // Two sleeps for each connection: first the 10 s given to the answer, then the wait before
    // reconnecting.
    ASSERT_TRUE(clock->advance_when_sleeping(10s)) << connection;
    ASSERT_TRUE(clock->advance_when_sleeping(wait)) << connection;
    wait *= 2;
  }
  EXPECT_FALSE(logs.contains(kBackingOff));
  EXPECT_FALSE(*connected);
}

TEST_F(ObsCollector, ObsQuittingEmptiesTheTally) {
  fake.set(scenes());
  run();
  ASSERT_TRUE(eventually([&] { return !state().direct.empty(); }));
  // Waits for the pause after a poll, so the connection drops between two polls and the next one
  // finds it gone.
  ASSERT_TRUE(clock->wait_sleeper(1s));
  fake.drop();
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return state() == TallyState{}; }));
  EXPECT_FALSE(*connected);
  EXPECT_TRUE(clock->wait_sleeper(1s));
}

// An answer past a limit of the reader ends each connection with one WARN, and the
// connections after it wait 1, 2, 4, 8, 16 s as after a failed connection, even where earlier
// polls gave tally: OBS would send the same again.
void ObsCollector::backs_off_after(const char* member, nlohmann::json value, std::string_view warned) {
  log::Capture logs;
  auto m = scenes();
  fake.set(m);
  run();
  ASSERT_TRUE(eventually([&] { return !state().direct.empty(); }));  // a poll answered
  // The source name stays valid beside the added member, so an empty tally below shows that the
  // whole answer was refused.
  m.input_settings["cam"][member] = std::move(value);
  fake.set(m);
  ASSERT_TRUE(clock->advance_when_sleeping(1s));
  std::chrono::seconds wait{1};
  // The first pass covers the connection whose earlier poll succeeded; the others fail at their
  // first poll.
  for (int connection = 1; connection <= 5; ++connection) {
    ASSERT_TRUE(clock->wait_sleeper(wait)) << connection << testing::PrintToString(logs.lines());
    EXPECT_EQ(fake.connections(), connection);
    // The capture spans all connections, so one line for each makes the total equal the connection
    // number.
    EXPECT_EQ(lines_with(logs, warned), static_cast<std::size_t>(connection)) << testing::PrintToString(logs.lines());
    EXPECT_EQ(state(), TallyState{});
    EXPECT_FALSE(*connected);
    clock->advance(wait);
    // The next pass expects this new connection in its count, so it has to exist before the loop
    // goes on.
    ASSERT_TRUE(eventually([&] { return fake.connections() > connection; }));
    wait *= 2;
  }
  EXPECT_FALSE(logs.contains(kBackingOff));  // identified: no failed handshake
}

// 200 arrays exceed the limit of 128 even without the containers of the message around them.
TEST_F(ObsCollector, AnAnswerNestedTooDeeplyBacksOff) { backs_off_after("deep", nlohmann::json::parse(nested(200)), kTooDeep); }

TEST_F(ObsCollector, AnAnswerOverTheSizeLimitBacksOff) {
  // 9 MiB is 9437184 bytes, more than the 8388608 the collector takes.
  backs_off_after("big", std::string(9 * 1024 * 1024, 'x'),
                  "WARN vestrel::obs: obs sent a message over the size limit; reconnecting addr=" + fake.addr() +
                      " limit_bytes=8388608");
}

// A scene of more NDI items than a poll reads: the first ones give tally, the rest are left
// out, and the WARN naming the collector and the limit comes once per connection.
TEST_F(ObsCollector, ASceneOverTheItemLimitIsReadUpToIt) {
  log::Capture logs;
  FakeObs::Model m;
  m.program = "Wall";
  auto items = nlohmann::json::array();
  // 256 + 500 gives the 756 items that the warning below must name.
  for (std::size_t i = 0; i < obs::kMaxSceneNdiItems + 500; ++i) items.push_back(FakeObs::ndi_item("in" + std::to_string(i)));
  m.scene_items["Wall"] = std::move(items);
  m.input_settings["in0"] = {{"ndi_source_name", "CAM 1"}};
  // Counting from in0, in256 is the first item past the limit: "CAM 2" in the tally would show
  // that it had been read.
  m.input_settings["in" + std::to_string(obs::kMaxSceneNdiItems)] = {{"ndi_source_name", "CAM 2"}};
  fake.set(m);
  run();
  ASSERT_TRUE(eventually([&] { return state() == tally_of({{"CAM 1", {true, false}}}); }));
  ASSERT_TRUE(clock->advance_when_sleeping(1s));
  // The collector sleeps again only once its second poll is over, so the checks below cover two
  // whole polls.
  ASSERT_TRUE(clock->wait_sleeper(1s));
  EXPECT_EQ(state(), tally_of({{"CAM 1", {true, false}}}));
  const auto types = fake.request_types();
  // 256 settings requests in each of the two polls, 512 in all.
  EXPECT_EQ(std::count(types.begin(), types.end(), "GetInputSettings"), 2 * static_cast<long>(obs::kMaxSceneNdiItems));
  const std::string warned = "WARN vestrel::obs: obs tally: scene holds more NDI items than are read; the rest are left out addr=" +
                             fake.addr() + " scene=Wall items=756 limit=256";
  EXPECT_EQ(lines_with(logs, warned), 1u) << testing::PrintToString(logs.lines());
}

}  // namespace
}  // namespace vestrel::test
