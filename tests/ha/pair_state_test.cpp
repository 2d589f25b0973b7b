// The rule that decides which box of a pair is active when the two meet, and the record each
// box keeps of its state beside its stores.
#include <gtest/gtest.h>

#include "ha/failover_manager.hpp"
#include "ha/pair_state.hpp"
#include "ha/snapshot.hpp"
#include "support/await.hpp"
#include "support/files.hpp"
#include "util/log.hpp"

namespace vestrel::peer {
namespace {

TEST(PairRule, DecidesOneActiveBox) {
  using R = FailoverRole;
  using P = PeerSeen;
  using D = PairDecision;
  struct Case {
    R role;
    bool was_active;
    std::uint64_t mine, theirs;
    P peer;
    D want;
  };
  const Case cases[] = {
      // The peer active: standby, whatever this box was.
      {R::Primary, true, 5, 0, P::Active, D::Standby},
      {R::Backup, false, 0, 0, P::Active, D::Standby},
      // The peer standby: the box active more recently; a tie goes to the primary.
      {R::Backup, true, 2, 1, P::Standby, D::Active},     // the promoted backup restarted
      {R::Primary, false, 1, 2, P::Standby, D::Standby},  // the old primary beside it
      {R::Primary, true, 0, 0, P::Standby, D::Active},    // a fresh pair, the primary restarted
      {R::Backup, false, 0, 0, P::Standby, D::Standby},
      {R::Primary, false, 3, 3, P::Standby, D::Active},
      // The peer silent: the state the box stopped in.
      {R::Backup, true, 1, 0, P::Unreachable, D::Active},
      {R::Primary, false, 0, 1, P::Unreachable, D::Standby},
      {R::Primary, true, 0, 0, P::Unreachable, D::Active},
      {R::Backup, false, 0, 0, P::Unreachable, D::Standby},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide({c.role, c.was_active, c.mine}, c.peer, c.theirs), c.want)
        << role_name(c.role) << " was_active=" << c.was_active << " " << c.mine << " vs " << c.theirs
        << " peer=" << static_cast<int>(c.peer);
  }
}

TEST(PairRecord, KeptBesideTheStoresAndReadAtStart) {
  test::TempDir dir;
  const auto path = dir / std::string(kPairStateFile);
  EXPECT_FALSE(load_pair_record(path));
  {
    auto fm = FailoverManager::create(FailoverRole::Backup, "127.0.0.1:1", "s");
    fm->open_record(path);
    EXPECT_TRUE(fm->runtime_state());  // no record: the role's state
    EXPECT_TRUE(fm->starting());
    fm->note_peer_promotions(4);
    EXPECT_EQ(fm->count_promotion(), 5u);
    fm->set_runtime_state(false);
  }
  EXPECT_EQ(load_pair_record(path), (PairRecord{true, 5}));
  {
    // The promoted backup restarted: active by its record, with its count.
    auto fm = FailoverManager::create(FailoverRole::Backup, "127.0.0.1:1", "s");
    fm->open_record(path);
    EXPECT_FALSE(fm->runtime_state());
    EXPECT_EQ(fm->promotions(), 5u);
    // A settings change that keeps the role keeps the state.
    fm->set_role(FailoverRole::Backup, "127.0.0.1:1", "another");
    EXPECT_FALSE(fm->runtime_state());
    // A new role is decided at the next meeting; the box stays as it is until then.
    fm->set_role(FailoverRole::Primary, "127.0.0.1:1", "another");
    EXPECT_FALSE(fm->runtime_state());
    EXPECT_TRUE(fm->deciding());
    EXPECT_FALSE(fm->peer_heard());
  }
  {
    // Without a peer the record does not apply; nothing is held.
    auto fm = FailoverManager::create(FailoverRole::Backup, "", "s");
    fm->open_record(path);
    EXPECT_TRUE(fm->runtime_state());
    EXPECT_FALSE(fm->starting());
  }
  test::write_file(path, "{not json");
  EXPECT_FALSE(load_pair_record(path));
}

TEST(PairRule, TwoActiveBoxesSettleOnOne) {
  using R = FailoverRole;
  using D = PairDecision;
  struct Case {
    R role;
    std::uint64_t mine, theirs;
    R peer_role;
    bool wins_same_role;
    D want;
    std::string_view reason;
  };
  const Case cases[] = {
      {R::Primary, 0, 1, R::Backup, true, D::Standby, "the peer was promoted more recently (promotion count 1 over this box's 0)"},
      {R::Backup, 1, 0, R::Primary, false, D::Active, "this box was promoted more recently (promotion count 1 over the peer's 0)"},
      {R::Primary, 2, 2, R::Backup, false, D::Active, "equal promotion counts (2): the primary stays active"},
      {R::Backup, 2, 2, R::Primary, true, D::Standby, "equal promotion counts (2): the primary stays active"},
      {R::Primary, 0, 0, R::Primary, true, D::Active, "equal promotion counts (0): both boxes have one role; decided by their boot ids"},
      {R::Primary, 0, 0, R::Primary, false, D::Standby, "equal promotion counts (0): both boxes have one role; decided by their boot ids"},
  };
  for (const auto& c : cases) {
    const Settlement s = settle_two_active({c.role, true, c.mine}, c.theirs, c.peer_role, c.wins_same_role);
    EXPECT_EQ(s.decision, c.want) << c.reason;
    EXPECT_EQ(s.reason, c.reason);
  }
}

// The count stops one promotion short of wrapping, and a count past the limit is not taken
// from the peer.
TEST(PairRecord, TheCountNeverWraps) {
  auto fm = FailoverManager::create(FailoverRole::Backup, "127.0.0.1:1", "s");
  fm->note_peer_promotions(UINT64_MAX);
  EXPECT_EQ(fm->peer_promotions(), 0u);
  fm->note_peer_promotions(kMaxPromotions - 1);
  EXPECT_EQ(fm->count_promotion(), kMaxPromotions);
  EXPECT_EQ(fm->count_promotion(), kMaxPromotions);
  EXPECT_GE(fm->promotions(), fm->peer_promotions());
}

// A record that cannot be read is set aside under the stores' names, said at WARN, and written
// again at the box's first decision; so is a fresh box's.
TEST(PairRecord, AnUnreadableRecordIsSetAsideAndWrittenAgain) {
  test::TempDir dir;
  const auto path = dir / std::string(kPairStateFile);
  const std::string bad[] = {"{not json", R"({"active":true,"promo)", "\x01\x02garbage",
                             R"({"active":true,"promotions":18446744073709551615})", R"({"active":"yes","promotions":1})"};
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    SCOPED_TRACE(bad[i]);
    test::write_file(path, bad[i]);
    log::Capture logs;
    EXPECT_FALSE(open_pair_record(path));
    EXPECT_TRUE(logs.contains("pair state file unreadable; preserved aside"));
    EXPECT_TRUE(logs.contains(path.string()));
    const auto aside = i == 0 ? dir / "vestrel-pair-state.corrupt" : dir / ("vestrel-pair-state.corrupt." + std::to_string(i));
    EXPECT_EQ(test::read_file(aside), bad[i]);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // The box starts as its role says and writes its record once it has decided, though its
  // state stayed the same.
  test::write_file(path, "{not json");
  auto fm = FailoverManager::create(FailoverRole::Primary, "127.0.0.1:1", "s");
  fm->open_record(path);
  EXPECT_FALSE(fm->runtime_state());
  EXPECT_FALSE(std::filesystem::exists(path));
  fm->record_decision();
  EXPECT_EQ(load_pair_record(path), (PairRecord{true, 0}));
  EXPECT_FALSE(open_pair_record(dir / "absent.json"));
}

// What a box changed of its stores outlives a restart in its record (what it routed does not:
// a started engine has none); records too large for the file are kept as "every stored entry
// changed"; a file larger than a record can be is set aside unread.
TEST(PairRecord, TheChangeRecordsOutliveARestart) {
  test::TempDir dir;
  const auto record = dir / std::string(kPairStateFile);
  ChangeRecords changed;
  changed.salvos = {{"Show", 3}};
  changed.crosspoints = {{"D0", 4}};
  changed.renames = {{5, "D1", "D1-A"}};
  changed.destinations = {{"D1-A", 5}};
  {
    auto fm = FailoverManager::create(FailoverRole::Primary, "127.0.0.1:1", "s");
    fm->open_record(record);
    fm->record_decision();
    fm->changes().restore(changed);
    fm->persist_record();
  }
  {
    auto fm = FailoverManager::create(FailoverRole::Primary, "127.0.0.1:1", "s");
    fm->open_record(record);
    const ChangeRecords back = fm->changes().records();
    EXPECT_EQ(back.salvos.size(), 1u);
    EXPECT_TRUE(back.salvos.contains("Show"));
    EXPECT_TRUE(back.destinations.contains("D1-A"));
    EXPECT_EQ(back.identity("D1-A"), "D1");
    EXPECT_TRUE(back.crosspoints.empty());
    EXPECT_FALSE(back.crosspoints_known);
    EXPECT_FALSE(back.all_stores);
    // Acknowledged by the peer: nothing left to keep, and the record is the bare one again.
    fm->changes().forget_through(fm->changes().mark());
    fm->persist_record();
    EXPECT_EQ(nlohmann::json::parse(test::read_file(record)), nlohmann::json::parse(R"({"active":true,"promotions":0})"));
    ChangeRecords huge;
    for (int i = 0; i < 2000; ++i) huge.salvos.emplace("salvo with a long name number " + std::to_string(i), 1);
    fm->changes().restore(huge);
    fm->persist_record();
    EXPECT_LE(std::filesystem::file_size(record), kPairStateMaxBytes);
  }
  {
    auto fm = FailoverManager::create(FailoverRole::Primary, "127.0.0.1:1", "s");
    fm->open_record(record);
    EXPECT_TRUE(fm->changes().records().all_stores);
  }
  // A 1 MiB file: set aside with the damaged record's WARN.
  const std::string big = R"({"active":true,"promotions":0,"pad":")" + std::string(1024 * 1024, 'x') + "\"}";
  test::write_file(record, big);
  log::Capture logs;
  EXPECT_FALSE(open_pair_record(record));
  EXPECT_TRUE(logs.contains("pair state file unreadable; preserved aside"));
  EXPECT_TRUE(logs.contains("larger than 65536 bytes"));
  EXPECT_EQ(std::filesystem::file_size(dir / "vestrel-pair-state.corrupt"), big.size());
}

// A hand-over not yet taken keeps the crosspoints it carries of the destinations it changed
// (a deleted one by its key alone); restarted as standby, the box holds them for its next
// meeting, under the hand-over's id. A record too large with them keeps the store changes without them.
TEST(PairRecord, AHandOverKeepsItsCrosspointsOverARestart) {
  test::TempDir dir;
  const auto record = dir / std::string(kPairStateFile);
  MergeSide side;
  side.state.crosspoints = {Crosspoint{.dest = "D0", .source = "CAM 2"}, Crosspoint{.dest = "D1", .source = "CAM 1"}};
  side.changes.crosspoints = {{"D0", 1}, {"D9", 2}};
  side.changes.destinations = {{"D9", 2}};
  side.changes.salvos = {{"Show", 3}};
  side.id = "hand-over-1";
  auto reopened = [&] {
    auto fm = FailoverManager::create(FailoverRole::Primary, "127.0.0.1:1", "s");
    fm->open_record(record);
    return fm;
  };
  {
    auto fm = reopened();
    fm->set_runtime_state(true);
    fm->set_pending_merge(std::make_shared<const MergeSide>(side));
    fm->persist_record();
  }
  {
    auto fm = reopened();
    EXPECT_TRUE(fm->runtime_state());
    EXPECT_TRUE(fm->hand_over_due());
    const ChangeRecords back = fm->changes().records();
    EXPECT_EQ(back.crosspoints.size(), 2u);
    EXPECT_TRUE(back.crosspoints.contains("D9"));
    EXPECT_FALSE(back.crosspoints_known);
    EXPECT_TRUE(back.salvos.contains("Show"));
    EXPECT_EQ(fm->restored_crosspoints(), (std::vector<Crosspoint>{Crosspoint{.dest = "D0", .source = "CAM 2"}}));
    EXPECT_EQ(fm->restored_hand_over(), "hand-over-1");
    // Kept while the hand-over is due, whatever else saves the record meanwhile.
    fm->persist_record();
    EXPECT_EQ(reopened()->restored_crosspoints().size(), 1u);
    EXPECT_EQ(reopened()->restored_hand_over(), "hand-over-1");
    fm->clear_hand_over_due();
    EXPECT_TRUE(fm->restored_crosspoints().empty());
    EXPECT_TRUE(fm->restored_hand_over().empty());
  }
  // Too many to keep: the store changes stay without them.
  for (int i = 0; i < 600; ++i) {
    const std::string dest = "destination with a long name number " + std::to_string(i);
    side.state.crosspoints.push_back(Crosspoint{.dest = dest, .source = "a source with a long name " + std::to_string(i)});
    side.changes.crosspoints.emplace(dest, 4);
  }
  {
    auto fm = reopened();
    fm->set_pending_merge(std::make_shared<const MergeSide>(side));
    fm->persist_record();
  }
  EXPECT_LE(std::filesystem::file_size(record), kPairStateMaxBytes);
  auto fm = reopened();
  EXPECT_TRUE(fm->changes().records().salvos.contains("Show"));
  EXPECT_TRUE(fm->changes().records().crosspoints.empty());
  EXPECT_TRUE(fm->restored_crosspoints().empty());
  // A route alone is a hand-over to make.
  std::filesystem::remove(record);
  MergeSide route_only;
  route_only.state.crosspoints = {Crosspoint{.dest = "D0", .source = "CAM 2"}};
  route_only.changes.crosspoints = {{"D0", 1}};
  auto fresh = reopened();
  fresh->set_runtime_state(true);
  fresh->set_pending_merge(std::make_shared<const MergeSide>(route_only));
  fresh->persist_record();
  EXPECT_TRUE(reopened()->hand_over_due());
}

}  // namespace
}  // namespace vestrel::peer
