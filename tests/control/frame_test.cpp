// The control ports against clients that cost work out of proportion: one that asks for dumps
// and never reads, more clients than a port serves, and one whose writer has ended.
#include <sys/resource.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "control/swp08/server.hpp"
#include "support/control_fixture.hpp"
#include "util/descriptors.hpp"
#include "util/log.hpp"

namespace vestrel {
namespace {

using namespace std::chrono_literals;
using test::Client;
using test::hex;
using test::Router;
using test::Runtime;

const std::string kTallyDump = hex("10 02 15 00 02 E9 10 03");

// CPU time of the whole process (every runtime thread) so far.
std::chrono::microseconds cpu_used() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

// Sends tally-dump requests for as long as the server takes them, waiting (without spinning)
// while the socket's buffers are full.
class Flood {
 public:
  explicit Flood(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool connected() const { return connected_; }
  std::size_t sent() const { return sent_; }
  bool refused() const { return refused_; }  // the server closed the connection

 private:
  void run() {
    std::string burst;
    for (int i = 0; i < 128; ++i) burst += kTallyDump;
    std::string_view left;
    while (!stop_ && !refused_) {
      if (left.empty()) left = burst;
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (p.revents & (POLLERR | POLLHUP)) {
        refused_ = true;
        break;
      }
      ssize_t n = ::send(fd_, left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) refused_ = true;
      if (n > 0) {
        left.remove_prefix(static_cast<std::size_t>(n));
        sent_ += static_cast<std::size_t>(n) / kTallyDump.size();
      }
    }
  }

  int fd_;
  bool connected_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> refused_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

class Frame : public ::testing::Test {
 protected:
  void SetUp() override { util::raise_open_file_limit(); }
  std::uint16_t start(control_server::ServerOptions opts = {}) { return rt.start(swp08::spawn, router.ctx(), opts); }
  // 256 destinations: every tally dump is three messages, about 1.5 kB.
  void full_router() {
    std::vector<std::string> dests;
    for (int i = 0; i < 256; ++i) dests.push_back("Out " + std::to_string(i));
    router.add_dests(dests);
    router.number_sources({"CAM 0", "CAM 1", "CAM 2"});
  }

  Router router;
  Runtime rt{4};
};

TEST_F(Frame, AClientAskingForDumpsWithoutReadingCostsOneQueueAndPanelsGetEveryChange) {
  full_router();
  const auto port = start({.on_listening = {}, .write_timeout = 3s});
  Client panel(port);
  ASSERT_TRUE(test::swp08_ready(panel));
  Flood flood(port);
  ASSERT_TRUE(flood.connected());

  // Its queue and the socket's buffers fill within a moment; from then on its requests are not
  // read, and once the write bound has run out the connection is gone.
  auto idle = [&](const char* phase) {
    const auto before = cpu_used();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpu_used() - before, 100ms) << phase;
  };
  std::this_thread::sleep_for(1s);
  EXPECT_GE(flood.sent(), 10000u);
  idle("with its queue full");
  const auto ctx = router.ctx();
  for (std::size_t d = 0; d < 3; ++d) {
    ASSERT_TRUE(ctx.apply_route(d, 2));
    EXPECT_EQ(panel.read(11), swp08::crosspoint_message(0x04, d, 2)) << d;
  }
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(flood.refused());
  idle("after its writer ended");
  ASSERT_TRUE(ctx.apply_route(5, 1));
  EXPECT_EQ(panel.read(11), swp08::crosspoint_message(0x04, 5, 1));
}

TEST_F(Frame, AClientBeyondTheCapIsClosedAtOnceAndWarnedOnce) {
  router.add_dests({"Out 0"});
  const auto port = start();
  std::vector<std::unique_ptr<Client>> served;
  for (std::size_t i = 0; i < control_server::kMaxClients; ++i) {
    served.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(served.back()->connected()) << i;
    // Accepted in order: an answer to the latest means every earlier one is served too.
    if (i % 64 == 63) {
      ASSERT_TRUE(test::swp08_ready(*served.back())) << i;
    }
  }
  ASSERT_TRUE(test::swp08_ready(*served.back()));

  log::Capture cap;
  for (int i = 0; i < 20; ++i) {
    Client extra(port);
    EXPECT_TRUE(extra.closed_by_peer(2s)) << i;
  }
  std::size_t warns = 0;
  for (const auto& l : cap.lines()) {
    if (l.find("control clients over cap; refusing") == std::string::npos) continue;
    ++warns;
    EXPECT_NE(l.find("port=" + std::to_string(port) + " refused=1"), std::string::npos) << l;
  }
  EXPECT_EQ(warns, 1u);

  // A place that frees up is taken again.
  served.front().reset();
  bool again = false;
  for (int i = 0; i < 100 && !again; ++i) {
    Client next(port);
    again = test::swp08_ready(next);
    if (!again) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace vestrel
