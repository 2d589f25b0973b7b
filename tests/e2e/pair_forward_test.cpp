// How fast a redundant pair of real processes mirrors what its active box acknowledged: store
// changes reaching the standby before a kill, control-port changes held at a switchover,
// crosspoint forwarding and full pushes keeping up while clients route at full speed.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "control/source_slots.hpp"
#include "support/await.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/tcp_client.hpp"

namespace vestrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TempDir;

// Measures mirroring between two server processes that name each other as peer. FwdPair builds the
// two FwdBox processes and waits until both report in_sync; FullSpeed and Panel then create load
// over HTTP and the Videohub port, and each remembers the last change that was acknowledged. The
// tests kill or promote a box and compare what the other one reports with those remembered values.
// Only acknowledged changes count, so the load must be stopped and its threads joined before the
// final comparison.
constexpr std::string_view kForwardToken = "fwd-token";
const test::Fields kAuth = {{"authorization", "Bearer fwd-token"}, {"content-type", "application/json"}};

// For 3 the result is "D0,D1,D2,LONE". LONE comes last so that output number n on the Videohub
// port is still Dn, which the panel test relies on.
std::string dest_list(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? ",D" : "D") + std::to_string(i);
  return out + ",LONE";
}

// One box of the pair: `dests` destinations D0.. and one more, "LONE".
struct FwdBox {
  // Starts the process at once, when every member it reads has been set. The directory is held by
  // reference and must outlive the box.
  FwdBox(const TempDir& dir, std::string role, std::uint16_t http, std::uint16_t peer, int dests)
      : dir(dir), role(std::move(role)), http(http), peer(peer), vh(test::free_port()), dests(dests) {
    start();
  }
  void start() {
    proc = std::make_unique<test::Process>(test::ProcessOptions{
        .env = {{"AUTH_MODE", "token"},
                {"VESTREL_API_TOKEN", std::string(kForwardToken)},
                {"BIND_ADDR", "127.0.0.1"},
                {"PORT", std::to_string(http)},
                {"NDI_CONFIG_DIR", dir.path().string()},
                {"VESTREL_SIM_SOURCES", "CAM 1=bars,CAM 2=moving"},
                {"VESTREL_DESTINATIONS", dest_list(dests)},
                {"VESTREL_VIDEOHUB", std::to_string(vh)},
                {"VESTREL_ROLE", role},
                {"VESTREL_PEER", "127.0.0.1:" + std::to_string(peer)},
                {"VESTREL_PEER_SECRET", "s3cret"},
                {"NO_COLOR", "1"}}});
  }
  bool up() {
    // The listening line alone is not enough: routes need sources, so it also waits until CAM 2
    // shows up in the list.
    if (!proc->wait_for_line("vestrel listening", 20s)) return false;
    return test::eventually([&] { return get("/sources").body.find("CAM 2") != std::string::npos; });
  }
  test::Reply api(std::string_view method, std::string_view path, std::string_view body = {}) {
    // One connection per call, so a request does not depend on a connection left over from before
    // a switchover.
    test::HttpClient c(http);
    return c.request(method, path, kAuth, body);
  }
  test::Reply get(std::string_view path) { return api("GET", path); }
  bool healthy(std::string_view what) { return get("/healthz").body.find(what) != std::string::npos; }
  std::uint64_t generation() {
    test::HttpClient c(http);
    auto v = nlohmann::json::parse(c.get("/peer/heartbeat", {{"x-peer-secret", "s3cret"}}).body, nullptr, false);
    // An answer that is not JSON, or has no unsigned generation, gives 0, so 0 can also mean a
    // failed read.
    return v.is_object() && v["generation"].is_number_unsigned() ? v["generation"].get<std::uint64_t>() : 0;
  }

  // Refers to FwdPair's da or db, which holds the box's store files; the tests read those files
  // directly.
  const TempDir& dir;
  std::string role;
  std::uint16_t http, peer, vh;
  int dests;
  std::unique_ptr<test::Process> proc;
};

// dest -> current source, from GET /destinations.
std::map<std::string, std::string> routes_of(test::HttpClient& c) {
  std::map<std::string, std::string> out;
  auto list = nlohmann::json::parse(c.get("/destinations", kAuth).body, nullptr, false);
  // A failed or unreadable answer gives an empty map, which polling callers see as "not there
  // yet". Destinations without a current source are left out as well.
  if (!list.is_array()) return out;
  for (const auto& d : list)
    if (d.is_object() && d.contains("current_source") && d["current_source"].is_string())
      out[d.value("dest", "")] = d["current_source"];
  return out;
}

// Primary A and backup B, met and in sync.
struct FwdPair {
  // The ports are crossed: each box listens on its own HTTP port and gets the other's as its peer
  // address.
  explicit FwdPair(int dests = 2)
      : pa(test::free_port()), pb(test::free_port()), a(da, "primary", pa, pb, dests), b(db, "backup", pb, pa, dests) {}
  ::testing::AssertionResult up() {
    if (!a.up()) return ::testing::AssertionFailure() << "A: " << a.proc->text();
    if (!b.up()) return ::testing::AssertionFailure() << "B: " << b.proc->text();
    // Both sides must agree, since one box can report in_sync before the other does.
    if (!test::eventually([&] { return b.healthy(R"("in_sync":true)") && a.healthy(R"("in_sync":true)"); }, 15s))
      return ::testing::AssertionFailure() << "never in sync: " << b.get("/healthz").body;
    return ::testing::AssertionSuccess();
  }
  FwdBox& box(int i) { return i == 0 ? a : b; }
  // The folders and ports are declared ahead of the boxes because members are built in this order:
  // the boxes use them when constructed, and the folders are removed only after both processes are
  // gone.
  TempDir da, db;
  std::uint16_t pa, pb;
  FwdBox a, b;
};

// `n` clients routing D0.. through one box as fast as it answers, each on destinations of its
// own (so its answers come in order), until stopped; the last acknowledged source of each.
class FullSpeed {
 public:
  // Needs clients times dests_each numbered destinations on the box: 4 clients with 8 each cover
  // D0 to D31. LONE is never touched.
  FullSpeed(std::uint16_t port, int clients, int dests_each) {
    for (int c = 0; c < clients; ++c) {
      threads_.emplace_back([this, port, c, dests_each] {
        test::HttpClient http(port);
        for (int n = 0; !stop_; ++n) {
          // Client 1 with 8 destinations sends to D11 at n = 3. The source changes only after a
          // full pass, CAM 2 for n 0 to 7 and CAM 1 for 8 to 15, so each destination gets the
          // other source on its next pass.
          const std::string dest = "D" + std::to_string(c * dests_each + n % dests_each);
          const std::string source = (n / dests_each) % 2 ? "CAM 1" : "CAM 2";
          auto r = http.request("POST", "/route", kAuth, nlohmann::json{{"dest", dest}, {"source", source}}.dump());
          // A refused route is neither counted nor remembered, because the box made no promise
          // about it.
          if (r.status != 200) continue;
          ++acked_;
          std::lock_guard lock(m_);
          last_[dest] = source;
        }
      });
    }
  }
  ~FullSpeed() { stop(); }
  // The flag is looked at between requests, so a request under way is finished and its answer
  // recorded before the join returns. After that last() no longer changes. Calling it again is
  // harmless.
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  // Returns a copy made under the lock, so it can be called while the clients are still writing.
  std::map<std::string, std::string> last() {
    std::lock_guard lock(m_);
    return last_;
  }
  std::size_t acked() const { return acked_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> acked_{0};
  std::mutex m_;
  std::map<std::string, std::string> last_;
  std::vector<std::thread> threads_;
};

// Keeps the order in which the box lists them, each name followed by a comma, as in "Put,Stored,".
// An unreadable answer gives an empty string.
std::string salvo_names(FwdBox& box) {
  std::string out;
  auto list = nlohmann::json::parse(box.get("/salvos").body, nullptr, false);
  if (list.is_array())
    for (const auto& s : list)
      if (s.is_object()) out += s.value("name", "") + ",";
  return out;
}

TEST(PairForward, StoreChangesReachTheStandbyBeforeAKill) {
  FwdPair pair;
  // Only B's side of the meeting is waited for: A meets B when its first store change comes,
  // not at its next interval.
  ASSERT_TRUE(pair.a.up());
  ASSERT_TRUE(pair.b.up());
  ASSERT_TRUE(test::eventually([&] { return pair.b.healthy(R"("in_sync":true)"); }, 10s));
  ASSERT_EQ(pair.a.api("PUT", "/salvos", R"({"name":"Old","routes":[{"dest":"D0","source":"CAM 1"}]})").status, 200u);
  // The short limit is the point of this step: the first change has to arrive within 300 ms.
  ASSERT_TRUE(test::eventually([&] { return salvo_names(pair.b) == "Old,"; }, 300ms));

  // Three salvo changes and two other stores, all acknowledged, then the kill 0.3 s later.
  ASSERT_EQ(pair.a.api("PUT", "/salvos", R"({"name":"Put","routes":[{"dest":"D1","source":"CAM 2"}]})").status, 200u);
  ASSERT_EQ(pair.a.api("POST", "/salvos/store", R"({"name":"Stored"})").status, 200u);
  ASSERT_EQ(pair.a.api("DELETE", "/salvos", R"({"name":"Old"})").status, 200u);
  ASSERT_EQ(pair.a.api("PUT", "/nicknames", R"({"id":"cam-x","nickname":"Wide"})").status, 200u);
  ASSERT_EQ(pair.a.api("POST", "/destinations", R"({"name":"Added"})").status, 200u);
  std::this_thread::sleep_for(300ms);
  // SIGKILL cannot be caught, so A gets no chance to send anything more on its way out. What B has
  // now is all it will have.
  pair.a.proc->signal(SIGKILL);
  ASSERT_TRUE(pair.a.proc->wait_exit());

  auto promoted = pair.b.api("POST", "/failover/promote");
  ASSERT_EQ(promoted.status, 200u) << promoted.body;
  // Old must be missing too: the deletion has to be mirrored as well as the additions.
  EXPECT_EQ(salvo_names(pair.b), "Put,Stored,");
  EXPECT_NE(pair.b.get("/nicknames").body.find("Wide"), std::string::npos);
  EXPECT_NE(pair.b.get("/destinations").body.find("\"Added\""), std::string::npos);
  // The promoted box must have the salvo in its file on disk, not just in the answers it gives.
  EXPECT_NE(test::read_file(pair.db / "vestrel-salvos.json").find("Stored"), std::string::npos);
}

// A Videohub panel that sends its routing blocks to whichever box the test says is active and
// remembers the input of every block that box acknowledged.
class Panel {
 public:
  // The thread is the last member, so everything it uses is initialised before it starts.
  Panel(FwdPair& pair, std::atomic<int>& active, std::size_t output)
      : pair_(pair), active_(active), output_(output), thread_([this] { run(); }) {}
  ~Panel() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // last_ is a plain optional written by the panel's thread, so read it only after stop() has
  // joined that thread. The two counters are atomic and may be read at any time.
  std::optional<std::size_t> last_acked() const { return last_; }
  std::size_t acks() const { return acks_; }
  std::size_t naks() const { return naks_; }

 private:
  void run() {
    std::unique_ptr<test::Client> c;
    int on = -1;
    for (std::size_t n = 0; !stop_; ++n) {
      // Connects again when the test names another box or when the last connection was dropped.
      // The new box is picked up between blocks, so an answer still awaited from the old one is
      // read first.
      if (const int now = active_.load(); now != on || !c) {
        on = now;
        c = std::make_unique<test::Client>(pair_.box(on).vh);
        if (!c->read_until("END PRELUDE:\n\n", 2s)) {
          c.reset();
          std::this_thread::sleep_for(5ms);
          continue;
        }
      }
      // Alternates between inputs 0 and 1, so consecutive blocks ask for different sources. The
      // final input depends on when the panel stops, which is why it has to be remembered.
      const std::size_t input = n % 2;
      if (!c->send("VIDEO OUTPUT ROUTING:\n" + std::to_string(output_) + " " + std::to_string(input) + "\n\n")) {
        c.reset();
        continue;
      }
      // Change notices of other panels' routes come in between: the answer is ACK or NAK.
      for (;;) {
        // No block within 2 s, or a closed connection, ends the wait. The remembered input stays
        // as it was, since nothing was acknowledged.
        auto block = c->read_until("\n\n", 2s);
        if (!block) {
          c.reset();
          break;
        }
        if (*block == "ACK\n\n") {
          last_ = input;
          ++acks_;
          break;
        }
        // A refused block leaves last_ alone. The short pause keeps the panel from spinning on a
        // box that refuses routes until the test names the other one.
        if (*block == "NAK\n\n") {
          ++naks_;
          std::this_thread::sleep_for(1ms);
          break;
        }
      }
    }
  }

  FwdPair& pair_;
  std::atomic<int>& active_;
  std::size_t output_;
  std::atomic<bool> stop_{false};
  std::optional<std::size_t> last_;
  std::atomic<std::size_t> acks_{0}, naks_{0};
  std::thread thread_;
};

TEST(PairForward, PanelChangesAreKeptThroughQuickSwitchovers) {
  FwdPair pair(4);
  ASSERT_TRUE(pair.up());
  // A panel on A numbers the sources; B follows that numbering.
  {
    // The connection is needed only for its greeting and is closed at the end of the block, before
    // the panels start.
    test::Client first(pair.a.vh);
    ASSERT_TRUE(first.read_until("END PRELUDE:\n\n"));
  }
  const std::string slots_file = "vestrel-source-slots.json";
  ASSERT_TRUE(test::eventually([&] {
    auto ids = nlohmann::json::parse(test::read_file(pair.db / slots_file), nullptr, false);
    return ids.is_object() && ids["ids"].size() == 2;
  }, 8s));
  auto ids = nlohmann::json::parse(test::read_file(pair.da / slots_file))["ids"];
  // A slot number must mean the same source on both boxes; otherwise the inputs the panels
  // remember could not be turned into names after a switchover.
  ASSERT_EQ(ids, nlohmann::json::parse(test::read_file(pair.db / slots_file))["ids"]);
  const std::string cam1 = source_id("CAM 1");
  auto name_of = [&](std::size_t slot) { return ids[slot] == cam1 ? "CAM 1" : "CAM 2"; };

  std::atomic<int> active{0};
  std::vector<std::unique_ptr<Panel>> panels;
  for (std::size_t out = 0; out < 4; ++out) panels.push_back(std::make_unique<Panel>(pair, active, out));
  // Every panel must have a few acknowledged routes first, so that the switchovers hit panels
  // already at work.
  ASSERT_TRUE(test::eventually([&] {
    for (auto& p : panels)
      if (p->acks() < 3) return false;
    return true;
  }, 10s));
  for (int round = 0; round < 60; ++round) {
    const int next = 1 - active.load();
    auto r = pair.box(next).api("POST", "/failover/promote");
    ASSERT_EQ(r.status, 200u) << "round " << round << ": " << r.body;
    // The panels are pointed at the new box only after its own answer says it is active. Until
    // then they go on sending to the old one, which is the moment when a change could get lost.
    ASSERT_NE(r.body.find(R"("state":"active")"), std::string::npos) << r.body;
    active = next;
    std::this_thread::sleep_for(40ms);
  }
  for (auto& p : panels) p->stop();

  test::HttpClient on(pair.box(active).http);
  auto routes = routes_of(on);
  std::size_t acks = 0, naks = 0;
  for (std::size_t out = 0; out < 4; ++out) {
    ASSERT_TRUE(panels[out]->last_acked());
    // The comparison is with the last ACK on either box, so a route accepted by the old box just
    // before a switchover must have reached the new one.
    EXPECT_EQ(routes["D" + std::to_string(out)], name_of(*panels[out]->last_acked())) << "output " << out;
    acks += panels[out]->acks();
    naks += panels[out]->naks();
  }
  std::printf("panels: %zu ACKs, %zu NAKs over 60 switchovers\n", acks, naks);
}

// The time from A's 200 for a route on the quiet destination until B reports it.
std::optional<Clock::duration> lone_route_delay(FwdPair& pair, test::HttpClient& on_a, test::HttpClient& on_b,
                                                const std::string& source) {
  auto r = on_a.request("POST", "/route", kAuth, nlohmann::json{{"dest", "LONE"}, {"source", source}}.dump());
  if (r.status != 200) return std::nullopt;
  // The clock starts once A has answered, so the request itself is not measured. The result does
  // include B's GET and the 1 ms pause between polls.
  const auto acked = Clock::now();
  while (Clock::now() - acked < 5s) {
    if (routes_of(on_b)["LONE"] == source) return Clock::now() - acked;
    std::this_thread::sleep_for(1ms);
  }
  (void)pair;
  return std::nullopt;
}

TEST(PairForward, ALoneRouteReachesTheStandbyUnderFullSpeedRoutes) {
  FwdPair pair(32);
  ASSERT_TRUE(pair.up());
  FullSpeed load(pair.pa, 4, 8);
  std::this_thread::sleep_for(500ms);
  test::HttpClient on_a(pair.pa), on_b(pair.pb);
  const auto began = Clock::now();
  const std::size_t acked_before = load.acked();
  int within = 0;
  std::vector<double> delays;
  for (int round = 0; round < 10; ++round) {
    // The source alternates, CAM 2 in round 0 and CAM 1 in round 1. With the same source twice, B
    // would already report it and the delay would look like almost nothing.
    auto d = lone_route_delay(pair, on_a, on_b, round % 2 ? "CAM 1" : "CAM 2");
    // A route that was refused or never arrived counts as 1e9 ms, so it fails the 200 ms limit and
    // stands out in the printed list.
    const double ms = d ? std::chrono::duration<double, std::milli>(*d).count() : 1e9;
    delays.push_back(ms);
    if (ms <= 200) ++within;
    std::this_thread::sleep_for(150ms);
  }
  const double rate = static_cast<double>(load.acked() - acked_before) /
                      std::chrono::duration<double>(Clock::now() - began).count();
  load.stop();
  std::string shown;
  for (double ms : delays) shown += std::to_string(static_cast<int>(ms)) + " ";
  std::printf("lone route delays (ms): %s at %.0f routes/s\n", shown.c_str(), rate);
  EXPECT_EQ(within, 10) << shown;
}

TEST(PairForward, SwitchoversRightAfterFullSpeedRoutesKeepEveryLastRoute) {
  FwdPair pair(16);
  ASSERT_TRUE(pair.up());
  int active = 0;
  for (int round = 0; round < 5; ++round) {
    std::map<std::string, std::string> last;
    {
      FullSpeed load(pair.box(active).http, 4, 4);
      std::this_thread::sleep_for(1500ms);
      // Joined before last() is read, so the map holds the final acknowledged source of each
      // destination and no route is still under way at the promotion.
      load.stop();
      last = load.last();
    }
    const int next = 1 - active;
    auto r = pair.box(next).api("POST", "/failover/promote");
    ASSERT_EQ(r.status, 200u) << r.body;
    active = next;
    test::HttpClient on(pair.box(active).http);
    auto routes = routes_of(on);
    ASSERT_FALSE(last.empty());
    // The routes are read once, without polling: the new active box must hold them all as soon as
    // the promotion has been answered.
    for (const auto& [dest, source] : last) EXPECT_EQ(routes[dest], source) << "round " << round << " " << dest;
    // The box that gave way must have settled as standby before the next round promotes it again.
    ASSERT_TRUE(test::eventually([&] { return pair.box(1 - active).healthy(R"("state":"standby")"); }, 5s));
  }
}

TEST(PairForward, FullPushesGoOnUnderFullSpeedRoutes) {
  FwdPair pair(32);
  ASSERT_TRUE(pair.up());
  const std::uint64_t before = pair.a.generation();
  FullSpeed load(pair.pa, 8, 4);
  std::this_thread::sleep_for(15s);
  // Read while the clients are still routing, so the rise in generation cannot come from a quiet
  // period after the load.
  const std::uint64_t after = pair.a.generation();
  load.stop();
  std::printf("generation %llu -> %llu, %zu routes acknowledged\n", static_cast<unsigned long long>(before),
              static_cast<unsigned long long>(after), load.acked());
  EXPECT_GE(after, before + 2);
  // And the standby caught up with every last route.
  test::HttpClient on_b(pair.pb);
  const auto last = load.last();
  // Polls for up to 5 s, because the standby may still be taking in the last routes when the load
  // stops. One destination with the wrong source is enough to try again.
  EXPECT_TRUE(test::eventually([&] {
    auto routes = routes_of(on_b);
    for (const auto& [dest, source] : last)
      if (routes[dest] != source) return false;
    return true;
  }, 5s));
}

}  // namespace
}  // namespace vestrel
