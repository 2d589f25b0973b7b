// Two real vestrel processes as a redundant pair, primary A and backup B, each reaching the
// other through a proxy the test cuts and heals, with the calls the split tests make on them.
#pragma once
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/await.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/tcp_proxy.hpp"

namespace vestrel::test::split {

using namespace std::chrono_literals;

constexpr std::string_view kToken = "e2e-token";
constexpr int kDests = 16;

struct Box {
  Box(const TempDir& dir, std::string role, std::uint16_t http, std::string peer)
      : http(http) {
    std::string dests;
    for (int i = 0; i < kDests; ++i) dests += (i ? ",D" : "D") + std::to_string(i);
    std::map<std::string, std::string> env = {{"AUTH_MODE", "token"},
                                              {"VESTREL_API_TOKEN", std::string(kToken)},
                                              {"BIND_ADDR", "127.0.0.1"},
                                              {"PORT", std::to_string(http)},
                                              {"NDI_CONFIG_DIR", dir.path().string()},
                                              {"VESTREL_SIM_SOURCES", "CAM 1=bars,CAM 2=moving,CAM 3=bars"},
                                              {"VESTREL_DESTINATIONS", dests},
                                              {"VESTREL_ROLE", role},
                                              {"VESTREL_PEER", peer},
                                              {"VESTREL_PEER_SECRET", "s3cret"},
                                              {"NO_COLOR", "1"}};
    proc = std::make_unique<Process>(ProcessOptions{.env = env});
  }
  bool listening() { return proc->wait_for_line("vestrel listening", 20s).has_value(); }
  // Long enough for a promotion across a cut, which waits out the peer client's 4 s.
  Reply call(std::string_view method, std::string_view path, std::string_view body, Fields headers) {
    HttpClient c(http, 15s);
    headers.push_back({"content-type", "application/json"});
    return c.request(method, path, headers, body);
  }
  Reply api(std::string_view method, std::string_view path, std::string_view body = {}) {
    return call(method, path, body, {{"authorization", "Bearer " + std::string(kToken)}});
  }
  Reply peer(std::string_view method, std::string_view path) {
    return call(method, path, {}, {{"x-peer-secret", "s3cret"}});
  }
  nlohmann::json health() {
    auto h = nlohmann::json::parse(api("GET", "/healthz").body, nullptr, false);
    return h.is_object() && h.contains("failover") ? h["failover"] : nlohmann::json::object();
  }
  std::string state() { return health().value("state", ""); }
  bool has(std::string_view path, std::string_view text) { return api("GET", path).body.find(text) != std::string::npos; }
  bool said(std::string_view text) { return proc->wait_for_line(text, 2s).has_value(); }
  void kill() {
    proc->signal(SIGKILL);
    proc->wait_exit();
  }
  std::uint16_t http;
  std::unique_ptr<Process> proc;
};

inline std::string addr(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

inline std::string route_body(int dest, int cam) {
  return R"({"dest":"D)" + std::to_string(dest) + R"(","source":"CAM )" + std::to_string(cam) + R"("})";
}

// Destination -> current source ("" when none).
inline std::map<std::string, std::string> routes_of(Box& box) {
  std::map<std::string, std::string> out;
  auto list = nlohmann::json::parse(box.api("GET", "/destinations").body, nullptr, false);
  if (!list.is_array()) return out;
  for (const auto& d : list) {
    const auto& s = d["current_source"];
    out[d["dest"].get<std::string>()] = s.is_string() ? s.get<std::string>() : "";
  }
  return out;
}

inline std::string cam(int n) { return "CAM " + std::to_string(n); }
// The camera each destination carries before the split, and the other one.
inline int before_cut(int dest) { return 1 + dest % 2; }
inline int other(int dest) { return 1 + (dest + 1) % 2; }

// Primary A and backup B, each reaching the other through a proxy of its own, with every
// destination routed on A and mirrored on B and a salvo saved before any cut.
struct SplitPair {
  TempDir da, db;
  std::uint16_t pa = free_port(), pb = free_port();
  TcpProxy to_a{pa}, to_b{pb};
  std::unique_ptr<Box> a, b;

  void start_a() { a = std::make_unique<Box>(da, "primary", pa, addr(to_b.port())); }
  void start_b() { b = std::make_unique<Box>(db, "backup", pb, addr(to_a.port())); }
  void start() {
    start_a();
    ASSERT_TRUE(a->listening()) << a->proc->text();
    start_b();
    ASSERT_TRUE(b->listening()) << b->proc->text();
    ASSERT_TRUE(eventually([&] { return a->state() == "active" && b->state() == "standby"; }, 10s))
        << a->proc->text() << b->proc->text();
    // Changes wait until A has met B.
    ASSERT_TRUE(eventually([&] { return a->api("POST", "/route", route_body(0, before_cut(0))).status == 200u; }, 10s));
    for (int i = 1; i < kDests; ++i) ASSERT_EQ(a->api("POST", "/route", route_body(i, before_cut(i))).status, 200u);
    ASSERT_EQ(a->api("PUT", "/salvos", R"({"name":"BeforeCut","routes":[{"dest":"D0","source":"CAM 2"}]})").status, 200u);
    // The salvo reaches the standby with the next full push, and A has seen the standby take
    // it ("in_sync"): what A changed is shared, as far as A knows, before any cut.
    ASSERT_TRUE(eventually(
        [&] {
          return routes_of(*b) == routes_of(*a) && b->has("/salvos", "BeforeCut") && a->health().value("in_sync", false);
        },
        20s))
        << a->proc->text() << b->proc->text();
  }
  void cut() {
    to_a.cut();
    to_b.cut();
  }
  void heal() {
    to_a.heal();
    to_b.heal();
  }
  // The backup promoted across the cut: a forced takeover.
  void promote_b() {
    ASSERT_EQ(b->api("POST", "/failover/promote").status, 200u);
    ASSERT_TRUE(b->proc->wait_for_line("forced takeover", 1s));
    ASSERT_EQ(b->state(), "active");
    ASSERT_EQ(a->state(), "active");
  }
  // Disjoint routes on each side of the cut: D0-D3 on A, D8-D11 on B.
  void route_both_sides() {
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(a->api("POST", "/route", route_body(i, other(i))).status, 200u);
      ASSERT_EQ(b->api("POST", "/route", route_body(8 + i, other(8 + i))).status, 200u);
    }
  }
  // After a heal of two active boxes, the first line that tells which one stays: its own "the
  // peer steps down", or the other's "this box steps down". The box that stays, or none within
  // `timeout`. Only lines after the first `a_from` and `b_from` lines of each box count.
  Box* first_to_settle(std::size_t a_from, std::size_t b_from, std::chrono::milliseconds timeout = 15s) {
    Box* stays = nullptr;
    auto says = [](Box& box, std::size_t from, std::string_view text) {
      const auto lines = box.proc->lines();
      for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return true;
      return false;
    };
    test::eventually(
        [&] {
          if (says(*a, a_from, "the peer steps down") || says(*b, b_from, "this box steps down")) stays = a.get();
          if (says(*b, b_from, "the peer steps down") || says(*a, a_from, "this box steps down")) stays = b.get();
          return stays != nullptr;
        },
        timeout);
    return stays;
  }
  // Healed: the time until B alone is active and A its standby.
  std::optional<std::chrono::milliseconds> heal_and_settle() {
    heal();
    const auto healed = std::chrono::steady_clock::now();
    if (!eventually([&] { return a->state() == "standby" && b->state() == "active"; }, 15s)) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - healed);
  }
};

}  // namespace vestrel::test::split
