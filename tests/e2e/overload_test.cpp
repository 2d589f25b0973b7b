// Bad days on the running server: a change whose store file cannot be written is in force and
// answered as not saved; a storm of wrong logins from many addresses takes only the password
// pool's threads while a signed-in client is served; own logins between guesses at another
// account do not lift the lockout.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/password.hpp"
#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/process.hpp"
#include "support/vestrel_server.hpp"

namespace vestrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::HttpClient;
using test::Reply;
using test::TempDir;

Reply call(test::VestrelServer& s, std::string_view method, std::string_view path, std::string_view body,
           test::Fields headers = {}) {
  if (!body.empty()) headers.emplace_back("content-type", "application/json");
  HttpClient c(s.port(), 30s);
  return c.request(method, path, headers, body);
}

// A folder whose files cannot be written or created. Permissions do not hold root back, so
// there the folder is put aside and a plain file takes its place.
void make_unwritable(const fs::path& folder) {
  for (const auto& e : fs::directory_iterator(folder)) fs::permissions(e.path(), fs::perms::owner_read);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  const fs::path probe = folder / "probe";
  if (std::ofstream(probe)) {
    fs::remove(probe);
    fs::permissions(folder, fs::perms::owner_all);
    fs::rename(folder, folder.string() + ".kept");
    test::write_file(folder, "not a folder");
  }
}

TEST(OverloadE2e, AChangeThatCannotBeSavedIsInForceAndAnsweredAsNotSaved) {
  TempDir dir;
  const fs::path store = dir / "store";
  fs::create_directories(store);
  test::VestrelServer s(dir, {{"VESTREL_DESTINATIONS_FILE", (store / "vestrel-destinations.json").string()}});
  ASSERT_TRUE(s.listening());
  make_unwritable(store);

  Reply r = s.call("POST", "/destinations", R"({"name":"Out 3"})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(r.body.starts_with(R"({"error":"applied but not saved: destinations io error: )")) << r.body;
  EXPECT_TRUE(s.process().wait_for_line("failed to persist destinations", 5s));
  EXPECT_NE(s.get("/destinations").body.find(R"("dest":"Out 3")"), std::string::npos);
}

// CPU seconds each thread of a process has used, by thread name.
std::vector<std::pair<std::string, double>> thread_cpu(pid_t pid) {
  std::vector<std::pair<std::string, double>> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoul(field);
      if (i == 15) stime = std::stoul(field);
    }
    out.emplace_back(text.substr(open + 1, close - open - 1), (utime + stime) / tick);
  }
  return out;
}

std::pair<double, double> cpu_split(pid_t pid) {
  double bcrypt = 0, other = 0;
  for (const auto& [name, secs] : thread_cpu(pid)) (name == "bcrypt" ? bcrypt : other) += secs;
  return {bcrypt, other};
}

std::string users_file(const TempDir& dir, const std::string& admin_hash) {
  const auto path = dir / "users.txt";
  test::write_file(path, "admin:admin:" + admin_hash + "\nop:operator:" + test::hash_of("op-password") + "\n");
  return path.string();
}

std::string session_of(const Reply& r) {
  return r.cookie();
}

TEST(OverloadE2e, AStormOfWrongLoginsTakesOnlyThePasswordPool) {
#if defined(__SANITIZE_THREAD__)
  // The test weighs the server's own processor time against bcrypt's: ThreadSanitizer slows the
  // instrumented server several times over and libcrypt not at all, so the ratio says nothing.
  GTEST_SKIP() << "processor-time ratio against an uninstrumented library";
#endif
  TempDir dir;
  const std::string admin_hash = auth::hash_password("admin-password", auth::kBcryptCost).value();
  test::VestrelServer s(dir, {{"AUTH_MODE", "users_file"},
                              {"VESTREL_USERS_FILE", users_file(dir, admin_hash)},
                              {"VESTREL_SESSION_SECRET", "e2e-secret"},
                              {"TRUST_PROXY", "true"}});
  ASSERT_TRUE(s.listening());
  const pid_t pid = s.process().pid();
  Reply signed_in = call(s, "POST", "/auth/login", R"({"user":"op","pass":"op-password"})");
  ASSERT_EQ(signed_in.status, 200u) << signed_in.body;
  const test::Fields cookie = {{"cookie", session_of(signed_in)}};

  const auto threads = thread_cpu(pid);
  EXPECT_EQ(std::count_if(threads.begin(), threads.end(), [](const auto& t) { return t.first == "bcrypt"; }),
            static_cast<long>(auth::password_threads()));

  const auto [bcrypt_before, other_before] = cpu_split(pid);
  std::vector<unsigned> statuses(45);
  std::vector<std::thread> storm;
  for (int i = 0; i < 45; ++i) {
    storm.emplace_back([&, i] {
      statuses[i] = call(s, "POST", "/auth/login", R"({"user":"admin","pass":"guess"})",
                         {{"x-forwarded-for", "198.51.100." + std::to_string(i + 1)}})
                        .status;
    });
  }
  std::this_thread::sleep_for(100ms);
  std::vector<double> ms;
  HttpClient reader(s.port());
  for (int i = 0; i < 7; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(reader.get("/destinations", cookie).status, 200u);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    std::this_thread::sleep_for(50ms);
  }
  for (auto& t : storm) t.join();
  const auto [bcrypt_after, other_after] = cpu_split(pid);

  for (unsigned st : statuses) EXPECT_TRUE(st == 401 || st == 503) << st;
  EXPECT_GE(std::count(statuses.begin(), statuses.end(), 401u), 1);
  // The checks ran on the pool's threads, none on the threads that serve the connections.
  EXPECT_GT(bcrypt_after - bcrypt_before, 1.0);
  EXPECT_LT(other_after - other_before, 0.25 * (bcrypt_after - bcrypt_before));
  std::sort(ms.begin(), ms.end());
  EXPECT_LT(ms[ms.size() / 2], 50.0) << "the signed-in GET waited on the storm";
}

TEST(OverloadE2e, OwnLoginsBetweenGuessesDoNotLiftTheLockout) {
  TempDir dir;
  test::VestrelServer s(dir, {{"AUTH_MODE", "users_file"},
                              {"VESTREL_USERS_FILE", users_file(dir, test::hash_of("admin-password"))},
                              {"VESTREL_SESSION_SECRET", "e2e-secret"}});
  ASSERT_TRUE(s.listening());
  auto guess = [&] { return call(s, "POST", "/auth/login", R"({"user":"admin","pass":"guess"})").status; };
  auto own = [&] { return call(s, "POST", "/auth/login", R"({"user":"op","pass":"op-password"})").status; };
  for (int i = 0; i < 9; ++i) EXPECT_EQ(guess(), 401u) << i;
  EXPECT_EQ(own(), 200u);
  EXPECT_EQ(guess(), 401u);
  EXPECT_EQ(guess(), 429u);
  EXPECT_EQ(own(), 429u);
}

}  // namespace
}  // namespace vestrel
