// Videohub: the device dump byte for byte, block cutting and input decoding across reads, the
// answers per header, and the server on a real socket.
#include <gtest/gtest.h>

#include "support/await.hpp"
#include "support/control_fixture.hpp"
#include "util/log.hpp"
#include "control/videohub/server.hpp"

namespace vestrel {
namespace {

using test::Client;
using test::Router;
using test::Runtime;

// The expected text spells out the block order and the blank line ending each block, so a change
// in spacing or order fails here. An output with no route is shown on input 0, as Out A is with "0
// 0".
TEST(VideohubDump, ShowsSlotsLabelsRoutingAndLocks) {
  Router router;
  router.add_dests({"Out A", "Out B"});
  // Numbers the sources as slots 0 to 2 before the list changes. GONE then keeps slot 1 and is
  // shown by the placeholder "Input 2", slot plus one, while NEW gets slot 3. HOST (Out A) gets no
  // slot, because it ends in a destination's name in brackets.
  router.number_sources({"CAM 1", "GONE", "CAM 2"});
  // GONE left the network; a router output and a name with line breaks appeared.
  router.engine->set_sources({"CAM 1", "HOST (Out A)", "CAM 2", "NEW\r\nVIDEO OUTPUT ROUTING:\n0 1"});
  // CAM 2 is third in the new source list too, but its number comes from the slot given above,
  // hence "1 2" in the routing block.
  ASSERT_TRUE(router.engine->route("Out B", "CAM 2"));
  EXPECT_EQ(videohub::device_dump(router.ctx()),
            "PROTOCOL PREAMBLE:\nVersion: 2.8\n\n"
            "VIDEOHUB DEVICE:\nDevice present: true\nModel name: Vestrel\nFriendly name: Vestrel\n"
            "Unique ID: vestrel\nVideo inputs: 4\nVideo outputs: 2\n\n"
            "INPUT LABELS:\n0 CAM 1\n1 Input 2\n2 CAM 2\n3 NEW  VIDEO OUTPUT ROUTING: 0 1\n\n"
            "OUTPUT LABELS:\n0 Out A\n1 Out B\n\n"
            "VIDEO OUTPUT ROUTING:\n0 0\n1 2\n\n"
            "VIDEO OUTPUT LOCKS:\n0 U\n1 U\n\n"
            "END PRELUDE:\n\n");
}

// With nothing to list, the block headers are still sent, each closed by its blank line, and both
// counts are 0.
TEST(VideohubDump, EmptyRouter) {
  Router router;
  EXPECT_EQ(videohub::device_dump(router.ctx()),
            "PROTOCOL PREAMBLE:\nVersion: 2.8\n\n"
            "VIDEOHUB DEVICE:\nDevice present: true\nModel name: Vestrel\nFriendly name: Vestrel\n"
            "Unique ID: vestrel\nVideo inputs: 0\nVideo outputs: 0\n\n"
            "INPUT LABELS:\n\nOUTPUT LABELS:\n\nVIDEO OUTPUT ROUTING:\n\nVIDEO OUTPUT LOCKS:\n\nEND PRELUDE:\n\n");
}

TEST(VideohubText, LabelsAndNotices) {
  // CR, LF, control characters, DEL and the two-byte U+0085 become one space each, while the
  // printable é stays. The literal is split after \x01 and \x7f because D and F are hex digits and
  // would otherwise be read as part of the escape.
  EXPECT_EQ(videohub::label("A\rB\nC\x01" "D\u0085E\x7f" "F\u00e9"), "A B C D E F\u00e9");
  EXPECT_EQ(videohub::change_notice(3, 0), "VIDEO OUTPUT ROUTING:\n3 0\n\n");
}

// Feeds the reads to one connection's input and returns the blocks in order.
std::vector<std::string> blocks_of(const std::vector<std::string>& reads, std::size_t* pending = nullptr) {
  // One Input serves all the reads, since a partial block, a held CR or half a UTF-8 character has
  // to carry over from one feed to the next.
  videohub::Input input;
  std::vector<std::string> out;
  for (const auto& r : reads) {
    auto b = input.feed(r);
    out.insert(out.end(), b.begin(), b.end());
  }
  // Taken after the last read, so it counts what is left once the complete blocks have been cut
  // off.
  if (pending) *pending = input.pending();
  return out;
}

TEST(VideohubInput, CutsBlocksAsSentHoweverTheReadsFall) {
  using V = std::vector<std::string>;
  struct Case {
    V reads;
    V blocks;
  };
  // A block ends at the first pair of LFs. Four LFs after PING: therefore make one end and one
  // empty block, which is dropped, but three leave a single LF that becomes the first character of
  // the next block.
  const std::vector<Case> cases = {
      {{"PING:\n\n"}, {"PING:"}},
      {{"PING:\r\n\r\n"}, {"PING:"}},
      {{"PING:\r", "\n\r", "\n"}, {"PING:"}},  // CR LF folded across reads
      {{"A\rB\n\n"}, {"A\rB"}},                // a lone CR stays
      {{"A\r", "B\n\n"}, {"A\rB"}},
      {{"PI", "NG:\n", "\n"}, {"PING:"}},
      {{"PING:\n\n\n\nPING:\n\n"}, {"PING:", "PING:"}},  // empty lines between blocks: no block
      {{"PING:\n\n\nPING:\n\n"}, {"PING:", "\nPING:"}},   // an odd LF begins the next block
      {{" \t\n\nPING:\n\n"}, {"PING:"}},                    // all white space: dropped
      {{"0 Caf\xC3", "\xA9\n\n"}, {"0 Caf\u00e9"}},         // UTF-8 split between reads
      {{"0 \xE2\x82", "\xAC\n\n"}, {"0 \u20ac"}},
      {{"0 \xF0\x9F", "\x98", "\x80\n\n"}, {"0 \U0001F600"}},
      {{"0 \xC3(\n\n"}, {"0 \uFFFD("}},  // invalid sequences become U+FFFD
      {{"0 \xFF\n\n"}, {"0 \uFFFD"}},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& r : c.reads) trace += "[" + r + "]";
    // The trace shows how the input was split, which the expected blocks alone would not tell when
    // a case fails.
    EXPECT_EQ(blocks_of(c.reads), c.blocks) << trace;
  }
}

TEST(VideohubInput, AnUnfinishedBlockStaysPending) {
  std::size_t pending = 0;
  EXPECT_TRUE(blocks_of({"VIDEO OUTPUT ROUTING:\n0 1\n"}, &pending).empty());
  // The header line is 22 bytes with its LF and "0 1" with its LF is 4, making 26. The second LF
  // that would end the block has not come.
  EXPECT_EQ(pending, 26u);
  EXPECT_TRUE(blocks_of({"PING:\n\nX\r"}, &pending).size() == 1);
  EXPECT_EQ(pending, 2u) << "the held CR counts";

  // take_blocks works on the caller's string: it removes the finished blocks, drops the one made
  // of spaces, and leaves the unfinished C in place for the next call.
  std::string text = "A\n\nB\n\n  \n\nC";
  EXPECT_EQ(videohub::take_blocks(text), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(text, "C");
}

TEST(VideohubBlocks, HeadersAndRoutingLines) {
  using K = videohub::Request::Kind;
  struct Case {
    std::string block;
    K kind;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> routes;
  };
  // Headers match by exact case from the first character, but trailing colons and white space are
  // ignored. Label and lock headers become Refused once a non-blank line follows. In routing lines
  // a leading plus and extra words are accepted. A negative, a lone number and 2^64, which
  // overflows 64 bits, are skipped, while 2^64 - 1 is kept.
  const std::vector<Case> cases = {
      {"PING:", K::Ping, {}},
      {"PING", K::Ping, {}},
      {"PING::  ", K::Ping, {}},
      {"PING:\r", K::Ping, {}},
      {"ping:", K::Unknown, {}},
      {" PING:", K::Unknown, {}},
      {"PING :", K::Unknown, {}},
      {"\nPING:", K::Unknown, {}},
      {"INPUT LABELS:\n0 New name", K::Refused, {}},
      {"OUTPUT LABELS:\n1 X", K::Refused, {}},
      {"VIDEO OUTPUT LOCKS:\n0 L", K::Refused, {}},
      {"INPUT LABELS:", K::Status, {}},
      {"OUTPUT LABELS", K::Status, {}},
      {"VIDEO OUTPUT LOCKS:\n  ", K::Status, {}},
      {"VIDEO OUTPUT ROUTING:", K::Status, {}},
      {"VIDEO OUTPUT ROUTING:\nx y", K::Routing, {}},
      {"VIDEO MONITORING OUTPUT ROUTING:", K::Ignored, {}},
      {"SERIAL PORT ROUTING:\n0 1", K::Ignored, {}},
      {"VIDEO OUTPUT ROUTING:\n0 3\n1 x", K::Routing, {{0, 3}}},
      {"VIDEO OUTPUT ROUTING\n  +1 \t 2 extra\r\n-1 2\n5\n18446744073709551616 1\n18446744073709551615 0",
       K::Routing,
       {{1, 2}, {18446744073709551615ull, 0}}},
  };
  for (const auto& c : cases) {
    auto r = videohub::parse_block(c.block);
    EXPECT_EQ(r.kind, c.kind) << c.block;
    EXPECT_EQ(r.routes, c.routes) << c.block;
  }
}

class VideohubRouter : public ::testing::Test {
 protected:
  // Names carry their own numbers, so "3 1" in a block means Out 3 from CAM 1.
  void SetUp() override {
    router.add_dests({"Out 0", "Out 1", "Out 2", "Out 3", "Out 4"});
    router.number_sources({"CAM 0", "CAM 1", "CAM 2", "CAM 3"});
  }
  std::string answer(std::string_view block) { return test::await(videohub::handle_block(router.ctx(), block)); }
  Router router;
};

TEST_F(VideohubRouter, RoutingBlocksApplyEveryPairAndAnswerByAllOfThem) {
  auto events = router.events.subscribe();
  // The unreadable line "1 x" is skipped and does not turn the answer into a NAK, because the pair
  // 0 3 was applied.
  EXPECT_EQ(answer("VIDEO OUTPUT ROUTING:\n0 3\n1 x"), "ACK\n\n");
  EXPECT_EQ(router.engine->routed("Out 0"), "CAM 3");
  EXPECT_EQ(answer("VIDEO OUTPUT ROUTING:\n1 1\n9 1\n2 2"), "NAK\n\n");
  EXPECT_EQ(router.engine->routed("Out 1"), "CAM 1");
  EXPECT_EQ(router.engine->routed("Out 2"), "CAM 2") << "pairs after a failing one are still applied";
  // Both pairs for output 3 are applied in order, so the last one wins and two events are
  // published.
  EXPECT_EQ(answer("VIDEO OUTPUT ROUTING:\n3 0\n3 1"), "ACK\n\n");
  EXPECT_EQ(router.engine->routed("Out 3"), "CAM 1");
  std::vector<Event> seen;
  while (auto e = events.try_recv()) seen.push_back(std::get<Event>(*e));
  EXPECT_EQ(seen, (std::vector<Event>{Event::routed("Out 0", "CAM 3"), Event::routed("Out 1", "CAM 1"),
                                      Event::routed("Out 2", "CAM 2"), Event::routed("Out 3", "CAM 0"),
                                      Event::routed("Out 3", "CAM 1")}));
  // A routing block without one readable pair has nothing to apply and is answered NAK.
  EXPECT_EQ(answer("VIDEO OUTPUT ROUTING:\nx y\n7"), "NAK\n\n");
  EXPECT_EQ(answer("VIDEO OUTPUT ROUTING:\n0 9"), "NAK\n\n");  // no such slot
  router.engine->set_sources({"CAM 0"});
  EXPECT_EQ(answer("VIDEO OUTPUT ROUTING:\n0 1"), "NAK\n\n");  // slot offline
  EXPECT_EQ(router.engine->routed("Out 0"), "CAM 3");
}

TEST_F(VideohubRouter, RoutingBlocksOnAStandbyAreRefused) {
  auto events = router.events.subscribe();
  ControlContext ctx = router.ctx();
  // The context asks this callback whether it is on standby, and here the answer is yes
  // throughout.
  ctx.follow_standby([] { return true; });
  EXPECT_EQ(test::await(videohub::handle_block(ctx, "VIDEO OUTPUT ROUTING:\n0 3\n")), "NAK\n\n");
  EXPECT_EQ(router.engine->routed("Out 0"), std::nullopt);
  EXPECT_FALSE(events.try_recv());
  // Reading stays open.
  EXPECT_TRUE(test::await(videohub::handle_block(ctx, "VIDEO OUTPUT ROUTING:\n")).starts_with("ACK\n\n"));
}

// A header without lines asks for that block; a change of labels or locks is refused, since
// neither can be made here.
TEST_F(VideohubRouter, StatusRequestsAndRefusedChanges) {
  ASSERT_TRUE(router.engine->route("Out 1", "CAM 2"));
  // CAM 1 leaves, so slot 1 falls back to "Input 2", and CAM 2 keeps number 2 although it is now
  // second in the list.
  router.engine->set_sources({"CAM 0", "CAM 2", "CAM 3"});
  struct Case {
    std::string block, reply;
  };
  const Case cases[] = {
      {"VIDEO OUTPUT ROUTING:", "ACK\n\nVIDEO OUTPUT ROUTING:\n0 0\n1 2\n2 0\n3 0\n4 0\n\n"},
      {"INPUT LABELS:", "ACK\n\nINPUT LABELS:\n0 CAM 0\n1 Input 2\n2 CAM 2\n3 CAM 3\n\n"},
      {"OUTPUT LABELS:", "ACK\n\nOUTPUT LABELS:\n0 Out 0\n1 Out 1\n2 Out 2\n3 Out 3\n4 Out 4\n\n"},
      {"VIDEO OUTPUT LOCKS:", "ACK\n\nVIDEO OUTPUT LOCKS:\n0 U\n1 U\n2 U\n3 U\n4 U\n\n"},
      {"INPUT LABELS:\n0 New", "NAK\n\n"},
      {"OUTPUT LABELS:\n0 New", "NAK\n\n"},
      {"VIDEO OUTPUT LOCKS:\n0 O", "NAK\n\n"},
      {"PING:", "ACK\n\n"},
      {"HELLO:", "NAK\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.block), c.reply) << c.block;
  // The single call is the route made in the setup above, so none of the requests reached the
  // engine.
  EXPECT_EQ(router.engine->calls().size(), 1u);
  EXPECT_EQ(videohub::device_dump(router.ctx()).find("0 New"), std::string::npos);
}

class VideohubServer : public ::testing::Test {
 protected:
  void SetUp() override {
    router.add_dests({"Out 0", "Out 1"});
    router.number_sources({"CAM 0", "CAM 1"});
    port = rt.start(videohub::spawn, router.ctx());
  }
  std::string dump() { return videohub::device_dump(router.ctx()); }
  // Declared before the runtime, so it is destroyed after it and outlives the server that uses its
  // context.
  Router router;
  Runtime rt;
  std::uint16_t port = 0;
};

TEST_F(VideohubServer, GreetsWithTheDumpAndAnswersRequests) {
  Client hub(port);
  EXPECT_EQ(hub.read(dump().size()), dump());
  // A status request and a refused change, as a client sends them.
  ASSERT_TRUE(hub.send("VIDEO OUTPUT ROUTING:\n\nINPUT LABELS:\n0 New\n\nVIDEO OUTPUT LOCKS:\n0 O\n\n"));
  // The routing block is 31 bytes: 22 for the header line, 4 for each of two outputs and 1 for the
  // blank line. The two NAKs add 10.
  EXPECT_EQ(hub.read(5 + 31 + 10), "ACK\n\nVIDEO OUTPUT ROUTING:\n0 0\n1 0\n\nNAK\n\nNAK\n\n");
  ASSERT_TRUE(hub.send("PING:\r\n\r\nVIDEO OUTPUT ROUTING:\n1 1\n\n"));
  EXPECT_EQ(hub.read(5), "ACK\n\n");
  // The reply and the change notice reach the client by separate ways, so either may come first.
  auto got = hub.read(5 + videohub::change_notice(1, 1).size());
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == "ACK\n\n" + videohub::change_notice(1, 1) || *got == videohub::change_notice(1, 1) + "ACK\n\n")
      << *got;
  EXPECT_EQ(router.engine->routed("Out 1"), "CAM 1");
}

TEST_F(VideohubServer, FollowsRouterChangesAndTheDestinationList) {
  Client a(port), b(port);
  ASSERT_TRUE(a.read(dump().size()) && b.read(dump().size()));
  router.events.send(Event::routed("Out 0", std::nullopt));  // a clear made over HTTP
  // No output has this name, so no notice is expected for it.
  router.events.send(Event::routed("Gone", "CAM 1"));        // a destination just removed
  router.add_dests({"Out 2"});
  router.events.send(Event::of(Event::Kind::DestinationsChanged));
  // Built after Out 2 was added, so the dump has three outputs. The cleared Out 0 is announced as
  // input 0.
  const std::string expected = videohub::change_notice(0, 0) + dump();
  EXPECT_EQ(a.read(expected.size()), expected);
  EXPECT_EQ(b.read(expected.size()), expected);
  EXPECT_NE(expected.find("Video outputs: 3"), std::string::npos);
}

TEST_F(VideohubServer, UnterminatedInputAboveTheCapDropsTheClient) {
  Client hub(port);
  ASSERT_TRUE(hub.read(dump().size()));
  // Exactly 65536 bytes stay pending after PING: is cut off. That equals the cap without exceeding
  // it, so the connection stays open.
  ASSERT_TRUE(hub.send("PING:\n\n" + std::string(65536, 'x')));
  EXPECT_EQ(hub.read(5), "ACK\n\n");
  EXPECT_FALSE(hub.closed_by_peer(std::chrono::milliseconds(200)));
  log::Capture cap;
  // The block in the same read is still answered before the cap is tested.
  ASSERT_TRUE(hub.send("\n\nPING:\n\nx"));
  EXPECT_EQ(hub.read(10), "NAK\n\nACK\n\n") << "the long line was a block with an unknown header";
  // The x left over from the last send plus 65536 more bytes makes 65537, one above the cap.
  ASSERT_TRUE(hub.send(std::string(65536, 'y')));
  EXPECT_TRUE(hub.closed_by_peer());
  EXPECT_TRUE(cap.contains("Videohub unterminated block over cap; dropping client"));
  EXPECT_TRUE(cap.contains("len=65537"));
}

}  // namespace
}  // namespace vestrel
