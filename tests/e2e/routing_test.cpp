// The routing endpoints against the built server: every reply of the crosspoint, listing and
// destination-management endpoints with its exact status and body, the events on /ws in
// order (and none for a refusal), and the destinations file kept in step across a restart.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/vestrel_server.hpp"
#include "util/uuid.hpp"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::Fields;
using test::HttpClient;
using test::Process;
using test::Reply;
using test::TempDir;
using test::WsClient;

const Fields kBearer = {{"authorization", "Bearer e2e-token"}};

// Takes the first list by value and appends to the copy, so kBearer stays unchanged. Nothing is
// replaced: a header name present in both lists ends up there twice.
Fields with(Fields a, const Fields& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

using Vestrel = test::VestrelServer;

// The events are compared byte for byte, so the keys must stand as event, dest, source.
// ordered_json keeps the order of insertion, where plain json would sort dest to the front. No
// source gives null, while an empty text stays "": the two are different events.
std::string routed(std::string_view dest, std::optional<std::string> source) {
  nlohmann::ordered_json e;
  e["event"] = "routed";
  e["dest"] = dest;
  e["source"] = source ? nlohmann::ordered_json(*source) : nlohmann::ordered_json(nullptr);
  return e.dump();
}
const std::string kDestinationsChanged = R"({"event":"destinations_changed"})";

// One request, its exact reply and the events it publishes, in order.
struct Step {
  std::string method;
  std::string path;
  std::string body;
  unsigned status;
  // Compared for every step, also when it is empty.
  std::string reply;
  std::vector<std::string> events = {};
};

// Runs the steps in order. A refusal that published something would show up as the first
// event read for the next step, so the events must match step by step.
void run_steps(Vestrel& v, WsClient& ws, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    SCOPED_TRACE(s.method + " " + s.path + " " + s.body);
    Reply r = v.call(s.method, s.path, s.body);
    EXPECT_EQ(r.status, s.status) << r.error;
    EXPECT_EQ(r.body, s.reply);
    // A step that expects no event reads nothing, so a stray event after the last step is not
    // noticed here. The caller has to end with a read that must come back empty.
    for (const auto& expected : s.events) EXPECT_EQ(ws.read(5s).value_or("(no event)"), expected);
  }
}

// An NDI destination in its resting state: follow mode and no audio routing of its own. After a
// breakaway the listing differs from this shape, so a test that leaves one active cannot compare
// with it. The keys are sorted when dumped, which is why the text can be matched exactly.
json ndi_entry(std::string dest, std::optional<std::string> source = std::nullopt) {
  return {{"connections", 0},
          {"current_audio_extra", json::array()},
          {"current_audio_map", json::array()},
          {"current_audio_source", nullptr},
          {"current_source", source ? json(*source) : json(nullptr)},
          {"dest", std::move(dest)},
          {"kind", "ndi"},
          {"output_mode", "follow"}};
}

// A directed-connect entry has no audio or mode fields. dest is the name in the list and name is
// the monitor's own; they can differ, and a rename changes dest alone. All three parameters are
// strings, so a swapped pair still compiles.
json dc_entry(std::string dest, std::string name, std::string address) {
  return {{"connections", 0},
          {"current_source", nullptr},
          {"dest", std::move(dest)},
          {"kind", "directed_connect"},
          {"target", {{"address", std::move(address)}, {"name", std::move(name)}}}};
}

// Gives the array in the order of the entries, so a comparison with it also checks the order of
// the destinations.
std::string list(const std::vector<json>& entries) { return json(entries).dump(); }

TEST(E2eRouting, ListsAndCrosspoints) {
  TempDir dir;
  const std::string cam1 = util::uuid_v5_dns("CAM 1");
  const std::string cam2 = util::uuid_v5_dns("CAM 2");
  // Nicknames are keyed by source id: the one stored under a name is not shown.
  test::write_file(dir / "vestrel-nicknames.json", json{{cam1, "Wide"}, {"CAM 2", "by name"}}.dump());
  Vestrel v(dir);
  ASSERT_TRUE(v.ready());

  Reply sources = v.get("/sources");
  ASSERT_EQ(sources.status, 200u);
  auto listed = json::parse(sources.body);
  ASSERT_EQ(listed.size(), 4u) << sources.body;  // the cameras, then the router's own two outputs
  EXPECT_EQ(listed[0].dump(), R"({"address":"127.0.0.1:5961","groups":[],"id":")" + cam1 +
                                  R"(","name":"CAM 1","nickname":"Wide"})");
  EXPECT_EQ(listed[1].dump(), R"({"address":"127.0.0.1:5962","groups":[],"id":")" + cam2 +
                                  R"(","name":"CAM 2","nickname":null})");
  // What stands before the bracket in an output's listed name is left open, so just the ending is
  // checked. The id is derived from the whole listed name, not from "Out 1" alone.
  for (int i = 2; i < 4; ++i) {
    const std::string name = listed[i]["name"];
    EXPECT_TRUE(name.ends_with(i == 2 ? " (Out 1)" : " (Out 2)")) << name;
    EXPECT_EQ(listed[i]["id"], util::uuid_v5_dns(name));
    EXPECT_EQ(listed[i]["nickname"], nullptr);
  }
  // Written out as text, so the reply format is also checked once without the help of ndi_entry.
  EXPECT_EQ(v.get("/destinations").body,
            R"([{"connections":0,"current_audio_extra":[],"current_audio_map":[],"current_audio_source":null,)"
            R"("current_source":null,"dest":"Out 1","kind":"ndi","output_mode":"follow"},)"
            R"({"connections":0,"current_audio_extra":[],"current_audio_map":[],"current_audio_source":null,)"
            R"("current_source":null,"dest":"Out 2","kind":"ndi","output_mode":"follow"}])");

  auto ws = v.events();
  ASSERT_TRUE(ws);
  const std::string not_found = R"({"error":"not found: destination \"Nope\""})";
  // Out 2 has had its source cleared by the time these requests come, so audio routing and
  // breakaway are refused for it, while follow is still accepted.
  const std::string unrouted = R"({"error":"rejected: route a source to \"Out 2\" before setting its output mode"})";
  // The steps share state, so their order counts. A routed event after an audio or mode change
  // carries the video source: setting CAM 1 as audio on Out 1 still announces CAM 2. The bus has
  // channels 0 to 63, so 64 and 70 are refused. Breakaway needs the audio source in its own
  // request; the CAM 1 set earlier through /route/audio does not count.
  run_steps(v, *ws, {
      {"POST", "/route", R"({"dest":"Out 1","source":")" + cam1 + R"("})", 200,
       R"({"current_source":"CAM 1","dest":"Out 1"})", {routed("Out 1", "CAM 1")}},
      // Never trimmed: the blanks reach the engine.
      {"POST", "/route", R"({"dest":"Out 2","source":" CAM 2 "})", 200, R"({"current_source":" CAM 2 ","dest":"Out 2"})",
       {routed("Out 2", " CAM 2 ")}},
      // An empty source clears, and is announced as an empty text.
      {"POST", "/route", R"({"dest":"Out 2","source":""})", 200, R"({"current_source":"","dest":"Out 2"})",
       {routed("Out 2", "")}},
      {"POST", "/route", R"({"dest":"Nope","source":"CAM 1"})", 404, not_found},
      {"POST", "/route/clear", R"({"dest":"Nope"})", 404, not_found},
      {"POST", "/route/clear", R"({"dest":"Out 1"})", 200, R"({"current_source":null,"dest":"Out 1"})",
       {routed("Out 1", std::nullopt)}},
      {"POST", "/route", R"({"source":"CAM 2","dest":"Out 1"})", 200, R"({"current_source":"CAM 2","dest":"Out 1"})",
       {routed("Out 1", "CAM 2")}},
      // A blank audio source means follow: the extra inputs go with it.
      {"POST", "/route/audio", R"({"dest":"Out 1","source":" \t","extra":[{"source":"CAM 1","out_channel":99}]})", 200,
       R"({"current_audio_source":null,"dest":"Out 1"})", {routed("Out 1", "CAM 2")}},
      {"POST", "/route/audio", R"({"dest":"Out 1","source":")" + cam1 + R"("})", 200,
       R"({"current_audio_source":"CAM 1","dest":"Out 1"})", {routed("Out 1", "CAM 2")}},
      {"POST", "/route/audio", R"({"dest":"Out 1","source":"CAM 1","map":[{"in_ch":0,"out_ch":70}]})", 409,
       R"({"error":"rejected: audio channel 70 is outside the 64-channel bus"})"},
      // The blank extra input is dropped; the next one is checked.
      {"POST", "/route/audio",
       R"({"dest":"Out 1","source":"CAM 1","extra":[{"source":" ","out_channel":900},{"source":"CAM 2","out_channel":64}]})",
       409, R"({"error":"rejected: audio channel 64 is outside the 64-channel bus"})"},
      {"POST", "/route/audio", R"({"dest":"Out 2","source":"CAM 1"})", 409, unrouted},
      {"POST", "/route/audio", R"({"dest":"Nope","source":""})", 404, not_found},
      {"POST", "/route/mode", R"({"dest":"Out 1","mode":"breakaway"})", 409,
       R"({"error":"rejected: breakaway requires an audio source"})"},
      {"POST", "/route/mode", R"({"dest":"Out 2","mode":"breakaway"})", 409, unrouted},
      // Outside breakaway the source and map are not looked at.
      {"POST", "/route/mode", R"({"dest":"Out 1","mode":"video_only","source":"CAM 1","map":[{"in_ch":0,"out_ch":70}]})",
       200, R"({"dest":"Out 1","output_mode":"video_only"})", {routed("Out 1", "CAM 2")}},
      {"POST", "/route/mode", R"({"dest":"Out 1","mode":"audio_only"})", 200,
       R"({"dest":"Out 1","output_mode":"audio_only"})", {routed("Out 1", "CAM 2")}},
      {"POST", "/route/mode", R"({"dest":"Out 1","mode":"breakaway","source":"CAM 1"})", 200,
       R"({"dest":"Out 1","output_mode":"breakaway"})", {routed("Out 1", "CAM 2")}},
      {"POST", "/route/mode", R"({"dest":"Out 1","mode":"follow","source":"ignored"})", 200,
       R"({"dest":"Out 1","output_mode":"follow"})", {routed("Out 1", "CAM 2")}},
      {"POST", "/route/mode", R"({"dest":"Out 2","mode":"follow"})", 200, R"({"dest":"Out 2","output_mode":"follow"})",
       {routed("Out 2", std::nullopt)}},
      {"POST", "/route/mode", R"({"dest":"Nope","mode":"follow"})", 404, not_found},
  });
  // The headers given here take the place of the usual ones, so the request goes out without a
  // token. Its content type and body are valid, which leaves the missing token as the reason for
  // the refusal.
  Reply anonymous = v.call("POST", "/route", R"({"dest":"Out 1","source":"CAM 1"})", {{"content-type", "application/json"}});
  EXPECT_EQ(anonymous.status, 401u);
  EXPECT_EQ(anonymous.body, "unauthorized");
  // Out 1 still has CAM 2, so the request without a token changed nothing. The switch back to
  // follow also dropped the audio source, or the entry would not match the resting shape. Out 2
  // lists null although it was cleared with an empty text.
  EXPECT_EQ(v.get("/destinations").body, list({ndi_entry("Out 1", "CAM 2"), ndi_entry("Out 2")}));
  EXPECT_FALSE(ws->read(300ms));
}

TEST(E2eRouting, BodiesThatCannotBeReadAreRefusedBeforeAnythingHappens) {
  TempDir dir;
  Vestrel v(dir);
  ASSERT_TRUE(v.ready());
  // Valid JSON of the wrong shape gets this prefix and a 422. Text that is not valid JSON gets a
  // 400 with another prefix, so the two must not be mixed up in the table.
  const std::string unreadable = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    unsigned status;
    std::string reply;
    // The last member, so that a case can leave it out; the first two cases set their own to test
    // the header itself.
    std::string content_type = "application/json";
  };
  // Columns count from 1 and name the byte where reading stopped: a missing field is reported at
  // the closing brace, so {"dest":"Out 1"} gives 16. For nesting, the text before the first
  // bracket is 37 long and the outer object is level 1, so the 127th bracket opens level 128 at
  // column 164. The blank body is one byte over 2 MiB, while the one with two million brackets
  // stays below that and so reaches the nesting check.
  const std::vector<Case> cases = {
      {"POST", "/route", R"({"dest":"Out 1","source":"CAM 1"})", 415,
       "Expected request with `Content-Type: application/json`", "text/plain"},
      {"POST", "/route/clear", R"({"dest":"Out 1"})", 200, R"({"current_source":null,"dest":"Out 1"})",
       "Application/Vnd.Vestrel+JSON; charset=utf-8"},
      {"POST", "/route/mode", R"({"dest":"Out 1"})", 422, unreadable + "missing field `mode` at line 1 column 16"},
      {"POST", "/route/clear", R"({"dest":"a","dest":"b"})", 422, unreadable + "duplicate field `dest` at line 1 column 18"},
      {"POST", "/route/mode", R"({"dest":"Out 1","mode":"Follow"})", 422,
       unreadable +
           "mode: unknown variant `Follow`, expected one of `follow`, `breakaway`, `audio_only`, `video_only` at line 1 "
           "column 31"},
      {"POST", "/route/mode", R"({"dest":"Out 1","mode":"follow","source":null})", 422,
       unreadable + "source: invalid type: null, expected a string at line 1 column 45"},
      {"POST", "/route", R"({"dest":"Out 1","source":"CAM 1","map":null})", 422,
       unreadable + "map: invalid type: null, expected a sequence at line 1 column 43"},
      {"POST", "/route", R"({"dest":"Out 1","source":"CAM 1","map":[{"in_ch":0}]})", 422,
       unreadable + "map[0]: missing field `out_ch` at line 1 column 51"},
      {"POST", "/route", R"({"dest":"Out 1","source":"CAM 1","extra":[{"source":"CAM 2","out_channel":70000}]})", 422,
       unreadable + "extra[0].out_channel: invalid value: integer `70000`, expected u16 at line 1 column 79"},
      // A body that is no object, also one that would fill the record field by field.
      {"POST", "/route", R"(["Out 1"])", 422, unreadable + "invalid type: sequence, expected struct RouteReq at line 1 column 0"},
      {"POST", "/route", R"(["Out 1","CAM 2"])", 422, unreadable + "invalid type: sequence, expected struct RouteReq at line 1 column 0"},
      {"POST", "/route/clear", R"("Out 1")", 422,
       unreadable + "invalid type: string \"Out 1\", expected struct DestReq at line 1 column 7"},
      {"POST", "/route", "", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"POST", "/route", R"({"dest":)", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 8"},
      // Anything but white space after the value is refused, and so is a control character.
      {"POST", "/route", R"({"dest":"Out 1","source":"CAM 1","unknown":{"a":[1,2]}} and more)", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 57"},
      {"POST", "/route", "{\"dest\":\"Out 1\",\"source\":\"CAM 1\",\"unknown\":{\"a\":[1,2]}} \r\n", 200,
       R"({"current_source":"CAM 1","dest":"Out 1"})"},
      {"POST", "/route", std::string(2 * 1024 * 1024 + 1, ' '), 413, "Failed to buffer the request body: length limit exceeded"},
      // nesting counts inside members that no record reads (the 128th level is refused)
      {"POST", "/route", R"({"dest":"Out 1","source":"CAM 1","x":)" + std::string(1000, '[') + std::string(1000, ']') + "}", 400,
       "Failed to parse the request body as JSON: recursion limit exceeded at line 1 column 164"},
      {"POST", "/destinations", R"({"name":"N","x":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}", 400,
       "Failed to parse the request body as JSON: recursion limit exceeded at line 1 column 143"},
      {"POST", "/destinations", R"({"name":null})", 422, unreadable + "name: invalid type: null, expected a string at line 1 column 12"},
      {"DELETE", "/destinations", R"({})", 422, unreadable + "missing field `dest` at line 1 column 2"},
      // "op" may stand anywhere; the array form is refused as any body that is no object.
      {"PATCH", "/destinations", R"({"from":"Out 1","to":"Out 1","op":"rename"})", 200, list({ndi_entry("Out 1", "CAM 1"), ndi_entry("Out 2")})},
      {"PATCH", "/destinations", R"(["rename","Out 1","Out 2"])", 422,
       unreadable + "invalid type: sequence, expected internally tagged enum DestPatchReq at line 1 column 0"},
      {"PATCH", "/destinations", R"({"to":"x","from":"Out 1"})", 422, unreadable + "missing field `op` at line 1 column 25"},
      {"PATCH", "/destinations", R"({"op":"move"})", 422,
       unreadable + "op: unknown variant `move`, expected one of `rename`, `reorder` at line 1 column 12"},
      {"PATCH", "/destinations", R"({"op":"rename","from":"Out 1","op":"rename"})", 422,
       unreadable + "duplicate field `op` at line 1 column 34"},
      {"PATCH", "/destinations", R"({"op":"rename","from":"Out 1"})", 422, unreadable + "missing field `to` at line 1 column 30"},
      {"PATCH", "/destinations", R"({"op":"reorder"})", 422, unreadable + "missing field `order` at line 1 column 16"},
      {"PATCH", "/destinations", R"({"op":"rename","from":["Out 1"],"to":"x"})", 422,
       unreadable + "from: invalid type: sequence, expected a string at line 1 column 22"},
      {"PATCH", "/destinations", "5", 422,
       unreadable + "invalid type: integer `5`, expected internally tagged enum DestPatchReq at line 1 column 1"},
  };
  // The accepted cases change the state for those after them: Out 1 is cleared, then gets CAM 1
  // from the body that ends in white space, and the rename to its own name lists it with that
  // source.
  for (const auto& c : cases) {
    // Cut to 80 characters, since some bodies are megabytes long and would swamp the failure
    // message.
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 80));
    // The token is sent with every case, so a refusal comes from the content type or the body and
    // not from a missing login.
    Reply r = v.call(c.method, c.path, c.body, with(kBearer, {{"content-type", c.content_type}}));
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.body, c.reply);
    // Holds for the cases in this table, where each refusal is plain text. Refusals such as an
    // unknown destination are answered in JSON, so a case of that kind would need another rule
    // here.
    const bool json_reply = c.status == 200;
    EXPECT_EQ(r.header("content-type"), json_reply ? "application/json" : "text/plain; charset=utf-8");
  }
  // none of the refused creations made a destination
  EXPECT_EQ(v.get("/destinations").body, list({ndi_entry("Out 1", "CAM 1"), ndi_entry("Out 2")}));
  // The body with the million brackets names its destination N before the nesting goes too deep.
  // The quotes are part of the search, so that just a name that is exactly N would match.
  EXPECT_EQ(v.file("vestrel-destinations.json").find("\"N\""), std::string::npos);
}

TEST(E2eRouting, DestinationsAreAddedRenamedReorderedAndDeletedInStep) {
  TempDir dir;
  // The list the server should hold, kept up to date along with the requests. It starts as it will
  // be after the first step, which routes CAM 2 to Out 2.
  std::vector<json> expected = {ndi_entry("Out 1"), ndi_entry("Out 2", "CAM 2")};
  // An added NDI destination and any deletion here announce the change twice; an added
  // directed-connect destination, a rename and a reorder do so once. The event names no
  // destination, so it is the count that tells these apart.
  auto two = std::vector<std::string>{kDestinationsChanged, kDestinationsChanged};
  auto one = std::vector<std::string>{kDestinationsChanged};
  {
    Vestrel v(dir);
    ASSERT_TRUE(v.ready());
    auto ws = v.events();
    ASSERT_TRUE(ws);
    const std::string long_name(70, 'L');
    // Updates the expected list and returns it as the reply to wait for. The call is an argument
    // of run_steps, so the list is already changed when the request is sent. New entries go to the
    // end, as on the server.
    auto add = [&](json entry) {
      expected.push_back(std::move(entry));
      return list(expected);
    };
    // Removes the entry wherever it stands and leaves the order of the rest alone. A name that is
    // not in the list changes nothing, and the reply would then be compared with the old list.
    auto drop = [&](std::string_view dest) {
      std::erase_if(expected, [&](const json& e) { return e["dest"] == dest; });
      return list(expected);
    };
    // Routed before anything else, so that the later rename of Out 2 has a crosspoint to carry
    // over.
    run_steps(v, *ws, {{"POST", "/route", R"({"dest":"Out 2","source":"CAM 2"})", 200,
                        R"({"current_source":"CAM 2","dest":"Out 2"})", {routed("Out 2", "CAM 2")}}});
    // No name at all: the server makes one up and counts from 1, without regard to the existing
    // Out 1 and Out 2.
    run_steps(v, *ws, {{"POST", "/destinations", "{}", 200, add(ndi_entry("Router Out 1")), two}});
    // A name of nothing but white space counts as none, so the next number is given out.
    run_steps(v, *ws, {{"POST", "/destinations", R"({"name":" \t "})", 200, add(ndi_entry("Router Out 2")), two}});
    // Frees number 1 while 2 stays in use, which sets up the next request: a server that just
    // counted upwards would answer with 3.
    run_steps(v, *ws, {{"DELETE", "/destinations", R"({"dest":"Router Out 1"})", 200, drop("Router Out 1"), two}});
    // The lowest free number comes back.
    run_steps(v, *ws, {{"POST", "/destinations", R"({"name":""})", 200, add(ndi_entry("Router Out 1")), two}});
    // Blanks at the ends are trimmed, but a control character inside the name is refused, not
    // stripped. Nothing is added to the expected list.
    run_steps(v, *ws, {{"POST", "/destinations", R"({"name":"  Spaced\u0007 Out  "})", 400,
                        R"({"error":"name: contains a control character"})"}});
    run_steps(v, *ws, {{"POST", "/destinations", R"({"name":"  Spaced Out  "})", 200, add(ndi_entry("Spaced Out")), two}});
    // A name that is too long is cut, not refused: of the 70 letters the first 64 are kept.
    run_steps(v, *ws, {{"POST", "/destinations", R"({"name":")" + long_name + R"("})", 200,
                        add(ndi_entry(long_name.substr(0, 64))), two}});
    // An empty kind means the same as none and gives an NDI destination.
    run_steps(v, *ws, {{"POST", "/destinations", R"({"kind":"","name":"K"})", 200, add(ndi_entry("K")), two}});
    run_steps(v, *ws, {{"POST", "/destinations", R"({"kind":"ndi","name":"N","address":"ignored"})", 200, add(ndi_entry("N")), two}});
    // None of these may change the list or publish anything. The kind is matched by case, so NDI
    // is unknown. A receiver_uuid that is given decides alone: abc is not found although a name
    // and an address stand beside it. A blank address counts as missing.
    run_steps(v, *ws, {
        {"POST", "/destinations", R"({"name":"Out 1"})", 409, R"({"error":"destination already exists: Out 1"})"},
        {"POST", "/destinations", R"({"name":"\u0001"})", 400, R"({"error":"name: contains a control character"})"},
        {"POST", "/destinations", R"({"kind":"NDI"})", 400, R"({"error":"unknown destination kind \"NDI\""})"},
        {"POST", "/destinations", R"({"kind":"directed_connect","receiver_uuid":"abc","receiver_name":"x","address":"y"})",
         404, R"({"error":"receiver not currently discovered"})"},
        {"POST", "/destinations", R"({"kind":"directed_connect","receiver_name":"x","address":"  "})", 400,
         R"({"error":"directed_connect needs receiver_uuid, or receiver_name + address"})"},
        {"POST", "/destinations", R"({"kind":"directed_connect","address":"10.0.0.9"})", 400,
         R"({"error":"directed_connect needs receiver_uuid, or receiver_name + address"})"},
    });
    // Without a name of its own the destination takes the trimmed receiver name, so Mon 1 appears
    // both as dest and as the target's name.
    run_steps(v, *ws, {{"POST", "/destinations",
                        R"({"kind":"directed_connect","receiver_name":"  Mon 1 ","address":" 10.0.0.9:8080 "})", 200,
                        add(dc_entry("Mon 1", "Mon 1", "10.0.0.9:8080")), one}});
    // An empty receiver_uuid counts as not given, so the name and the address are used. The
    // destination is called Side while its target stays Mon 2.
    run_steps(v, *ws, {{"POST", "/destinations",
                        R"({"kind":"directed_connect","receiver_uuid":"","receiver_name":"Mon 2","address":"10.0.0.10","name":"Side"})",
                        200, add(dc_entry("Side", "Mon 2", "10.0.0.10")), one}});
    // The destination is in the list, so this is a 503 and not a 404: the monitor behind it cannot
    // be reached. No event follows, and the entry keeps its null source in the expected list.
    run_steps(v, *ws, {
        {"POST", "/route", R"({"dest":"Mon 1","source":"CAM 1"})", 503,
         R"({"error":"unavailable: directed-connect output \"Mon 1\": monitor \"Mon 1\" not currently reachable"})"},
    });

    // A rename moves the crosspoint to the new output, in place in the list.
    expected[1] = ndi_entry("Studio", "CAM 2");
    run_steps(v, *ws, {{"PATCH", "/destinations", R"({"op":"rename","from":"Out 2","to":" Studio "})", 200, list(expected), one}});
    // Taken after the accepted rename, to show that the requests below leave the file as it is.
    const std::string before = v.file("vestrel-destinations.json");
    run_steps(v, *ws, {
        // Cleans to its own name: nothing to do, nothing saved or announced.
        {"PATCH", "/destinations", R"({"op":"rename","from":"Studio","to":" Studio\t"})", 200, list(expected)},
        {"PATCH", "/destinations", R"({"op":"rename","from":"Studio","to":"Studio\u0007"})", 400,
         R"({"error":"to: contains a control character"})"},
        {"PATCH", "/destinations", R"({"op":"rename","from":"Nope","to":"X"})", 404, R"({"error":"no such destination: Nope"})"},
        {"PATCH", "/destinations", R"({"op":"rename","from":"Studio","to":"Out 1"})", 409,
         R"({"error":"destination already exists: Out 1"})"},
        {"PATCH", "/destinations", R"({"op":"rename","from":"Studio","to":" "})", 400,
         R"({"error":"invalid destination: name is empty"})"},
    });
    EXPECT_EQ(v.file("vestrel-destinations.json"), before);
    // The same for a directed-connect destination is saved and announced.
    run_steps(v, *ws, {{"PATCH", "/destinations", R"({"op":"rename","from":"Mon 1","to":"Mon 1 "})", 200, list(expected), one}});
    // Side was added last, so it is the last entry. Just dest changes; the target must still say
    // Mon 2.
    expected.back()["dest"] = "Side 2";
    run_steps(v, *ws, {{"PATCH", "/destinations", R"({"op":"rename","from":"Side","to":"Side 2"})", 200, list(expected), one}});

    // Reversing moves the entries to new places while each keeps its own source and target, so a
    // reorder that mixed them up would be noticed.
    std::vector<json> reversed(expected.rbegin(), expected.rend());
    json order = json::array();
    for (const auto& e : reversed) order.push_back(e["dest"]);
    // One name short, so the list no longer covers all the destinations.
    json missing = order;
    missing.erase(missing.begin());
    // The right length, but with one name twice and another absent, so comparing the lengths alone
    // would let it through.
    json repeated = order;
    repeated[0] = repeated[1];
    const std::string not_permutation = R"({"error":"invalid destination: order must be a permutation of current names"})";
    run_steps(v, *ws, {
        {"PATCH", "/destinations", json{{"op", "reorder"}, {"order", missing}}.dump(), 400, not_permutation},
        {"PATCH", "/destinations", json{{"op", "reorder"}, {"order", repeated}}.dump(), 400, not_permutation},
    });
    // The refused orders must leave the list alone, so the expected one is turned round just
    // before the order that is accepted.
    expected = reversed;
    run_steps(v, *ws, {{"PATCH", "/destinations", json{{"op", "reorder"}, {"order", order}}.dump(), 200, list(expected), one}});

    // Deleting a directed-connect destination is announced twice, although adding it was announced
    // once.
    run_steps(v, *ws, {{"DELETE", "/destinations", R"({"dest":"Mon 1"})", 200, drop("Mon 1"), two}});
    run_steps(v, *ws, {{"DELETE", "/destinations", R"({"dest":"K"})", 200, drop("K"), two}});
    // The last step routes CAM 1 to N without noting it in the expected list. That does no harm,
    // as the sources are set to null before the list is compared again.
    run_steps(v, *ws, {
        {"DELETE", "/destinations", R"({"dest":"Nope"})", 404, R"({"error":"not found: destination \"Nope\""})"},
        {"DELETE", "/destinations", R"({"dest":"Mon 1"})", 404, R"({"error":"not found: destination \"Mon 1\""})"},
        // The engine has let go of the deleted and the renamed outputs, and serves the new ones.
        {"POST", "/route", R"({"dest":"K","source":"CAM 1"})", 404, R"({"error":"not found: destination \"K\""})"},
        {"POST", "/route", R"({"dest":"Out 2","source":"CAM 1"})", 404, R"({"error":"not found: destination \"Out 2\""})"},
        {"POST", "/route", R"({"dest":"N","source":"CAM 1"})", 200, R"({"current_source":"CAM 1","dest":"N"})",
         {routed("N", "CAM 1")}},
    });
    // The requests end with an accepted one whose event has been read, so the socket must now be
    // silent.
    EXPECT_FALSE(ws->read(300ms));
  }

  // The file holds the list as it stands, and a restart serves it again.
  json names = json::array();
  // An NDI destination is saved as its bare name and a directed-connect one as an object with its
  // kind and target. The target is written out as Mon 2 because, with Mon 1 deleted, Side 2 is the
  // one entry of that kind left. A second one would need its own values here.
  for (const auto& e : expected) {
    if (e["kind"] == "ndi") {
      names.push_back(e["dest"]);
    } else {
      names.push_back(json{{"name", e["dest"]}, {"kind", "directed_connect"}, {"target", {{"name", "Mon 2"}, {"address", "10.0.0.10"}}}});
    }
  }
  // Parsed before comparing, so the layout of the file does not matter but the order of the
  // entries does.
  EXPECT_EQ(json::parse(test::read_file(dir / "vestrel-destinations.json")), names);
  Vestrel again(dir);
  ASSERT_TRUE(again.ready());
  // The file holds no crosspoints, so after the restart each destination is listed without a
  // source, also Studio and N, which had one.
  for (auto& e : expected)
    if (e.contains("current_source")) e["current_source"] = nullptr;
  EXPECT_EQ(again.get("/destinations").body, list(expected));
  // A directed-connect destination got no routing output at start-up: once it is deleted, the
  // engine does not know its name either.
  EXPECT_EQ(again.call("DELETE", "/destinations", R"({"dest":"Side 2"})").status, 200u);
  Reply r = again.call("POST", "/route", R"({"dest":"Side 2","source":"CAM 1"})");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, R"({"error":"not found: destination \"Side 2\""})");
}

TEST(E2eRouting, TheListHoldsAtMost256Destinations) {
  TempDir dir;
  Vestrel v(dir);
  ASSERT_TRUE(v.ready());
  // A new server already has Out 1 and Out 2, so counting from 3 to 256 adds 254 destinations and
  // fills the list exactly. The assertion stops at the first failure and prints the size the list
  // should have reached.
  for (int i = 3; i <= 256; ++i) ASSERT_EQ(v.call("POST", "/destinations", "{}").status, 200u) << i;
  // The name is valid and not in use, so the full list is the one reason left to refuse it.
  Reply r = v.call("POST", "/destinations", R"({"name":"One more"})");
  EXPECT_EQ(r.status, 409u);
  // The raw string needs its own delimiter: the text contains a bracket followed by a quote, which
  // would end a plain one after "(max 256".
  EXPECT_EQ(r.body, R"j({"error":"too many destinations (max 256)"})j");
  EXPECT_EQ(json::parse(v.get("/destinations").body).size(), 256u);
}

TEST(E2eRouting, ManagedModesKeepOneOutputUnderTheDestinationsName) {
  TempDir dir;
  Vestrel v(dir);
  ASSERT_TRUE(v.ready());
  // Exactly one listed source ends in " (Out 1)", whichever sender carries the name.
  auto outputs_named_out1 = [&] {
    // Up to 500 rounds with 20 ms between them, so at least 10 s before giving up. Rounds with no
    // match or with two, as may occur while one sender takes over from another, are passed over.
    // The result is 1 or 0, so 0 also stands for a name that stayed listed twice.
    for (int i = 0; i < 500; ++i) {
      std::size_t n = 0;
      for (const auto& s : json::parse(v.get("/sources").body)) {
        const auto name = s.at("name").get<std::string>();
        if (name.size() >= 8 && name.ends_with(" (Out 1)")) ++n;
      }
      if (n == 1) return n;
      std::this_thread::sleep_for(20ms);
    }
    return std::size_t{0};
  };
  // Asks the server anew on each call, so a value kept from an earlier call does not follow later
  // changes. Out 1 is the first entry, and nothing here reorders the list.
  auto out1 = [&] { return json::parse(v.get("/destinations").body).at(0); };
  // A video source has to come first: the audio request below would be refused for a destination
  // without one.
  ASSERT_EQ(v.call("POST", "/route", R"({"dest":"Out 1","source":"CAM 1"})").status, 200u);
  EXPECT_EQ(outputs_named_out1(), 1u);

  Reply mode = v.call("POST", "/route/mode", R"({"dest":"Out 1","mode":"video_only"})");
  EXPECT_EQ(mode.status, 200u);
  EXPECT_EQ(mode.body, R"({"dest":"Out 1","output_mode":"video_only"})");
  EXPECT_EQ(outputs_named_out1(), 1u);

  // Sent while the destination is in video_only. Giving it an audio source of its own moves it to
  // breakaway without a mode request, as the listing then shows.
  Reply audio = v.call("POST", "/route/audio",
                       R"({"dest":"Out 1","source":"CAM 2","extra":[{"source":"CAM 1","out_channel":2}]})");
  EXPECT_EQ(audio.status, 200u);
  EXPECT_EQ(audio.body, R"({"current_audio_source":"CAM 2","dest":"Out 1"})");
  auto d = out1();
  EXPECT_EQ(d.at("output_mode"), "breakaway");
  EXPECT_EQ(d.at("current_audio_source"), "CAM 2");
  EXPECT_EQ(d.at("current_audio_extra").size(), 1u);
  EXPECT_EQ(outputs_named_out1(), 1u);

  // Going back to follow drops the audio source and the extra input but keeps the video source CAM
  // 1. The name must again be listed once, now that the mode has changed for the third time.
  EXPECT_EQ(v.call("POST", "/route/mode", R"({"dest":"Out 1","mode":"follow"})").status, 200u);
  d = out1();
  EXPECT_EQ(d.at("output_mode"), "follow");
  EXPECT_TRUE(d.at("current_audio_source").is_null());
  EXPECT_TRUE(d.at("current_audio_extra").empty());
  EXPECT_EQ(d.at("current_source"), "CAM 1");
  EXPECT_EQ(outputs_named_out1(), 1u);
}

}  // namespace
}  // namespace vestrel
