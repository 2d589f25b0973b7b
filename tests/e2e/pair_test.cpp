// A redundant pair of real processes on loopback, each with its own store folder and simulated
// network: a standby taking pushes, an active box keeping its standby in step, promotion and a
// takeover after the active box was killed.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "control/source_slots.hpp"
#include "support/await.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/tcp_client.hpp"

namespace vestrel {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

constexpr std::string_view kToken = "e2e-token";

struct Box {
  Box(const TempDir& dir, std::string role, std::uint16_t http, std::string peer, std::map<std::string, std::string> extra = {})
      : http(http), swp(test::free_port()), vh(test::free_port()) {
    std::map<std::string, std::string> env = {{"AUTH_MODE", "token"},
                                              {"VESTREL_API_TOKEN", std::string(kToken)},
                                              {"BIND_ADDR", "127.0.0.1"},
                                              {"PORT", std::to_string(http)},
                                              {"NDI_CONFIG_DIR", dir.path().string()},
                                              {"VESTREL_SIM_SOURCES", "CAM 1=bars,CAM 2=moving"},
                                              {"VESTREL_DESTINATIONS", "D0,D1"},
                                              {"VESTREL_SWP08", std::to_string(swp)},
                                              {"VESTREL_VIDEOHUB", std::to_string(vh)},
                                              {"VESTREL_ROLE", role},
                                              {"VESTREL_PEER", peer},
                                              {"VESTREL_PEER_SECRET", "s3cret"},
                                              {"NO_COLOR", "1"}};
    for (auto& [k, v] : extra) env[k] = v;
    proc = std::make_unique<test::Process>(test::ProcessOptions{.env = env});
  }
  bool up() {
    if (!proc->wait_for_line("vestrel listening", 20s)) return false;
    return test::eventually([&] { return get("/sources").body.find("CAM 2") != std::string::npos; });
  }
  test::Reply call(std::string_view method, std::string_view path, std::string_view body, test::Fields headers) {
    test::HttpClient c(http);
    headers.push_back({"content-type", "application/json"});
    return c.request(method, path, headers, body);
  }
  test::Reply api(std::string_view method, std::string_view path, std::string_view body = {}) {
    return call(method, path, body, {{"authorization", "Bearer " + std::string(kToken)}});
  }
  test::Reply get(std::string_view path) { return api("GET", path); }
  test::Reply peer(std::string_view method, std::string_view path, std::string_view body = {}) {
    return call(method, path, body, {{"x-peer-secret", "s3cret"}});
  }
  std::unique_ptr<test::WsClient> events() {
    return test::WsClient::connect(http, "/ws", {{"authorization", "Bearer " + std::string(kToken)}});
  }
  std::uint16_t http, swp, vh;
  std::unique_ptr<test::Process> proc;
};

std::string addr(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The next event of that name, skipping others.
std::optional<std::string> next_event(test::WsClient& ws, std::string_view name, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto m = ws.read(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!m) return std::nullopt;
    if (m->find("\"event\":\"" + std::string(name) + "\"") != std::string::npos) return m;
  }
  return std::nullopt;
}

TEST(Pair, StandbyTakesAPushedMirror) {
  TempDir dir;
  // Its peer is a port where nobody listens: only the test pushes to it.
  Box b(dir, "backup", test::free_port(), addr(test::free_port()), {{"NDI_DISCOVERY_SERVER", "192.168.7.7:5959"}});
  ASSERT_TRUE(b.up()) << b.proc->text();
  EXPECT_EQ(b.call("GET", "/peer/heartbeat", "", {}).body, R"({"error":"peer auth"})");
  auto beat = nlohmann::json::parse(b.peer("GET", "/peer/heartbeat").body);
  EXPECT_EQ(beat["generation"], 0);
  EXPECT_EQ(beat["promotions"], 0);
  EXPECT_EQ(beat["state"], "standby");
  EXPECT_EQ(beat["role"], "backup");
  EXPECT_EQ(beat["boot"].get<std::string>().size(), 36u);
  // The secret header is compared exactly as sent after its separating space; the bearer
  // token is trimmed. The header lines are written as they stand.
  const std::vector<std::pair<std::string, unsigned>> credentials = {
      {"x-peer-secret:  s3cret", 401u},
      {"x-peer-secret: s3cret ", 401u},
      {"X-Peer-Secret:s3cret", 200u},
      {"x-peer-secret: s3cret\r\nx-peer-secret:  s3cret", 200u},
      {"authorization: Bearer  s3cret ", 200u},
      {"authorization: BEARER s3cret", 401u},
  };
  for (const auto& [line, status] : credentials) {
    test::HttpClient c(b.http);
    ASSERT_TRUE(c.send_raw("GET /peer/heartbeat HTTP/1.1\r\nhost: x\r\n" + line + "\r\n\r\n"));
    EXPECT_EQ(c.read_reply().status, status) << line;
  }

  test::Client swp(b.swp);
  ASSERT_TRUE(test::swp08_ready(swp));
  auto ws = b.events();
  ASSERT_TRUE(ws);
  const std::string cam1 = source_id("CAM 1");
  const std::string body = R"({"access":{"discovery_server":"10.9.9.9:5959","external_sources":[],"recv_groups":[],"send_groups":["public"]},"crosspoints":[{"dest":"D0","source":"CAM 1"},{"dest":"D1"}],"destinations":["D0","D1",")" +
                           std::string(65, 'x') + R"("],"generation":7,"nicknames":{},"salvos":[],"source_slots":{"ids":[")" + cam1 +
                           R"("]}})";
  auto r = b.peer("POST", "/peer/state", body);
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"generation":7,"ok":true})");
  EXPECT_EQ(nlohmann::json::parse(b.peer("GET", "/peer/heartbeat").body)["generation"], 7);
  auto routed = next_event(*ws, "routed");
  ASSERT_TRUE(routed);
  EXPECT_EQ(*routed, R"({"event":"routed","dest":"D0","source":"CAM 1"})");
  EXPECT_EQ(swp.read(11), test::hex("10 02 04 00 00 00 00 05 F7 10 03"));
  EXPECT_TRUE(b.proc->wait_for_line("peer mirror: invalid entry dropped", 2s));
  EXPECT_NE(b.get("/access/config").body.find("192.168.7.7:5959"), std::string::npos);

  // The same again: accepted, nothing announced, no file rewritten.
  const auto slots_time = std::filesystem::last_write_time(dir / "vestrel-source-slots.json");
  const auto dests_time = std::filesystem::last_write_time(dir / "vestrel-destinations.json");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(b.peer("POST", "/peer/state", body).status, 200u);
  EXPECT_FALSE(next_event(*ws, "routed", 300ms));
  EXPECT_EQ(std::filesystem::last_write_time(dir / "vestrel-source-slots.json"), slots_time);
  EXPECT_EQ(std::filesystem::last_write_time(dir / "vestrel-destinations.json"), dests_time);
  EXPECT_TRUE(swp.silent());

  // A clear.
  EXPECT_EQ(b.peer("POST", "/peer/route", R"({"dest":"D0"})").body, R"({"ok":true})");
  EXPECT_EQ(next_event(*ws, "routed"), R"({"event":"routed","dest":"D0","source":null})");

  // Turned primary through the settings: the engine advertises again.
  auto s = b.api("GET", "/settings");
  auto settings = nlohmann::json::parse(s.body)["settings"];
  settings["failover"]["role"] = "primary";
  auto put = b.api("PUT", "/settings", settings.dump());
  EXPECT_EQ(put.status, 200u) << put.body;
  EXPECT_TRUE(b.proc->wait_for_line(
      "advertising resumed: routing crosspoints re-asserted + DA bank up (warm attached / cold spawned)", 5s));
  // The new role meets the peer by the start-up rule: nobody answers, so the primary is active.
  EXPECT_TRUE(test::eventually([&] { return b.get("/healthz").body.find(R"("state":"active")") != std::string::npos; }, 5s));
  auto refused = b.peer("POST", "/peer/state", body);
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.body, R"({"error":"this box is active; refusing a mirror push"})");
}

TEST(Pair, ActiveBoxKeepsItsStandbyInStepAndHandsOver) {
  TempDir da, db;
  const std::uint16_t pa = test::free_port(), pb = test::free_port();
  Box a(da, "primary", pa, addr(pb));
  ASSERT_TRUE(a.up()) << a.proc->text();
  Box b(db, "backup", pb, addr(pa));
  ASSERT_TRUE(b.up()) << b.proc->text();
  // A numbers its sources for a panel; the next full push carries the numbering to B.
  test::Client vh(a.vh);
  ASSERT_TRUE(vh.read_until("END PRELUDE:\n\n"));
  ASSERT_TRUE(test::eventually([&] { return test::read_file(db / "vestrel-source-slots.json").find(source_id("CAM 2")) != std::string::npos; }, 8s));
  test::Client swp(b.swp);
  ASSERT_TRUE(test::swp08_ready(swp));
  auto slots = nlohmann::json::parse(test::read_file(db / "vestrel-source-slots.json"))["ids"];
  const std::size_t cam2 = slots[0] == source_id("CAM 2") ? 0 : 1;

  EXPECT_EQ(a.api("POST", "/route", R"({"dest":"D0","source":"CAM 2"})").status, 200u);
  EXPECT_TRUE(test::eventually([&] { return b.get("/destinations").body.find("CAM 2") != std::string::npos; }, 1s));
  auto msg = swp.read(11);
  ASSERT_TRUE(msg);
  EXPECT_EQ(static_cast<unsigned char>((*msg)[2]), 0x04);
  EXPECT_EQ(static_cast<unsigned char>((*msg)[6]), cam2);

  auto promoted = b.api("POST", "/failover/promote");
  EXPECT_EQ(promoted.status, 200u);
  EXPECT_NE(promoted.body.find(R"("peer_addr":")" + addr(pa) + R"(")"), std::string::npos);
  EXPECT_NE(promoted.body.find(R"("role":"backup","state":"active"},"ok":true)"), std::string::npos) << promoted.body;
  EXPECT_TRUE(a.proc->wait_for_line("failover: demoted to standby (advertising suspended)", 5s));
  EXPECT_TRUE(b.proc->wait_for_line("promote: peer confirmed step-down", 5s));
  EXPECT_EQ(a.call("POST", "/peer/demote", "", {{"x-peer-secret", "wrong"}}).body, R"({"error":"peer auth"})");
}

TEST(Pair, TakeoverAfterTheActiveBoxDied) {
  TempDir da, db;
  const std::uint16_t pa = test::free_port(), pb = test::free_port();
  Box a(da, "primary", pa, addr(pb));
  ASSERT_TRUE(a.up());
  Box b(db, "backup", pb, addr(pa));
  ASSERT_TRUE(b.up());
  EXPECT_EQ(a.api("POST", "/route", R"({"dest":"D0","source":"CAM 1"})").status, 200u);
  EXPECT_EQ(a.api("POST", "/route", R"({"dest":"D1","source":"CAM 2"})").status, 200u);
  std::this_thread::sleep_for(1s);
  const std::string before = b.get("/destinations").body;
  a.proc->signal(SIGKILL);
  ASSERT_TRUE(test::eventually([&] { return b.get("/healthz").body.find(R"("peer_up":false)") != std::string::npos; }, 7s));
  EXPECT_EQ(b.api("POST", "/failover/promote").status, 200u);
  EXPECT_TRUE(b.proc->wait_for_line("promote: peer step-down not confirmed \u2014 forced takeover", 5s));
  EXPECT_TRUE(b.proc->wait_for_line("failover: promoted to active (advertising resumed, crosspoints re-asserted)", 5s));
  auto dests = nlohmann::json::parse(b.get("/destinations").body);
  EXPECT_NE(dests.dump().find("CAM 1"), std::string::npos) << before << "\n" << dests.dump() << b.proc->text();
  EXPECT_NE(dests.dump().find("CAM 2"), std::string::npos);
  EXPECT_TRUE(test::eventually([&] { return b.get("/sources").body.find("(D1)") != std::string::npos; }, 5s));
}

// Sixteen destinations, as a small installation has.
std::map<std::string, std::string> sixteen(std::map<std::string, std::string> extra = {}) {
  std::string dests;
  for (int i = 0; i < 16; ++i) dests += (i ? ",D" : "D") + std::to_string(i);
  extra["VESTREL_DESTINATIONS"] = dests;
  return extra;
}

// Destination -> current source ("" when cleared).
std::map<std::string, std::string> routes_of(Box& box) {
  std::map<std::string, std::string> out;
  auto list = nlohmann::json::parse(box.get("/destinations").body, nullptr, false);
  if (!list.is_array()) return out;
  for (const auto& d : list) {
    const auto& s = d["current_source"];
    out[d["dest"].get<std::string>()] = s.is_string() ? s.get<std::string>() : "";
  }
  return out;
}

std::size_t routed(const std::map<std::string, std::string>& routes) {
  std::size_t n = 0;
  for (const auto& [d, s] : routes) n += !s.empty();
  return n;
}

std::string state_of(Box& box) {
  auto h = nlohmann::json::parse(box.get("/healthz").body, nullptr, false);
  return h.is_object() ? h["failover"].value("state", "") : "";
}

bool in_sync(Box& box) {
  auto h = nlohmann::json::parse(box.get("/healthz").body, nullptr, false);
  return h.is_object() && h["failover"].value("in_sync", false);
}

void route_all(Box& box) {
  for (int i = 0; i < 16; ++i) {
    const std::string body = R"({"dest":"D)" + std::to_string(i) + R"(","source":"CAM )" + std::to_string(1 + i % 2) + R"("})";
    ASSERT_EQ(box.api("POST", "/route", body).status, 200u);
  }
}

constexpr std::string_view kSyncFailed = "peer sync task failed";

// Primary A and backup B with sixteen destinations, all routed on A and mirrored on B.
struct RoutedPair {
  TempDir da, db;
  std::uint16_t pa = test::free_port(), pb = test::free_port();
  std::unique_ptr<Box> a, b;
  void start() {
    a = std::make_unique<Box>(da, "primary", pa, addr(pb), sixteen());
    ASSERT_TRUE(a->up()) << a->proc->text();
    b = std::make_unique<Box>(db, "backup", pb, addr(pa), sixteen());
    ASSERT_TRUE(b->up()) << b->proc->text();
    route_all(*a);
    ASSERT_TRUE(test::eventually([&] { return routed(routes_of(*b)) == 16 && routes_of(*b) == routes_of(*a); }, 8s));
  }
  void kill_a() {
    a->proc->signal(SIGKILL);
    a->proc->wait_exit();
  }
  // On its own folder and port; the control ports are the ones its settings file keeps.
  void restart_a() {
    const std::uint16_t swp = a->swp, vh = a->vh;
    a = std::make_unique<Box>(da, "primary", pa, addr(pb), sixteen());
    a->swp = swp;
    a->vh = vh;
  }
  bool no_sync_failure() const {
    return a->proc->text().find(kSyncFailed) == std::string::npos && b->proc->text().find(kSyncFailed) == std::string::npos;
  }
};

// The primary killed and started again before anyone promoted the backup: it takes its routes
// back from the backup's mirror instead of wiping both boxes.
TEST(Pair, RestartedPrimaryTakesItsRoutesBackFromTheBackup) {
  RoutedPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.start());
  auto& a = pair.a;
  Box& b = *pair.b;
  const auto before = routes_of(*a);
  pair.kill_a();
  pair.restart_a();
  ASSERT_TRUE(a->proc->wait_for_line("vestrel listening", 20s)) << a->proc->text();
  const auto listening = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::eventually([&] { return routes_of(*a) == before && routes_of(b) == before; }, 8s))
      << a->proc->text() << b.proc->text();
  EXPECT_LT(std::chrono::steady_clock::now() - listening, 8s);
  EXPECT_EQ(state_of(*a), "active");
  EXPECT_EQ(state_of(b), "standby");
  auto restored = a->proc->wait_for_line("restored state from peer", 1s);
  ASSERT_TRUE(restored);
  EXPECT_NE(restored->find("crosspoints=16"), std::string::npos) << *restored;
  // The mirror stays in step after the restart.
  EXPECT_TRUE(test::eventually([&] { return in_sync(b); }, 8s));
  EXPECT_EQ(routes_of(b), before);
  EXPECT_TRUE(pair.no_sync_failure());
}

// The old primary comes back after a takeover: it starts as the standby of the promoted box,
// refuses changes as a standby, and takes over again only when promoted.
TEST(Pair, ReturningPrimaryStartsAsStandbyBesideThePromotedBackup) {
  RoutedPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.start());
  auto& a = pair.a;
  Box& b = *pair.b;
  const std::uint16_t pb = pair.pb;
  pair.kill_a();
  ASSERT_EQ(b.api("POST", "/failover/promote").status, 200u);
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(b.api("POST", "/route", R"({"dest":"D)" + std::to_string(i) + R"(","source":"CAM 2"})").status, 200u);
  const auto on_b = routes_of(b);

  pair.restart_a();
  ASSERT_TRUE(a->up()) << a->proc->text();
  auto warned = a->proc->wait_for_line("peer is active; starting as standby", 8s);
  ASSERT_TRUE(warned) << a->proc->text();
  EXPECT_NE(warned->find("peer=" + addr(pb)), std::string::npos);
  ASSERT_TRUE(test::eventually([&] { return routes_of(*a) == on_b; }, 8s));
  EXPECT_EQ(state_of(*a), "standby");
  EXPECT_EQ(state_of(b), "active");

  // A change on the standby is refused, and nothing of it reaches either box.
  auto refused = a->api("POST", "/route", R"({"dest":"D5","source":"CAM 2"})");
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.body, R"({"error":"standby: make changes on the active box"})");
  EXPECT_EQ(a->api("POST", "/destinations", R"({"name":"New"})").status, 409u);
  test::Client vh(a->vh);
  ASSERT_TRUE(vh.read_until("END PRELUDE:\n\n"));
  vh.send("VIDEO OUTPUT ROUTING:\n5 1\n\n");
  EXPECT_TRUE(vh.read_until("NAK\n\n"));
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(routes_of(*a), on_b);
  EXPECT_EQ(routes_of(b), on_b);

  // Promoted, the old primary takes over with the routes of the promoted backup.
  auto promoted = a->api("POST", "/failover/promote");
  EXPECT_EQ(promoted.status, 200u);
  EXPECT_EQ(state_of(*a), "active");
  EXPECT_TRUE(test::eventually([&] { return state_of(b) == "standby"; }, 5s));
  EXPECT_EQ(routes_of(*a), on_b);
  EXPECT_TRUE(test::eventually([&] { return in_sync(b); }, 8s));
  EXPECT_EQ(routes_of(b), on_b);
  EXPECT_TRUE(pair.no_sync_failure());
}

// Set-ups that cannot work are said at WARN, and a pair without an active box is not in sync.
TEST(Pair, BrokenSetUpsAreWarned) {
  {
    TempDir d1, d2;
    const std::uint16_t p1 = test::free_port(), p2 = test::free_port();
    Box one(d1, "backup", p1, addr(p2));
    Box two(d2, "backup", p2, addr(p1));
    ASSERT_TRUE(one.up()) << one.proc->text();
    ASSERT_TRUE(two.up()) << two.proc->text();
    EXPECT_TRUE(one.proc->wait_for_line("peer is standby too: no box is active", 8s)) << one.proc->text();
    EXPECT_TRUE(two.proc->wait_for_line("peer is standby too: no box is active", 8s)) << two.proc->text();
    EXPECT_FALSE(in_sync(one));
    EXPECT_FALSE(in_sync(two));
  }
  {
    TempDir da, db;
    const std::uint16_t pa = test::free_port(), pb = test::free_port();
    Box b(db, "backup", pb, addr(pa), {{"VESTREL_PEER_SECRET", "another"}});
    ASSERT_TRUE(b.up()) << b.proc->text();
    Box a(da, "primary", pa, addr(pb));
    ASSERT_TRUE(a.up()) << a.proc->text();
    // Within one tick of the sync task on each side.
    EXPECT_TRUE(a.proc->wait_for_line("peer refused our secret (401)", 6s)) << a.proc->text();
    EXPECT_TRUE(b.proc->wait_for_line("peer refused our secret (401)", 6s)) << b.proc->text();
    std::this_thread::sleep_for(5s);
    std::size_t lines = 0;
    for (const auto& l : a.proc->lines()) lines += l.find("peer refused our secret (401)") != std::string::npos;
    EXPECT_EQ(lines, 1u);
    EXPECT_EQ(a.proc->text().find(kSyncFailed), std::string::npos);
    EXPECT_EQ(b.proc->text().find(kSyncFailed), std::string::npos);
  }
}

std::string dest_route(int i, int cam) {
  return R"({"dest":"D)" + std::to_string(i) + R"(","source":"CAM )" + std::to_string(cam) + R"("})";
}

std::uint64_t generation_of(Box& box) {
  auto h = nlohmann::json::parse(box.peer("GET", "/peer/heartbeat").body, nullptr, false);
  return h.is_object() ? h.value("generation", std::uint64_t{0}) : 0;
}

bool has(Box& box, std::string_view path, std::string_view text) { return box.get(path).body.find(text) != std::string::npos; }

std::size_t count_lines(Box& box, std::string_view text) {
  std::size_t n = 0;
  for (const auto& l : box.proc->lines()) n += l.find(text) != std::string::npos;
  return n;
}

// Sixteen clients route as soon as the restarted primary's port accepts: what is answered 200
// stays; the rest is answered 503 while the box meets its peer.
TEST(Pair, ChangesWaitForTheStartUpMeeting) {
  RoutedPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.start());
  pair.kill_a();
  pair.restart_a();
  auto& a = pair.a;
  std::atomic<int> odd{0};
  std::vector<int> answered(16, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&, i] {
      // The other camera than the one the mirror holds.
      const std::string body = dest_route(i, 1 + (i + 1) % 2);
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (std::chrono::steady_clock::now() < until) {
        auto r = a->api("POST", "/route", body);
        if (r.status == 0) {
          std::this_thread::sleep_for(2ms);
          continue;
        }
        if (r.status == 200) {
          answered[i] = 200;
          return;
        }
        if (r.status == 503) {
          if (r.body != R"({"error":"starting: waiting for the peer"})") ++odd;
        } else {
          ++odd;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(odd.load(), 0);
  std::this_thread::sleep_for(8s);
  auto routes = routes_of(*a);
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(answered[i], 200) << i << a->proc->text();
    EXPECT_EQ(routes["D" + std::to_string(i)], "CAM " + std::to_string(1 + (i + 1) % 2)) << i;
  }
  EXPECT_EQ(state_of(*a), "active");
  EXPECT_TRUE(test::eventually([&] { return routes_of(*pair.b) == routes; }, 8s));
}

TEST(Pair, ABoxWithoutAPeerServesAtOnce) {
  TempDir d;
  Box a(d, "standalone", test::free_port(), "");
  ASSERT_TRUE(a.proc->wait_for_line("vestrel listening", 20s));
  EXPECT_TRUE(test::eventually([&] { return a.api("POST", "/route", R"({"dest":"D0","source":"CAM 1"})").status == 200u; }, 5s));
  EXPECT_EQ(a.proc->text().find("starting: waiting"), std::string::npos);
}

// What the active box saved shortly before it was killed is on both boxes after its restart:
// its own files are newer than the standby's copy.
TEST(Pair, ARestartKeepsWhatTheActiveBoxSaved) {
  RoutedPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.start());
  auto& a = pair.a;
  Box& b = *pair.b;
  std::this_thread::sleep_for(5s);  // past a full push, so the salvo waits for the next one
  ASSERT_EQ(a->api("PUT", "/salvos", R"({"name":"Late","routes":[{"dest":"D0","source":"CAM 2"}]})").status, 200u);
  ASSERT_EQ(a->api("POST", "/destinations", R"({"name":"New"})").status, 200u);
  std::this_thread::sleep_for(1s);
  pair.kill_a();
  pair.restart_a();
  ASSERT_TRUE(a->up()) << a->proc->text();
  EXPECT_TRUE(test::eventually([&] { return has(*a, "/salvos", "Late") && has(*a, "/destinations", "\"New\""); }, 10s));
  EXPECT_TRUE(test::eventually([&] { return has(b, "/salvos", "Late") && has(b, "/destinations", "\"New\""); }, 10s))
      << b.get("/salvos").body;
  // The saved stores are there at once; the routes come back when the box has met its peer.
  EXPECT_TRUE(test::eventually([&] { return routed(routes_of(*a)) == 16u; }, 10s)) << a->proc->text();
  EXPECT_EQ(state_of(*a), "active");
}

// The standby does not answer while the primary restarts: the primary serves after the wait
// and keeps meeting it; when it answers, the primary takes its routes back.
TEST(Pair, APausedStandbyIsMetWhenItAnswers) {
  RoutedPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.start());
  const auto before = routes_of(*pair.a);
  pair.b->proc->signal(SIGSTOP);
  pair.kill_a();
  pair.restart_a();
  ASSERT_TRUE(pair.a->proc->wait_for_line("vestrel listening", 20s));
  std::this_thread::sleep_for(5s);
  pair.b->proc->signal(SIGCONT);
  EXPECT_TRUE(test::eventually([&] { return routes_of(*pair.a) == before && routes_of(*pair.b) == before; }, 15s))
      << pair.a->proc->text();
  EXPECT_EQ(state_of(*pair.a), "active");
  EXPECT_EQ(state_of(*pair.b), "standby");
}

// Planned switchovers while clients route: every acknowledged route is on the new active box.
TEST(Pair, PlannedSwitchoversLoseNothing) {
  RoutedPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.start());
  Box* boxes[2] = {pair.a.get(), pair.b.get()};
  int active = 0;
  std::size_t lost = 0, acked = 0;
  for (int round = 0; round < 10; ++round) {
    std::atomic<bool> stop{false};
    std::mutex m;
    std::map<std::string, std::string> last;  // the last route each destination was acknowledged
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&, c] {
        for (int n = 0; !stop; ++n) {
          const int i = c * 4 + n % 4;
          const int cam = 1 + (n / 4 + round) % 2;
          // Each destination has one client, so its answers come in order.
          auto r = boxes[active]->api("POST", "/route", dest_route(i, cam));
          if (r.status == 200) {
            std::lock_guard lock(m);
            last["D" + std::to_string(i)] = "CAM " + std::to_string(cam);
          }
        }
      });
    }
    std::this_thread::sleep_for(300ms);
    const int next = 1 - active;
    auto promoted = boxes[next]->api("POST", "/failover/promote");
    stop = true;
    for (auto& t : clients) t.join();
    ASSERT_EQ(promoted.status, 200u) << promoted.body;
    active = next;
    auto routes = routes_of(*boxes[active]);
    for (const auto& [d, src] : last) {
      ++acked;
      if (routes[d] != src) ++lost;
    }
    ASSERT_TRUE(test::eventually([&] { return state_of(*boxes[1 - active]) == "standby"; }, 5s));
  }
  EXPECT_EQ(lost, 0u) << "of " << acked;
  EXPECT_EQ(count_lines(*pair.a, "no box is active") + count_lines(*pair.b, "no box is active"), 0u);
}

// A settings change that keeps the role keeps each box's state.
TEST(Pair, ANewSecretOnEachBoxKeepsOneActiveBox) {
  RoutedPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.start());
  for (Box* box : {pair.a.get(), pair.b.get()}) {
    auto settings = nlohmann::json::parse(box->get("/settings").body)["settings"];
    settings["failover"]["peer_secret"] = "n3w-secret";
    settings["failover"].erase("peer_secret_set");
    auto put = box->api("PUT", "/settings", settings.dump());
    ASSERT_EQ(put.status, 200u) << put.body;
  }
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(state_of(*pair.a), "active");
  EXPECT_EQ(state_of(*pair.b), "standby");
  EXPECT_EQ(pair.a->proc->text().find("two active boxes"), std::string::npos);
}

// The promoted backup killed and restarted: it is active again beside the old primary, with the
// routes and what it saved; and again when the old primary is gone for good.
TEST(Pair, ARestartedPromotedBackupIsActiveAgain) {
  RoutedPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.start());
  auto& b = pair.b;
  ASSERT_EQ(b->api("POST", "/failover/promote").status, 200u);
  ASSERT_TRUE(test::eventually([&] { return state_of(*pair.a) == "standby"; }, 5s));
  const auto routes = routes_of(*b);
  std::this_thread::sleep_for(5s);
  ASSERT_EQ(b->api("PUT", "/salvos", R"({"name":"OnB","routes":[]})").status, 200u);
  std::this_thread::sleep_for(1s);
  auto restart_b = [&] {
    b->proc->signal(SIGKILL);
    b->proc->wait_exit();
    b = std::make_unique<Box>(pair.db, "backup", pair.pb, addr(pair.pa), sixteen());
    ASSERT_TRUE(b->proc->wait_for_line("vestrel listening", 20s));
  };
  ASSERT_NO_FATAL_FAILURE(restart_b());
  EXPECT_TRUE(test::eventually([&] { return state_of(*b) == "active" && state_of(*pair.a) == "standby"; }, 10s))
      << b->proc->text();
  EXPECT_TRUE(test::eventually([&] { return routes_of(*b) == routes; }, 5s));
  EXPECT_TRUE(has(*b, "/salvos", "OnB"));
  EXPECT_TRUE(test::eventually([&] { return has(*pair.a, "/salvos", "OnB"); }, 8s));

  pair.a->proc->signal(SIGKILL);
  pair.a->proc->wait_exit();
  ASSERT_NO_FATAL_FAILURE(restart_b());
  EXPECT_TRUE(test::eventually([&] { return state_of(*b) == "active"; }, 10s));
  EXPECT_TRUE(test::eventually([&] { return b->api("POST", "/route", dest_route(0, 1)).status == 200u; }, 10s));
}

// Routes as fast as the machine allows: the full push still runs every interval.
TEST(Pair, LoadDoesNotStarveTheFullPush) {
  RoutedPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.start());
  const std::uint64_t start = generation_of(*pair.b);
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      test::HttpClient http(pair.pa);
      for (int n = 0; !stop; ++n)
        (void)http.request("POST", "/route", {{"authorization", "Bearer " + std::string(kToken)}, {"content-type", "application/json"}},
                           dest_route(c * 4 + n % 4, 1 + n % 2));
    });
  }
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(pair.a->api("PUT", "/salvos", R"({"name":"UnderLoad","routes":[]})").status, 200u);
  std::this_thread::sleep_for(13s);
  const bool salvo = has(*pair.b, "/salvos", "UnderLoad");
  const std::uint64_t end = generation_of(*pair.b);
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_GE(end, start + 2);
  EXPECT_TRUE(salvo);
}

// The standby's own settings: source failovers are its own; the mirrored backup discovery
// server is not.
TEST(Pair, AStandbyKeepsItsOwnFailoversButNotMirroredSettings) {
  RoutedPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.start());
  Box& b = *pair.b;
  auto fo = b.api("POST", "/failovers", R"({"name":"FO B","inputs":["CAM 1","CAM 2"]})");
  EXPECT_EQ(fo.status, 200u) << fo.body;
  auto settings = nlohmann::json::parse(b.get("/settings").body)["settings"];
  settings["failover"].erase("peer_secret_set");
  settings["discovery"]["server_addr_backup"] = "10.1.1.1:5959";
  auto put = b.api("PUT", "/settings", settings.dump());
  EXPECT_EQ(put.status, 409u) << put.body;
  EXPECT_EQ(has(b, "/settings", "10.1.1.1"), false);
}

// A peer address with nobody behind it is said, on either role.
TEST(Pair, AnUnreachablePeerIsWarned) {
  for (const char* role : {"primary", "backup"}) {
    TempDir d;
    Box box(d, role, test::free_port(), addr(test::free_port()));
    ASSERT_TRUE(box.proc->wait_for_line("vestrel listening", 20s));
    EXPECT_TRUE(box.proc->wait_for_line("peer unreachable", 10s)) << role << box.proc->text();
    auto h = nlohmann::json::parse(box.get("/healthz").body, nullptr, false);
    EXPECT_EQ(h["failover"].value("peer_state", ""), "unreachable") << role;
  }
}

// A peer address that leads back to the box itself is told apart from a second active box.
TEST(Pair, APeerAddressThatIsThisBoxIsWarned) {
  TempDir d;
  const std::uint16_t port = test::free_port();
  Box box(d, "primary", port, addr(port));
  ASSERT_TRUE(box.proc->wait_for_line("vestrel listening", 20s));
  EXPECT_TRUE(box.proc->wait_for_line("peer address is this box", 10s)) << box.proc->text();
  EXPECT_EQ(box.proc->text().find("two active boxes"), std::string::npos);
  EXPECT_EQ(state_of(box), "active");
}

}  // namespace
}  // namespace vestrel
