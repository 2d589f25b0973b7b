// The merge after a split, entry by entry, on two real processes: cut, force a takeover on the
// backup, change both sides, heal; the box that stays active (the backup) decides every entry
// from what each box changed since the state they shared, whatever value it ends on, with one
// WARN per entry both changed. The same again with the losing box killed and restarted during
// the split, and the first heal of fresh pairs settled within the heartbeat's bounds.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "support/split_pair.hpp"

namespace vestrel {
namespace {
// Its own names: this file is compiled in one unit with the other pair tests.
namespace merge {

using namespace std::chrono_literals;
using test::TempDir;
using namespace test::split;

std::string body_of(std::initializer_list<std::pair<const char*, std::string>> members) {
  nlohmann::json v = nlohmann::json::object();
  for (const auto& [k, val] : members) v[k] = val;
  return v.dump();
}

void route(Box& box, const std::string& dest, int camera) {
  const auto r = box.api("POST", "/route", body_of({{"dest", dest}, {"source", cam(camera)}}));
  ASSERT_EQ(r.status, 200u) << dest << " " << r.body;
}
void clear(Box& box, const std::string& dest) {
  const auto r = box.api("POST", "/route/clear", body_of({{"dest", dest}}));
  ASSERT_EQ(r.status, 200u) << dest << " " << r.body;
}
void rename(Box& box, const std::string& from, const std::string& to) {
  const auto r = box.api("PATCH", "/destinations", body_of({{"op", "rename"}, {"from", from}, {"to", to}}));
  ASSERT_EQ(r.status, 200u) << from << " " << r.body;
}
void put_salvo(Box& box, const std::string& name) {
  const auto r = box.api("PUT", "/salvos", R"({"name":")" + name + R"(","routes":[{"dest":"D0","source":"CAM 3"}]})");
  ASSERT_EQ(r.status, 200u) << r.body;
}
void delete_salvo(Box& box, const std::string& name) {
  const auto r = box.api("DELETE", "/salvos", body_of({{"name", name}}));
  ASSERT_EQ(r.status, 200u) << r.body;
}
std::string d(int i) { return "D" + std::to_string(i); }

// One entry of the table: what each side does during the split (A the box that gives way, B
// the promoted one that stays active), and what both boxes hold afterwards. Crosspoints are
// changed on A after its restart when the table runs with one; store changes before it.
struct Case {
  std::string entry;  // the entry the WARN names ("" for none expected)
  std::function<void(Box&)> on_a_stores, on_a_routes, on_b;
  // Destination -> source ("" when cleared) it must end with; absent destinations are gone.
  std::map<std::string, std::string> routes;
  bool conflict = false;
  std::string kept;  // a text the WARN's kept value holds
};

// D9-D12 are switched on A just before the cut: forwarded, so shared though no full push
// followed. Every other destination carries its camera from before the cut.
std::vector<Case> table() {
  return {
      {"D4", {}, [](Box& a) { route(a, "D4", 2); },
       [](Box& b) {
         route(b, "D4", 2);
         route(b, "D4", 1);
       },
       {{"D4", cam(1)}}, true, R"("source":"CAM 1")"},
      {"D6", {}, {},
       [](Box& b) {
         route(b, "D6", 3);
         route(b, "D6", 1);
       },
       {{"D6", cam(1)}}},
      {"D7", {},
       [](Box& a) {
         route(a, "D7", 3);
         route(a, "D7", 2);
       },
       {}, {{"D7", cam(2)}}},
      {"D9", {}, [](Box& a) { clear(a, "D9"); }, {}, {{"D9", ""}}},
      {"D10", {}, {}, [](Box& b) { clear(b, "D10"); }, {{"D10", ""}}},
      {"D11", {}, {}, [](Box& b) { route(b, "D11", 3); }, {{"D11", cam(3)}}},
      {"D12", {}, [](Box& a) { route(a, "D12", 3); }, {}, {{"D12", cam(3)}}},
      {"D2", {}, [](Box& a) { route(a, "D2", 2); }, [](Box& b) { route(b, "D2", 3); }, {{"D2", cam(3)}}, true,
       R"("source":"CAM 3")"},
      {"D15", {}, [](Box& a) { route(a, "D15", 3); }, [](Box& b) { clear(b, "D15"); }, {{"D15", cam(3)}}, true,
       R"("source":"CAM 3")"},
      {"D0", {}, [](Box& a) { route(a, "D0", 3); }, {}, {{"D0", cam(3)}}},
      {"D8", {}, {}, [](Box& b) { route(b, "D8", 3); }, {{"D8", cam(3)}}},
      {"D5", [](Box& a) { rename(a, "D5", "D5-A"); }, {}, [](Box& b) { rename(b, "D5", "D5-B"); },
       {{"D5-B", cam(2)}}, true, "D5-B"},
      {"D13", [](Box& a) { rename(a, "D13", "D13-A"); }, {}, [](Box& b) { route(b, "D13", 3); }, {{"D13-A", cam(3)}}},
      {"D14", {}, [](Box& a) { route(a, "D14", 3); }, [](Box& b) { rename(b, "D14", "D14-B"); }, {{"D14-B", cam(3)}}},
      {"Salvo1", [](Box& a) { put_salvo(a, "Salvo1"); }, {},
       [](Box& b) {
         put_salvo(b, "Salvo1");
         delete_salvo(b, "Salvo1");
       },
       {}, true, "(none)"},
      {"FromA", [](Box& a) { put_salvo(a, "FromA"); }, {}, {}, {}},
  };
}

bool has_salvo(Box& box, const std::string& name) { return box.has("/salvos", "\"" + name + "\""); }

// Every line the merge wrote about `entry`.
std::vector<std::string> warns_of(Box& box, const std::string& entry) {
  std::vector<std::string> out;
  for (const auto& line : box.proc->lines())
    if (line.find("pair merge: both boxes changed") != std::string::npos &&
        line.find("entry=\"" + entry + "\"") != std::string::npos)
      out.push_back(line);
  return out;
}

void run_table(bool restart_loser) {
  SplitPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.start());
  for (int i = 9; i <= 12; ++i) route(*pair.a, d(i), other(i));
  ASSERT_TRUE(test::eventually([&] { return routes_of(*pair.b) == routes_of(*pair.a); }, 5s));
  pair.cut();
  ASSERT_NO_FATAL_FAILURE(pair.promote_b());
  const auto cases = table();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    if (c.on_a_stores) {
      ASSERT_NO_FATAL_FAILURE(c.on_a_stores(*pair.a));
    }
    if (c.on_b) {
      ASSERT_NO_FATAL_FAILURE(c.on_b(*pair.b));
    }
  }
  if (restart_loser) {
    pair.a->kill();
    pair.start_a();
    ASSERT_TRUE(pair.a->listening()) << pair.a->proc->text();
    // It serves as it stopped once its silent peer has had its chance.
    ASSERT_TRUE(test::eventually([&] { return pair.a->api("POST", "/route", route_body(1, before_cut(1))).status == 200u; }, 10s))
        << pair.a->proc->text();
    // A restart keeps no crosspoints: A knows only those it switches from here on.
    for (const auto& [dest, source] : routes_of(*pair.a))
      if (dest.starts_with("D")) {
        EXPECT_TRUE(source.empty() || dest == "D1") << dest << " " << source;
      }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    if (c.on_a_routes) {
      ASSERT_NO_FATAL_FAILURE(c.on_a_routes(*pair.a));
    }
  }

  ASSERT_TRUE(pair.heal_and_settle()) << pair.a->proc->text() << pair.b->proc->text();
  ASSERT_TRUE(test::eventually([&] { return pair.b->said("pair merge: the peer's changes taken"); }, 10s))
      << pair.b->proc->text();

  // What both boxes hold: the table's entries, and the camera from before the cut elsewhere.
  std::map<std::string, std::string> want;
  for (int i = 0; i < kDests; ++i) want[d(i)] = cam(i >= 9 && i <= 12 ? other(i) : before_cut(i));
  for (const std::string gone : {"D5", "D13", "D14"}) want.erase(gone);
  for (const auto& c : cases)
    for (const auto& [dest, source] : c.routes) want[dest] = source;
  for (Box* box : {pair.b.get(), pair.a.get()}) {
    EXPECT_TRUE(test::eventually([&] { return routes_of(*box) == want; }, 10s))
        << "got " << nlohmann::json(routes_of(*box)).dump() << "\nwant " << nlohmann::json(want).dump() << "\n"
        << pair.b->proc->text();
    EXPECT_TRUE(test::eventually([&] { return !has_salvo(*box, "Salvo1") && has_salvo(*box, "FromA"); }, 10s))
        << box->api("GET", "/salvos").body;
    EXPECT_TRUE(has_salvo(*box, "BeforeCut"));
  }
  // One WARN for each entry both boxes changed, naming the kept value; none for the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto lines = warns_of(*pair.b, c.entry);
    if (!c.conflict) {
      EXPECT_TRUE(lines.empty()) << lines.front();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << pair.b->proc->text();
    const std::string kept = lines[0].substr(lines[0].find(" kept="), lines[0].find(" dropped=") - lines[0].find(" kept="));
    EXPECT_NE(kept.find(c.kept), std::string::npos) << lines[0];
  }
  // The clear lost to a route says so.
  const auto d15 = warns_of(*pair.b, "D15");
  ASSERT_EQ(d15.size(), 1u);
  EXPECT_NE(d15[0].find("the peer's route is kept over this box's clear"), std::string::npos) << d15[0];
}

TEST(PairMerge, EveryEntryIsDecidedByWhatEachBoxChanged) { run_table(false); }

TEST(PairMerge, TheRecordsOfTheLosingBoxSurviveItsRestartDuringTheSplit) { run_table(true); }

// A fresh pair started, cut, its backup forced to take over, healed: the time until the backup
// alone is active, or nothing (with both boxes' output) when it never settled.
std::optional<std::chrono::milliseconds> first_heal(std::string& output) {
  TempDir da, db;
  const std::uint16_t pa = test::free_port(), pb = test::free_port();
  test::TcpProxy to_a{pa}, to_b{pb};
  Box a(da, "primary", pa, addr(to_b.port()));
  Box b(db, "backup", pb, addr(to_a.port()));
  auto settled = [&] { return a.state() == "standby" && b.state() == "active"; };
  std::optional<std::chrono::milliseconds> took;
  std::string step = "start";
  if (a.listening() && b.listening() &&
      test::eventually([&] { return a.state() == "active" && b.state() == "standby"; }, 15s)) {
    to_a.cut();
    to_b.cut();
    step = "promote";
    if (const auto r = b.api("POST", "/failover/promote"); r.status == 200u) {
      to_a.heal();
      to_b.heal();
      step = "settle";
      const auto healed = std::chrono::steady_clock::now();
      if (test::eventually(settled, 15s))
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - healed);
    } else {
      step += " answered " + std::to_string(r.status) + " " + r.error;
    }
  }
  output = "failed at " + step + "\n" + a.proc->text() + b.proc->text();
  return took;
}

// Twenty fresh pairs, four at a time: each first heal settles within about a heartbeat (one a
// second) as every later one does, with a second to spare for a loaded machine.
TEST(PairMerge, TheFirstHealOfAFreshPairSettlesWithinAHeartbeat) {
  constexpr auto kHeartbeat = 1s;
  constexpr auto kBound = kHeartbeat + 1s;
  constexpr int kRounds = 20, kAtOnce = 4;
  for (int batch = 0; batch < kRounds / kAtOnce; ++batch) {
    std::vector<std::optional<std::chrono::milliseconds>> took(kAtOnce);
    std::vector<std::string> output(kAtOnce);
    std::vector<std::thread> pairs;
    for (int i = 0; i < kAtOnce; ++i) pairs.emplace_back([&, i] { took[i] = first_heal(output[i]); });
    for (auto& t : pairs) t.join();
    for (int i = 0; i < kAtOnce; ++i) {
      SCOPED_TRACE(batch * kAtOnce + i);
      ASSERT_TRUE(took[i]) << output[i];
      EXPECT_LT(*took[i], kBound) << took[i]->count() << " ms\n" << output[i];
    }
  }
}

}  // namespace merge
}  // namespace
}  // namespace vestrel
