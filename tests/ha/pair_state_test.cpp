// The rule that decides which box of a pair is active when the two meet, and the record each
// box keeps of its state beside its stores.
#include <gtest/gtest.h>

#include "ha/failover_manager.hpp"
#include "ha/pair_state.hpp"
#include "support/files.hpp"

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

}  // namespace
}  // namespace vestrel::peer
