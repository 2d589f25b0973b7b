// Whatever answers at the peer address is not authenticated: a reply nested far deeper than
// any request body may be, with status 200 or 500, must leave a primary, a backup (start-up
// pull and promotion) and a processing node running and serving.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "fakes/tcp_peer.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace vestrel {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPeerToken = "e2e-token";
constexpr std::size_t kLevels = 100000;

// A peer that answers every request with the same deep body, after reading the request whole
// (a reply sent over an unread body would be reset, not read).
class DeepPeer {
 public:
  explicit DeepPeer(int status)
      : peer_([this, status](test::TcpConn& c) {
          std::string head = c.read_until("\r\n\r\n", 5s);
          const auto end = head.find("\r\n\r\n");
          if (end == std::string::npos) return;
          std::size_t length = 0;
          for (std::string_view key : {"Content-Length: ", "content-length: "}) {
            if (auto at = head.find(key); at != std::string::npos && at < end) length = std::stoul(head.substr(at + key.size()));
          }
          std::size_t have = head.size() - end - 4;
          while (have < length) {
            auto more = c.read_some(5s);
            if (!more || more->empty()) return;
            have += more->size();
          }
          {
            std::lock_guard lock(mutex_);
            // The path without its query.
            const std::string target = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
            paths_.insert(target.substr(0, target.find('?')));
          }
          const std::string body = std::string(kLevels, '[') + std::string(kLevels, ']');
          c.send("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
          c.close();
        }) {}
  std::string addr() const { return peer_.addr(); }
  // Whether any of `paths` was asked for.
  bool asked(const std::vector<std::string>& paths, std::chrono::milliseconds limit = 15s) {
    return test::eventually(
        [&] {
          std::lock_guard lock(mutex_);
          for (const auto& p : paths)
            if (paths_.contains(p)) return true;
          return false;
        },
        limit);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> paths_;
  test::TcpPeer peer_;
};

struct Node {
  Node(const test::TempDir& dir, std::string role, std::string peer) : http(test::free_port()) {
    proc = std::make_unique<test::Process>(test::ProcessOptions{
        .env = {{"AUTH_MODE", "token"},
                {"VESTREL_API_TOKEN", std::string(kPeerToken)},
                {"BIND_ADDR", "127.0.0.1"},
                {"PORT", std::to_string(http)},
                {"NDI_CONFIG_DIR", dir.path().string()},
                {"VESTREL_DESTINATIONS", "D0"},
                {"VESTREL_ROLE", role},
                {"VESTREL_PEER", peer},
                {"VESTREL_PEER_SECRET", "s3cret"},
                {"VESTREL_ADVERTISE_ADDR", "127.0.0.1:" + std::to_string(http)},
                {"NO_COLOR", "1"}}});
  }
  test::Reply api(std::string_view method, std::string_view path) {
    test::HttpClient c(http);
    return c.request(method, path, {{"authorization", "Bearer " + std::string(kPeerToken)}, {"content-type", "application/json"}},
                     "{}");
  }
  bool serving() { return api("GET", "/healthz").status == 200; }
  std::uint16_t http;
  std::unique_ptr<test::Process> proc;
};

struct Case {
  std::string role;
  std::vector<std::string> asked;  // one of these the box must have asked the peer before it is checked
  bool promote = false;
};

TEST(PeerReply, DeepRepliesLeaveEveryRoleServing) {
  const std::vector<Case> cases = {
      {"primary", {"/peer/heartbeat"}},
      {"backup", {"/peer/state", "/peer/heartbeat"}, true},
      {"processor", {"/peer/register"}},
  };
  for (int status : {200, 500}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.role + " answered " + std::to_string(status));
      DeepPeer peer(status);
      test::TempDir dir;
      Node box(dir, c.role, peer.addr());
      ASSERT_TRUE(box.proc->wait_for_line("vestrel listening", 20s)) << box.proc->text();
      EXPECT_TRUE(peer.asked(c.asked)) << c.asked.front();
      if (c.promote) {
        box.api("POST", "/failover/promote");
        EXPECT_TRUE(peer.asked({"/peer/demote"}));
      }
      // A few more rounds of the sync task against the same peer.
      std::this_thread::sleep_for(2s);
      EXPECT_TRUE(box.serving()) << box.proc->text();
      EXPECT_FALSE(box.proc->wait_exit(1ms)) << box.proc->text();
    }
  }
}

}  // namespace
}  // namespace vestrel
