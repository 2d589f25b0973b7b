// The failover manager's rules: standby follows the role, role changes clear peer health where
// there is no pair, the status view never holds the secret, nodes come back sorted.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ha/failover_manager.hpp"
#include "support/await.hpp"
#include "support/fake_clock.hpp"
#include "util/task.hpp"

namespace vestrel {
namespace {

using nlohmann::json;

TEST(FailoverManager, StatusFollowsRoleChanges) {
  auto backup = FailoverManager::create(FailoverRole::Backup, "", "s3cret");
  EXPECT_EQ(failover::status_to_json(backup->status()).dump(),
            R"({"in_sync":false,"peer_addr":"","peer_up":false,"role":"backup","state":"standby"})");
  EXPECT_EQ(failover::status_to_json(backup->status()).dump().find("s3cret"), std::string::npos);

  auto m = FailoverManager::create(FailoverRole::Primary, "10.0.0.2:8088", "s");
  EXPECT_EQ(failover::status_to_json(m->status())["state"], "active");
  m->set_peer_state(PeerState::Standby);
  m->set_peer_health(true, true);
  m->set_runtime_state(true);  // demoted
  m->set_role(FailoverRole::Primary, "10.0.0.2:8088", "s");
  EXPECT_TRUE(m->status().standby);  // the same role keeps the demotion
  m->set_runtime_state(false);
  m->set_role(FailoverRole::Backup, "10.0.0.3:8088", "t");
  EXPECT_FALSE(m->status().standby);  // a new role of a pair with a peer: decided at the meeting
  EXPECT_TRUE(m->deciding());
  m->set_role(FailoverRole::Backup, "", "t");
  m->set_role(FailoverRole::Primary, "", "t");
  m->set_role(FailoverRole::Backup, "", "t");
  EXPECT_TRUE(m->status().standby);  // without a peer the role sets it
  EXPECT_TRUE(m->status().peer_up);
  EXPECT_TRUE(m->status().in_sync);
  EXPECT_EQ(m->peer_secret(), "t");
  for (auto role : {FailoverRole::Standalone, FailoverRole::Processor}) {
    m->set_peer_health(true, true);
    m->set_role(role, "", "");
    EXPECT_FALSE(m->status().peer_up);
    EXPECT_FALSE(m->status().in_sync);
    EXPECT_FALSE(m->status().standby);
  }
  m->note_mirror_applied(7);
  EXPECT_EQ(m->generation().load(), 7u);
  EXPECT_TRUE(m->status().in_sync);
  EXPECT_TRUE(m->status().peer_up);
}

// On a pair member the peer is up only while it answered within the timeout, whatever was set
// before, and the three health members of one status never disagree.
TEST(FailoverManager, PeerHealthIsCurrentAndAgreesWithItself) {
  auto clock = std::make_shared<test::FakeClock>();
  auto m = FailoverManager::create(FailoverRole::Backup, "10.0.0.2:8088", "s", clock);
  m->note_mirror_applied(3);  // a push of the active peer
  auto s = m->status();
  EXPECT_TRUE(s.peer_up && s.in_sync);
  EXPECT_EQ(s.peer_state, PeerState::Active);
  clock->advance(FailoverManager::kPeerTimeout);
  EXPECT_TRUE(m->status().peer_up);
  clock->advance(std::chrono::milliseconds(1));
  s = m->status();
  EXPECT_FALSE(s.peer_up);
  EXPECT_FALSE(s.in_sync);
  EXPECT_EQ(s.peer_state, PeerState::Unreachable);
  m->note_peer_answer(PeerState::Active);  // the watch heard it again; in_sync stands as it was
  s = m->status();
  EXPECT_TRUE(s.peer_up && s.in_sync);
  // Whatever order the flags were written in, one status is consistent.
  m->set_peer_state(PeerState::Unreachable);
  s = m->status();
  EXPECT_FALSE(s.peer_up || s.in_sync);
  m->set_peer_state(PeerState::Refused);
  EXPECT_EQ(m->status().peer_state, PeerState::Refused);
  EXPECT_FALSE(m->status().peer_up);
  m->set_peer_state(PeerState::Standby);
  m->set_peer_health(false, true);
  s = m->status();
  EXPECT_FALSE(s.peer_up || s.in_sync);
  EXPECT_EQ(s.peer_state, PeerState::Unreachable);
  // A processing node registers every few seconds: its flags stand as set.
  auto node = FailoverManager::create(FailoverRole::Processor, "10.0.0.1:8088", "s", clock);
  node->set_peer_health(true, true);
  clock->advance(std::chrono::seconds(10));
  EXPECT_TRUE(node->status().peer_up);
}

TEST(FailoverManager, NodesSortedById) {
  auto m = FailoverManager::create(FailoverRole::Primary, "", "s");
  EXPECT_TRUE(m->nodes().empty());
  m->register_node("b", {"1:1", "processor", 1});
  m->register_node("a2", {"2:2", "processor", 2});
  m->register_node("a10", {"3:3", "processor", 3});
  m->register_node("b", {"4:4", "processor", 4});
  auto nodes = m->nodes();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].first, "a10");
  EXPECT_EQ(nodes[1].first, "a2");
  EXPECT_EQ(nodes[2].first, "b");
  EXPECT_EQ(nodes[2].second.capacity, 4u);
}

TEST(FailoverManager, RegistryIsBoundedAndForgetsSilentNodes) {
  auto clock = std::make_shared<test::FakeClock>();
  auto m = FailoverManager::create(FailoverRole::Primary, "", "s", clock);
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(m->register_node("n" + std::to_string(i), {}));
  EXPECT_FALSE(m->register_node("n64", {}));
  EXPECT_TRUE(m->register_node("n0", {"h:1", "processor", 2}));  // a known id is replaced
  clock->advance(std::chrono::seconds(20));
  EXPECT_TRUE(m->register_node("n1", {}));
  clock->advance(std::chrono::seconds(11));  // 31 s after the first ones, 11 s after n1
  auto nodes = m->nodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].first, "n1");
  EXPECT_TRUE(m->register_node("n64", {}));
}

TEST(FailoverManager, BootEpochAndStaleMirrors) {
  auto a = FailoverManager::create(FailoverRole::Backup, "", "s");
  auto b = FailoverManager::create(FailoverRole::Backup, "", "s");
  EXPECT_EQ(a->boot_epoch().size(), 36u);
  EXPECT_NE(a->boot_epoch(), b->boot_epoch());
  EXPECT_FALSE(a->mirror_is_stale("e1", 0));
  a->note_mirror_applied(8, "e1");
  EXPECT_TRUE(a->mirror_is_stale("e1", 8));
  EXPECT_FALSE(a->mirror_is_stale("e1", 9));
  EXPECT_FALSE(a->mirror_is_stale("e2", 1));
  EXPECT_FALSE(a->mirror_is_stale("", 1));
}

// The merge gate: a change in flight when it closes is waited for; one that comes while it is
// closed waits for it to open (never admitted under the merge), and one that waits too long is
// refused as Merging.
TEST(FailoverManager, TheMergeGateWaitsForChangesAndHoldsNewOnes) {
  namespace asio = boost::asio;
  using Admission = FailoverManager::Admission;
  auto fm = FailoverManager::create(FailoverRole::Primary, "", "s");
  std::vector<std::string> order;
  test::await([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [admitted, ticket] = fm->admit_change();
    EXPECT_EQ(admitted, Admission::Admitted);
    auto pause = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
      asio::steady_timer t(ex, d);
      co_await t.async_wait(asio::use_awaitable);
    };
    // The gate closes only once the change in flight has gone. (The coroutine's lambda outlives
    // the task it runs.)
    auto merging = [&]() -> asio::awaitable<void> {
      co_await fm->close_merge_gate();
      order.push_back("closed");
      co_await pause(std::chrono::milliseconds(50));
      order.push_back("merged");
      fm->open_merge_gate();
    };
    util::TaskHandle merge = util::spawn_task(ex, merging());
    co_await pause(std::chrono::milliseconds(20));
    EXPECT_TRUE(fm->merging());
    EXPECT_EQ(fm->admit_change().first, Admission::Merging);
    order.push_back("change ends");
    ticket.reset();
    // A change that comes now lands after the merge.
    auto later = co_await fm->admit_change_after_merge();
    order.push_back(later.first == Admission::Admitted ? "admitted" : "refused");
    EXPECT_FALSE(fm->merging());
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"change ends", "closed", "merged", "admitted"}));

  // A merge that outlasts the wait: the change is refused, not admitted under it.
  auto clock = std::make_shared<test::FakeClock>();
  auto slow = FailoverManager::create(FailoverRole::Primary, "", "s", clock);
  test::await([&]() -> asio::awaitable<void> { co_await slow->close_merge_gate(); }());
  const auto waited = test::await([&]() -> asio::awaitable<Admission> {
    auto ex = co_await asio::this_coro::executor;
    // Its own copies: the ticking may outlast this coroutine and everything it captured.
    auto tick = [](asio::any_io_executor ex, std::shared_ptr<test::FakeClock> clock) -> asio::awaitable<void> {
      for (int i = 0; i < 10; ++i) {
        asio::steady_timer t(ex, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
        clock->advance(std::chrono::seconds(1));
      }
    };
    util::TaskHandle ticking = util::spawn_task(ex, tick(ex, clock));
    co_return (co_await slow->admit_change_after_merge()).first;
  }());
  EXPECT_EQ(waited, Admission::Merging);
  slow->open_merge_gate();
  EXPECT_EQ(slow->admit_change().first, Admission::Admitted);
}

}  // namespace
}  // namespace vestrel
