// The amplifiers' frame path on a runtime that allocates every captured frame with malloc: the
// stand-in runtime (its `malloc` rule) hands out each UYVY frame (1080p: 4,147,200 bytes; 4K:
// 16,588,800) in memory it allocated for that capture and wrote whole, as a decoder does. 8
// amplifiers on two sources at 30 frames a second (240 captures a second at full rate), 1080p
// and then 4K (the argument: the picture's height), for 30 s, the built
// server as it runs by itself and again with GLIBC_TUNABLES set, side by side: processor time
// per captured frame, page faults, frames captured per second and resident memory. Goal: the
// server's own run within 10 % of the GLIBC_TUNABLES run in processor time per frame and in
// frames per second.
// Run by hand: build/frame_alloc_bench. FRAME_BENCH_SERVER names another server binary (a build
// before, say); FRAME_BENCH_TUNABLES the tunables of the second run (default
// "glibc.malloc.tcache_count=7", glibc's own value: setting a tunable changes nothing of the
// allocator, while an older server that fixed its allocator's thresholds unless GLIBC_TUNABLES
// was set left them to glibc); FRAME_BENCH_SECONDS the length of each run. This server sets
// nothing in the allocator, so its two runs should agree; a build before showed the gap.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/vestrel_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vestrel::test::VestrelServer;

constexpr int kAmplifiers = 8;
constexpr double kSourceRate = 30.0;  // the simulated sources' frames a second

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Processor time (user and system) in seconds and page faults (minor and major) of a process.
struct Usage {
  double cpu_s = 0;
  double faults = 0;
};
Usage usage_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis, from the state (field 3) on.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(rest)), std::istream_iterator<std::string>());
  if (f.size() < 13) return {};
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // minflt is field 10, majflt 12, utime 14, stime 15: index n - 3 here.
  return {(std::stod(f[11]) + std::stod(f[12])) / tick, std::stod(f[7]) + std::stod(f[9])};
}

double rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) * 1024.0 / 1e6;
  return 0;
}

// The stand-in's count of video frames captured so far, from its counts file (rewritten at
// every 256th capture); -1 when there is none yet.
long long captured_video(const std::filesystem::path& counts) {
  std::ifstream in(counts);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("captured_video ")) return std::stoll(line.substr(15));
  return -1;
}

struct Run {
  double cpu_ms_per_frame = 0;
  double cpu_percent = 0;  // of one processor
  double faults_per_frame = 0;
  double faults = 0;
  double fps = 0;
  double rss_mb = 0;
  bool ok = false;
};

// One run: the server with `tunables` (none when empty), 8 amplifiers created, a few seconds to
// settle, then `length` measured.
Run run_once(benchmark::State& state, const std::string& tunables, std::chrono::seconds length, int height) {
  vestrel::test::TempDir dir;
  const auto counts = dir.path() / "standin-counts";
  const auto control = dir.path() / "standin-control";
  vestrel::test::write_file(control, "malloc\n");
  vestrel::test::Env env = {{"VESTREL_LOG", "info"},
                            {"VESTREL_NDI_RUNTIME", VESTREL_NDI_STANDIN},
                            {"VESTREL_SIM_SOURCES", std::nullopt},
                            {"STANDIN_SOURCES", fmt::format("Cam A=bars:UYVY:{0}x{1},Cam B=bars:UYVY:{0}x{1}", height * 16 / 9, height)},
                            {"STANDIN_COUNTS", counts.string()},
                            {"STANDIN_CONTROL", control.string()}};
  if (!tunables.empty()) env["GLIBC_TUNABLES"] = tunables;
  vestrel::test::Launch launch;
  launch.program = env_or("FRAME_BENCH_SERVER", "");
  VestrelServer v(dir, env, launch);
  Run r;
  if (!v.listening()) {
    state.SkipWithError("the server did not start");
    return r;
  }
  for (int i = 0; i < 100 && v.get("/sources").body.find("Cam B") == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
  for (int i = 0; i < kAmplifiers; ++i) {
    const auto body = fmt::format(R"({{"source":"Cam {}","name":"DA {}"}})", i % 2 ? "B" : "A", i + 1);
    if (v.call("POST", "/amplifiers", body).status != 200) {
      state.SkipWithError("an amplifier was refused");
      return r;
    }
  }
  std::this_thread::sleep_for(3s);
  const pid_t pid = v.process().pid();

  // The frames counted between the first and the last change of the counts file in the window,
  // over the time between them: the file changes every 256 captures.
  const auto start = Clock::now();
  const Usage u0 = usage_of(pid);
  long long first = captured_video(counts), last = first;
  auto first_at = start, last_at = start;
  bool moved = false;
  double peak_rss = 0;
  while (Clock::now() - start < length) {
    std::this_thread::sleep_for(20ms);
    const long long now = captured_video(counts);
    if (now != last) {
      const auto at = Clock::now();
      if (!moved) {
        first = now;
        first_at = at;
        moved = true;
      }
      last = now;
      last_at = at;
    }
    peak_rss = std::max(peak_rss, rss_mb(pid));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const Usage u1 = usage_of(pid);
  const double counted_s = std::chrono::duration<double>(last_at - first_at).count();
  r.fps = counted_s > 0 ? static_cast<double>(last - first) / counted_s : 0;
  const double frames = r.fps * seconds;
  r.cpu_percent = 100.0 * (u1.cpu_s - u0.cpu_s) / seconds;
  r.faults = u1.faults - u0.faults;
  r.cpu_ms_per_frame = frames > 0 ? 1000.0 * (u1.cpu_s - u0.cpu_s) / frames : 0;
  r.faults_per_frame = frames > 0 ? r.faults / frames : 0;
  r.rss_mb = peak_rss;
  r.ok = frames > 0;
  return r;
}

void BM_AmplifiersOnMallocFrames(benchmark::State& state) {
  const auto length = std::chrono::seconds(std::stoi(env_or("FRAME_BENCH_SECONDS", "30")));
  const std::string tunables = env_or("FRAME_BENCH_TUNABLES", "glibc.malloc.tcache_count=7");
  for (auto _ : state) {
    const int height = static_cast<int>(state.range(0));
    const Run own = run_once(state, "", length, height);
    const Run tuned = run_once(state, tunables, length, height);
    if (!own.ok || !tuned.ok) {
      state.SkipWithError("no frames were captured");
      break;
    }
    auto put = [&](std::string_view suffix, const Run& r) {
      state.counters[fmt::format("cpu_ms_per_frame_{}", suffix)] = r.cpu_ms_per_frame;
      state.counters[fmt::format("cpu_percent_{}", suffix)] = r.cpu_percent;
      state.counters[fmt::format("faults_{}", suffix)] = r.faults;
      state.counters[fmt::format("faults_per_frame_{}", suffix)] = r.faults_per_frame;
      state.counters[fmt::format("fps_{}", suffix)] = r.fps;
      state.counters[fmt::format("rss_mb_peak_{}", suffix)] = r.rss_mb;
    };
    put("own", own);
    put("tunables", tuned);
    state.counters["fps_full_rate"] = kAmplifiers * kSourceRate;
    state.counters["cpu_per_frame_own_vs_tunables"] = own.cpu_ms_per_frame / tuned.cpu_ms_per_frame;
    state.counters["fps_own_vs_tunables"] = own.fps / tuned.fps;
  }
}
BENCHMARK(BM_AmplifiersOnMallocFrames)->Arg(1080)->Arg(2160)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
