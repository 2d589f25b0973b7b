// Login lockouts on a hand-driven monotonic clock, and the client key they are counted under.
#include <gtest/gtest.h>

#include "api/http/messages.hpp"
#include "api/auth_endpoints.hpp"
#include "auth/lockouts.hpp"

namespace vestrel::auth {
namespace {

using namespace std::chrono_literals;

// Gives lockouts a clock that moves only when told to. The function from fn() shares the instant
// through its own pointer, so advance() also reaches a Lockouts built earlier.
struct ManualClock {
  // Starting 1000 hours on keeps test times apart from a default-constructed Instant.
  std::shared_ptr<Lockouts::Instant> now = std::make_shared<Lockouts::Instant>(Lockouts::Instant{} + 1000h);
  Lockouts::Now fn() const {
    return [n = now] { return *n; };
  }
  void advance(std::chrono::seconds s) const { *now += s; }
};

// The clock stands still meanwhile, so all these failures share one instant.
void fail(Lockouts& l, std::string_view key, int times) {
  for (int i = 0; i < times; ++i) l.record_failure(key);
}

TEST(Lockouts, NineFailuresThenSuccessStartOver) {
  ManualClock clock;
  Lockouts l(clock.fn());
  fail(l, "k", 9);
  EXPECT_FALSE(l.is_locked("k"));
  EXPECT_EQ(l.entry("k")->failures, 9u);
  // Clearing removes the entry itself, so the next failure counts as 1, not 10.
  l.clear("k");
  EXPECT_FALSE(l.entry("k"));
  l.record_failure("k");
  EXPECT_EQ(l.entry("k")->failures, 1u);
}

TEST(Lockouts, TenthFailureLocksForFiveMinutes) {
  ManualClock clock;
  Lockouts l(clock.fn());
  fail(l, "k", 10);
  EXPECT_TRUE(l.is_locked("k"));
  EXPECT_FALSE(l.is_locked("other"));
  clock.advance(299s);
  EXPECT_TRUE(l.is_locked("k"));
  clock.advance(1s);
  EXPECT_FALSE(l.is_locked("k"));
  EXPECT_FALSE(l.entry("k"));  // the ended lock is forgotten by the look

  // A failure during a lock starts it again from that moment.
  fail(l, "k", 10);
  // The lock set at 0 s would end at 300 s; the failure at 200 s moves its end to 500 s, so it
  // still holds at 499 s.
  clock.advance(200s);
  l.record_failure("k");
  clock.advance(299s);
  EXPECT_TRUE(l.is_locked("k"));
  clock.advance(1s);
  EXPECT_FALSE(l.is_locked("k"));
}

TEST(Lockouts, WindowIsFixedFromTheFirstFailure) {
  ManualClock clock;
  Lockouts l(clock.fn());
  // Each failure comes 301 s after the one before and opens a new window, so even twelve never add
  // up to ten.
  for (int i = 0; i < 12; ++i) {
    l.record_failure("slow");
    clock.advance(301s);
  }
  EXPECT_FALSE(l.is_locked("slow"));

  fail(l, "k", 9);
  clock.advance(301s);
  l.record_failure("k");
  EXPECT_EQ(l.entry("k")->failures, 1u);

  // Exactly 300 s after the window began still counts in it.
  Lockouts m(clock.fn());
  // The window includes its 300th second, whereas a lock has already ended at 300 s.
  fail(m, "k", 9);
  clock.advance(300s);
  m.record_failure("k");
  EXPECT_TRUE(m.is_locked("k"));
}

// No is_locked call comes before the checks, so recording "new" must itself drop both the expired
// window and the ended lock.
TEST(Lockouts, RecordingPurgesStaleEntriesOfAllKeys) {
  ManualClock clock;
  Lockouts l(clock.fn());
  l.record_failure("old");
  fail(l, "locked", 10);
  clock.advance(301s);
  l.record_failure("new");
  EXPECT_FALSE(l.entry("old"));
  EXPECT_FALSE(l.entry("locked"));
  EXPECT_EQ(l.size(), 1u);
}

TEST(Lockouts, TableIsBoundedOldestFirst) {
  ManualClock clock;
  // With room for three keys, "d" pushes out "a", the oldest by three seconds.
  Lockouts l(clock.fn(), 3);
  for (std::string_view key : {"a", "b", "c", "d"}) {
    l.record_failure(key);
    clock.advance(1s);
  }
  EXPECT_EQ(l.size(), 3u);
  EXPECT_FALSE(l.entry("a"));
  EXPECT_TRUE(l.entry("b") && l.entry("c") && l.entry("d"));
  l.record_failure("b");  // a known key takes no room
  EXPECT_TRUE(l.entry("c"));
}

TEST(Lockouts, AttemptsAreCountedBeforeTheCheck) {
  ManualClock clock;
  Lockouts l(clock.fn());
  // The tenth attempt is still let through, though counting it sets the lock; the eleventh is the
  // first refused.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(l.begin_attempt("k")) << i;
  EXPECT_TRUE(l.is_locked("k"));
  EXPECT_FALSE(l.begin_attempt("k"));
  clock.advance(100s);
  EXPECT_FALSE(l.begin_attempt("k"));
  // 300 s after the lock began it is over. Had the refusal at 100 s counted as a failure, the lock
  // would run to 400 s.
  clock.advance(200s);  // a refused attempt does not extend the lock
  EXPECT_TRUE(l.begin_attempt("k"));
  EXPECT_EQ(l.entry("k")->failures, 1u);
}

}  // namespace
}  // namespace vestrel::auth

namespace vestrel::api {
namespace {

// make_address throws on malformed text, so a mistyped peer fails the test instead of passing as
// another address.
boost::asio::ip::address ip(const char* text) { return boost::asio::ip::make_address(text); }

TEST(LockoutKey, PeerOrTheProxysOwnEntry) {
  struct Case {
    const char* what;
    // A list of pairs, not a map, because repeated names and their order matter to the "first
    // header only" case.
    std::vector<std::pair<std::string, std::string>> headers;
    const char* peer;
    bool trust;
    const char* key;
  };
  const Case cases[] = {
      {"peer v4", {}, "192.0.2.7", false, "192.0.2.7"},
      {"peer v6 compressed", {}, "2001:db8:0:0:0:0:0:1", false, "2001:db8::1"},
      {"headers ignored without the flag", {{"X-Forwarded-For", "203.0.113.9"}, {"x-real-ip", "203.0.113.8"}}, "10.0.0.1",
       false, "10.0.0.1"},
      {"proxy appended entry", {{"x-forwarded-for", "198.51.100.1, 203.0.113.9 "}}, "10.0.0.1", true, "203.0.113.9"},
      {"single entry", {{"x-forwarded-for", " 203.0.113.9"}}, "10.0.0.1", true, "203.0.113.9"},
      {"first header only", {{"x-forwarded-for", "203.0.113.9"}, {"x-forwarded-for", "198.51.100.1"}}, "10.0.0.1", true,
       "203.0.113.9"},
      {"v6 entry canonical", {{"x-forwarded-for", "2001:DB8::0:1"}}, "10.0.0.1", true, "2001:db8::1"},
      {"empty last entry falls to x-real-ip", {{"x-forwarded-for", "203.0.113.9, "}, {"x-real-ip", " 198.51.100.4 "}},
       "10.0.0.1", true, "198.51.100.4"},
      {"not an address falls to x-real-ip", {{"x-forwarded-for", "evil-choice"}, {"x-real-ip", "198.51.100.4"}}, "10.0.0.1",
       true, "198.51.100.4"},
      {"non-ASCII header ignored", {{"x-forwarded-for", "203.0.113.9\xc3\xa9"}, {"x-real-ip", "198.51.100.4"}}, "10.0.0.1",
       true, "198.51.100.4"},
      {"nothing usable: the peer", {{"x-forwarded-for", ""}, {"x-real-ip", "nope"}}, "10.0.0.1", true, "10.0.0.1"},
  };
  for (const auto& c : cases) {
    Headers h;
    for (const auto& [n, v] : c.headers) h.add(n, v);
    EXPECT_EQ(lockout_key(h, ip(c.peer), c.trust), c.key) << c.what;
  }
}

}  // namespace
}  // namespace vestrel::api
