// The server out of file descriptors: its open-file limit lowered in the child, clients beyond
// it wait in the listeners' queues; the failed accepts are logged at most once a second per
// listener, and the server serves again once descriptors are free. Control clients alone never
// get that far: under a low limit each control port serves fewer of them, and HTTP answers.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/tcp_client.hpp"
#include "support/vestrel_server.hpp"

namespace vestrel {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// A connection attempt that never blocks: it completes into the listener's queue, or waits.
int connect_nonblocking(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// The time of day, in seconds, of each line with both texts ("2026-12-16T08:31:25.428925Z ...").
std::vector<double> stamps_of(test::Process& p, std::string_view a, std::string_view b) {
  std::vector<double> out;
  for (const auto& l : p.lines()) {
    if (l.find(a) == std::string::npos || l.find(b) == std::string::npos || l.size() < 27) continue;
    out.push_back(std::stod(l.substr(11, 2)) * 3600 + std::stod(l.substr(14, 2)) * 60 + std::stod(l.substr(17, 9)));
  }
  return out;
}

TEST(Descriptors, AcceptFailuresAreLoggedOnceASecondAndServingResumes) {
  TempDir dir;
  test::VestrelServer v(dir, {{"AUTH_MODE", "none"}}, {.swp08 = true, .max_open_files = 192});
  ASSERT_TRUE(v.ready());
  // Soft and hard limit were both lowered: raising the soft one changes nothing.
  auto limit = v.process().wait_for_line("open-file soft limit set to the hard limit", 1s);
  ASSERT_TRUE(limit) << v.process().text();
  EXPECT_NE(limit->find("soft=192 hard=192"), std::string::npos) << *limit;

  // More clients than descriptors, on the HTTP port (which has no cap of its own) and then on
  // the control port.
  std::vector<int> fds;
  for (int i = 0; i < 240; ++i) fds.push_back(connect_nonblocking(v.port()));
  ASSERT_TRUE(v.process().wait_for_line("vestrel::api: accept failed", 20s)) << v.process().text();
  for (int i = 0; i < 8; ++i) fds.push_back(connect_nonblocking(v.swp08_port()));
  ASSERT_TRUE(v.process().wait_for_line("SW-P-08 accept failed; retrying", 20s)) << v.process().text();
  std::this_thread::sleep_for(3s);
  // At most one line a second for each listener, every line with the count of failures since
  // the line before.
  for (std::string_view listener : {"SW-P-08 accept failed; retrying", "vestrel::api: accept failed"}) {
    const auto stamps = stamps_of(v.process(), listener, "");
    EXPECT_GE(stamps.size(), 1u) << listener << "\n" << v.process().text();
    for (std::size_t i = 1; i < stamps.size(); ++i) EXPECT_GE(stamps[i] - stamps[i - 1], 0.999) << listener << " " << i;
    EXPECT_EQ(stamps_of(v.process(), listener, "count=").size(), stamps.size()) << listener;
  }

  for (int fd : fds) ::close(fd);
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    served = v.get("/sources").status == 200;
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);
  test::Client panel(v.swp08_port());
  EXPECT_TRUE(test::swp08_ready(panel));
  EXPECT_EQ(v.stop(), test::ExitStatus::exited(0));
}

// 400 descriptors keep 256 for HTTP and the stores: each of the two control ports serves 72
// clients, and 300 more on each port than that do not stop HTTP from answering.
TEST(Descriptors, ControlClientsLeaveHttpItsDescriptors) {
  TempDir dir;
  test::VestrelServer v(dir, {{"AUTH_MODE", "none"}}, {.swp08 = true, .videohub = true, .max_open_files = 400});
  ASSERT_TRUE(v.ready());
  const char* lowered = "open-file limit too low for the control-port caps; each port's cap lowered";
  auto warned = v.process().wait_for_line(lowered, 1s);
  ASSERT_TRUE(warned) << v.process().text();
  EXPECT_NE(warned->find("limit=400 cap=72"), std::string::npos) << *warned;

  const std::uint16_t ports[] = {v.swp08_port(), v.videohub_port()};
  std::vector<int> fds[2];
  // In batches the listener's accept queue holds: a connection the kernel drops from a full
  // queue would come back only with its handshake's retries, seconds later.
  for (int i = 0; i < 300; ++i) {
    for (int p = 0; p < 2; ++p) fds[p].push_back(connect_nonblocking(ports[p]));
    if (i % 25 == 24) std::this_thread::sleep_for(50ms);
  }
  // Every client beyond the cap is closed as soon as it is accepted; the others stay.
  auto closed = [](const std::vector<int>& on_port) {
    std::size_t n = 0;
    for (int fd : on_port) {
      char c;
      const auto got = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno == ECONNRESET)) ++n;
    }
    return n;
  };
  for (int p = 0; p < 2; ++p) {
    SCOPED_TRACE(ports[p]);
    for (int i = 0; i < 200 && closed(fds[p]) < 300 - 72; ++i) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(closed(fds[p]), 300u - 72u);
    EXPECT_TRUE(v.process().wait_for_line("control clients over cap; refusing port=" + std::to_string(ports[p]), 1s));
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

}  // namespace
}  // namespace vestrel
