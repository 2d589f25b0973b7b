// SW-P-08: wire examples byte for byte, deframing however the input is split, the answers to
// each request, and the server on a real socket.
#include <gtest/gtest.h>

#include "support/await.hpp"
#include "support/control_fixture.hpp"
#include "util/log.hpp"
#include "control/swp08/server.hpp"

namespace vestrel {
namespace {

using test::Client;
using test::hex;
using test::Router;
using test::Runtime;

// Writes each byte as two upper-case hex digits with a blank between them, so "\x10\x06" gives "10
// 06" and a failed comparison prints in the notation of the tables. The loop variable is unsigned
// char because a plain char above 7F can be negative and would not come out as two digits.
std::string to_hex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", c);
  return out;
}

// An answer can hold several messages. Joining them with " | " lets one string comparison check
// their number, their order and their bytes.
std::string joined(const std::vector<std::string>& msgs) {
  std::string out;
  for (const auto& m : msgs) out += (out.empty() ? "" : " | ") + to_hex(m);
  return out;
}

// A frame is 10 02, the message, its byte count, a checksum and 10 03. The count covers command
// and data before any 10 is doubled, and the checksum brings the sum of message and count to 0
// modulo 256: in the first row 04 + 10 + 05 is 19, which leaves E7.
TEST(Swp08Framing, BuildsTheMessagesOfTheWireExamples) {
  struct Case {
    std::string built;
    const char* wire;
  };
  // The normal form splits a number into 128s and a rest: destination 130 is 1 and 02, source 300
  // is 2 and 2C, and the two multipliers share the byte 12. If either number is too large for
  // that, as 1500 is, the whole message takes the extended form: command 84 and two bytes for each
  // number.
  const std::vector<Case> cases = {
      // destination 16 to source 0: the destination byte 10 is doubled
      {swp08::crosspoint_message(0x04, 16, 0), "10 02 04 00 00 10 10 00 05 E7 10 03"},
      {swp08::crosspoint_message(0x04, 130, 300), "10 02 04 00 12 02 2C 05 B7 10 03"},
      {swp08::crosspoint_message(0x04, 200, 1500), "10 02 84 00 00 00 C8 05 DC 07 CC 10 03"},
      {swp08::crosspoint_message(0x04, 1500, 3), "10 02 84 00 00 05 DC 00 03 07 91 10 03"},
      // a checksum of 10 is doubled too
      {swp08::frame(0x02, {0x00, 0x00, 0x6A, 0x7F}), "10 02 02 00 00 6A 7F 05 10 10 10 03"},
      {swp08::ack(), "10 06"},
      {swp08::nak(), "10 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.built), c.wire);
}

// An empty table still gives one message, with a count of zero. 250 destinations give blocks of
// 120, 120 and 10, which start at 0, 120 (78) and 240 (F0).
TEST(Swp08Framing, TallyDumpBlocksOf120) {
  EXPECT_EQ(joined(swp08::tally_dump_messages({}, false)), "10 02 17 00 00 00 00 05 E4 10 03");
  EXPECT_EQ(joined(swp08::tally_dump_messages({}, true)), "10 02 97 00 00 00 00 00 06 63 10 03");

  // Only the two ends of the table are set. 0x0102 has two different bytes, so a swapped byte
  // order would show, and entry 249 is the last one of the short third block.
  std::vector<std::uint16_t> table(250, 0);
  table[0] = 0x0102;
  table[249] = 7;
  for (bool extended : {false, true}) {
    auto msgs = swp08::tally_dump_messages(table, extended);
    ASSERT_EQ(msgs.size(), 3u);
    const std::size_t h = extended ? 1 : 0;  // the extended form carries one more 00 in front
    struct Block {
      std::uint8_t k, first_hi, first_lo;
    };
    const Block blocks[] = {{120, 0x00, 0x00}, {120, 0x00, 0x78}, {10, 0x00, 0xF0}};
    for (std::size_t b = 0; b < 3; ++b) {
      // parse_frames takes off the frame marks and the doubling but leaves the byte count and
      // checksum at the end, so the fixed offsets below hold even if a 10 was doubled on the wire.
      auto f = swp08::parse_frames(msgs[b]).frames.at(0);
      EXPECT_EQ(static_cast<std::uint8_t>(f[0]), extended ? 0x97 : 0x17);
      EXPECT_EQ(static_cast<std::uint8_t>(f[2 + h]), blocks[b].k);
      EXPECT_EQ(static_cast<std::uint8_t>(f[3 + h]), blocks[b].first_hi);
      EXPECT_EQ(static_cast<std::uint8_t>(f[4 + h]), blocks[b].first_lo);
      // The fixed part, two bytes for each destination, then byte count and checksum: a full
      // normal block is 5 + 240 + 2 = 247 bytes.
      EXPECT_EQ(f.size(), 5 + h + 2 * blocks[b].k + 2);
    }
    auto first = swp08::parse_frames(msgs[0]).frames.at(0);
    // The byte count leaves out itself and the checksum: 5 + 240 = 245 is F5, and F6 in the
    // extended form, so a full block still fits a count of one byte.
    EXPECT_EQ(static_cast<std::uint8_t>(first[first.size() - 2]), extended ? 0xF6 : 0xF5);
    EXPECT_EQ(to_hex(first.substr(5 + h, 2)), "01 02");
    auto last = swp08::parse_frames(msgs[2]).frames.at(0);
    EXPECT_EQ(to_hex(last.substr(last.size() - 4, 2)), "00 07");
  }
}

TEST(Swp08Deframer, SkipsNoiseAndIsIndependentOfHowTheInputIsSplit) {
  const std::string interrogate = hex("10 02 01 00 00 05 04 F6 10 03");
  const std::string connect = hex("10 02 02 00 00 6A 7F 05 10 10 10 03");
  // noise, client ACK/NAK/DLE DLE, an empty frame, a frame cut by DLE 41 and restarted, DLE
  // followed by a stray byte, then two requests back to back
  const std::string stream = hex("41 42 10 06 10 15 10 10 10 02 10 03 10 02 01 00 10 41 10 99") + interrogate +
                             connect + hex("10 02 01 00 00 05 04 F6 10 02") + interrogate;
  // The empty frame and the broken ones yield nothing. The third interrogate in the stream ends in
  // 10 02 instead of 10 03, so it is dropped although its bytes are complete, and a new frame
  // starts there. The connect's checksum 10, doubled on the wire, comes back single.
  const std::vector<std::string> expected = {hex("01 00 00 05 04 F6"), hex("02 00 00 6A 7F 05 10"),
                                             hex("01 00 00 05 04 F6")};
  auto whole = swp08::parse_frames(stream);
  EXPECT_EQ(whole.frames, expected);
  EXPECT_EQ(whole.consumed, stream.size());

  // Feeds the stream as a socket reader would: add a piece, parse the whole buffer, then erase
  // only the consumed bytes, so an unfinished frame is parsed again together with the next piece.
  // The cuts must be in rising order, and the loop runs once more than there are cuts to take the
  // tail.
  auto run_split = [&](const std::vector<std::size_t>& cuts) {
    std::vector<std::string> frames;
    std::string buffer;
    std::size_t at = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
      std::size_t end = i < cuts.size() ? cuts[i] : stream.size();
      buffer += stream.substr(at, end - at);
      at = end;
      auto d = swp08::parse_frames(buffer);
      frames.insert(frames.end(), d.frames.begin(), d.frames.end());
      buffer.erase(0, d.consumed);
    }
    EXPECT_TRUE(buffer.empty());
    return frames;
  };
  // The cuts at 0 and at the very end make one of the two pieces empty, so a read that adds
  // nothing is covered too.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) EXPECT_EQ(run_split({cut}), expected) << "cut at " << cut;
  std::vector<std::size_t> every;
  // Cutting at each inner position delivers single bytes, which separates every 10 from the byte
  // that gives it its meaning.
  for (std::size_t i = 1; i < stream.size(); ++i) every.push_back(i);
  EXPECT_EQ(run_split(every), expected);
}

TEST(Swp08Deframer, KeepsAnUnfinishedFrameFromItsStart) {
  EXPECT_EQ(swp08::parse_frames("").consumed, 0u);
  EXPECT_EQ(swp08::parse_frames(hex("41 42")).consumed, 2u);
  // A 10 at the end may be the first half of a frame start, so it stays in the buffer while the
  // noise before it goes.
  EXPECT_EQ(swp08::parse_frames(hex("41 10")).consumed, 1u);
  EXPECT_EQ(swp08::parse_frames(hex("41 10 02 01 00")).consumed, 1u);
  // Inside a frame a last 10 can still become the end mark or a doubled byte. Nothing from the
  // frame's 10 02 onwards is consumed until that is known.
  EXPECT_EQ(swp08::parse_frames(hex("41 10 02 01 10")).consumed, 1u);
}

// decode gets a frame without its marks and doubling, with byte count and checksum as the last two
// bytes. A frame that fails those checks is Invalid; one that passes them but holds no request the
// server acts on is Ignored.
TEST(Swp08Decode, ChecksTheFrameAndReadsTheNumbers) {
  using K = swp08::Request::Kind;
  struct Case {
    const char* frame;
    swp08::Request req;
  };
  // The row with the wrong byte count carries a checksum that fits it (01 + 05 + 05 is 0B, leaving
  // F5), so only the count can reject that frame.
  const std::vector<Case> cases = {
      {"01 00 00 05 04 F6", {K::Interrogate, false, 5, 0}},
      {"01 00 00 05 04 F7", {K::Invalid}},  // checksum
      {"01 00 00 05 05 F5", {K::Invalid}},  // byte count
      {"01 F6", {K::Invalid}},              // shorter than 3
      {"01 00 02 FD", {K::Ignored}},        // interrogate without destination
      // destination byte 85 with multiplier 00 is destination 133; bits 3 and 7 are ignored
      {"01 00 00 85 04 76", {K::Interrogate, false, 133, 0}},
      {"01 00 88 01 04 72", {K::Interrogate, false, 1, 0}},
      {"02 00 12 02 2C 05 B9", {K::Connect, false, 130, 300}},
      {"02 00 00 6A 7F 05 10", {K::Connect, false, 106, 127}},
      {"82 00 00 00 C8 05 DC 07 CE", {K::Connect, true, 200, 1500}},
      {"81 00 00 05 DC 05 99", {K::Interrogate, true, 1500, 0}},
      {"15 00 02 E9", {K::TallyDump, false}},
      {"95 01 6A", {K::TallyDump, true}},
      {"04 00 00 05 02 05 F0", {K::Ignored}},  // a message the server only sends
      {"77 01 88", {K::Ignored}},
  };
  for (const auto& c : cases) EXPECT_EQ(swp08::decode(hex(c.frame)), c.req) << c.frame;
  // A frame of more than 257 bytes can never carry its own length.
  std::string big(300, '\0');
  big[298] = static_cast<char>(298 & 0xFF);
  EXPECT_EQ(swp08::decode(big).kind, K::Invalid);
}

class Swp08Router : public ::testing::Test {
 protected:
  // The sources take slots 0 to 2 in this order. Routing Out 5 to slot 2 gives one destination a
  // tally other than 0, which sets a real crosspoint apart from the value that also means nothing
  // routed.
  void SetUp() override {
    router.add_dests({"Out 0", "Out 1", "Out 2", "Out 3", "Out 4", "Out 5"});
    router.number_sources({"CAM 0", "CAM 1", "CAM 2"});
    ASSERT_TRUE(router.engine->route("Out 5", "CAM 2"));
  }
  // Runs one request through the deframer and the handler without a socket. handle_frame returns
  // complete wire messages, ready to compare. A failed EXPECT does not end this function, so at(0)
  // throws if the wire text holds no frame.
  std::vector<std::string> answer(std::string_view wire) {
    auto d = swp08::parse_frames(hex(wire));
    EXPECT_EQ(d.frames.size(), 1u);
    return test::await(swp08::handle_frame(router.ctx(), d.frames.at(0)));
  }
  Router router;
};

// The ACK and the tally are two messages of one answer, while a wrong checksum gets a NAK and
// nothing else. Destination 63 in hex is 99, far past the six destinations here, and is still
// answered.
TEST_F(Swp08Router, InterrogateIsAnsweredWithTheTally) {
  EXPECT_EQ(joined(answer("10 02 01 00 00 05 04 F6 10 03")), "10 06 | 10 02 03 00 00 05 02 05 F1 10 03");
  EXPECT_EQ(joined(answer("10 02 01 00 00 05 04 F7 10 03")), "10 15");
  // nothing routed, past the end of the list, and slot 0 all read as source 0
  const std::string nothing = joined(answer("10 02 01 00 00 01 04 FA 10 03"));
  EXPECT_EQ(nothing, "10 06 | 10 02 03 00 00 01 00 05 F7 10 03");
  ASSERT_TRUE(router.engine->route("Out 1", "CAM 0"));
  EXPECT_EQ(joined(answer("10 02 01 00 00 01 04 FA 10 03")), nothing);
  EXPECT_EQ(joined(answer("10 02 01 00 00 63 04 98 10 03")), "10 06 | 10 02 03 00 00 63 00 05 95 10 03");
  // extended interrogate of destination 5
  EXPECT_EQ(joined(answer("10 02 81 00 00 00 05 05 75 10 03")), "10 06 | 10 02 83 00 00 00 05 00 02 07 6F 10 03");
}

// The normal form has three bits for the source's multiplier, so it ends at 7 * 128 + 127 = 1023.
// SRC 1097 stands at 3 + 1097 = 1100, and the tally goes out as 83 although the request was the
// normal 01.
TEST_F(Swp08Router, NormalInterrogateOfASourceAbove1023IsAnsweredInTheExtendedForm) {
  std::vector<std::string> many;
  for (int i = 0; i < 1100; ++i) many.push_back("SRC " + std::to_string(i));
  router.number_sources(many);  // slots 3 .. 1102
  ASSERT_TRUE(router.engine->route("Out 5", "SRC 1097"));  // slot 1100 = 04 4C
  EXPECT_EQ(joined(answer("10 02 01 00 00 05 04 F6 10 03")), "10 06 | 10 02 83 00 00 00 05 04 4C 07 21 10 03");
}

TEST_F(Swp08Router, ConnectSwitchesAndPublishesButAnswersOnlyAck) {
  // Subscribed before the connect so that its event is seen. The second try_recv further down
  // shows that one connect publishes one event and no more.
  auto events = router.events.subscribe();
  // destination 1 to slot 1, normal form
  EXPECT_EQ(joined(answer("10 02 02 00 00 01 01 05 F7 10 03")), "10 06");
  EXPECT_EQ(router.engine->routed("Out 1"), "CAM 1");
  auto e = events.try_recv();
  ASSERT_TRUE(e && std::holds_alternative<Event>(*e));
  EXPECT_EQ(std::get<Event>(*e), Event::routed("Out 1", "CAM 1"));
  EXPECT_FALSE(events.try_recv());
  // extended form: destination 2 to slot 0
  EXPECT_EQ(joined(answer("10 02 82 00 00 00 02 00 00 07 75 10 03")), "10 06");
  EXPECT_EQ(router.engine->routed("Out 2"), "CAM 0");
}

// A standby takes no connect: acknowledged as ever (the protocol has no refusal), the
// crosspoint left as it is, and said at most once a minute per port.
TEST_F(Swp08Router, ConnectsOnAStandbyAreAcknowledgedButNotApplied) {
  auto events = router.events.subscribe();
  // The standby rule is set on this local context, so the frames go straight to handle_frame;
  // answer() would use the router's own context, without the rule.
  ControlContext ctx = router.ctx();
  ctx.follow_standby([] { return true; });
  log::Capture cap;
  for (const char* wire : {"10 02 02 00 00 01 01 05 F7 10 03", "10 02 82 00 00 00 02 00 00 07 75 10 03"}) {
    auto d = swp08::parse_frames(hex(wire));
    EXPECT_EQ(joined(test::await(swp08::handle_frame(ctx, d.frames.at(0)))), "10 06");
  }
  EXPECT_EQ(router.engine->routed("Out 1"), std::nullopt);
  EXPECT_EQ(router.engine->routed("Out 2"), std::nullopt);
  EXPECT_FALSE(events.try_recv());
  std::size_t warned = 0;
  // The lines are counted because contains() could not tell one warning from two: the extended
  // connect, coming second, must not add its own.
  for (const auto& l : cap.lines()) warned += l.find("SW-P-08 connect on a standby not applied") != std::string::npos;
  EXPECT_EQ(warned, 1u);
}

TEST_F(Swp08Router, RefusedConnectsAreLoggedAndAnsweredAck) {
  struct Case {
    const char* wire;
    const char* line;
  };
  // Going offline does not free the number. Slot 1 still belongs to CAM 1 and no other source
  // moves into it, so the connect fails with BadSource(1) instead of switching to CAM 2. Slot 7
  // was never given out, and destination 9 is past the six that exist.
  router.engine->set_sources({"CAM 0", "CAM 2"});  // CAM 1 (slot 1) goes offline
  const std::vector<Case> cases = {
      {"10 02 02 00 00 09 00 05 F0 10 03", "SW-P-08 connect not applied e=BadDest(9) dest=9 src=0"},
      {"10 02 02 00 00 01 01 05 F7 10 03", "SW-P-08 connect not applied e=BadSource(1) dest=1 src=1"},
      {"10 02 82 00 00 00 01 00 07 07 6F 10 03", "SW-P-08 ext connect not applied e=BadSource(7) dest=1 src=7"},
  };
  for (const auto& c : cases) {
    log::Capture cap;
    EXPECT_EQ(joined(answer(c.wire)), "10 06");
    EXPECT_TRUE(cap.contains(c.line)) << c.line;
  }
  // Destination 1 and slot 0 are both valid now, so this refusal comes from the engine and is
  // logged with the engine's own reason.
  router.engine->refuse_routes(true);
  log::Capture cap;
  EXPECT_EQ(joined(answer("10 02 02 00 00 01 00 05 F8 10 03")), "10 06");
  EXPECT_TRUE(cap.contains("e=Ndi(Rejected(\"refused by test\"))"));
  EXPECT_TRUE(router.engine->calls().size() == 1);  // only the fixture's own route
}

// Six destinations of two bytes each after five fixed bytes make 17, the 11 before the checksum.
// The last pair, 00 02, is Out 5.
TEST_F(Swp08Router, TallyDumpRequestReadsEveryDestination) {
  // Out 5 on slot 2, everything else 0
  EXPECT_EQ(joined(answer("10 02 15 00 02 E9 10 03")),
            "10 06 | 10 02 17 00 06 00 00 00 00 00 00 00 00 00 00 00 00 00 02 11 D0 10 03");
  const auto ext = answer("10 02 95 00 02 69 10 03");
  ASSERT_EQ(ext.size(), 2u);
  EXPECT_EQ(to_hex(ext[1].substr(0, 3)), "10 02 97");
}

// A missing source can be sent as source 0, but a destination that is not in the list has no
// number to send, so there is no message at all.
TEST_F(Swp08Router, RoutedEventsBecomeConnectedMessages) {
  auto ctx = router.ctx();
  EXPECT_EQ(to_hex(*swp08::routed_message(ctx, "Out 5", "CAM 2")), "10 02 04 00 00 05 02 05 F0 10 03");
  // cleared, or a source that holds no slot: source 0
  EXPECT_EQ(to_hex(*swp08::routed_message(ctx, "Out 5", std::nullopt)), "10 02 04 00 00 05 00 05 F2 10 03");
  EXPECT_EQ(to_hex(*swp08::routed_message(ctx, "Out 5", "NEW")), "10 02 04 00 00 05 00 05 F2 10 03");
  EXPECT_FALSE(swp08::routed_message(ctx, "Gone", "CAM 2"));
}

class Swp08Server : public ::testing::Test {
 protected:
  void SetUp() override {
    router.add_dests({"Out 0", "Out 1"});
    router.number_sources({"CAM 0", "CAM 1"});
    port = rt.start(swp08::spawn, router.ctx());
  }
  // Members are destroyed in reverse order, so the runtime goes first, while the router its server
  // works on still exists. Keep the router declared above it.
  Router router;
  Runtime rt;
  std::uint16_t port = 0;
};

TEST_F(Swp08Server, APanelsConnectSwitchesPublishesAndIsAnnounced) {
  Client panel(port), other(port);
  ASSERT_TRUE(panel.connected() && other.connected());
  EXPECT_TRUE(other.silent()) << "nothing is sent on connect";
  ASSERT_TRUE(test::swp08_ready(other));
  auto events = router.events.subscribe();
  ASSERT_TRUE(panel.send(hex("10 02 02 00 00 01 01 05 F7 10 03")));
  // The ACK and the pushed message come from different tasks: either order.
  auto got = panel.read(2 + 11);
  ASSERT_TRUE(got);
  const std::string ack = hex("10 06"), pushed = hex("10 02 04 00 00 01 01 05 F5 10 03");
  EXPECT_TRUE(*got == ack + pushed || *got == pushed + ack) << to_hex(*got);
  // This panel asked for nothing, so it gets the 11 bytes of the pushed message and no ACK.
  EXPECT_EQ(other.read(11), pushed);
  EXPECT_EQ(router.engine->routed("Out 1"), "CAM 1");
  auto e = events.try_recv();
  ASSERT_TRUE(e && std::holds_alternative<Event>(*e));
  EXPECT_EQ(std::get<Event>(*e), Event::routed("Out 1", "CAM 1"));
}

TEST_F(Swp08Server, RequestsSplitOrBatchedAreAnsweredInOrder) {
  Client panel(port);
  const std::string req = hex("10 02 01 00 00 01 04 FA 10 03");
  for (char c : req) {
    ASSERT_TRUE(panel.send(std::string(1, c)));
    // Comparing by value finds the last byte only because 03 occurs once in this request. With
    // another request that has an earlier 03, the silence check would be skipped there.
    if (c != req.back()) {
      EXPECT_TRUE(panel.silent(std::chrono::milliseconds(5)));
    }
  }
  const std::string tally = hex("10 06 10 02 03 00 00 01 00 05 F7 10 03");
  EXPECT_EQ(panel.read(tally.size()), tally);
  // The stray byte and the client's own ACK get no answer. The request with checksum FB gets a NAK
  // in its turn, and the connection carries on with the next request.
  ASSERT_TRUE(panel.send(hex("41 10 06") + req + hex("10 02 01 00 00 01 04 FB 10 03") + req));
  EXPECT_EQ(panel.read(tally.size() + 2 + tally.size()), tally + hex("10 15") + tally);
}

TEST_F(Swp08Server, UnconsumedInputAboveTheCapDropsTheClient) {
  Client panel(port);
  // The filler holds no 10, so the frame neither ends nor breaks off and nothing is consumed. 2 +
  // 65534 bytes are still accepted; the single byte sent later makes 65,537 and goes over the cap.
  std::string partial = hex("10 02") + std::string(65534, 'x');  // 65,536 bytes of one frame
  ASSERT_TRUE(panel.send(partial));
  EXPECT_FALSE(panel.closed_by_peer(std::chrono::milliseconds(200)));
  log::Capture cap;
  ASSERT_TRUE(panel.send("x"));
  EXPECT_TRUE(panel.closed_by_peer());
  EXPECT_TRUE(cap.contains("SW-P-08 unframed buffer over cap; dropping client"));
  EXPECT_TRUE(cap.contains("len=65537"));
}

TEST(Swp08Bind, APortInUseStopsTheServerWithAnError) {
  Router router;
  Runtime rt;
  const std::uint16_t taken = rt.start(swp08::spawn, router.ctx());
  // Capturing starts before the second server is spawned, because the line is written by its task
  // and could otherwise be missed.
  log::Capture cap;
  auto task = swp08::spawn(rt.executor(), router.ctx(), util::SocketAddr::loopback(taken));
  // Waits for at most about a second, 500 rounds of 2 ms, and leaves as soon as the task has
  // ended.
  for (int i = 0; i < 500 && !task.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(task.finished());
  EXPECT_TRUE(cap.contains("ERROR vestrel::swp08: SW-P-08 control server stopped error="));
  EXPECT_TRUE(cap.contains("Address already in use (os error 98) addr=127.0.0.1:" + std::to_string(taken)));
}

}  // namespace
}  // namespace vestrel
