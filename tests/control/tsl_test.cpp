// TSL UMD messages and the batch of the numbered sources, and the sender's timing on a fake
// clock against a loopback UDP socket.
#include <gtest/gtest.h>


#include "control/source_slots.hpp"
#include "control/tsl/codec.hpp"
#include "control/tsl/sender.hpp"
#include "support/tally_fixture.hpp"
#include "support/udp_sink.hpp"
#include "util/log.hpp"

namespace vestrel::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Gives encoded messages the same type as the labels below, so the two can be compared directly.
Bytes bytes(const tsl::Message& m) { return Bytes(m.begin(), m.end()); }
// Builds an expected message of 18 bytes: address, control and 16 bytes of text filled up with
// blanks. The address is passed as it stands on the wire, with its top bit already set.
Bytes label(std::uint8_t addr, std::uint8_t control, std::string_view text) {
  Bytes b = {addr, control};
  for (char c : text) b.push_back(static_cast<std::uint8_t>(c));
  b.resize(18, 0x20);
  return b;
}

// The address byte is 80 plus the number, so 5 becomes 85. The control byte is 30, plus 1 for the
// first flag and 2 for the second. Text past 16 bytes is cut off.
TEST(TslMessage, Encoding) {
  EXPECT_EQ(bytes(tsl::encode_umd(5, true, false, "CAM 1")), label(0x85, 0x31, "CAM 1"));
  EXPECT_EQ(bytes(tsl::encode_umd(5, false, true, "CAM 1"))[1], 0x32);
  EXPECT_EQ(bytes(tsl::encode_umd(5, true, true, "CAM 1"))[1], 0x33);
  EXPECT_EQ(bytes(tsl::encode_umd(5, false, false, "CAM 1"))[1], 0x30);
  EXPECT_EQ(bytes(tsl::encode_umd(0, false, false, "ABCDEFGHIJKLMNOPQRST")), label(0x80, 0x30, "ABCDEFGHIJKLMNOP"));
  // Replacement works byte by byte: the two accented letters give two question marks each, the tab
  // and 7F one each, and t and x stay, eight characters in all.
  EXPECT_EQ(bytes(tsl::encode_umd(126, false, false, "\xc3\x89t\xc3\xa9\tx\x7f")), label(0xfe, 0x30, "??t???x?"));
  // a two-byte character cut at byte 16
  EXPECT_EQ(bytes(tsl::encode_umd(1, false, false, "ABCDEFGHIJKLMNO\xc3\x89")), label(0x81, 0x30, "ABCDEFGHIJKLMNO?"));
}

class TslBatch : public ::testing::Test {
 protected:
  // The engine's order differs from the slot order used below, and the list includes names that
  // must not be sent.
  std::shared_ptr<NamesEngine> engine = std::make_shared<NamesEngine>(
      std::vector<std::string>{"CAM 2", "HOST (D0)", "CAM 1", "NEW", "CAM 127", "CAM 126"}, std::vector<std::string>{"D0"});
  Shared<SourceSlots> slots = std::make_shared<util::RwLocked<SourceSlots>>();
  Shared<TallyState> tally = std::make_shared<util::RwLocked<TallyState>>();

  // Puts the id of each wanted source, not its name, at its slot and fills the rest of the 128
  // with ids that match no source. A slot must be below 128, as the index is not checked.
  void number(const std::vector<std::pair<std::string, std::size_t>>& wanted) {
    std::vector<std::string> ids(128);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = "unused-" + std::to_string(i);
    for (const auto& [name, slot] : wanted) ids[slot] = source_id(name);
    slots->replace(SourceSlots(ids));
  }
};

TEST_F(TslBatch, NumberedSourcesInEngineOrder) {
  number({{"CAM 1", 5}, {"CAM 2", 7}, {"HOST (D0)", 8}, {"CAM 126", 126}, {"CAM 127", 127}});
  tally->replace(tally_of({{"CAM 1", {true, false}}}, {{"D0", {false, true}}}));
  const auto batch = tsl::build_umd_batch(*engine, slots, tally);
  std::vector<Bytes> got;
  for (const auto& m : batch) got.push_back(bytes(m));
  // Three of the six names are left out: HOST (D0) although it has slot 8, NEW because it has no
  // slot, and CAM 127 because 126 is the highest address sent. The others keep the engine's order,
  // so address 87 comes before 85.
  const std::vector<Bytes> want = {label(0x87, 0x30, "CAM 2"), label(0x85, 0x31, "CAM 1"), label(0xfe, 0x30, "CAM 126")};
  EXPECT_EQ(got, want);
}

// A destination off the network lights nothing: what it carries is not on program through it.
TEST_F(TslBatch, ADestinationOffTheNetworkLightsNoSource) {
  // An engine whose destination list the test writes itself, which lets it mark a single
  // destination as off the network.
  struct Reports : NamesEngine {
    using NamesEngine::NamesEngine;
    std::vector<ndi::DestInfo> destinations() override { return reports; }
    std::vector<ndi::DestInfo> reports;
  };
  auto routed = std::make_shared<Reports>(std::vector<std::string>{"CAM 1", "CAM 2"}, std::vector<std::string>{});
  routed->reports = {{.name = "D0", .source = "CAM 1"}, {.name = "D1", .source = "CAM 2", .on_network = false}};
  number({{"CAM 1", 1}, {"CAM 2", 2}});
  // D1 has both flags set and carries CAM 2, yet CAM 2 must stay at 30. CAM 1 shows that the same
  // path does light a source when its destination is on the network.
  tally->replace(tally_of({}, {{"D0", {true, false}}, {"D1", {true, true}}}));
  std::vector<Bytes> got;
  for (const auto& m : tsl::build_umd_batch(*routed, slots, tally)) got.push_back(bytes(m));
  EXPECT_EQ(got, (std::vector<Bytes>{label(0x81, 0x31, "CAM 1"), label(0x82, 0x30, "CAM 2")}));
}

TEST_F(TslBatch, NothingNumberedSendsNothing) {
  EXPECT_TRUE(tsl::build_umd_batch(*engine, slots, tally).empty());
}

class TslSender : public TallyFixture {
 protected:
  // CAM 2 gets slot 0 and CAM 1 slot 1, the reverse of the order in which the batch is expected,
  // so sending by slot number would be noticed.
  TslSender() {
    std::vector<std::string> ids = {source_id("CAM 2"), source_id("CAM 1")};
    slots->replace(SourceSlots(ids));
  }

  // The sender gets an event channel of its own so that a test can choose how many events it
  // holds. It subscribes before it starts, so events sent from then on are not lost.
  void start_sender(std::size_t capacity = 256) {
    small = std::make_unique<EventSender>(capacity);
    start(tsl::run_tsl_sender("127.0.0.1:" + std::to_string(sink.port()), engine, slots, tally, small->subscribe(), clock));
  }
  // The datagrams that arrive within `window`.
  std::vector<Bytes> datagrams(std::chrono::milliseconds window = 300ms) {
    // The window is real time even though the sender runs on the fake clock. The clock stands
    // still while this waits, so the periodic send cannot slip in.
    std::vector<Bytes> got;
    for (const auto& d : sink.within(window)) got.emplace_back(d.begin(), d.end());
    return got;
  }

  UdpSink sink;
  Shared<SourceSlots> slots = std::make_shared<util::RwLocked<SourceSlots>>();
  std::unique_ptr<EventSender> small;
};

TEST_F(TslSender, SendsOnChangesLagAndEverySecond) {
  log::Capture logs;
  start_sender(4);
  const std::vector<Bytes> batch = {label(0x81, 0x30, "CAM 1"), label(0x80, 0x30, "CAM 2")};
  EXPECT_EQ(datagrams(), batch);  // at once; one message per datagram, engine order
  EXPECT_TRUE(logs.contains("TSL UMD tally output enabled dest=127.0.0.1:" + std::to_string(sink.port())));
  // Moves the clock only once the sender is asleep on it; this second batch is the one sent every
  // second, with no event behind it.
  ASSERT_TRUE(clock->advance_when_sleeping(1s));
  EXPECT_EQ(datagrams(), batch);
  small->send(Event::of(Event::Kind::NicknamesChanged));
  EXPECT_TRUE(datagrams().empty());
  tally->replace(tally_of({{"CAM 1", {true, false}}}));
  small->send(Event::of(Event::Kind::TallyChanged));
  EXPECT_EQ(datagrams(), (std::vector<Bytes>{label(0x81, 0x31, "CAM 1"), label(0x80, 0x30, "CAM 2")}));
  // a routed event sends at once; events missed meanwhile send once more
  const int listed = engine->listed();
  // Holding the engine stops the sender in the middle of the routed event's batch. The wait for
  // one more listing makes sure it has got there before the channel is flooded.
  engine->hold();
  small->send(Event::routed("D0", "CAM 2"));
  ASSERT_TRUE(engine->wait_listed(listed + 1));
  // Ten events overflow the four places, so the sender finds that it has missed some. Nickname
  // changes send nothing by themselves, as shown above, so only the lag can cause another batch.
  for (int i = 0; i < 10; ++i) small->send(Event::of(Event::Kind::NicknamesChanged));  // more than it holds
  engine->release();
  // Two batches of two messages: one for the routed event and a single one for all the missed
  // events together.
  EXPECT_EQ(datagrams().size(), 4u);
  // The clock has moved only by the one step above, so none of the later batches came from the
  // timer.
  EXPECT_EQ(clock->elapsed(), 1s);
}

TEST_F(TslSender, UnresolvableTargetDisablesTheOutput) {
  log::Capture logs;
  small = std::make_unique<EventSender>(4);
  start(tsl::run_tsl_sender("127.0.0.1:notaport", engine, slots, tally, small->subscribe(), clock));
  ASSERT_TRUE(eventually([&] { return task.finished(); }));
  EXPECT_TRUE(logs.contains("TSL: cannot resolve target; tally output disabled target=127.0.0.1:notaport"));
}

// The sink's port plus 65536 is no port, although its low 16 bits are the sink's.
TEST_F(TslSender, APortBeyond16BitsIsNotCutToOne) {
  log::Capture logs;
  small = std::make_unique<EventSender>(4);
  const std::string target = "127.0.0.1:" + std::to_string(sink.port() + 65536);
  start(tsl::run_tsl_sender(target, engine, slots, tally, small->subscribe(), clock));
  ASSERT_TRUE(eventually([&] { return task.finished(); }));
  EXPECT_TRUE(logs.contains("TSL: cannot resolve target; tally output disabled target=" + target));
  EXPECT_FALSE(logs.contains("TSL UMD tally output enabled"));
  // The sink listens on the very port that cutting the number to 16 bits would give, so its
  // silence shows that nothing was sent there.
  EXPECT_TRUE(datagrams().empty());
}

TEST(TslTarget, PortIsANumberFrom1To65535) {
  struct Case {
    std::string_view text;
    std::optional<std::pair<std::string, std::uint16_t>> want;
  };
  // A bracketed IPv6 host comes back without its brackets, and a leading zero does not make the
  // port octal: 080 is 80.
  const Case cases[] = {
      {"127.0.0.1:5000", {{"127.0.0.1", 5000}}},
      {"tally.local:1", {{"tally.local", 1}}},
      {"127.0.0.1:65535", {{"127.0.0.1", 65535}}},
      {"[::1]:9000", {{"::1", 9000}}},
      {"127.0.0.1:101347", std::nullopt},
      {"localhost:70000", std::nullopt},
      {":65536", std::nullopt},
      {"127.0.0.1:0", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:99999999999999999999", std::nullopt},
      {"127.0.0.1:notaport", std::nullopt},
      // A port is digits only: no sign, no blank, no other base.
      {"127.0.0.1:+80", std::nullopt},
      {"127.0.0.1: 80", std::nullopt},
      {"127.0.0.1:80 ", std::nullopt},
      {"127.0.0.1:0x50", std::nullopt},
      {"127.0.0.1:080", {{"127.0.0.1", 80}}},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto got = tsl::parse_target(c.text);
    // Has to stop the test on a mismatch: after it, a parsed target means that an expected one
    // exists, and c.want can be read below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->host, c.want->first);
    EXPECT_EQ(got->port, c.want->second);
  }
}

}  // namespace
}  // namespace vestrel::test
