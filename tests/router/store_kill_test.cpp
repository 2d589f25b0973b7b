// A store file survives its writer being killed at any point of a save: a child process saves
// in a loop and is killed (SIGKILL) at random moments; the file left must load, whole, as one
// of the versions the child wrote.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.hpp"

#include "router/amplifiers.hpp"
#include "router/destinations.hpp"
#include "router/nicknames.hpp"
#include "router/salvos.hpp"
#include "router/source_failover.hpp"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

constexpr int kVersions = 4;

// Kills and reaps the child when a failed check leaves the round early.
struct ChildGuard {
  pid_t pid = -1;
  ~ChildGuard() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};
constexpr int kRounds = 80;

// Runs the rounds: `save(v)` writes version v (0 <= v < kVersions) and reports success;
// `which()` loads the file and tells which version it holds, or -1 when it does not load or
// matches none. The child reports each finished save through a pipe, so that every round can
// wait for a few of them (the version on disk varies) and then kill somewhere inside the next.
void kill_while_saving(const std::function<bool(int)>& save, const std::function<int()>& which) {
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  for (int v = kVersions - 1; v >= 0; --v) ASSERT_TRUE(save(v));
  auto per_save = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0) / kVersions;

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> saves_first(0, kVersions - 1);
  std::uniform_int_distribution<long> delay_us(0, 2 * per_save.count() + 1);
  std::set<int> seen;
  for (int round = 0; round < kRounds; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      for (int i = 1;; ++i) {
        if (!save(i % kVersions)) ::_exit(2);
        char done = 1;
        if (::write(fds[1], &done, 1) != 1) ::_exit(3);
      }
    }
    ChildGuard guard{pid};
    ::close(fds[1]);
    for (int n = saves_first(rng); n > 0; --n) {
      char done;
      ASSERT_EQ(::read(fds[0], &done, 1), 1) << "the saving child stopped by itself: a save failed";
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    guard.pid = -1;
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped by itself: a save failed";
    int v = which();
    ASSERT_GE(v, 0) << "round " << round << ": the file left behind does not load as a written version";
    seen.insert(v);
  }
  // the kills did land between saves of different versions
  EXPECT_GT(seen.size(), 1u);
}

// Kills while versions of one store are saved to `path`; `load` reads the file back.
template <class Store, class Load>
void kill_while_saving_versions(const fs::path& path, const std::vector<Store>& versions, Load load) {
  kill_while_saving([&](int v) { return versions[v].save(path).has_value(); },
                    [&] {
                      auto loaded = load(path);
                      if (!loaded) return -1;
                      for (int v = 0; v < kVersions; ++v)
                        if (*loaded == versions[v]) return v;
                      return -1;
                    });
}

TEST(StoreKill, Destinations) {
  TempDir dir;
  auto path = dir / "vestrel-destinations.json";
  auto version = [](int v) {
    Destinations d;
    for (int i = 0; i < 1 + v * 80; ++i) {
      if (i % 3 == 0) {
        (void)d.add_directed_connect("Mon " + std::to_string(v) + "." + std::to_string(i),
                                     {"Monitor " + std::to_string(i), "10.0.0." + std::to_string(i % 250) + ":5961"});
      } else {
        (void)d.add("Router Out " + std::to_string(v) + "." + std::to_string(i));
      }
    }
    return d;
  };
  std::vector<Destinations> versions;
  for (int v = 0; v < kVersions; ++v) versions.push_back(version(v));
  kill_while_saving_versions(path, versions, [](const fs::path& p) { return Destinations::load(p); });
}

TEST(StoreKill, Salvos) {
  TempDir dir;
  auto path = dir / "vestrel-salvos.json";
  std::vector<Salvos> versions(kVersions);
  for (int v = 0; v < kVersions; ++v) {
    for (int s = 0; s < 1 + v * 20; ++s) {
      std::vector<SalvoRoute> routes;
      for (int r = 0; r < 64; ++r) routes.push_back({"Router Out " + std::to_string(r), "CAM " + std::to_string(s + v)});
      ASSERT_TRUE(versions[v].upsert("Salvo " + std::to_string(s), std::move(routes)).has_value());
    }
  }
  kill_while_saving_versions(path, versions, [](const fs::path& p) { return Salvos::load(p); });
}

TEST(StoreKill, Nicknames) {
  TempDir dir;
  auto path = dir / "vestrel-nicknames.json";
  std::vector<Nicknames> versions(kVersions);
  for (int v = 0; v < kVersions; ++v) {
    for (int i = 0; i < 1 + v * 300; ++i)
      versions[v].set("00000000-0000-5000-8000-" + std::to_string(100000000000 + i), "Nick " + std::to_string(v));
  }
  kill_while_saving_versions(path, versions, [](const fs::path& p) { return Nicknames::load(p); });
}

TEST(StoreKill, Amplifiers) {
  TempDir dir;
  auto path = dir / "vestrel-amplifiers.json";
  std::vector<Amplifiers> versions(kVersions);
  for (int v = 0; v < kVersions; ++v) {
    for (int i = 0; i < 1 + v * 20; ++i) {
      AmpParams p;
      p.kind = AmpKind::Mix;
      p.out_channels = 8;
      p.mix_inputs = {{"Mic " + std::to_string(i), 0, {{0, 1}, {1, 0}}, Downmix::Mono}, {"Line " + std::to_string(v)}};
      ASSERT_TRUE(versions[v].add_with("", "Bus " + std::to_string(i), p).has_value());
    }
  }
  kill_while_saving_versions(path, versions, [](const fs::path& p) { return Amplifiers::load(p); });
}

TEST(StoreKill, Failovers) {
  TempDir dir;
  auto path = dir / "vestrel-failover.json";
  std::vector<Failovers> versions(kVersions);
  for (int v = 0; v < kVersions; ++v) {
    for (int i = 0; i < 1 + v * 20; ++i) {
      std::vector<std::string> inputs;
      for (int k = 0; k < 8; ++k) inputs.push_back("Camera " + std::to_string(i) + "." + std::to_string(k + v));
      ASSERT_TRUE(versions[v].add("", inputs).has_value());
    }
  }
  kill_while_saving_versions(path, versions, [](const fs::path& p) { return Failovers::load(p); });
}

}  // namespace
}  // namespace vestrel
