// The process entry as a user meets it: the hash-password sub-command, the fatal line and
// exit status of a start-up that fails, the log's colour and filter variables.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <random>
#include <thread>

#include "auth/password.hpp"
#include "support/process.hpp"
#include "support/vestrel_server.hpp"

namespace vestrel {
namespace {

using test::ExitStatus;
using test::ProcessOptions;
using test::run_to_end;
using test::strip_ansi;

// "$2b$12$" and 53 characters of bcrypt's base-64 alphabet.
bool is_bcrypt_12(std::string_view h) {
  if (h.size() != 60 || !h.starts_with("$2b$12$")) return false;
  return h.substr(7).find_first_not_of("./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") ==
         std::string_view::npos;
}

// 2025-01-31T08:15:02.123456Z
bool is_stamp(std::string_view s) {
  const std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != shape[i]) return false;
  }
  return true;
}

std::string hash_of(ProcessOptions opts) {
  opts.args.insert(opts.args.begin(), "hash-password");
  auto r = run_to_end(std::move(opts));
  EXPECT_EQ(r.status, ExitStatus::exited(0)) << test::to_string(r.status);
  EXPECT_TRUE(r.err.empty());
  if (r.out.size() != 1) {
    ADD_FAILURE() << "expected one line, got " << r.out.size();
    return "";
  }
  EXPECT_TRUE(is_bcrypt_12(r.out[0])) << r.out[0];
  return r.out[0];
}

TEST(HashPassword, FromTheArgument) {
  auto h = hash_of({.args = {"s3cret-pw"}});
  EXPECT_TRUE(auth::verify_password("s3cret-pw", h));
  EXPECT_FALSE(auth::verify_password("s3cret-pw\n", h));
  // A second run draws a fresh salt; arguments after the password are ignored.
  auto again = hash_of({.args = {"s3cret-pw", "ignored"}});
  EXPECT_NE(again, h);
  EXPECT_TRUE(auth::verify_password("s3cret-pw", again));
  // The argument is taken as it stands.
  EXPECT_TRUE(auth::verify_password(" pw  pw \n", hash_of({.args = {" pw  pw \n"}})));
}

TEST(HashPassword, FromStandardInput) {
  struct Case {
    std::string input;
    std::string password;
  };
  const Case cases[] = {
      {"password\r\n", "password"},
      {"password  \n", "password  "},          // blanks stay
      {"pass\nword\r\n\n\r", "pass\nword"},    // one text, inner line breaks kept
      {"\n password", "\n password"},          // nothing removed at the start
  };
  for (const auto& c : cases) {
    auto h = hash_of({.stdin_text = c.input});
    EXPECT_TRUE(auth::verify_password(c.password, h)) << '"' << c.input << '"';
  }
}

TEST(HashPassword, RefusesAnEmptyPassword) {
  const ProcessOptions cases[] = {{.args = {"hash-password", ""}},
                                  {.args = {"hash-password"}, .stdin_text = std::string("")},
                                  {.args = {"hash-password"}, .stdin_text = std::string("\r\n")}};
  for (const auto& c : cases) {
    auto r = run_to_end(c);
    EXPECT_EQ(r.status, ExitStatus::exited(1));
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.err, std::vector<std::string>{"hash-password: the password is empty"});
  }
}

// What first-user setup and the user endpoints refuse gets no hash either.
TEST(HashPassword, RefusesWhatSetupRefuses) {
  const ProcessOptions cases[] = {{.args = {"hash-password", "x"}},
                                  {.args = {"hash-password", "1234567"}},
                                  {.args = {"hash-password"}, .stdin_text = std::string("1234567\n")}};
  for (const auto& c : cases) {
    auto r = run_to_end(c);
    EXPECT_EQ(r.status, ExitStatus::exited(1));
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.err, std::vector<std::string>{"hash-password: password too short (min 8)"});
  }
  auto nul = run_to_end({.args = {"hash-password"}, .stdin_text = std::string("1234\0" "5678", 9)});
  EXPECT_EQ(nul.status, ExitStatus::exited(1));
  EXPECT_EQ(nul.err, std::vector<std::string>{"hash-password: password contains a NUL byte"});
}

TEST(HashPassword, UnreadableInput) {
  auto r = run_to_end({.args = {"hash-password"}, .stdin_text = std::string("password\xff\n")});
  EXPECT_EQ(r.status, ExitStatus::exited(101));
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.err, std::vector<std::string>{"read password from stdin: stream did not contain valid UTF-8"});
}

struct Fatal {
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  std::string error;
};

TEST(Entry, StartUpErrorsEndWithOneFatalLineAndStatusOne) {
  const Fatal cases[] = {
      {{}, {}, "config: VESTREL_USERS_FILE is required when AUTH_MODE=users_file"},
      {{{"PORT", "80a"}}, {}, "config: invalid PORT=\"80a\": expected a TCP port 1-65535"},
      // A value that is not UTF-8 counts as unset: the default port, then the missing users file.
      {{{"PORT", "80\xff"}}, {}, "config: VESTREL_USERS_FILE is required when AUTH_MODE=users_file"},
      // Only the exact word is the sub-command: anything else starts the server.
      {{{"AUTH_MODE", "token"}}, {"HASH-PASSWORD", "x"}, "config: VESTREL_API_TOKEN is required when AUTH_MODE=token"},
      {{{"BIND_ADDR", "localhost"}, {"NO_COLOR", "1"}}, {"--help"},
       "config: invalid BIND_ADDR=\"localhost\": expected an IP address"},
  };
  for (const auto& c : cases) {
    auto r = run_to_end({.args = c.args, .env = c.env});
    EXPECT_EQ(r.status, ExitStatus::exited(1)) << c.error;
    ASSERT_EQ(r.out.size(), 1u) << c.error;
    bool coloured = r.out[0].find('\x1b') != std::string::npos;
    EXPECT_EQ(coloured, !c.env.contains("NO_COLOR")) << r.out[0];
    auto plain = strip_ansi(r.out[0]);
    EXPECT_TRUE(is_stamp(plain.substr(0, 27))) << plain;
    EXPECT_EQ(plain.substr(std::min<std::size_t>(27, plain.size())), " ERROR vestrel: fatal error=" + c.error);
  }
}

TEST(Entry, LogVariables) {
  // An empty filter silences the log; an empty NO_COLOR keeps the colour; an invalid filter
  // falls back to the default, which shows ERROR lines.
  auto silent = run_to_end({.env = {{"VESTREL_LOG", ""}}});
  EXPECT_EQ(silent.status, ExitStatus::exited(1));
  EXPECT_TRUE(silent.out.empty());

  auto off = run_to_end({.env = {{"VESTREL_LOG", "vestrel=off"}}});
  EXPECT_TRUE(off.out.empty());

  auto fallback = run_to_end({.env = {{"VESTREL_LOG", "vestrel=off,bad=level"}, {"NO_COLOR", ""}}});
  ASSERT_EQ(fallback.out.size(), 1u);
  EXPECT_NE(fallback.out[0].find("\x1b[31mERROR"), std::string::npos) << fallback.out[0];
}

// Fresh connections, one GET /healthz each, until the server no longer accepts or `stop` is set.
void healthz_on_fresh_connections(std::uint16_t port, const std::atomic<bool>& stop) {
  static constexpr std::string_view kGet = "GET /healthz HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n";
  while (!stop) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (connected && ::send(fd, kGet.data(), kGet.size(), MSG_NOSIGNAL) > 0) {
      char buf[4096];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
    ::close(fd);
    if (!connected) return;
  }
}

// SIGINT at a random moment while clients keep connecting, an event stream is open and routes
// change: the server stops accepting, drains and ends with status 0 every time (under
// ThreadSanitizer a race there would end it with the sanitizer's status and report).
TEST(Entry, SigintUnderLoadStopsCleanlyEveryTime) {
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    test::TempDir dir;
    test::VestrelServer v(dir);
    ASSERT_TRUE(v.listening());
    auto events = v.events();
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (int i = 0; i < 4; ++i) load.emplace_back(healthz_on_fresh_connections, v.port(), std::cref(stop));
    load.emplace_back([&] {
      test::HttpClient c(v.port(), 2s);
      for (int k = 0; !stop; ++k) {
        const char* body = k % 2 ? R"({"dest":"Out 1","source":"CAM 1"})" : R"({"dest":"Out 1","source":"CAM 2"})";
        if (c.request("POST", "/route", {{"authorization", "Bearer " + std::string(test::VestrelServer::kToken)},
                                         {"content-type", "application/json"}},
                      body)
                .status == 0)
          break;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<>(50, 400)(random)));
    const auto status = v.stop(30s);
    stop = true;
    for (auto& t : load) t.join();
    EXPECT_EQ(status, ExitStatus::exited(0)) << v.process().text();
    EXPECT_FALSE(v.process().wait_for_line("ThreadSanitizer", 0ms, test::Stream::Stderr)) << v.process().text();
    EXPECT_TRUE(v.process().wait_for_line("vestrel stopped", 0ms));
  }
}

TEST(Entry, RuntimeThatCannotBeBuilt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtime needs file descriptors of its own";
#endif
  // One descriptor above the standard three: enough for the loader, which closes each
  // library after mapping it, too few for the runtime's event queue and its wake-up.
  test::TempDir dir;
  test::VestrelServer server(dir, {{"AUTH_MODE", "none"}}, {.max_open_files = 4});
  EXPECT_EQ(server.process().wait_exit(std::chrono::seconds(30)), ExitStatus::exited(101));
  const auto err = server.process().lines(test::Stream::Stderr);
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0], "Failed building the Runtime: Too many open files (os error 24)");
  EXPECT_TRUE(server.process().lines().empty());
}

}  // namespace
}  // namespace vestrel

namespace vestrel {
namespace {

using namespace std::chrono_literals;

// The process helpers themselves, on a shell script, since every end-to-end test leans on them.
TEST(TestProcess, EnvironmentLinesSignalsAndExit) {
  test::Process p({.program = "/bin/sh",
                      .args = {"-c",
                               "echo \"path=${PATH:+set} home=${HOME:-unset} x=$X\"; printf 'err\\n' >&2; "
                               "trap 'echo got INT; exit 3' INT; echo ready; "
                               "while :; do sleep 0.02; done"},
                      .env = {{"X", "1"}}});
  auto ready = p.wait_for_line("ready");
  ASSERT_TRUE(ready) << p.text();
  EXPECT_EQ(p.lines()[0], "path=set home=unset x=1");  // nothing inherited but PATH
  EXPECT_EQ(p.wait_for_line("err", 10s, test::Stream::Stderr), "err");
  EXPECT_FALSE(p.wait_for_line("never", 50ms));
  p.interrupt();
  auto st = p.wait_exit();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, ExitStatus::exited(3));
  EXPECT_EQ(p.lines().back(), "got INT");
  EXPECT_FALSE(p.wait_for_line("never"));  // the stream has ended: no wait

  test::Process killed({.program = "/bin/sh", .args = {"-c", "printf partial; exec sleep 60"}});
  ASSERT_TRUE(killed.wait_for_line("partial", 100ms) == std::nullopt);  // not a whole line yet
  killed.terminate();
  EXPECT_EQ(killed.wait_exit(), ExitStatus::killed(SIGTERM));
  EXPECT_EQ(killed.lines(), std::vector<std::string>{"partial"});  // the last line counts at the end

  auto port = test::free_port();
  EXPECT_GT(port, 0);
}

}  // namespace
}  // namespace vestrel
