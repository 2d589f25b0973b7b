// A redundant pair of real processes whose link runs through a proxy that the test cuts and
// heals: a split brain settled by the pair's rule without the operator and without losing what
// either box acknowledged, restarts and double faults during it, the pair record, and the peer
// health the boxes show while the link is down or the peer is stopped.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/split_pair.hpp"

namespace vestrel {
namespace {
// Its own names: this file is compiled in one unit with the other pair tests.
namespace split {

using namespace std::chrono_literals;
using test::TempDir;
using namespace test::split;

constexpr auto kHeartbeatInterval = 5s;

// Cut, promote the backup, route on both boxes, heal: the boxes settle on the promoted one
// within one heartbeat interval without the operator, and everything either acknowledged is
// kept on both.
TEST(PairSplit, ASplitBrainSettlesOnThePromotedBoxAndKeepsBothSides) {
  SplitPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.start());
  pair.cut();
  ASSERT_NO_FATAL_FAILURE(pair.promote_b());
  ASSERT_NO_FATAL_FAILURE(pair.route_both_sides());
  std::this_thread::sleep_for(2s);
  // Both still active while they cannot hear each other.
  EXPECT_EQ(pair.a->state(), "active");
  EXPECT_EQ(pair.b->state(), "active");

  const auto settled = pair.heal_and_settle();
  ASSERT_TRUE(settled) << pair.a->proc->text() << pair.b->proc->text();
  EXPECT_LT(*settled, kHeartbeatInterval);
  EXPECT_TRUE(pair.a->said("two active boxes: this box steps down"));
  EXPECT_TRUE(pair.a->said("the peer was promoted more recently (promotion count 1 over this box's 0)"));

  std::map<std::string, std::string> want;
  for (int i = 0; i < kDests; ++i) {
    const bool changed = i < 4 || (i >= 8 && i < 12);
    want["D" + std::to_string(i)] = cam(changed ? other(i) : before_cut(i));
  }
  EXPECT_TRUE(test::eventually([&] { return routes_of(*pair.b) == want; }, 5s)) << pair.b->proc->text();
  EXPECT_TRUE(test::eventually([&] { return routes_of(*pair.a) == want; }, 5s)) << pair.a->proc->text();
  EXPECT_TRUE(pair.b->has("/salvos", "BeforeCut"));
  EXPECT_TRUE(pair.a->has("/salvos", "BeforeCut"));
  // And it stays settled.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(pair.a->state(), "standby");
  EXPECT_EQ(pair.b->state(), "active");
}

// The operator demotes one of two active boxes (here the one the rule would keep): it gives
// way, and what it acknowledged during the split is merged into the other, not replaced by it.
TEST(PairSplit, AnOperatorsDemotionMergesInsteadOfReplacing) {
  SplitPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.start());
  pair.cut();
  ASSERT_NO_FATAL_FAILURE(pair.promote_b());
  ASSERT_NO_FATAL_FAILURE(pair.route_both_sides());
  ASSERT_EQ(pair.b->api("PUT", "/salvos", R"({"name":"DuringCut","routes":[]})").status, 200u);
  ASSERT_EQ(pair.b->api("POST", "/failover/demote").status, 200u);
  EXPECT_EQ(pair.b->state(), "standby");
  pair.heal();
  std::map<std::string, std::string> want;
  for (int i = 0; i < kDests; ++i) {
    const bool changed = i < 4 || (i >= 8 && i < 12);
    want["D" + std::to_string(i)] = cam(changed ? other(i) : before_cut(i));
  }
  EXPECT_TRUE(test::eventually([&] { return routes_of(*pair.a) == want && routes_of(*pair.b) == want; }, 15s))
      << pair.a->proc->text() << pair.b->proc->text();
  EXPECT_TRUE(pair.a->has("/salvos", "DuringCut"));
  EXPECT_TRUE(test::eventually([&] { return pair.b->has("/salvos", "DuringCut"); }, 8s));
  EXPECT_TRUE(pair.a->said("pair merge: the peer's changes taken"));
  EXPECT_EQ(pair.a->state(), "active");
  EXPECT_EQ(pair.b->state(), "standby");
}

// The same split with one box killed and started again while it lasts, each box in turn: the
// boxes settle on the promoted one and no destination is left without a source.
TEST(PairSplit, ABoxRestartedDuringTheSplitLeavesNoDestinationWithoutASource) {
  for (const char which : {'a', 'b'}) {
    SCOPED_TRACE(std::string("restarted: ") + which);
    SplitPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.start());
    pair.cut();
    ASSERT_NO_FATAL_FAILURE(pair.promote_b());
    ASSERT_NO_FATAL_FAILURE(pair.route_both_sides());
    auto& box = which == 'a' ? pair.a : pair.b;
    // Saved during the split, before the kill: the box's own change, kept on its disk.
    const std::string saved = std::string("SavedOn") + which;
    ASSERT_EQ(box->api("PUT", "/salvos", R"({"name":")" + saved + R"(","routes":[]})").status, 200u);
    box->kill();
    if (which == 'a') {
      pair.start_a();
    } else {
      pair.start_b();
    }
    ASSERT_TRUE(box->listening()) << box->proc->text();
    // It serves as it stopped once its silent peer has had its chance, and routes one more.
    ASSERT_TRUE(test::eventually([&] { return box->api("POST", "/route", route_body(5, other(5))).status == 200u; }, 10s))
        << box->proc->text();
    EXPECT_EQ(box->state(), "active");

    ASSERT_TRUE(pair.heal_and_settle()) << pair.a->proc->text() << pair.b->proc->text();
    for (Box* side : {pair.b.get(), pair.a.get()}) {
      EXPECT_TRUE(test::eventually(
          [&] {
            const auto r = routes_of(*side);
            if (r.size() != static_cast<std::size_t>(kDests)) return false;
            for (const auto& [d, s] : r)
              if (s.empty()) return false;
            return r.at("D5") == cam(other(5)) && r == routes_of(*pair.b);
          },
          8s))
          << nlohmann::json(routes_of(*side)).dump() << side->proc->text();
    }
    // The side that was not restarted keeps what it routed during the split.
    const auto r = routes_of(*pair.b);
    for (int i = 0; i < 4; ++i) {
      const int d = which == 'a' ? 8 + i : i;
      EXPECT_EQ(r.at("D" + std::to_string(d)), cam(other(d))) << d;
    }
    EXPECT_TRUE(pair.b->has("/salvos", "BeforeCut"));
    EXPECT_TRUE(pair.b->has("/salvos", saved)) << pair.b->proc->text();
    EXPECT_TRUE(test::eventually([&] { return pair.a->has("/salvos", saved); }, 8s));
  }
}

// A active, killed; B promoted, saves a salvo, killed; A restarted, then B: B was promoted
// last, so B is the active box and nothing it saved is lost.
TEST(PairSplit, TheBoxPromotedLastWinsAfterTwoFailures) {
  TempDir da, db;
  const std::uint16_t pa = test::free_port(), pb = test::free_port();
  auto a = std::make_unique<Box>(da, "primary", pa, addr(pb));
  ASSERT_TRUE(a->listening());
  auto b = std::make_unique<Box>(db, "backup", pb, addr(pa));
  ASSERT_TRUE(b->listening());
  ASSERT_TRUE(test::eventually([&] { return a->state() == "active" && b->state() == "standby"; }, 10s));
  a->kill();
  ASSERT_EQ(b->api("POST", "/failover/promote").status, 200u);
  ASSERT_EQ(b->api("PUT", "/salvos", R"({"name":"made-on-B","routes":[]})").status, 200u);
  b->kill();

  a = std::make_unique<Box>(da, "primary", pa, addr(pb));
  ASSERT_TRUE(a->listening());
  ASSERT_TRUE(test::eventually([&] { return a->state() == "active"; }, 10s));
  EXPECT_FALSE(a->has("/salvos", "made-on-B"));
  b = std::make_unique<Box>(db, "backup", pb, addr(pa));
  ASSERT_TRUE(b->listening());
  ASSERT_TRUE(test::eventually([&] { return b->state() == "active" && a->state() == "standby"; }, 10s))
      << a->proc->text() << b->proc->text();
  EXPECT_TRUE(b->said("two active boxes: the peer steps down"));
  EXPECT_TRUE(b->has("/salvos", "made-on-B"));
  EXPECT_TRUE(test::eventually([&] { return a->has("/salvos", "made-on-B"); }, 8s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(b->state(), "active");
  EXPECT_EQ(a->state(), "standby");
}

std::string record_of(const TempDir& dir) { return test::read_file(dir / "vestrel-pair-state.json"); }

// A fresh pair writes its records at the first decision; an unreadable record is set aside like
// the stores and written again; a promotion count that could not grow is refused.
TEST(PairSplit, ThePairRecordIsAlwaysThereAndReadable) {
  TempDir da, db;
  const std::uint16_t pa = test::free_port(), pb = test::free_port();
  auto a = std::make_unique<Box>(da, "primary", pa, addr(pb));
  ASSERT_TRUE(a->listening());
  auto b = std::make_unique<Box>(db, "backup", pb, addr(pa));
  ASSERT_TRUE(b->listening());
  ASSERT_TRUE(test::eventually([&] { return !record_of(da).empty() && !record_of(db).empty(); }, 10s));
  EXPECT_EQ(nlohmann::json::parse(record_of(da)), nlohmann::json::parse(R"({"active":true,"promotions":0})"));
  EXPECT_EQ(nlohmann::json::parse(record_of(db)), nlohmann::json::parse(R"({"active":false,"promotions":0})"));

  for (const std::string_view query : {"18446744073709551615", "9007199254740992", "x"}) {
    const auto r = b->peer("POST", "/peer/demote?promotions=" + std::string(query));
    EXPECT_EQ(r.status, 400u) << query << r.body;
  }
  EXPECT_EQ(b->state(), "standby");
  EXPECT_EQ(a->state(), "active");

  for (const std::string_view bad : {"{\"active\":tr", "garbage", R"({"active":true,"promotions":18446744073709551615})"}) {
    SCOPED_TRACE(bad);
    a->proc->interrupt();
    ASSERT_TRUE(a->proc->wait_exit());
    test::write_file(da / "vestrel-pair-state.json", bad);
    a = std::make_unique<Box>(da, "primary", pa, addr(pb));
    ASSERT_TRUE(a->listening());
    EXPECT_TRUE(a->proc->wait_for_line("pair state file unreadable; preserved aside", 1s)) << a->proc->text();
    EXPECT_TRUE(a->said((da / "vestrel-pair-state.json").string()));
    ASSERT_TRUE(test::eventually([&] { return !record_of(da).empty(); }, 10s));
    EXPECT_EQ(nlohmann::json::parse(record_of(da)), nlohmann::json::parse(R"({"active":true,"promotions":0})"));
    ASSERT_TRUE(test::eventually([&] { return a->state() == "active" && b->state() == "standby"; }, 10s));
  }
  EXPECT_EQ(test::read_file(da / "vestrel-pair-state.corrupt"), "{\"active\":tr");
  EXPECT_EQ(test::read_file(da / "vestrel-pair-state.corrupt.1"), "garbage");
  EXPECT_NE(test::read_file(da / "vestrel-pair-state.corrupt.2").find("18446744073709551615"), std::string::npos);
}

// What one look at the health says is never at odds with itself.
::testing::AssertionResult consistent(const nlohmann::json& h) {
  const bool up = h.value("peer_up", false);
  const std::string st = h.value("peer_state", "");
  if (up && st != "active" && st != "standby") return ::testing::AssertionFailure() << h.dump();
  if (!up && h.value("in_sync", false)) return ::testing::AssertionFailure() << h.dump();
  if (st == "unreachable" && up) return ::testing::AssertionFailure() << h.dump();
  return ::testing::AssertionSuccess();
}

// Polls both boxes until `down` shows its peer down; the time it took, every sample checked.
std::optional<std::chrono::milliseconds> until_peer_down(Box& down, Box* also = nullptr) {
  const auto from = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - from < 10s) {
    const auto h = down.health();
    EXPECT_TRUE(consistent(h));
    if (also) {
      EXPECT_TRUE(consistent(also->health()));
    }
    if (!h.value("peer_up", true)) {
      EXPECT_EQ(h.value("peer_state", ""), "unreachable");
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// The peer is shown down within the heartbeat timeout of a cut and of a stopped process, and
// up again once it answers.
TEST(PairSplit, PeerUpTurnsFalseWithinTheTimeout) {
  constexpr auto kTimeout = 3s;  // the boxes' heartbeat timeout
  constexpr auto kSlack = 1s;
  SplitPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.start());
  ASSERT_TRUE(test::eventually([&] { return pair.a->health().value("peer_up", false) && pair.b->health().value("peer_up", false); }, 5s));

  pair.cut();
  auto a_down = until_peer_down(*pair.a, pair.b.get());
  ASSERT_TRUE(a_down);
  EXPECT_LT(*a_down, kTimeout + kSlack);
  auto b_down = until_peer_down(*pair.b);
  ASSERT_TRUE(b_down);
  EXPECT_LT(*b_down, kTimeout + kSlack);
  pair.heal();
  ASSERT_TRUE(test::eventually([&] { return pair.a->health().value("peer_up", false) && pair.b->health().value("peer_up", false); }, 8s));

  pair.b->proc->signal(SIGSTOP);
  a_down = until_peer_down(*pair.a);
  pair.b->proc->signal(SIGCONT);
  ASSERT_TRUE(a_down);
  EXPECT_LT(*a_down, kTimeout + kSlack);
  EXPECT_TRUE(test::eventually([&] { return pair.a->health().value("peer_up", false); }, 8s));
  EXPECT_EQ(pair.a->state(), "active");
  EXPECT_EQ(pair.b->state(), "standby");
}

}  // namespace split
}  // namespace
}  // namespace vestrel
