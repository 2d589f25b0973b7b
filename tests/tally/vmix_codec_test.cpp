// The vMix dialogue without sockets: tally lines, length lines, input lists, titles requests,
// silence, oversized documents and lines.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tally/vmix/codec.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace vestrel::tally {
namespace {

using Step = VmixCodec::Step;
using Digits = std::vector<std::uint8_t>;

// Digits may run together or stand apart with blanks, and blanks around the line are dropped. A
// bare "TALLY OK" is a valid empty list, which callers must tell apart from nullopt, a line that
// is no tally at all.
TEST(VmixLines, TallyLine) {
  EXPECT_EQ(parse_tally_line("TALLY OK 0121"), (Digits{0, 1, 2, 1}));
  EXPECT_EQ(parse_tally_line("  TALLY OK 0 1 2 \r\n"), (Digits{0, 1, 2}));
  EXPECT_EQ(parse_tally_line("TALLY OK"), Digits{});
  EXPECT_EQ(parse_tally_line("TALLY OKAY 1"), std::nullopt);
  EXPECT_EQ(parse_tally_line("TALLY ER 1"), std::nullopt);
  EXPECT_EQ(parse_tally_line("TALLY"), std::nullopt);
}

// An element counts only if "<input" is followed by a space and it has both a numeric number and a
// title, so the tab form, the <inputs> element, "x5" and the untitled 4 all drop out. A quoted >
// does not end the tag.
TEST(VmixLines, InputTitles) {
  const std::string xml =
      R"(<vmix><inputs><input number="1" title="CAM 1">x</input>)"
      R"(<input number="2" title="a > b" key="k">y</input>)"
      R"(<input title="no number"/><input number="4"/><input number="x5" title="bad"/>)"
      R"(<input number="+6" title="A &amp;lt; B &quot;q&quot; &#39;s&apos;"/>)"
      R"(<inputs number="7" title="not an input"/><input	number="8" title="tab before"/>)"
      R"(<input number="1" title="again"></inputs></vmix>)";
  // A repeated number keeps the last title. Entities are decoded in a single pass: "&amp;lt;"
  // becomes "&lt;" and must not go on to become "<".
  const InputTitles want = {{1, "again"}, {2, "a > b"}, {6, "A &lt; B \"q\" 's'"}};
  EXPECT_EQ(parse_input_titles(xml), want);
  EXPECT_EQ(parse_input_titles("<input number=\"3\" title=\"unclosed"), InputTitles{});
  EXPECT_EQ(parse_input_titles("<input"), InputTitles{});
}

// The name must open the text or follow a space, which keeps "title" from matching inside
// "subtitle". Only double-quoted values with their closing quote are read.
TEST(VmixLines, Attr) {
  EXPECT_EQ(attr(R"(number="1" title="T")", "title"), "T");
  EXPECT_EQ(attr(R"(subtitle="S" title="T")", "title"), "T");
  EXPECT_EQ(attr(R"(title='T')", "title"), std::nullopt);
  EXPECT_EQ(attr("\ttitle=\"T\"", "title"), std::nullopt);
  EXPECT_EQ(attr(R"(title="T)", "title"), std::nullopt);
}

// The digit at index i belongs to input i + 1. Here input 2 has digit 2, preview, and its title
// "HOST (D0)" puts it under outputs as D0; input 3 has digit 1, program. A title that names no
// known source or destination leaves no entry.
TEST(VmixCorrelate, StatesAndTitles) {
  const InputTitles titles = {{1, "CAM 1"}, {2, "HOST (D0)"}, {3, "CAM 2"}, {4, "cam 2"}, {5, "unknown"}};
  const std::vector<std::string> sources = {"CAM 1", "CAM 2"}, dests = {"D0"};
  TallyState want;
  want.direct["CAM 1"] = {false, false};  // digit 3: the entry, no flag
  want.outputs["D0"] = {false, true};
  want.direct["CAM 2"] = {true, false};
  EXPECT_EQ(correlate(titles, {3, 2, 1, 1, 1}, sources, dests), want);
  EXPECT_EQ(correlate(titles, {}, sources, dests), TallyState{});
  EXPECT_EQ(correlate({}, {1, 1}, sources, dests), TallyState{});
}

// Feeds bytes and collects the steps up to NeedMore or End.
std::vector<Step> feed(VmixCodec& c, std::string_view bytes) {
  c.feed(bytes);
  std::vector<Step> steps;
  for (;;) {
    auto s = c.next();
    if (s.kind == Step::Kind::NeedMore) break;
    steps.push_back(s);
    // End is kept in the list, but the loop has to stop there: next() goes on returning End, so
    // waiting for NeedMore would never finish.
    if (s.kind == Step::Kind::End) break;
  }
  return steps;
}

// An empty log means the case makes no check on warnings, not that silence is required.
struct LengthCase {
  std::string line;
  std::optional<std::string> log;  // the warning it gives
  bool rerequest;
};

TEST(VmixCodecTest, LengthLines) {
  // Zero parses but is out of range, so it alone asks for the document again. A number too big for
  // 64 bits fails to parse and is skipped like "12a". None of these lines ends the connection.
  const std::vector<LengthCase> cases = {
      {"XML -5\r\n", "vmix XML length unparseable; skipping", false},
      {"XML 12a\r\n", "vmix XML length unparseable; skipping", false},
      {"XML \r\n", std::nullopt, false},  // trailing blanks go first: an ordinary line
      {"XML 0\r\n", "vmix XML length out of range; re-requesting", true},
      {"XML 99999999999999999999999\r\n", "vmix XML length unparseable; skipping", false},
      {" XML 12\r\n", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so a warning from an earlier line cannot satisfy a later one.
    log::Capture logs;
    VmixCodec codec("mixer:8099");
    auto steps = feed(codec, c.line);
    ASSERT_EQ(steps.size(), 1u) << c.line;
    EXPECT_EQ(steps[0].kind, Step::Kind::Message);
    EXPECT_FALSE(steps[0].apply);
    EXPECT_EQ(steps[0].write.has_value(), c.rerequest) << c.line;
    if (c.rerequest) {
      EXPECT_TRUE(steps[0].write_may_fail);
    }
    if (c.log) {
      EXPECT_TRUE(logs.contains(*c.log)) << c.line;
    }
  }
}

TEST(VmixCodecTest, DocumentsOfAnnouncedLength) {
  VmixCodec codec("mixer:8099");
  const std::string doc = R"(<input number="1" title="CAM 1"/>)";
  // "+12" reads 12 bytes; the rest of the stream stays in step
  auto steps = feed(codec, "XML +" + std::to_string(doc.size()) + "\r\n" + doc.substr(0, 10));
  // The one step is the length line itself. The first 10 of the document's 33 bytes give only
  // NeedMore.
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_FALSE(steps[0].apply);
  // The remaining 23 bytes complete the document, and the tally line starts at the very next byte;
  // a miscount would break both steps.
  steps = feed(codec, doc.substr(10) + "TALLY OK 1\r\n");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_TRUE(steps[0].apply);
  EXPECT_EQ(codec.titles().at(1), "CAM 1");
  EXPECT_TRUE(steps[1].apply);
  // Input 1 is active but already titled, so no titles request goes out.
  EXPECT_FALSE(steps[1].write);
  EXPECT_EQ(codec.states(), Digits{1});
}

// A document announced past the limit is never read: the connection ends at its length line,
// however many bytes follow, and the codec says it ended on a fault.
TEST(VmixCodecTest, DocumentAnnouncedPastTheLimitEndsTheConnection) {
  // One byte past the limit of 8 * 1024 * 1024, and the largest 64-bit value, which still parses
  // and so is judged against the limit.
  for (const char* len : {"8388609", "18446744073709551615"}) {
    log::Capture logs;
    VmixCodec codec("mixer:8099");
    codec.feed("TALLY OK 1\r\nXML " + std::string(len) + "\r\n" + std::string(1 << 16, 'x'));
    EXPECT_TRUE(codec.next().apply);
    EXPECT_EQ(codec.next().kind, VmixCodec::Step::Kind::End) << len;
    EXPECT_TRUE(codec.faulted());
    // End is final: the bytes still buffered are not taken up as a new line.
    EXPECT_EQ(codec.next().kind, VmixCodec::Step::Kind::End);
    EXPECT_TRUE(logs.contains("vmix tally: XML document over the size limit; reconnecting")) << len;
    EXPECT_TRUE(logs.contains("limit_bytes=8388608")) << len;
    EXPECT_TRUE(logs.contains("len=" + std::string(len))) << len;
  }
  // The limit is inclusive, so exactly 8388608 is accepted and the codec goes on to wait for the
  // body.
  VmixCodec exact("mixer:8099");
  exact.feed("XML 8388608\r\n");
  EXPECT_EQ(exact.next().kind, VmixCodec::Step::Kind::Message);
  EXPECT_FALSE(exact.faulted());
}

// The codec compares the set of active inputs without a title, not the line. "12" and "21" both
// give {1, 2} and share one request; "121" adds input 3 and earns another.
TEST(VmixCodecTest, TitlesAreRequestedOncePerUntitledSet) {
  VmixCodec codec("mixer:8099");
  auto steps = feed(codec, "TALLY OK 12\r\n");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].write, kVmixXmlRequest);
  EXPECT_FALSE(steps[0].write_may_fail);
  EXPECT_FALSE(feed(codec, "TALLY OK 12\r\n")[0].write);
  EXPECT_FALSE(feed(codec, "TALLY OK 21\r\n")[0].write);  // the same inputs are active
  EXPECT_TRUE(feed(codec, "TALLY OK 121\r\n")[0].write);
  const std::string doc = R"(<input number="1" title="CAM 1"/>)";
  feed(codec, "XML " + std::to_string(doc.size()) + "\r\n" + doc);
  EXPECT_TRUE(feed(codec, "TALLY OK 121\r\n")[0].write);  // 2 and 3 still untitled: asked once more
  EXPECT_FALSE(feed(codec, "TALLY OK 121\r\n")[0].write);
  // Only input 1 is active and it has a title, so nothing is left to ask for.
  EXPECT_FALSE(feed(codec, "TALLY OK 100\r\n")[0].write);
  const auto empty = feed(codec, "TALLY OK\r\n");
  EXPECT_TRUE(empty[0].apply);
  EXPECT_TRUE(codec.states().empty());
}

// Three silences in a row are each answered with a poke and the fourth ends the connection.
// Without the reset by "ACK", the second round would reach that fourth silence and fail.
TEST(VmixCodecTest, SilenceIsPokedThreeTimesThenEnds) {
  log::Capture logs;
  VmixCodec codec("mixer:8099");
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 2; ++i) EXPECT_EQ(codec.on_silence().write, kVmixXmlRequest);
    feed(codec, "ACK\r\n");  // a line resets the count
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(codec.on_silence().kind, Step::Kind::Message);
  EXPECT_EQ(codec.on_silence().kind, Step::Kind::End);
  EXPECT_TRUE(logs.contains("vmix tally idle/unresponsive; reconnecting"));

  // Midway through a document no poke is sent and the first silence ends it: 40 bytes are still
  // owed, and a reply to a poke would be counted into them.
  VmixCodec reading("mixer:8099");
  feed(reading, "XML 100\r\n" + std::string(60, 'x'));
  EXPECT_EQ(reading.on_silence().kind, Step::Kind::End);  // a document that stopped coming
}

TEST(VmixCodecTest, LongLinesAndBadBytesEndTheConnection) {
  log::Capture logs;
  VmixCodec codec("mixer:8099");
  // A line of exactly kVmixMaxLine bytes without a line feed is still waited on; the two bytes
  // that follow take it over.
  EXPECT_TRUE(feed(codec, std::string(kVmixMaxLine, 'x')).empty());
  auto steps = feed(codec, "xx");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].kind, Step::Kind::End);
  EXPECT_TRUE(logs.contains("vmix tally line over 64 KiB; reconnecting"));
  EXPECT_TRUE(logs.contains("addr=mixer:8099"));

  // The byte 0xff cannot occur in UTF-8. Such a line ends the connection rather than being
  // skipped.
  VmixCodec bad("mixer:8099");
  steps = feed(bad, "TALLY OK \xff\r\n");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].kind, Step::Kind::End);
}

// `levels` elements one inside the other, the innermost an input with a title.
std::string nested_input(int levels) {
  std::string xml;
  // Counting starts at 1 because the input is a level itself: levels = 3 gives two <g> around it.
  for (int i = 1; i < levels; ++i) xml += "<g>";
  xml += R"(<input number="1" title="CAM 1">CAM 1</input>)";
  for (int i = 1; i < levels; ++i) xml += "</g>";
  return xml;
}

// Reaching json::kMaxDepth is already too deep; one level less is the deepest accepted.
TEST(VmixLines, XmlNestingAsDeepAsTheRequestReaderRefuses) {
  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string what;
    std::string xml;
    bool too_deep;
  };
  // The runs of 500 and 1000 are far past the limit, so they pass only if closed siblings give
  // their level back and comments, CDATA, declarations and stray "<" add none. A quoted "/>" must
  // not close its tag, or that case would stay shallow. The unfinished last tag is not counted,
  // which leaves kMaxDepth - 1.
  const Case cases[] = {
      {"one level less", nested_input(json::kMaxDepth - 1), false},
      {"as deep", nested_input(json::kMaxDepth), true},
      {"siblings that close", repeat("<input number=\"1\">x</input>", 1000), false},
      {"siblings that close themselves", repeat("<overlay number=\"1\"/>", 1000), false},
      {"a quoted > in a tag", repeat(R"(<g a=">" b='>'>)", json::kMaxDepth), true},
      {"a quoted /> in a tag", repeat(R"(<g a="/>">)", json::kMaxDepth), true},
      {"in a comment", "<!--" + repeat("<g>", 500) + "-->", false},
      {"in CDATA", "<![CDATA[" + repeat("<g>", 500) + "]]>", false},
      {"declarations", "<?xml version=\"1.0\"?><!DOCTYPE vmix>" + repeat("<?pi?><!x>", 500), false},
      {"text that is no tag", repeat("a < b <1 < ", 500), false},
      {"a tag left open", repeat("<g>", json::kMaxDepth - 1) + "<g a=\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_too_deep(c.xml), c.too_deep) << c.what;
}

TEST(VmixCodecTest, ADocumentNestedTooDeeplyEndsTheConnection) {
  log::Capture logs;
  VmixCodec codec("mixer:8099");
  std::string doc = nested_input(json::kMaxDepth - 1);
  auto steps = feed(codec, "XML " + std::to_string(doc.size()) + "\r\n" + doc);
  // The length line, then the document.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_TRUE(steps[1].apply);
  EXPECT_EQ(codec.titles().at(1), "CAM 1");

  doc = nested_input(json::kMaxDepth);
  // The tally line sits behind the refused document in the same feed, so empty states below show
  // that the codec stopped at the document.
  steps = feed(codec, "XML " + std::to_string(doc.size()) + "\r\n" + doc + "TALLY OK 1\r\n");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1].kind, Step::Kind::End);
  EXPECT_TRUE(logs.contains("WARN vestrel::tally: vmix XML nested too deeply; reconnecting addr=mixer:8099 limit=128"));
  EXPECT_TRUE(codec.states().empty());  // nothing after it is read
}

}  // namespace
}  // namespace vestrel::tally
