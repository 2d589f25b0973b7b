// The lines an operator's alerting waits for on a redundant pair of real processes: the peer's
// reachability said at every change whatever the start order, every heal named on both boxes,
// and "in_sync" only while the standby's source-slot file holds the active box's numbering.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/split_pair.hpp"

namespace vestrel {
namespace {
// Its own names: this file is compiled in one unit with the other pair tests.
namespace alerts {

using namespace std::chrono_literals;
using test::TempDir;
using namespace test::split;

// Lines of `box` from line `from` on holding `text`.
std::size_t count_from(Box& box, std::size_t from, std::string_view text) {
  const auto lines = box.proc->lines();
  std::size_t n = 0;
  for (std::size_t i = from; i < lines.size(); ++i) n += lines[i].find(text) != std::string::npos;
  return n;
}

bool says_from(Box& box, std::size_t from, std::string_view text, std::chrono::milliseconds within) {
  return test::eventually([&] { return count_from(box, from, text) > 0; }, within);
}

// The active primary killed -9 the moment the pair has settled: the standby says so within 5 s,
// whichever box started first (the one started first has said "peer unreachable" once already,
// and "peer reachable again" when they met).
TEST(PairAlerts, TheStandbySaysTheActiveBoxIsGoneWhateverTheStartOrder) {
  for (const bool backup_first : {true, false}) {
    SCOPED_TRACE(backup_first ? "backup first" : "primary first");
    SplitPair pair;
    auto start = [&](bool primary) {
      primary ? pair.start_a() : pair.start_b();
      Box& box = primary ? *pair.a : *pair.b;
      ASSERT_TRUE(box.listening()) << box.proc->text();
    };
    ASSERT_NO_FATAL_FAILURE(start(!backup_first));
    std::this_thread::sleep_for(1500ms);
    ASSERT_NO_FATAL_FAILURE(start(backup_first));
    Box* first = backup_first ? pair.b.get() : pair.a.get();
    ASSERT_TRUE(test::eventually(
        [&] {
          const auto ha = pair.a->health(), hb = pair.b->health();
          return ha.value("state", "") == "active" && hb.value("state", "") == "standby" && hb.value("in_sync", false) &&
                 ha.value("peer_up", false);
        },
        15s))
        << pair.a->proc->text() << pair.b->proc->text();
    // Said when they met, not at some later exchange; the kill comes at once after it.
    EXPECT_TRUE(says_from(*first, 0, "peer reachable again", 1s)) << first->proc->text();
    const std::size_t before = pair.b->proc->lines().size();
    const std::size_t said = count_from(*pair.b, 0, "peer unreachable");
    pair.a->kill();
    EXPECT_TRUE(says_from(*pair.b, before, "peer unreachable", 5s)) << pair.b->proc->text();
    EXPECT_EQ(count_from(*pair.b, 0, "peer unreachable"), said + 1) << pair.b->proc->text();
  }
}

// Three forced splits in a row, both boxes promoted across each cut (the standby first), each
// healed with routes made on both sides during it and a client routing on the active boxes
// through the heal: at every heal the box that gives way says "this box steps down" and the
// one that stays "the peer steps down", naming the peer, once, whichever box heard the other
// first and whichever box stayed at the heal before.
TEST(PairAlerts, EveryHealIsNamedOnBothBoxes) {
  SplitPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.start());
  Box* active = pair.a.get();
  Box* standby = pair.b.get();
  for (int heal = 0; heal < 3; ++heal) {
    SCOPED_TRACE("heal " + std::to_string(heal));
    pair.cut();
    ASSERT_EQ(standby->api("POST", "/failover/promote").status, 200u);
    ASSERT_EQ(active->api("POST", "/failover/promote").status, 200u);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(pair.a->api("POST", "/route", route_body(i, 1 + (heal + i) % 3)).status, 200u);
      ASSERT_EQ(pair.b->api("POST", "/route", route_body(8 + i, 1 + (heal + i) % 3)).status, 200u);
    }
    const std::size_t a_from = pair.a->proc->lines().size(), b_from = pair.b->proc->lines().size();
    std::atomic<bool> done{false};
    std::thread client([&] {
      for (int n = 0; !done.load() && n < 400; ++n) {
        for (Box* box : {pair.a.get(), pair.b.get()})
          if (box->state() == "active") (void)box->api("POST", "/route", route_body(12 + n % 4, 1 + n % 3));
        std::this_thread::sleep_for(10ms);
      }
    });
    pair.heal();
    const bool settled = test::eventually(
        [&] {
          const std::string a = pair.a->state(), b = pair.b->state();
          return (a == "active" && b == "standby") || (a == "standby" && b == "active");
        },
        15s);
    active = pair.a->state() == "active" ? pair.a.get() : pair.b.get();
    standby = active == pair.a.get() ? pair.b.get() : pair.a.get();
    const std::size_t stays_from = active == pair.a.get() ? a_from : b_from;
    const std::size_t goes_from = active == pair.a.get() ? b_from : a_from;
    const bool merged = settled && says_from(*active, stays_from, "pair merge: the peer's changes taken", 10s);
    done = true;
    client.join();
    ASSERT_TRUE(merged) << pair.a->proc->text() << pair.b->proc->text();
    const std::string peer_of_active = "peer=" + addr(active == pair.a.get() ? pair.to_b.port() : pair.to_a.port());
    EXPECT_EQ(count_from(*standby, goes_from, "two active boxes: this box steps down"), 1u) << standby->proc->text();
    bool named = false;
    const auto lines = active->proc->lines();
    for (std::size_t i = stays_from; i < lines.size(); ++i)
      named = named || (lines[i].find("two active boxes: the peer steps down") != std::string::npos &&
                        lines[i].find(peer_of_active) != std::string::npos);
    EXPECT_TRUE(named) << active->proc->text();
    EXPECT_EQ(count_from(*active, stays_from, "two active boxes: the peer steps down"), 1u) << active->proc->text();
    EXPECT_EQ(count_from(*active, stays_from, "this box steps down"), 0u) << active->proc->text();
    ASSERT_TRUE(test::eventually([&] { return active->health().value("in_sync", false); }, 10s));
  }
}

std::vector<std::string> slot_ids(const TempDir& dir) {
  auto v = nlohmann::json::parse(test::read_file(dir.path() / "vestrel-source-slots.json"), nullptr, false);
  if (!v.is_object() || !v.contains("ids")) return {};
  return v["ids"].get<std::vector<std::string>>();
}

// Each box adds an amplifier output during a split and numbers it for a panel: once both
// boxes say "in_sync", the two slot files hold the same ids, every output numbered once.
TEST(PairAlerts, InSyncMeansTheSlotFilesMatch) {
  SplitPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.start());
  // The sources numbered before the cut, on both boxes.
  ASSERT_EQ(pair.a->api("GET", "/companion/state").status, 200u);
  ASSERT_TRUE(test::eventually([&] { return slot_ids(pair.db).size() == 3 && slot_ids(pair.da) == slot_ids(pair.db); }, 10s));
  pair.cut();
  ASSERT_NO_FATAL_FAILURE(pair.promote_b());
  ASSERT_EQ(pair.a->api("POST", "/amplifiers", R"({"source":"CAM 1","name":"AMP A"})").status, 200u);
  ASSERT_EQ(pair.b->api("POST", "/amplifiers", R"({"source":"CAM 2","name":"AMP B"})").status, 200u);
  for (Box* box : {pair.a.get(), pair.b.get()})
    ASSERT_TRUE(test::eventually(
        [&] {
          box->api("GET", "/companion/state");
          return slot_ids(box == pair.a.get() ? pair.da : pair.db).size() == 4;
        },
        10s));
  ASSERT_TRUE(pair.heal_and_settle()) << pair.a->proc->text() << pair.b->proc->text();
  // Panels on the active box keep asking meanwhile, as they do when a source comes or goes.
  std::atomic<bool> done{false};
  std::thread panel([&] {
    while (!done.load()) {
      (void)pair.b->api("GET", "/companion/state");
      std::this_thread::sleep_for(50ms);
    }
  });
  auto both_in_sync = [&] { return pair.a->health().value("in_sync", false) && pair.b->health().value("in_sync", false); };
  bool checked = false;
  for (auto until = std::chrono::steady_clock::now() + 8s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    if (!both_in_sync()) continue;
    const auto a_ids = slot_ids(pair.da), b_ids = slot_ids(pair.db);
    // Read again: a push may have landed between the two reads.
    if (a_ids != b_ids && both_in_sync() && slot_ids(pair.da) != slot_ids(pair.db)) {
      ADD_FAILURE() << "in sync, but A holds " << nlohmann::json(a_ids).dump() << " and B " << nlohmann::json(b_ids).dump();
      break;
    }
    checked = true;
  }
  done = true;
  panel.join();
  EXPECT_TRUE(checked) << "never both in sync";
  const auto ids = slot_ids(pair.db);
  EXPECT_EQ(ids, slot_ids(pair.da));
  // Both boxes' outputs are numbered: the merge keeps the numbers each box gave.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

}  // namespace alerts
}  // namespace
}  // namespace vestrel
