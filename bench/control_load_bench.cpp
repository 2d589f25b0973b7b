// The built server with thousands of control clients that never read, while routes change 100
// times a second over HTTP: a reading SW-P-08 panel's time from the change to its
// crosspoint-connected message (p99, goal under 5 ms), GET /destinations while it goes on (p99,
// goal under 5 ms), and the server's resident memory with 1000 and with 2000 such clients
// (goal under 64 MB with 1000). Half the idle clients are SW-P-08, half Videohub.
// Run by hand: build/control_load_bench (VESTREL_BINARY overrides the server's path).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/swp08/codec.hpp"
#include "util/descriptors.hpp"
#include "support/bench_stats.hpp"
#include "support/loopback.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using vestrel::bench::connect_to;
using vestrel::bench::percentile;
using vestrel::bench::send_all;

std::uint16_t any_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One HTTP/1.1 keep-alive exchange on `fd`; the reply's status, or 0.
unsigned round_trip(int fd, const std::string& request) {
  if (!send_all(fd, request)) return 0;
  std::string in;
  char buf[65536];
  for (;;) {
    auto head_end = in.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      auto cl = in.find("content-length: ");
      if (cl == std::string::npos) cl = in.find("Content-Length: ");
      std::size_t len = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
      if (in.size() >= head_end + 4 + len) return static_cast<unsigned>(std::stoul(in.substr(9, 3)));
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return 0;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n"; }
std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The built server, its output drained by a thread of its own.
class Server {
 public:
  Server(const fs::path& dir, std::uint16_t http, std::uint16_t swp, std::uint16_t vh) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    // The server is built beside the benchmarks.
    const std::string binary = std::getenv("VESTREL_BINARY") ? std::getenv("VESTREL_BINARY")
                                                             : (fs::read_symlink("/proc/self/exe").parent_path() / "vestrel").string();
    std::vector<std::string> env = {"AUTH_MODE=none", "BIND_ADDR=127.0.0.1", "PORT=" + std::to_string(http),
                                    "VESTREL_SWP08=" + std::to_string(swp), "VESTREL_VIDEOHUB=" + std::to_string(vh),
                                    "NDI_CONFIG_DIR=" + dir.string(), "VESTREL_NDI_RUNTIME=sim", "VESTREL_SIM_SOURCES=CAM 1=bars,CAM 2=moving",
                                    "VESTREL_DESTINATIONS=Out 1,Out 2,Out 3,Out 4,Out 5,Out 6,Out 7,Out 8",
                                    "VESTREL_LOG=info", "NO_COLOR=1"};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
      ::execve(binary.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
    reader_ = std::thread([this] {
      char buf[4096];
      std::string line;
      for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        text_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~Server() {
    ::kill(pid_, SIGINT);
    ::waitpid(pid_, nullptr, 0);
    reader_.join();
    ::close(fd_);
  }
  bool wait_for(std::string_view needle, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      {
        std::lock_guard lock(mutex_);
        if (text_.find(needle) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Resident memory in MiB.
  double rss_mib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
  }
  // Processor time the server has used so far (user and system), in seconds.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i)
      if (i == 14 || i == 15) ticks += std::stod(f);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string text_;
};

void BM_ControlPortsWithNonReadingClients(benchmark::State& state) {
  vestrel::util::raise_open_file_limit();
  const fs::path dir = fs::temp_directory_path() / ("vestrel-load-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::uint16_t http = any_port(), swp = any_port(), vh = any_port();
  std::vector<double> panel_ms, get_ms;
  double rss_1000 = 0, rss_2000 = 0, cpu_2000 = 0;
  int routes_2000 = 0;
  for (auto _ : state) {
    Server server(dir, http, swp, vh);
    if (!server.wait_for("vestrel listening", 30s)) {
      state.SkipWithError("the server did not start");
      break;
    }
    int api = connect_to(http);
    for (int i = 0; i < 500 && round_trip(api, get("/sources")) == 200; ++i) {
      if (round_trip(api, post("/route", R"({"dest":"Out 1","source":"CAM 2"})")) == 200) break;
      std::this_thread::sleep_for(20ms);
    }

    // The reading panel: served once its interrogate is answered.
    int panel = connect_to(swp);
    const std::string interrogate = vestrel::swp08::frame(0x01, {0x00, 0x00, 0x00});
    send_all(panel, interrogate);
    char buf[4096];
    for (std::size_t got = 0; got < 13;) {
      ssize_t n = ::recv(panel, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }

    // From four loopback addresses: one address holds at most half of a port's 1024 places.
    std::vector<int> idle;
    auto add_idle = [&](std::size_t n) {
      for (std::size_t i = 0; i < n; ++i)
        idle.push_back(connect_to(i % 2 ? vh : swp, 4096, static_cast<int>(idle.size() / 2 % 4) + 2));
    };

    // Routes change every 10 ms; the panel thread stamps each message's arrival.
    std::atomic<bool> stop{false};
    std::mutex m;
    std::vector<Clock::time_point> sent, arrived;
    std::thread reader([&] {
      std::string in;
      while (!stop) {
        pollfd p{panel, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(panel, buf, sizeof buf, 0);
        if (n <= 0) break;
        const auto now = Clock::now();
        in.append(buf, static_cast<std::size_t>(n));
        auto frames = vestrel::swp08::parse_frames(in);
        in.erase(0, frames.consumed);
        std::lock_guard lock(m);
        for (std::size_t k = 0; k < frames.frames.size(); ++k) arrived.push_back(now);
      }
    });
    std::thread getter([&] {
      int c = connect_to(http);
      while (!stop) {
        const auto t0 = Clock::now();
        if (round_trip(c, get("/destinations")) != 200) break;
        get_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        std::this_thread::sleep_for(10ms);
      }
      ::close(c);
    });
    auto run_routes = [&](std::chrono::seconds length) {
      const auto until = Clock::now() + length;
      auto next = Clock::now();
      int k = 0;
      while (Clock::now() < until) {
        std::this_thread::sleep_until(next);
        next += 10ms;
        const std::string body = std::string(R"({"dest":"Out 1","source":")") + (k++ % 2 ? "CAM 2" : "CAM 1") + "\"}";
        {
          std::lock_guard lock(m);
          sent.push_back(Clock::now());
        }
        round_trip(api, post("/route", body));
      }
      return k;
    };

    add_idle(1000);
    run_routes(5s);
    rss_1000 = server.rss_mib();
    add_idle(1000);
    const double cpu_before = server.cpu_seconds();
    routes_2000 = run_routes(10s);
    cpu_2000 = server.cpu_seconds() - cpu_before;
    rss_2000 = server.rss_mib();
    std::this_thread::sleep_for(200ms);
    stop = true;
    reader.join();
    getter.join();
    {
      std::lock_guard lock(m);
      for (std::size_t k = 0; k < std::min(sent.size(), arrived.size()); ++k)
        panel_ms.push_back(std::chrono::duration<double, std::milli>(arrived[k] - sent[k]).count());
      state.counters["panel_messages"] = static_cast<double>(arrived.size());
      state.counters["routes"] = static_cast<double>(sent.size());
    }
    for (int fd : idle) ::close(fd);
    ::close(panel);
    ::close(api);
  }
  state.counters["panel_p99_ms"] = percentile(panel_ms, 0.99);
  state.counters["panel_p50_ms"] = percentile(panel_ms, 0.50);
  state.counters["get_destinations_p99_ms"] = percentile(get_ms, 0.99);
  state.counters["get_destinations_p50_ms"] = percentile(get_ms, 0.50);
  state.counters["rss_mib_1000_clients"] = rss_1000;
  state.counters["rss_mib_2000_clients"] = rss_2000;
  // The server's processor time per route change with 2000 clients (ms), which the fan-out sets.
  state.counters["cpu_ms_per_route_2000_clients"] = routes_2000 > 0 ? cpu_2000 * 1000.0 / routes_2000 : 0;
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_ControlPortsWithNonReadingClients)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
