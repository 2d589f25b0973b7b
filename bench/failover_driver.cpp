// The redundant pair measured end to end: primary A and backup B as real processes with 64
// destinations; A routes at 50 crosspoints a second through POST /route while B's /ws is
// watched; A is killed with SIGKILL and B promoted once its /healthz reports the peer down.
// Ten rounds; prints the takeover time (kill to B's "advertising resumed"), the crosspoints A
// acknowledged that B lacks after promotion (each with its age at the kill), and the
// forwarding delay from A's 200 to B's `routed` (p50, p99). Then as many rounds in which A is
// started again on its folder instead of promoting B: the acknowledged crosspoints missing on
// either box afterwards, and the time from the restart until both boxes hold them all. Then a
// round of planned switchovers (the standby promoted while the active box is up) while four
// clients route at full speed: the acknowledged routes the new active box lacks. In each kill
// round a salvo is saved on A 0.3 s before the kill: the store window (A's 200 to the salvo on
// B) and whether the promoted B kept it. Last, a lone route on a quiet destination while four
// clients route at full speed through A: its delay from A's 200 until B reports it.
#include <csignal>
#include <cstdio>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/await.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/bench_stats.hpp"

namespace {

using namespace vestrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDests = 64;

std::unique_ptr<test::Process> start(const test::TempDir& dir, const char* role, std::uint16_t port, std::uint16_t peer) {
  std::string dests;
  for (int i = 0; i < kDests; ++i) dests += (i ? ",D" : "D") + std::to_string(i);
  return std::make_unique<test::Process>(test::ProcessOptions{
      .env = {{"AUTH_MODE", "token"}, {"VESTREL_API_TOKEN", "t"}, {"BIND_ADDR", "127.0.0.1"},
              {"PORT", std::to_string(port)}, {"NDI_CONFIG_DIR", dir.path().string()},
              {"VESTREL_SIM_SOURCES", "CAM 1=bars,CAM 2=moving,CAM 3=bars,CAM 4=moving"},
              {"VESTREL_DESTINATIONS", dests}, {"VESTREL_ROLE", role},
              {"VESTREL_PEER", "127.0.0.1:" + std::to_string(peer)}, {"VESTREL_PEER_SECRET", "s3cret"},
              {"NO_COLOR", "1"}}});
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using bench::percentile;

std::map<std::string, std::string> routes_of(test::HttpClient& c, const test::Fields& auth) {
  std::map<std::string, std::string> out;
  auto dests = nlohmann::json::parse(c.get("/destinations", auth).body, nullptr, false);
  if (dests.is_array())
    for (const auto& d : dests)
      if (d.is_object() && d.contains("current_source") && d["current_source"].is_string())
        out[d.value("dest", "")] = d["current_source"];
  return out;
}

const test::Fields kAuth = {{"authorization", "Bearer t"}, {"content-type", "application/json"}};

// Primary A and backup B, each in its own folder, both listening with their sources found.
struct PairRun {
  test::TempDir da, db;
  std::uint16_t pa = test::free_port(), pb = test::free_port();
  std::unique_ptr<test::Process> a, b;
  bool start() {
    a = ::start(da, "primary", pa, pb);
    if (!a->wait_for_line("vestrel listening", 20s)) return false;
    b = ::start(db, "backup", pb, pa);
    if (!b->wait_for_line("vestrel listening", 20s)) return false;
    for (auto port : {pa, pb}) {
      test::HttpClient c(port);
      test::eventually([&] { return c.get("/sources", kAuth).body.find("CAM 4") != std::string::npos; });
    }
    return true;
  }
};

// Three seconds of routes at 50 a second through A; `acked` is told of each 200.
template <class F>
void route_for_three_seconds(test::HttpClient& ca, int round, F acked) {
  const auto begin = Clock::now();
  for (int i = 0; i < 150; ++i) {
    const std::string dest = "D" + std::to_string(i % kDests);
    const std::string source = "CAM " + std::to_string(1 + (i + round) % 4);
    auto r = ca.request("POST", "/route", kAuth, nlohmann::json{{"dest", dest}, {"source", source}}.dump());
    if (r.status == 200) acked(dest, source);
    std::this_thread::sleep_until(begin + (i + 1) * 20ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  std::vector<double> takeovers, delays, store_windows;
  int misses = 0, salvos_kept = 0;
  for (int round = 0; round < rounds; ++round) {
    PairRun pair;
    if (!pair.start()) return 1;
    const auto pa = pair.pa, pb = pair.pb;
    auto& a = pair.a;
    auto& b = pair.b;
    test::HttpClient ca(pa), cb(pb);
    const test::Fields& auth = kAuth;
    auto ws = test::WsClient::connect(pb, "/ws", {{"authorization", "Bearer t"}});
    if (!ws) return 1;

    std::mutex m;
    std::map<std::string, std::pair<std::string, Clock::time_point>> acked;  // dest -> (source, at)
    std::map<std::string, Clock::time_point> sent_at;                       // "dest|source" -> A's 200
    std::atomic<bool> stop{false};
    std::thread watcher([&] {
      while (!stop) {
        auto msg = ws->read(200ms);
        if (!msg) continue;
        auto e = nlohmann::json::parse(*msg, nullptr, false);
        if (!e.is_object() || e.value("event", "") != "routed" || !e["source"].is_string()) continue;
        std::lock_guard lock(m);
        if (auto it = sent_at.find(e["dest"].get<std::string>() + "|" + e["source"].get<std::string>()); it != sent_at.end()) {
          delays.push_back(ms(Clock::now() - it->second));
          sent_at.erase(it);
        }
      }
    });
    // Three seconds of routes, then the kill.
    route_for_three_seconds(ca, round, [&](const std::string& dest, const std::string& source) {
      std::lock_guard lock(m);
      acked[dest] = {source, Clock::now()};
      sent_at[dest + "|" + source] = Clock::now();
    });
    // A salvo saved 0.3 s before the kill: when B holds it, and whether the promoted B keeps it.
    const std::string salvo = "Kept " + std::to_string(round);
    const auto put_at = Clock::now();
    if (ca.request("PUT", "/salvos", auth, nlohmann::json{{"name", salvo}, {"routes", nlohmann::json::array()}}.dump())
            .status == 200) {
      const auto acked_at = Clock::now();
      while (Clock::now() - put_at < 300ms) {
        if (cb.get("/salvos", auth).body.find(salvo) != std::string::npos) {
          store_windows.push_back(ms(Clock::now() - acked_at));
          break;
        }
        std::this_thread::sleep_for(1ms);
      }
    }
    std::this_thread::sleep_until(put_at + 300ms);
    const auto killed = Clock::now();
    a->signal(SIGKILL);
    test::eventually([&] { return cb.get("/healthz", auth).body.find("\"peer_up\":false") != std::string::npos; }, 15s);
    cb.request("POST", "/failover/promote", auth);
    b->wait_for_line("advertising resumed", 10s);
    takeovers.push_back(ms(Clock::now() - killed));
    stop = true;
    watcher.join();
    auto dests = nlohmann::json::parse(cb.get("/destinations", auth).body, nullptr, false);
    std::map<std::string, std::string> on_b;
    if (dests.is_array())
      for (const auto& d : dests)
        if (d.is_object() && d.contains("current_source") && d["current_source"].is_string())
          on_b[d.value("dest", "")] = d["current_source"];
    if (cb.get("/salvos", auth).body.find(salvo) != std::string::npos) ++salvos_kept;
    for (const auto& [dest, got] : acked) {
      if (on_b[dest] == got.first) continue;
      ++misses;
      std::printf("round %d: B lacks %s -> %s, acknowledged %.0f ms before the kill\n", round, dest.c_str(),
                  got.first.c_str(), ms(killed - got.second));
    }
  }
  // A killed and started again on its folder before anyone promotes B.
  std::vector<double> resyncs;
  int restart_misses = 0;
  for (int round = 0; round < rounds; ++round) {
    PairRun pair;
    if (!pair.start()) return 1;
    const auto pa = pair.pa, pb = pair.pb;
    auto& a = pair.a;
    const test::Fields& auth = kAuth;
    std::map<std::string, std::string> acked;
    {
      test::HttpClient ca(pa);
      route_for_three_seconds(ca, round, [&](const std::string& dest, const std::string& source) { acked[dest] = source; });
    }
    a->signal(SIGKILL);
    a->wait_exit();
    const auto restarted = Clock::now();
    a = start(pair.da, "primary", pa, pb);
    if (!a->wait_for_line("vestrel listening", 20s)) return 1;
    // Fresh connections: A's old one died with it.
    auto holds_all = [&](std::uint16_t port) {
      test::HttpClient c(port);
      auto on = routes_of(c, auth);
      for (const auto& [dest, source] : acked)
        if (on[dest] != source) return false;
      return true;
    };
    const bool settled = test::eventually([&] { return holds_all(pa) && holds_all(pb); }, 15s);
    resyncs.push_back(ms(Clock::now() - restarted));
    if (!settled) {
      test::HttpClient fa(pa), fb(pb);
      auto on_a = routes_of(fa, auth), on_b = routes_of(fb, auth);
      for (const auto& [dest, source] : acked) {
        if (on_a[dest] == source && on_b[dest] == source) continue;
        ++restart_misses;
        std::printf("restart round %d: %s -> %s missing (A has \"%s\", B \"%s\")\n", round, dest.c_str(), source.c_str(),
                    on_a[dest].c_str(), on_b[dest].c_str());
      }
    }
  }

  // Planned switchovers while four clients route as fast as they can on the active box.
  std::size_t switch_lost = 0, switch_acked = 0;
  {
    PairRun pair;
    if (!pair.start()) return 1;
    const std::uint16_t ports[2] = {pair.pa, pair.pb};
    int active = 0;
    for (int round = 0; round < rounds; ++round) {
      std::atomic<bool> stop{false};
      std::mutex m;
      std::map<std::string, std::string> last;
      std::vector<std::thread> clients;
      for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
          test::HttpClient http(ports[active]);
          for (int n = 0; !stop; ++n) {
            // Each destination belongs to one client, so its answers come in order.
            const std::string dest = "D" + std::to_string(c * 16 + n % 16);
            const std::string source = "CAM " + std::to_string(1 + (n / 16 + round) % 4);
            auto r = http.request("POST", "/route", kAuth, nlohmann::json{{"dest", dest}, {"source", source}}.dump());
            if (r.status == 200) {
              std::lock_guard lock(m);
              last[dest] = source;
            }
          }
        });
      }
      std::this_thread::sleep_for(500ms);
      test::HttpClient next(ports[1 - active]);
      next.request("POST", "/failover/promote", kAuth);
      stop = true;
      for (auto& t : clients) t.join();
      active = 1 - active;
      auto on = routes_of(next, kAuth);
      for (const auto& [dest, source] : last) {
        ++switch_acked;
        if (on[dest] != source) ++switch_lost;
      }
      test::HttpClient old(ports[1 - active]);
      test::eventually([&] { return old.get("/healthz", kAuth).body.find("\"state\":\"standby\"") != std::string::npos; }, 5s);
    }
  }

  // A lone route on a quiet destination while four clients route at full speed through A.
  std::vector<double> lone;
  double load_rate = 0;
  {
    PairRun pair;
    if (!pair.start()) return 1;
    test::HttpClient cb(pair.pb);
    test::eventually([&] { return cb.get("/healthz", kAuth).body.find("\"in_sync\":true") != std::string::npos; }, 15s);
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> routed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&, c] {
        test::HttpClient http(pair.pa);
        for (int n = 0; !stop; ++n) {
          const std::string dest = "D" + std::to_string(c * 12 + n % 12);
          const std::string source = "CAM " + std::to_string(1 + (n / 12) % 4);
          if (http.request("POST", "/route", kAuth, nlohmann::json{{"dest", dest}, {"source", source}}.dump()).status == 200)
            ++routed;
        }
      });
    }
    std::this_thread::sleep_for(500ms);
    test::HttpClient ca(pair.pa);
    const auto began = Clock::now();
    const std::size_t routed_before = routed;
    const std::string quiet = "D" + std::to_string(kDests - 1);
    for (int round = 0; round < rounds * 2; ++round) {
      const std::string source = "CAM " + std::to_string(1 + round % 4);
      if (ca.request("POST", "/route", kAuth, nlohmann::json{{"dest", quiet}, {"source", source}}.dump()).status != 200) continue;
      const auto acked_at = Clock::now();
      while (Clock::now() - acked_at < 5s) {
        if (routes_of(cb, kAuth)[quiet] == source) break;
        std::this_thread::sleep_for(1ms);
      }
      lone.push_back(ms(Clock::now() - acked_at));
      std::this_thread::sleep_for(200ms);
    }
    load_rate = static_cast<double>(routed - routed_before) / std::chrono::duration<double>(Clock::now() - began).count();
    stop = true;
    for (auto& t : clients) t.join();
  }

  std::printf("takeover (kill to \"advertising resumed\"): p50 %.0f ms, max %.0f ms (goal <= 6000)\n",
              percentile(takeovers, 0.5), percentile(takeovers, 1.0));
  std::printf("acknowledged crosspoints missing on B: %d (goal 0)\n", misses);
  std::printf("forwarding delay A 200 -> B routed: p50 %.1f ms, p99 %.1f ms over %zu (goal p99 < 50)\n",
              percentile(delays, 0.5), percentile(delays, 0.99), delays.size());
  std::printf("primary restarted instead of promoting: acknowledged crosspoints missing %d (goal 0); restart to both "
              "boxes in sync p50 %.0f ms, max %.0f ms (goal < 6000)\n",
              restart_misses, percentile(resyncs, 0.5), percentile(resyncs, 1.0));
  std::printf("planned switchovers under full-speed routes: routes lost %zu of %zu acknowledged (goal 0)\n", switch_lost,
              switch_acked);
  std::printf("store window (salvo PUT on A 200 -> on B): p50 %.1f ms, max %.1f ms over %zu of %d (goal < 300); "
              "salvo saved 0.3 s before the kill kept by the promoted B: %d of %d (goal all)\n",
              percentile(store_windows, 0.5), percentile(store_windows, 1.0), store_windows.size(), rounds, salvos_kept,
              rounds);
  std::printf("lone route under four full-speed clients (%.0f routes/s), A 200 -> B: p50 %.1f ms, p99 %.1f ms, max %.1f "
              "ms over %zu (goal <= 200)\n",
              load_rate, percentile(lone, 0.5), percentile(lone, 0.99), percentile(lone, 1.0), lone.size());
  return 0;
}
