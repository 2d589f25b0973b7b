// The hand-over after a split on two real processes: what the box that stays active
// acknowledges while the other gives way and while it merges is never merged over; a
// destination deleted on one box and changed on the other is one entry; a delete of what is
// not there is a change; and the box that gives way, killed while it steps down, hands its
// store changes over when it is back.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "support/split_pair.hpp"
#include "util/uuid.hpp"

namespace vestrel {
namespace {
// Its own names: this file is compiled in one unit with the other pair tests.
namespace handover {

using namespace std::chrono_literals;
using test::TempDir;
using namespace test::split;

std::string d(int i) { return "D" + std::to_string(i); }

std::string route_to(const std::string& dest, int camera) {
  return nlohmann::json{{"dest", dest}, {"source", cam(camera)}}.dump();
}

// Every line of `box` holding all of `texts`.
std::vector<std::string> lines_with(Box& box, std::initializer_list<std::string_view> texts) {
  std::vector<std::string> out;
  for (const auto& line : box.proc->lines()) {
    bool all = true;
    for (auto t : texts) all = all && line.find(t) != std::string::npos;
    if (all) out.push_back(line);
  }
  return out;
}

// Runs `runs` times `one` (which answers "" or what went wrong), `at_once` of them side by side.
void repeat(int runs, int at_once, const std::function<std::string(int)>& one) {
  for (int first = 0; first < runs; first += at_once) {
    std::vector<std::string> errors(static_cast<std::size_t>(at_once));
    std::vector<std::thread> threads;
    for (int i = 0; i < at_once && first + i < runs; ++i)
      threads.emplace_back([&, i] { errors[static_cast<std::size_t>(i)] = one(first + i); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < at_once && first + i < runs; ++i)
      EXPECT_EQ(errors[static_cast<std::size_t>(i)], "") << "run " << first + i;
  }
}

// The pair split with B forced to take over; A (which gives way at the heal) routed D5-D12 to
// CAM 3. At the first line that says B stays (B's "the peer steps down", or A's "this box
// steps down"), B routes them to CAM 1: every one of them is answered 200 and ends on CAM 1 on
// both boxes, whether it came before the merge, while it ran or after it.
std::string staying_box_routes_at_the_heal(int) {
  SplitPair pair;
  pair.start();
  if (::testing::Test::HasFatalFailure()) return "start failed";
  pair.cut();
  pair.promote_b();
  for (int i = 5; i <= 12; ++i)
    if (pair.a->api("POST", "/route", route_to(d(i), 3)).status != 200u) return "A refused a route during the split";
  const std::size_t a_said = pair.a->proc->lines().size(), b_said = pair.b->proc->lines().size();
  pair.heal();
  Box* stays = pair.first_to_settle(a_said, b_said);
  if (stays != pair.b.get()) return "B was not named the box that stays:\n" + pair.a->proc->text() + pair.b->proc->text();
  std::vector<unsigned> answers;
  for (int i = 5; i <= 12; ++i) answers.push_back(pair.b->api("POST", "/route", route_to(d(i), 1)).status);
  for (std::size_t i = 0; i < answers.size(); ++i)
    if (answers[i] != 200u) return "B answered " + std::to_string(answers[i]) + " for " + d(5 + static_cast<int>(i));
  if (!test::eventually([&] { return pair.a->state() == "standby" && pair.b->state() == "active"; }, 15s))
    return "the pair never settled";
  if (!pair.b->proc->wait_for_line("pair merge: the peer's changes taken", 10s)) return "no merge on B";
  auto on_cam1 = [&](Box& box) {
    const auto routes = routes_of(box);
    for (int i = 5; i <= 12; ++i)
      if (routes.at(d(i)) != cam(1)) return false;
    return true;
  };
  for (Box* box : {pair.b.get(), pair.a.get()}) {
    if (!test::eventually([&] { return on_cam1(*box); }, 10s))
      return std::string(box == pair.a.get() ? "A" : "B") + " holds " + nlohmann::json(routes_of(*box)).dump() +
             "\nB:\n" + pair.b->proc->text();
  }
  // Each was changed on both boxes: B kept its own, and said so with B's value.
  for (int i = 5; i <= 12; ++i)
    for (const auto& line : lines_with(*pair.b, {"pair merge: both boxes changed", "entry=\"" + d(i) + "\""}))
      if (line.find(R"(kept={"dest":")" + d(i) + R"(","source":"CAM 1"})") == std::string::npos) return "WARN: " + line;
  return "";
}

TEST(PairHandOver, WhatTheStayingBoxAcknowledgesAtTheHealIsKept) { repeat(10, 5, staying_box_routes_at_the_heal); }

// One pair, several entries at once: a delete against a route in both directions, and a
// delete of what is not there against a change on the other box.
TEST(PairHandOver, ADeleteAgainstAChangeIsOneEntryAndANoOpDeleteCounts) {
  SplitPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.start());
  const std::string cam1_id = util::uuid_v5_dns(cam(1));
  pair.cut();
  ASSERT_NO_FATAL_FAILURE(pair.promote_b());
  Box& a = *pair.a;
  Box& b = *pair.b;
  // D4: deleted on A, routed on B. D13: deleted on B, routed on A.
  ASSERT_EQ(a.api("DELETE", "/destinations", R"({"dest":"D4"})").status, 200u);
  ASSERT_EQ(b.api("POST", "/route", route_to("D4", 3)).status, 200u);
  ASSERT_EQ(b.api("DELETE", "/destinations", R"({"dest":"D13"})").status, 200u);
  ASSERT_EQ(a.api("POST", "/route", route_to("D13", 3)).status, 200u);
  // B deletes a nickname it does not have; A gives it one.
  ASSERT_EQ(b.api("DELETE", "/nicknames", R"({"id":")" + cam1_id + R"("})").status, 200u);
  ASSERT_EQ(a.api("PUT", "/nicknames", R"({"id":")" + cam1_id + R"(","nickname":"NA"})").status, 200u);
  ASSERT_TRUE(pair.heal_and_settle()) << a.proc->text() << b.proc->text();
  ASSERT_TRUE(b.proc->wait_for_line("pair merge: the peer's changes taken", 10s)) << b.proc->text();
  for (Box* box : {&b, &a}) {
    SCOPED_TRACE(box == &a ? "A" : "B");
    EXPECT_TRUE(test::eventually(
        [&] {
          const auto routes = routes_of(*box);
          return routes.contains("D4") && routes.at("D4") == cam(3) && !routes.contains("D13") && routes.size() == 15;
        },
        10s))
        << nlohmann::json(routes_of(*box)).dump();
    EXPECT_TRUE(test::eventually([&] { return box->api("GET", "/nicknames").body == "{}"; }, 10s))
        << box->api("GET", "/nicknames").body;
  }
  const auto d4 = lines_with(b, {"pair merge: both boxes changed", R"(entry="D4")"});
  ASSERT_EQ(d4.size(), 1u) << b.proc->text();
  EXPECT_NE(d4[0].find(R"(store=destinations entry="D4" kept={"dest":"D4","source":"CAM 3"} dropped=(deleted))"),
            std::string::npos)
      << d4[0];
  const auto d13 = lines_with(b, {"pair merge: both boxes changed", R"(entry="D13")"});
  ASSERT_EQ(d13.size(), 1u) << b.proc->text();
  EXPECT_NE(d13[0].find(R"(store=destinations entry="D13" kept=(deleted) dropped={"dest":"D13","source":"CAM 3"})"),
            std::string::npos)
      << d13[0];
  const auto nick = lines_with(b, {"pair merge: both boxes changed", "store=nicknames"});
  ASSERT_EQ(nick.size(), 1u) << b.proc->text();
  EXPECT_NE(nick[0].find(R"(kept=(none) dropped="NA")"), std::string::npos) << nick[0];
}

// A routes a destination and makes store changes during the split (a salvo, a nickname), and is
// killed -9 the moment it says it steps down at the heal, then started again: what it changed,
// the route included, reaches both boxes, by the same merge as a live hand-over.
std::string killed_while_it_steps_down(int run) {
  SplitPair pair;
  pair.start();
  if (::testing::Test::HasFatalFailure()) return "start failed";
  const std::string cam2_id = util::uuid_v5_dns(cam(2));
  pair.cut();
  pair.promote_b();
  const std::string salvo = "S3-" + std::to_string(run);
  if (pair.a->api("PUT", "/salvos", R"({"name":")" + salvo + R"(","routes":[{"dest":"D1","source":"CAM 3"}]})").status !=
      200u)
    return "A refused the salvo";
  if (pair.a->api("PUT", "/nicknames", R"({"id":")" + cam2_id + R"(","nickname":"NA1"})").status != 200u)
    return "A refused the nickname";
  if (pair.a->api("POST", "/route", route_body(6, other(6))).status != 200u) return "A refused the route";
  pair.heal();
  if (!pair.a->proc->wait_for_line("this box steps down", 15s)) return "A never stepped down:\n" + pair.a->proc->text();
  pair.a->kill();
  const std::string before = pair.a->proc->text();
  pair.start_a();
  if (!pair.a->listening()) return "A did not restart:\n" + pair.a->proc->text();
  if (!test::eventually([&] { return pair.a->state() == "standby" && pair.b->state() == "active"; }, 20s))
    return "the pair never settled:\n" + pair.a->proc->text() + pair.b->proc->text();
  for (Box* box : {pair.b.get(), pair.a.get()}) {
    const bool ok = test::eventually(
        [&] {
          return box->has("/salvos", "\"" + salvo + "\"") && box->has("/nicknames", "\"NA1\"") &&
                 routes_of(*box)["D6"] == cam(other(6));
        },
        15s);
    if (!ok)
      return std::string(box == pair.a.get() ? "A" : "B") + " lacks A's changes: " + box->api("GET", "/salvos").body +
             " " + box->api("GET", "/nicknames").body + " " + nlohmann::json(routes_of(*box)).dump() + "\nA before the kill:\n" + before + "\nA:\n" +
             pair.a->proc->text() + "\nB:\n" + pair.b->proc->text();
  }
  return "";
}

TEST(PairHandOver, TheBoxKilledWhileItStepsDownHandsItsChangesOver) { repeat(10, 5, killed_while_it_steps_down); }

}  // namespace handover
}  // namespace
}  // namespace vestrel
