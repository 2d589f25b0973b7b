// A randomized soak of the merge after a split, run by scripts/soak-pair (skipped unless
// VESTREL_SOAK_SECONDS is set): cut the pair, force a takeover (sometimes back again), change
// both sides at random (routes, clears, salvos, renames, destinations deleted and created
// again), heal (now and then killing -9 the box that gives way the moment it says it steps
// down, and starting it again, or stopping it for 7 s there), route on the box that stays
// active the moment it hears the other, and check
// every merged entry on it against the rule: changed on one side only, that side's value; on
// both, the staying box's (a clear against a route keeps the route); on neither, the shared
// one. A destination and its crosspoint are one entry while it is there on one side only.
// Prints the merges, the entries checked and the entries wrong.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "support/split_pair.hpp"

namespace vestrel {
namespace {
// Its own names: this file is compiled in one unit with the other pair tests.
namespace soak {

using namespace std::chrono_literals;
using test::TempDir;
using namespace test::split;

// One side's view during a split: the name each destination has now (by the name it had in the
// shared state), its crosspoints and salvos, and what it changed.
struct Side {
  std::map<std::string, std::string> name;       // identity -> current name
  std::map<std::string, std::string> source;     // identity -> source ("" cleared)
  std::map<std::string, std::string> salvo;      // salvo -> routes text ("" absent)
  std::set<std::string> gone;                    // identities without a destination now
  std::set<std::string> renamed, routed, salvos;  // what it changed
  std::set<std::string> existence;               // deleted or created again
};

struct Shared {
  std::map<std::string, std::string> name, source, salvo;
  std::set<std::string> gone;
};

std::string salvo_body(const std::string& name, const std::string& camera) {
  return R"({"name":")" + name + R"(","routes":[{"dest":"D0","source":")" + camera + R"("}]})";
}

// The box's salvos as name -> the source of their one route.
std::map<std::string, std::string> salvos_of(Box& box) {
  std::map<std::string, std::string> out;
  auto list = nlohmann::json::parse(box.api("GET", "/salvos").body, nullptr, false);
  if (!list.is_array()) return out;
  for (const auto& s : list) {
    const auto& routes = s["routes"];
    out[s["name"].get<std::string>()] = routes.empty() ? "" : routes[0]["source"].get<std::string>();
  }
  return out;
}

// Now, as the boxes' log lines show it: the soak's own steps set beside their lines.
std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  return text;
}

// What a box's process is doing when a heal does not settle: its state, each thread's state and
// wait channel, and the threads' stacks where gdb is on the PATH.
std::string process_report(const char* name, Box& box) {
  const std::string proc = "/proc/" + std::to_string(box.proc->pid());
  std::string out = std::string(name) + ": " + test::read_file(proc + "/stat");
  std::error_code ec;
  // Threads come and go meanwhile: the walk stops at an error rather than throwing.
  for (std::filesystem::directory_iterator it(proc + "/task", ec), end; !ec && it != end; it.increment(ec)) {
    const auto& task = *it;
    const std::string stat = test::read_file(task.path() / "stat");
    const auto close = stat.rfind(')');
    // "tid (name) state", the state the one letter after the name.
    out += "  thread " + (close == std::string::npos ? task.path().filename().string() : stat.substr(0, close + 3)) +
           " wchan " + test::read_file(task.path() / "wchan") + "\n";
  }
  if (std::system("command -v gdb >/dev/null 2>&1") != 0) return out;
  const std::string gdb = "timeout 60 gdb -p " + std::to_string(box.proc->pid()) + " -batch -ex 'thread apply all bt' 2>&1";
  if (std::FILE* f = ::popen(gdb.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

class Soak {
 public:
  explicit Soak(unsigned seed) : rng_(seed) {}
  std::mt19937& rng() { return rng_; }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // Random changes on one side, each acknowledged (200) before the next.
  void change(Box& box, Side& side, char tag, int count) {
    for (int i = 0; i < count; ++i) {
      const std::string id = "D" + std::to_string(pick(kDests));
      const std::string& name = side.name[id];
      const int kind = pick(8);
      if (side.gone.contains(id)) {
        // Only a destination that is there can be changed; now and then it comes back.
        if (kind != 7) continue;
        const auto r = box.api("POST", "/destinations", R"({"name":")" + name + R"("})");
        if (r.status == 200u || r.status == 201u) {
          side.gone.erase(id);
          side.source[id] = "";
          side.existence.insert(id);
        }
        continue;
      }
      switch (kind) {
        case 6:
        case 7:
          // Deleted now and then, rarely enough that most stay.
          if (pick(3) != 0) break;
          if (box.api("DELETE", "/destinations", R"({"dest":")" + name + R"("})").status == 200u) {
            side.gone.insert(id);
            side.source[id] = "";
            side.existence.insert(id);
          }
          break;
        case 0:
        case 1:
        case 2: {
          const std::string camera = cam(1 + pick(3));
          if (box.api("POST", "/route", R"({"dest":")" + name + R"(","source":")" + camera + R"("})").status == 200u) {
            side.source[id] = camera;
            side.routed.insert(id);
          }
          break;
        }
        case 3:
          if (box.api("POST", "/route/clear", R"({"dest":")" + name + R"("})").status == 200u) {
            side.source[id] = "";
            side.routed.insert(id);
          }
          break;
        case 4: {
          // Saving what is there already, or deleting what is not, is a change all the same.
          const std::string salvo = "S" + std::to_string(pick(4));
          const std::string value = pick(2) == 0 ? cam(1 + pick(3)) : "";
          const auto r = value.empty() ? box.api("DELETE", "/salvos", R"({"name":")" + salvo + R"("})")
                                       : box.api("PUT", "/salvos", salvo_body(salvo, value));
          if (r.status == 200u) {
            side.salvo[salvo] = value;
            side.salvos.insert(salvo);
          }
          break;
        }
        case 5: {
          const std::string to = id + "-" + tag + std::to_string(++renames_);
          if (box.api("PATCH", "/destinations", R"({"op":"rename","from":")" + name + R"(","to":")" + to + R"("})").status ==
              200u) {
            side.name[id] = to;
            side.renamed.insert(id);
          }
          break;
        }
      }
    }
  }

 private:
  std::mt19937 rng_;
  int renames_ = 0;
};

TEST(PairSoak, EveryMergedEntryFollowsTheRule) {
  const char* seconds = std::getenv("VESTREL_SOAK_SECONDS");
  if (!seconds) GTEST_SKIP() << "run by scripts/soak-pair";
  const auto budget = std::chrono::seconds(std::strtoul(seconds, nullptr, 10));
  const char* seed_text = std::getenv("VESTREL_SOAK_SEED");
  const unsigned seed = seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : std::random_device{}();
  Soak soak(seed);

  SplitPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.start());
  Shared shared;
  for (int i = 0; i < kDests; ++i) {
    const std::string id = "D" + std::to_string(i);
    shared.name[id] = id;
    shared.source[id] = cam(before_cut(i));
  }
  for (const auto& [name, source] : salvos_of(*pair.a)) shared.salvo[name] = source;
  std::size_t heal_routes = 0, heal_refused = 0, merge_waits = 0, kills = 0, stops = 0;
  unsigned long longest_wait = 0;
  // Which box is active now: a or b.
  Box* active = pair.a.get();
  Box* standby = pair.b.get();
  std::size_t merges = 0, checked = 0, wrong = 0;
  const auto until = std::chrono::steady_clock::now() + budget;
  // This heal's steps, at the time each was taken, for a heal that does not settle.
  std::string steps;
  auto step = [&](Box* box, std::string_view what) {
    steps += utc_now() + " " + std::string(what) + (box ? (box == pair.a.get() ? " A" : " B") : "") + "\n";
  };
  while (std::chrono::steady_clock::now() < until) {
    steps.clear();
    step(nullptr, "cut");
    pair.cut();
    // The standby takes over; now and then the other box is promoted again after it, so that
    // either box may be the one that stays.
    step(standby, "promote");
    ASSERT_EQ(standby->api("POST", "/failover/promote").status, 200u);
    Box* stays = standby;
    Box* loses = active;
    Side s_stays{shared.name, shared.source, shared.salvo, shared.gone, {}, {}, {}, {}};
    Side s_loses = s_stays;
    const bool back_again = soak.pick(3) == 0;
    soak.change(*stays, s_stays, stays == pair.a.get() ? 'a' : 'b', 4 + soak.pick(8));
    soak.change(*loses, s_loses, loses == pair.a.get() ? 'a' : 'b', 4 + soak.pick(8));
    if (back_again) {
      step(loses, "promote again");
      ASSERT_EQ(loses->api("POST", "/failover/promote").status, 200u);
    }
    const std::size_t said_a = pair.a->proc->lines().size(), said_b = pair.b->proc->lines().size();
    step(nullptr, "heal");
    pair.heal();
    // Now and then the box that gives way is killed -9 the moment it says so and started
    // again, or stopped there for 7 s: what it hands over is merged all the same, by the rule.
    int fault = soak.pick(4);
    if (const char* only = std::getenv("VESTREL_SOAK_FAULT"); only && std::string_view(only) == "stop") fault = 1;
    std::optional<std::pair<Box*, bool>> stopped;  // the box stopped, and whether it is pair.a
    if (fault < 2) {
      Box* goer = nullptr;
      test::eventually(
          [&] {
            for (Box* box : {pair.a.get(), pair.b.get()}) {
              const auto lines = box->proc->lines();
              for (std::size_t i = box == pair.a.get() ? said_a : said_b; i < lines.size(); ++i)
                if (lines[i].find("this box steps down") != std::string::npos) goer = box;
            }
            return goer != nullptr;
          },
          10s);
      if (goer && fault == 0) {
        const bool is_a = goer == pair.a.get();
        step(goer, "SIGKILL");
        goer->kill();
        is_a ? pair.start_a() : pair.start_b();
        Box* back = is_a ? pair.a.get() : pair.b.get();
        ASSERT_TRUE(back->listening()) << back->proc->text();
        if (stays == goer) stays = back;
        if (loses == goer) loses = back;
        ++kills;
      } else if (goer) {
        step(goer, "SIGSTOP");
        goer->proc->signal(SIGSTOP);
        stopped = std::make_pair(goer, goer == pair.a.get());
        ++stops;
      }
    }
    // The box that stays routes the moment the log names it, while the other gives way and
    // while the merge runs.
    Box* heard = fault == 0 ? nullptr : pair.first_to_settle(said_a, said_b, 10s);
    // The stopped box cannot be the one that stays (it said it gives way); routed on, it would
    // hold each route's caller for the client's limit while it stays stopped.
    if (heard && stopped && heard == stopped->first) {
      ADD_FAILURE() << "the box stopped at its step-down also said it stays";
      heard = nullptr;
    }
    if (heard) {
      step(heard, "routes at the heal on");
      Side& side = heard == stays ? s_stays : s_loses;
      for (int n = 1 + soak.pick(4); n > 0; --n) {
        const std::string id = "D" + std::to_string(soak.pick(kDests));
        if (side.gone.contains(id)) continue;
        const std::string camera = cam(1 + soak.pick(3));
        const auto r = heard->api("POST", "/route", R"({"dest":")" + side.name[id] + R"(","source":")" + camera + R"("})");
        ++heal_routes;
        if (r.status != 200u) {
          // Refused is allowed (not acknowledged, nothing to keep); never a 200 that is lost.
          ++heal_refused;
          std::cout << "soak: a route at the heal refused: " << r.status << " " << r.body << std::endl;
          continue;
        }
        side.source[id] = camera;
        side.routed.insert(id);
      }
    }
    if (stopped) {
      std::this_thread::sleep_for(7s);
      step(stopped->first, "SIGCONT");
      stopped->first->proc->signal(SIGCONT);
    }
    // The pair's rule names the box that stays (two promotions in one cut may tie their counts,
    // and the primary then stays): the merge rule is checked from there.
    ASSERT_TRUE(test::eventually(
        [&] {
          const std::string s = stays->state(), l = loses->state();
          return (s == "active" && l == "standby") || (s == "standby" && l == "active");
        },
        20s))
        << "the heal did not settle (staying box " << (stays == pair.a.get() ? "A" : "B") << "):\n"
        << steps << process_report("A", *pair.a) << process_report("B", *pair.b) << "A:\n"
        << pair.a->proc->text() << "B:\n"
        << pair.b->proc->text();
    if (stays->state() == "standby") {
      std::swap(stays, loses);
      std::swap(s_stays, s_loses);
    }
    if (heard && heard != stays) ADD_FAILURE() << "the box that said it stays gave way";
    ++merges;
    // How long the changes that met the merge waited for it.
    {
      const auto lines = stays->proc->lines();
      for (std::size_t i = stays == pair.a.get() ? said_a : said_b; i < lines.size(); ++i) {
        const auto at = lines[i].find("a change waited for the pair merge waited_ms=");
        if (at == std::string::npos) continue;
        const unsigned long ms = std::strtoul(lines[i].c_str() + at + 45, nullptr, 10);
        ++merge_waits;
        longest_wait = std::max(longest_wait, ms);
      }
    }

    // The rule, entry by entry.
    Shared want;
    auto decide = [](bool mine, bool theirs, const std::string& m, const std::string& t) {
      if (!theirs || m == t) return m;
      if (!mine) return t;
      return m;
    };
    for (const auto& [id, _] : shared.name) {
      // A destination's existence, its name and its crosspoint; deleting or creating it again
      // changes all three.
      const bool here_s = !s_stays.gone.contains(id), here_l = !s_loses.gone.contains(id);
      const bool dest_s = s_stays.renamed.contains(id) || s_stays.existence.contains(id);
      const bool dest_l = s_loses.renamed.contains(id) || s_loses.existence.contains(id);
      const bool xp_s = s_stays.routed.contains(id) || s_stays.existence.contains(id);
      const bool xp_l = s_loses.routed.contains(id) || s_loses.existence.contains(id);
      const std::string& m = s_stays.source[id];
      const std::string& t = s_loses.source[id];
      if (here_s != here_l) {
        // There on one side only: one entry, the crosspoint of the side that has it part of it.
        const bool ch_s = dest_s || (here_s && xp_s), ch_l = dest_l || (here_l && xp_l);
        const bool stays_side = !ch_l || ch_s;
        const Side& from = stays_side ? s_stays : s_loses;
        want.name[id] = from.name.at(id);
        want.source[id] = from.source.at(id);
        if (stays_side ? !here_s : !here_l) want.gone.insert(id);
        continue;
      }
      if (!here_s) {
        want.name[id] = s_stays.name[id];
        want.source[id] = "";
        want.gone.insert(id);
        continue;
      }
      want.name[id] = decide(dest_s, dest_l, s_stays.name[id], s_loses.name[id]);
      const bool both = xp_s && xp_l;
      want.source[id] = both && m.empty() && !t.empty() ? t : decide(xp_s, xp_l, m, t);
    }
    std::set<std::string> salvo_names;
    for (const auto& side : {&s_stays, &s_loses})
      for (const auto& [name, _] : side->salvo) salvo_names.insert(name);
    for (const auto& name : salvo_names) {
      const std::string v = decide(s_stays.salvos.contains(name), s_loses.salvos.contains(name), s_stays.salvo[name],
                                   s_loses.salvo[name]);
      if (!v.empty()) want.salvo[name] = v;
    }
    std::map<std::string, std::string> want_routes;
    for (const auto& [id, name] : want.name)
      if (!want.gone.contains(id)) want_routes[name] = want.source[id];
    // Both boxes hold the merged state once the standby has its mirror.
    const bool synced = test::eventually(
        [&] { return routes_of(*stays) == want_routes && salvos_of(*stays) == want.salvo && routes_of(*loses) == want_routes; },
        15s);
    const auto routes = routes_of(*stays);
    const auto salvos = salvos_of(*stays);
    // What went into an entry the box got wrong, and what the merge said.
    auto why = [&](const std::string& id) {
      std::string out = " (staying box " + std::string(stays == pair.a.get() ? "A" : "B") + ": ";
      for (const auto* side : {&s_stays, &s_loses}) {
        out += side->name.at(id) + (side->renamed.contains(id) ? " renamed" : "") +
               (side->gone.contains(id) ? " gone" : "") + (side->existence.contains(id) ? " deleted/created" : "") + " " +
               side->source.at(id) + (side->routed.contains(id) ? " routed" : "") + "; ";
      }
      for (const auto& line : stays->proc->lines())
        if (line.find("pair merge") != std::string::npos) out += "\n  " + line.substr(line.find("pair merge"));
      // Both boxes' whole output, once.
      if (wrong == 1) out += "\nthe heal's steps:\n" + steps + "staying box:\n" + stays->proc->text() + "\nother box:\n" + loses->proc->text();
      return out + ")";
    };
    for (const auto& [id, name] : want.name) {
      ++checked;
      const bool gone = want.gone.contains(id);
      const std::string& source = want.source[id];
      auto it = routes.find(name);
      if (gone ? it != routes.end() : (it == routes.end() || it->second != source)) {
        ++wrong;
        ADD_FAILURE() << "merge " << merges << " seed " << seed << ": " << name << " holds "
                      << (it == routes.end() ? "(gone)" : it->second) << ", want " << (gone ? "(gone)" : source) << why(id);
      }
    }
    for (const auto& name : salvo_names) {
      ++checked;
      auto it = salvos.find(name);
      auto w = want.salvo.find(name);
      const bool same = (it == salvos.end()) == (w == want.salvo.end()) && (it == salvos.end() || it->second == w->second);
      if (!same) {
        ++wrong;
        ADD_FAILURE() << "merge " << merges << " seed " << seed << ": salvo " << name << " holds "
                      << (it == salvos.end() ? "(none)" : it->second) << ", want "
                      << (w == want.salvo.end() ? "(none)" : w->second) << " (staying " << s_stays.salvo[name]
                      << (s_stays.salvos.contains(name) ? " changed" : "") << ", other " << s_loses.salvo[name]
                      << (s_loses.salvos.contains(name) ? " changed" : "") << ")";
      }
    }
    if (!synced) ADD_FAILURE() << "the standby did not follow: " << nlohmann::json(routes_of(*loses)).dump();
    // The next cut comes once the staying box has seen its merged state taken ("in_sync"): from
    // then on the two share it, as an operator reads from /healthz.
    if (!test::eventually([&] { return stays->health().value("in_sync", false); }, 15s))
      ADD_FAILURE() << "the staying box never saw the standby in sync";
    // The merged state is what the two share from here on.
    shared.name = want.name;
    shared.source = want.source;
    shared.salvo = want.salvo;
    shared.gone = want.gone;
    active = stays;
    standby = loses;
  }
  std::cout << "soak: seed=" << seed << " merges=" << merges << " entries_checked=" << checked
            << " entries_wrong=" << wrong << " heal_routes=" << heal_routes << " heal_refused=" << heal_refused
            << " merge_waits=" << merge_waits << " longest_wait_ms=" << longest_wait << " kills_at_step_down=" << kills
            << " stops_at_step_down=" << stops << std::endl;
  EXPECT_EQ(wrong, 0u);
}

}  // namespace soak
}  // namespace
}  // namespace vestrel
