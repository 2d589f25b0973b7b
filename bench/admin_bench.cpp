// Benchmarks of the administration and preview endpoints.
//
//   admin_bench healthz [--conns 64] [--viewers 16] [--seconds 10] [--threads N]
//       GET /healthz on that many keep-alive connections, each on a thread of its own, while
//       that many MJPEG viewers are attached; reports requests per second and latency
//       percentiles.
//   admin_bench mjpeg [--viewers 16] [--seconds 60] [--threads N]
//       That many MJPEG viewers of a moving 1920x1080 picture: the gaps between parts (min,
//       p99), and the server's CPU and RSS with and without the viewers.
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/http/router.hpp"
#include "api/http/server.hpp"
#include "auth/state.hpp"
#include "config/config.hpp"
#include "ndi/backend.hpp"
// The do-nothing engine of the tests, so that this one overrides only the preview.
#include "../tests/support/stub_engine.hpp"
#include "support/bench_server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace vestrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kToken = "bench-token";

// An engine whose preview is a changing 1920x1080-sized JPEG (the bytes vary; nothing decodes
// them) and whose other operations do nothing.
class BenchEngine : public test::StubEngine {
 public:
  BenchEngine() {
    for (auto& j : jpegs_) j.resize(350 * 1024);
    for (std::size_t i = 0; i < jpegs_.size(); ++i) std::fill(jpegs_[i].begin(), jpegs_[i].end(), std::uint8_t(i));
  }
  std::vector<ndi::SourceInfo> list_sources() override { return {{"id", "CAM 1", "", {}}}; }
  std::optional<std::string> preview_source() override { return std::string("CAM 1"); }
  std::optional<std::vector<std::uint8_t>> preview_jpeg() override {
    // A new picture every 40 ms, as a 25 fps source would give.
    auto n = static_cast<std::size_t>(Clock::now().time_since_epoch() / std::chrono::milliseconds(40));
    return jpegs_[n % jpegs_.size()];
  }

 private:
  std::array<std::vector<std::uint8_t>, 4> jpegs_;
};

AppState bench_state() {
  auto cfg = std::make_shared<Config>();
  cfg->auth_mode = auth::AuthMode::Token;
  cfg->api_token = std::string(kToken);
  cfg->web_dir = "/nonexistent";
  AppState s;
  s.auth = auth::AuthState::create(auth::AuthMode::Token, cfg->api_token, {}, "");
  s.config = std::move(cfg);
  s.backend = std::make_shared<BenchEngine>();
  s.started_at = Clock::now();
  return s;
}

using bench::arg_int;
using Running = bench::RunningServer;
using bench::percentile;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// One MJPEG viewer on a thread of its own (HTTP/1.0, so the body is the parts): the arrival
// time of every part.
struct Viewer {
  std::thread t;
  std::vector<Clock::time_point> arrivals;
  void run(std::uint16_t port, std::atomic<bool>& stop) {
    t = std::thread([this, port, &stop] {
      asio::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      std::string req = "GET /preview.mjpg HTTP/1.0\r\nauthorization: Bearer " + std::string(kToken) + "\r\n\r\n";
      asio::write(s, asio::buffer(req));
      std::string buf;
      beast::error_code ec;
      asio::read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", ec);
      buf.erase(0, buf.find("\r\n\r\n") + 4);
      while (!stop && !ec) {
        auto n = asio::read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", ec);
        if (ec) break;
        auto head = buf.substr(0, n);
        auto at = head.find("Content-Length: ");
        std::size_t len = std::stoul(head.substr(at + 16));
        buf.erase(0, n);
        if (buf.size() < len + 2) asio::read(s, asio::dynamic_buffer(buf), asio::transfer_exactly(len + 2 - buf.size()), ec);
        buf.erase(0, len + 2);
        arrivals.push_back(Clock::now());
      }
    });
  }
};

int healthz(int argc, char** argv) {
  const int conns = arg_int(argc, argv, "--conns", 64);
  const int viewers = arg_int(argc, argv, "--viewers", 16);
  const int seconds = arg_int(argc, argv, "--seconds", 10);
  Running server(api::app(bench_state()), arg_int(argc, argv, "--threads", 4));
  std::atomic<bool> stop{false};
  std::vector<Viewer> vs(static_cast<std::size_t>(viewers));
  for (auto& v : vs) v.run(server.port, stop);
  std::mutex m;
  std::vector<double> lat_us;
  std::vector<std::thread> clients;
  for (int i = 0; i < conns; ++i) {
    clients.emplace_back([&] {
      asio::io_context io;
      beast::tcp_stream s(io);
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port));
      http::request<http::empty_body> req{http::verb::get, "/healthz", 11};
      req.set(http::field::host, "127.0.0.1");
      std::vector<double> mine;
      beast::flat_buffer buf;
      while (!stop) {
        const auto t0 = Clock::now();
        http::write(s, req);
        http::response<http::string_body> res;
        beast::error_code ec;
        http::read(s, buf, res, ec);
        if (ec) break;
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      std::lock_guard lock(m);
      lat_us.insert(lat_us.end(), mine.begin(), mine.end());
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& c : clients) c.join();
  server.shutdown.fire();
  for (auto& v : vs) v.t.join();
  std::printf("healthz: %d connections, %d MJPEG viewers, %zu requests in %d s: %.0f req/s, p50 %.0f us, p99 %.0f us\n",
              conns, viewers, lat_us.size(), seconds, static_cast<double>(lat_us.size()) / seconds,
              percentile(lat_us, 0.5), percentile(lat_us, 0.99));
  return 0;
}

int mjpeg(int argc, char** argv) {
  const int viewers = arg_int(argc, argv, "--viewers", 16);
  const int seconds = arg_int(argc, argv, "--seconds", 60);
  Running server(api::app(bench_state()), arg_int(argc, argv, "--threads", 4));
  // The client threads run in this process too, so the idle figure is taken first and the
  // viewers' own reading is part of the added CPU (an upper bound for the server).
  const double idle0 = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double idle_cpu = (cpu_seconds() - idle0) / 2;
  std::atomic<bool> stop{false};
  std::vector<Viewer> vs(static_cast<std::size_t>(viewers));
  for (auto& v : vs) v.run(server.port, stop);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long rss_start = rss_kib();
  const double c0 = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double busy_cpu = (cpu_seconds() - c0) / seconds;
  const long rss_end = rss_kib();
  stop = true;
  server.shutdown.fire();
  for (auto& v : vs) v.t.join();
  std::vector<double> gaps_ms;
  for (auto& v : vs)
    for (std::size_t i = 1; i < v.arrivals.size(); ++i)
      gaps_ms.push_back(std::chrono::duration<double, std::milli>(v.arrivals[i] - v.arrivals[i - 1]).count());
  std::printf("mjpeg: %d viewers, %zu parts: gap min %.1f ms, p99 %.1f ms; CPU added %.1f%% of one core; RSS %ld -> %ld KiB\n",
              viewers, gaps_ms.size(), gaps_ms.empty() ? 0.0 : *std::min_element(gaps_ms.begin(), gaps_ms.end()),
              percentile(gaps_ms, 0.99), (busy_cpu - idle_cpu) * 100, rss_start, rss_end);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "healthz") == 0) return healthz(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "mjpeg") == 0) return mjpeg(argc, argv);
  std::fprintf(stderr, "usage: admin_bench healthz|mjpeg [options]\n");
  return 2;
}
