// The server under a low open-file limit, lowered in the child: HTTP connections and the
// control ports' clients are capped out of one budget below it (the idle HTTP ones give way to
// new ones), so that no crowd of clients, nor all of them at once, runs the server out of
// descriptors, and HTTP always answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/password.hpp"
#include "support/process.hpp"
#include "support/tcp_client.hpp"
#include "support/vestrel_server.hpp"

namespace vestrel {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// A connection attempt that never blocks: it completes into the listener's queue, or waits.
int connect_nonblocking(std::uint16_t port, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// The test's own clients need more descriptors than a default soft limit may give.
rlimit raise_own_limit() {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
  return own;
}

// Of 20 GET /healthz, each on a fresh connection, how many were answered.
int healthz_answers(std::uint16_t port) {
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    test::HttpClient client(port, 5s);
    if (client.get("/healthz").status == 200) ++answered;
  }
  return answered;
}

// A /ws upgrade from `from` (a loopback address) that stays open: the socket and the reply's
// status and body, once the reply came (the socket is closed unless the status is 101).
struct HeldStream {
  int fd = -1;
  unsigned status = 0;
  std::string body;
};
std::string upgrade_head(std::string_view credential_header = {}) {
  return "GET /ws HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: upgrade\r\nupgrade: websocket\r\n"
         "sec-websocket-version: 13\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
         std::string(credential_header) + "\r\n";
}
HeldStream open_held_stream(std::uint16_t port, const char* from, std::string_view credential_header) {
  HeldStream out;
  out.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  ::bind(out.fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{5, 0};
  ::setsockopt(out.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string head = upgrade_head(credential_header);
  std::string in;
  if (::connect(out.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(out.fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
    char buf[4096];
    for (;;) {
      const auto end = in.find("\r\n\r\n");
      if (end != std::string::npos && in.size() >= 12) {
        out.status = static_cast<unsigned>(std::stoul(in.substr(9, 3)));
        if (out.status == 101) return out;
        const auto cl = in.find("ontent-Length: ");  // as the server writes it
        const std::size_t len = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 15));
        if (in.size() >= end + 4 + len) {
          out.body = in.substr(end + 4, len);
          break;
        }
      }
      const auto n = ::recv(out.fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(out.fd);
  out.fd = -1;
  return out;
}

// 1500 descriptors cap HTTP at 1244 connections and websockets at 933 of them, 466 for one
// caller: a session (or an address) that opens every /ws it can holds its share and is told
// why at the next one, the streams of all callers together stop at their limit, and GET
// /healthz is answered all along, on fresh connections.
TEST(Descriptors, WebsocketsLeavePlainRequestsTheirPlaces) {
  raise_own_limit();
  TempDir dir;
  auto hash = auth::hash_password("pw", 4);
  ASSERT_TRUE(hash);
  test::write_file(dir.path() / "users.txt", "vic:viewer:" + *hash + "\nann:viewer:" + *hash + "\nbob:viewer:" + *hash + "\n");
  test::VestrelServer v(dir.path() / "state",
                        {{"AUTH_MODE", "users_file"},
                         {"VESTREL_API_TOKEN", std::nullopt},
                         {"VESTREL_USERS_FILE", (dir.path() / "users.txt").string()},
                         {"VESTREL_SESSION_SECRET", "e2e-secret"}},
                        {.max_open_files = 1500});
  ASSERT_TRUE(v.listening());
  auto capped = v.process().wait_for_line("open-file limit shared out", 1s);
  ASSERT_TRUE(capped) << v.process().text();
  EXPECT_NE(capped->find("limit=1500 reserve=256 http=1244 websockets=933 websockets_per_caller=466 control_ports=0"),
            std::string::npos)
      << *capped;
  auto cookie_of = [&](std::string_view user) {
    test::HttpClient c(v.port());
    auto r = c.request("POST", "/auth/login", {{"content-type", "application/json"}},
                       fmt::format(R"({{"user":"{}","pass":"pw"}})", user));
    EXPECT_EQ(r.status, 200u) << r.body;
    return "cookie: " + r.cookie() + "\r\n";
  };
  std::vector<int> held;
  // Opens /ws until one is refused (at most `tries`); how many were opened, and the refusal.
  auto flood = [&](const std::string& credential, const char* from, int tries) {
    int opened = 0;
    HeldStream last;
    for (int i = 0; i < tries; ++i) {
      last = open_held_stream(v.port(), from, credential);
      if (last.status != 101) break;
      held.push_back(last.fd);
      ++opened;
    }
    return std::pair(opened, last);
  };

  // One signed-in user, on one session and from two addresses, gets its share.
  const std::string vic = cookie_of("vic");
  auto [vic_opened, vic_refused] = flood(vic, "127.0.0.1", 1244);
  EXPECT_EQ(vic_opened, 466);
  EXPECT_EQ(vic_refused.status, 429u);
  EXPECT_EQ(vic_refused.body, R"({"error":"too many websockets open by this caller: at most 466 at once"})");
  EXPECT_EQ(flood(vic, "127.0.0.2", 10).first, 0);
  EXPECT_EQ(healthz_answers(v.port()), 20);
  // Other users take the rest, up to the limit of all.
  EXPECT_EQ(flood(cookie_of("ann"), "127.0.0.3", 1244).first, 466);
  auto [bob_opened, bob_refused] = flood(cookie_of("bob"), "127.0.0.4", 1244);
  EXPECT_EQ(bob_opened, 1);
  EXPECT_EQ(bob_refused.status, 503u);
  EXPECT_EQ(bob_refused.body, R"({"error":"too many websockets open: at most 933 at once"})");
  EXPECT_EQ(healthz_answers(v.port()), 20);
  EXPECT_TRUE(v.process().wait_for_line("websockets at their limit; refusing limit=933", 1s)) << v.process().text();
  EXPECT_TRUE(v.process().wait_for_line("websockets of one caller at their limit; refusing", 1s));
  // A place given up is free again.
  ::close(held.front());
  held.erase(held.begin());
  bool again = false;
  for (int i = 0; i < 50 && !again; ++i) {
    auto s = open_held_stream(v.port(), "127.0.0.1", vic);
    again = s.status == 101;
    if (again) held.push_back(s.fd);
    else std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(again);
  EXPECT_FALSE(v.process().wait_for_line("accept failed", 100ms)) << v.process().text();
  for (int fd : held) ::close(fd);
  EXPECT_EQ(v.stop(), test::ExitStatus::exited(0));
}

// 600 descriptors with a control port cap HTTP at 338 connections: 1000 idle ones, half of them with a head begun,
// neither run the server out of descriptors nor keep a new GET /healthz from its answer, and
// the control port still serves.
TEST(Descriptors, IdleHttpConnectionsBeyondTheCapMakeRoomForNewOnes) {
  raise_own_limit();
  TempDir dir;
  test::VestrelServer v(dir, {{"AUTH_MODE", "none"}}, {.swp08 = true, .max_open_files = 600});
  ASSERT_TRUE(v.ready());
  // Soft and hard limit were both lowered: raising the soft one changes nothing.
  auto limit = v.process().wait_for_line("open-file soft limit set to the hard limit", 1s);
  ASSERT_TRUE(limit) << v.process().text();
  EXPECT_NE(limit->find("soft=600 hard=600"), std::string::npos) << *limit;
  auto capped = v.process().wait_for_line("open-file limit low; connections capped", 1s);
  ASSERT_TRUE(capped) << v.process().text();
  EXPECT_NE(capped->find("limit=600 reserve=150 http=338 websockets=253 websockets_per_caller=126 control_ports=1 control_each=112"),
            std::string::npos)
      << *capped;

  std::vector<int> fds;
  constexpr std::string_view kBegun = "GET /healthz HTTP/1.1\r\nhost: x\r\n";
  for (int i = 0; i < 1000; ++i) {
    const int fd = connect_nonblocking(v.port());
    fds.push_back(fd);
    // In batches the listener's accept queue holds.
    if (i % 50 == 49) std::this_thread::sleep_for(30ms);
  }
  std::this_thread::sleep_for(200ms);
  for (std::size_t i = 1; i < fds.size(); i += 2) (void)::send(fds[i], kBegun.data(), kBegun.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(healthz_answers(v.port()), 20);
  EXPECT_FALSE(v.process().wait_for_line("accept failed", 100ms)) << v.process().text();
  test::Client panel(v.swp08_port());
  EXPECT_TRUE(test::swp08_ready(panel));
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(v.stop(), test::ExitStatus::exited(0));
}

// 400 descriptors keep 100 for the process and 226 for HTTP: each of the two control ports
// serves 37 clients, and 300 on each port from four addresses (each new one served in the
// place of another) do not stop HTTP from answering.
TEST(Descriptors, ControlClientsLeaveHttpItsDescriptors) {
  TempDir dir;
  test::VestrelServer v(dir, {{"AUTH_MODE", "none"}}, {.swp08 = true, .videohub = true, .max_open_files = 400});
  ASSERT_TRUE(v.ready());
  auto warned = v.process().wait_for_line("open-file limit low; connections capped", 1s);
  ASSERT_TRUE(warned) << v.process().text();
  EXPECT_NE(warned->find("limit=400 reserve=100 http=226"), std::string::npos) << *warned;
  EXPECT_NE(warned->find("control_ports=2 control_each=37"), std::string::npos) << *warned;

  const std::uint16_t ports[] = {v.swp08_port(), v.videohub_port()};
  const char* from[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
  std::vector<int> fds[2];
  // In batches the listener's accept queue holds: a connection the kernel drops from a full
  // queue would come back only with its handshake's retries, seconds later.
  for (int i = 0; i < 300; ++i) {
    for (int p = 0; p < 2; ++p) fds[p].push_back(connect_nonblocking(ports[p], from[i % 4]));
    if (i % 25 == 24) std::this_thread::sleep_for(50ms);
  }
  // Beyond the cap every client is served in the place of another; the port holds 37.
  auto closed = [](const std::vector<int>& on_port) {
    std::size_t n = 0;
    char buf[4096];
    for (int fd : on_port) {
      // A Videohub client is sent its dump before it is closed: what came is read first.
      ssize_t got;
      while ((got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      }
      if (got == 0 || (got < 0 && errno == ECONNRESET)) ++n;
    }
    return n;
  };
  for (int p = 0; p < 2; ++p) {
    SCOPED_TRACE(ports[p]);
    for (int i = 0; i < 200 && closed(fds[p]) < 300 - 37; ++i) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(closed(fds[p]), 300u - 37u);
    EXPECT_TRUE(v.process().wait_for_line(
        "control clients over cap; closing the longest-silent of the address holding the most port=" +
            std::to_string(ports[p]),
        1s));
  }
  // Fresh HTTP connections, held open together, are each answered.
  std::vector<std::unique_ptr<test::HttpClient>> http;
  for (int i = 0; i < 40; ++i) {
    http.push_back(std::make_unique<test::HttpClient>(v.port()));
    EXPECT_EQ(http.back()->get("/sources").status, 200u) << i;
  }
  EXPECT_FALSE(v.process().wait_for_line("accept failed", 100ms)) << v.process().text();
  // A control port still serves up to its cap: one of its places freed is taken again.
  for (int& fd : fds[0]) {
    if (!closed({fd})) {
      ::close(fd);
      fd = -1;
      break;
    }
  }
  bool again = false;
  for (int i = 0; i < 100 && !again; ++i) {
    test::Client panel(v.swp08_port());
    again = test::swp08_ready(panel);
    if (!again) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(again);
  EXPECT_EQ(v.stop(), test::ExitStatus::exited(0));
  for (const auto& on_port : fds)
    for (int fd : on_port)
      if (fd >= 0) ::close(fd);
}

// 1500, 256 and 64 descriptors: 3,000 attempts each of /ws upgrades (from four addresses, so
// that the websockets take all their places), idle HTTP connections, heads begun and never
// finished, and SW-P-08 clients, all held at once, leave GET /healthz answered 20 of 20 on
// fresh connections, and no listener runs out of descriptors.
TEST(Descriptors, EveryFloodAtOnceLeavesHttpAnswering) {
  const rlimit own = raise_own_limit();
  constexpr int kAttempts = 3000;
  ASSERT_GE(own.rlim_cur, 4u * kAttempts + 200) << "the test holds every attempt's socket";
  const std::string upgrade = upgrade_head();
  constexpr std::string_view kBegun = "GET /healthz HTTP/1.1\r\nhost: x\r\n";
  const char* from[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
  for (const unsigned long limit : {1500ul, 256ul, 64ul}) {
    SCOPED_TRACE(limit);
    TempDir dir;
    test::VestrelServer v(dir, {{"AUTH_MODE", "none"}}, {.swp08 = true, .max_open_files = limit});
    ASSERT_TRUE(v.ready());
    auto split = v.process().wait_for_line("open-file limit low; connections capped", 1s);
    ASSERT_TRUE(split) << v.process().text();
    EXPECT_NE(split->find(fmt::format("limit={} ", limit)), std::string::npos) << *split;

    // In batches the listeners' accept queues hold, the four kinds side by side.
    std::vector<int> fds;
    std::vector<std::pair<int, std::string_view>> to_send;
    for (int i = 0; i < kAttempts; ++i) {
      const int ws = connect_nonblocking(v.port(), from[i % 4]);
      const int slow = connect_nonblocking(v.port());
      fds.insert(fds.end(), {ws, slow, connect_nonblocking(v.port()), connect_nonblocking(v.swp08_port())});
      to_send.emplace_back(ws, upgrade);
      to_send.emplace_back(slow, kBegun);
      if (i % 100 == 99) std::this_thread::sleep_for(20ms);
    }
    for (int fd : fds) ASSERT_GE(fd, 0);
    // Each upgrade and begun head goes as soon as its connection is up.
    std::vector<pollfd> waiting;
    for (const auto& [fd, text] : to_send) waiting.push_back({fd, POLLOUT, 0});
    std::vector<bool> sent(to_send.size());
    for (const auto until = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < until;) {
      ::poll(waiting.data(), waiting.size(), 50);
      std::size_t left = 0;
      for (std::size_t k = 0; k < waiting.size(); ++k) {
        if (sent[k]) continue;
        if (waiting[k].revents & POLLOUT) {
          (void)::send(to_send[k].first, to_send[k].second.data(), to_send[k].second.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          sent[k] = true;
          waiting[k].events = 0;
        } else {
          ++left;
        }
      }
      if (left == 0) break;
    }
    EXPECT_EQ(healthz_answers(v.port()), 20);
    EXPECT_FALSE(v.process().wait_for_line("accept failed", 100ms)) << v.process().text();
    const auto open = std::distance(std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", v.process().pid())),
                                    std::filesystem::directory_iterator{});
    std::cout << fmt::format("limit {}: {} descriptors open under the floods\n", limit, open);
    for (int fd : fds) ::close(fd);
    EXPECT_EQ(v.stop(), test::ExitStatus::exited(0));
  }
}

}  // namespace
}  // namespace vestrel
