// The authentication middleware and the login and logout endpoints, driven with requests as
// the HTTP frame hands them over.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/http/auth_mw.hpp"
#include "api/auth_endpoints.hpp"
#include "auth/state.hpp"
#include "config/config.hpp"
#include "app/state.hpp"
#include "support/await.hpp"
#include "support/passwords.hpp"

namespace vestrel::api {
namespace {

using auth::AuthMode;
using auth::Role;
using namespace std::chrono_literals;

// The hand-driven wall clock starts here and moves only when a test stores a new value, so session
// ages in these tests are exact offsets from this second.
constexpr std::uint64_t kT = 1700000000;

using test::hash_of;

// An AppState with only the members these endpoints use, on hand-driven clocks.
struct World {
  // Both clocks are shared pointers because the auth state's clock functions hold them too: a
  // value stored here after construction is what the next reading returns. They are atomic since
  // one test logs in from many threads at once.
  std::shared_ptr<std::atomic<std::uint64_t>> wall = std::make_shared<std::atomic<std::uint64_t>>(kT);
  std::shared_ptr<std::atomic<std::int64_t>> mono = std::make_shared<std::atomic<std::int64_t>>(1000000);
  AppState state;

  // The tweak runs on the config before it goes into the state, so a test sets its flags there.
  // Every mode gets the same API token, but the user table is filled in UsersFile mode alone and
  // is empty in the others.
  explicit World(AuthMode mode, std::function<void(Config&)> tweak = {}) {
    auto cfg = std::make_shared<Config>();
    cfg->auth_mode = mode;
    if (tweak) tweak(*cfg);
    state.config = cfg;
    auth::Users users;
    users["alice"] = {hash_of("alice-pw"), Role::Admin};
    users["bob"] = {hash_of("bob-pw"), Role::Viewer};
    users["Carol"] = {hash_of("carol-pw"), Role::Operator};
    auth::Clocks clocks;
    // The lambdas copy the pointers instead of capturing this, so the clocks do not depend on
    // where the World lives.
    clocks.wall = [w = wall] { return w->load(); };
    clocks.monotonic = [m = mono] { return auth::Lockouts::Instant{} + std::chrono::seconds(m->load()); };
    state.auth = auth::AuthState::create(mode, std::string("api-tok"), mode == AuthMode::UsersFile ? users : auth::Users{},
                                         "session-secret", std::move(clocks));
  }
  // Moves the monotonic clock alone. Lockouts run on it, so a test can wait one out while the wall
  // clock, and with it the age of any session, stands still.
  void advance(std::chrono::seconds s) { *mono += s.count(); }
};

Request request(std::initializer_list<std::pair<const char*, std::string>> headers, const char* peer = "192.0.2.10") {
  Request r;
  r.method = "GET";
  r.path = r.target = "/settings";
  for (const auto& [n, v] : headers) r.headers.add(n, v);
  r.remote = util::SocketAddr{boost::asio::ip::make_address(peer), 50123};
  return r;
}

// An empty optional from the middleware means the request was let through, so the first check is
// that there is a reply at all; its ASSERT leaves this helper before the dereferences below. The
// missing www-authenticate matters because browsers answer that header with a password dialog of
// their own.
void expect_unauthorized(const std::optional<Response>& r, const char* what) {
  ASSERT_TRUE(r) << what;
  EXPECT_EQ(r->status, 401u) << what;
  EXPECT_EQ(r->body, "unauthorized") << what;
  EXPECT_EQ(r->headers.get("content-type"), "text/plain; charset=utf-8") << what;
  EXPECT_FALSE(r->headers.get("set-cookie")) << what;
  EXPECT_FALSE(r->headers.get("www-authenticate")) << what;
}

TEST(AuthMiddleware, NoneAndTokenModesAdmitAnonymousAdmins) {
  World none(AuthMode::None);
  Request r = request({});
  EXPECT_FALSE(auth_mw(none.state, r));
  ASSERT_TRUE(r.caller);
  EXPECT_EQ(r.caller->role, Role::Admin);
  EXPECT_EQ(r.caller->subject, std::nullopt);

  World token(AuthMode::Token);
  // The same token is presented once as a bearer header and once as the session cookie; either
  // must be enough by itself.
  for (auto headers : {std::vector<std::pair<const char*, std::string>>{{"authorization", "Bearer api-tok"}},
                       std::vector<std::pair<const char*, std::string>>{{"cookie", "session=api-tok"}}}) {
    Request q = request({});
    for (auto& [n, v] : headers) q.headers.add(n, v);
    EXPECT_FALSE(auth_mw(token.state, q)) << headers[0].second;
    ASSERT_TRUE(q.caller);
    EXPECT_EQ(q.caller->role, Role::Admin);
    EXPECT_EQ(q.caller->subject, std::nullopt);
    EXPECT_EQ(caller_subject(token.state, q.headers), std::nullopt);
  }
  // The wrong token is the right one less its last character, so a comparison that accepted a
  // prefix would fail here.
  Request wrong = request({{"authorization", "Bearer api-to"}});
  expect_unauthorized(auth_mw(token.state, wrong), "token mode, wrong token");
  EXPECT_FALSE(wrong.caller);
}

TEST(AuthMiddleware, UsersFileModeAttachesTheTokensUser) {
  World w(AuthMode::UsersFile);
  const std::string alice = w.state.auth->issue_session("alice");
  const std::string bob = w.state.auth->issue_session("bob");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> subject;  // nothing: refused
    Role role = Role::Viewer;
  };
  // Each row adds its headers in order to a bare request. A bearer value that cannot be used falls
  // through to the cookie, while a valid one wins over it; that row also spells the scheme in
  // lower case. The API token is refused here by both routes, though Token mode accepts it.
  // Mallory's token is properly issued, so that refusal comes from the name not being in the user
  // table.
  const Case cases[] = {
      {"no credential", {}, std::nullopt},
      {"session cookie", {{"cookie", "theme=dark; session=" + alice}}, "alice", Role::Admin},
      {"bearer session token", {{"authorization", "Bearer " + bob}}, "bob", Role::Viewer},
      {"malformed bearer, valid cookie", {{"authorization", "Bearer garbage"}, {"cookie", "session=" + bob}}, "bob",
       Role::Viewer},
      {"bearer beats the cookie", {{"authorization", "bearer " + bob}, {"cookie", "session=" + alice}}, "bob", Role::Viewer},
      {"non-ASCII authorization ignored",
       {{"authorization", "Bearer " + bob + "\xc3\xa9"}, {"cookie", "session=" + alice}},
       "alice",
       Role::Admin},
      {"API token refused", {{"authorization", "Bearer api-tok"}, {"cookie", "session=api-tok"}}, std::nullopt},
      {"token of an unknown user", {{"cookie", "session=" + w.state.auth->issue_session("mallory")}}, std::nullopt},
      {"forged token", {{"cookie", "session=" + alice.substr(0, alice.size() - 1) + "0"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    Request r = request({});
    for (const auto& [n, v] : c.headers) r.headers.add(n, v);
    // The middleware writes the caller into the request it is given, so the checks on r.caller
    // have to follow this call.
    auto refusal = auth_mw(w.state, r);
    if (!c.subject) {
      expect_unauthorized(refusal, c.what);
      EXPECT_FALSE(r.caller) << c.what;
      continue;
    }
    EXPECT_FALSE(refusal) << c.what;
    ASSERT_TRUE(r.caller) << c.what;
    EXPECT_EQ(r.caller->subject, c.subject) << c.what;
    EXPECT_EQ(r.caller->role, c.role) << c.what;
    // caller_subject works from the headers alone, without the caller attached above, and must
    // name the same user.
    EXPECT_EQ(caller_subject(w.state, r.headers), c.subject) << c.what;
  }
}

// One cookie, issued once, is used through both changes to alice. The role therefore has to be
// looked up on each request; a role fixed when the token was issued would still read Admin after
// the demotion.
TEST(AuthMiddleware, RoleChangesRemovalAndExpiryTakeEffectAtOnce) {
  World w(AuthMode::UsersFile);
  auto& auth = *w.state.auth;
  const std::string cookie = "session=" + auth.issue_session("alice");
  // Sends the cookie in a fresh request each time, so no caller is left over from an earlier call.
  // Nothing means refused.
  auto role_now = [&]() -> std::optional<Role> {
    Request r = request({{"cookie", cookie}});
    if (auth_mw(w.state, r)) return std::nullopt;
    return r.caller->role;
  };
  EXPECT_EQ(role_now(), Role::Admin);
  // Bob is promoted first because alice is the table's one Admin: at no step is it left without
  // any.
  ASSERT_TRUE(auth.set_role_guarded("bob", Role::Admin));
  ASSERT_TRUE(auth.set_role_guarded("alice", Role::Viewer));
  EXPECT_EQ(role_now(), Role::Viewer);
  ASSERT_TRUE(auth.remove_user_guarded("alice", "bob"));
  EXPECT_EQ(role_now(), std::nullopt);

  // Issued with the wall clock still at kT. The session lasts 43200 seconds, twelve hours: it is
  // good at an age of 43199 and refused at exactly 43200.
  const std::string bob = "session=" + auth.issue_session("bob");
  *w.wall = kT + 43199;
  Request before = request({{"cookie", bob}});
  EXPECT_FALSE(auth_mw(w.state, before));
  *w.wall = kT + 43200;
  Request after = request({{"cookie", bob}});
  expect_unauthorized(auth_mw(w.state, after), "expired");
}

// Calls the login endpoint directly, without the middleware, and waits for its result. The peer
// address matters: failed attempts are counted under it unless the config trusts a proxy.
Response do_login(World& w, std::string user, std::string pass,
                  std::initializer_list<std::pair<const char*, std::string>> headers = {}, const char* peer = "192.0.2.10") {
  Request r = request(headers, peer);
  r.method = "POST";
  r.path = r.target = "/auth/login";
  return test::await(login(w.state, r, LoginReq{std::move(user), std::move(pass)}));
}

void expect_text(const Response& r, unsigned status, std::string_view body, const char* what = "") {
  EXPECT_EQ(r.status, status) << what;
  EXPECT_EQ(r.body, body) << what;
  EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8") << what;
  EXPECT_FALSE(r.headers.get("set-cookie")) << what;
}

TEST(Login, SignsInWithTheSessionCookie) {
  for (bool secure : {false, true}) {
    World w(AuthMode::UsersFile, [&](Config& c) { c.cookie_secure = secure; });
    Response r = do_login(w, "alice", "alice-pw");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    // Counts all the set-cookie headers, as reading a single value could hide a second cookie.
    ASSERT_EQ(r.headers.get_all("set-cookie").size(), 1u);
    std::string cookie(*r.headers.get("set-cookie"));
    const std::string tail = secure ? "; HttpOnly; SameSite=Lax; Path=/; Max-Age=43200; Secure"
                                    : "; HttpOnly; SameSite=Lax; Path=/; Max-Age=43200";
    // This has to hold before the token is cut out below: 8 is the length of "session=", and with
    // a shorter cookie the unsigned subtraction would wrap.
    ASSERT_TRUE(cookie.starts_with("session=") && cookie.ends_with(tail)) << cookie;
    std::string token = cookie.substr(8, cookie.size() - 8 - tail.size());
    // The comparison works because the clock has not moved: the same name, secret and second give
    // the same token. A random part in the token would break it.
    EXPECT_EQ(token, w.state.auth->issue_session("alice"));
    EXPECT_EQ(r.body.find(token), std::string::npos);

    // The cookie signs the browser in.
    Request next = request({{"cookie", "session=" + token}});
    EXPECT_FALSE(auth_mw(w.state, next));
    EXPECT_EQ(next.caller->subject, "alice");
  }
}

TEST(Login, RefusalsAndWrongMode) {
  World w(AuthMode::UsersFile);
  expect_text(do_login(w, "alice", "wrong"), 401, "invalid credentials", "wrong password");
  expect_text(do_login(w, "nobody", "alice-pw"), 401, "invalid credentials", "unknown user");
  expect_text(do_login(w, "carol", "carol-pw"), 401, "invalid credentials", "name is case-sensitive");
  expect_text(do_login(w, "alice ", "alice-pw"), 401, "invalid credentials", "name is not trimmed");
  expect_text(do_login(w, "alice", "alice-pw "), 401, "invalid credentials", "password is not trimmed");
  // All five refusals above came from the default peer, so they add up in one entry whatever name
  // was tried. The success that follows removes the entry instead of leaving it at zero.
  EXPECT_EQ(w.state.auth->lockouts().entry("192.0.2.10")->failures, 5u);  // the unknown user counted too
  EXPECT_EQ(do_login(w, "Carol", "carol-pw").status, 200u);
  EXPECT_FALSE(w.state.auth->lockouts().entry("192.0.2.10"));

  // The mode is checked before any attempt is counted, so the lockout table stays empty.
  for (AuthMode mode : {AuthMode::None, AuthMode::Token}) {
    World other(mode);
    expect_text(do_login(other, "alice", "alice-pw"), 400, "login is only available in users_file auth mode");
    EXPECT_EQ(other.state.auth->lockouts().size(), 0u);
  }
}

// The tenth wrong guess is still answered 401; the lock shows from the eleventh attempt on, even
// with the right password.
TEST(Login, LocksOutAfterTenFailures) {
  World w(AuthMode::UsersFile);
  for (int i = 0; i < 10; ++i) expect_text(do_login(w, "alice", "guess"), 401, "invalid credentials");
  expect_text(do_login(w, "alice", "alice-pw"), 429, "too many attempts; locked out", "right password while locked");
  // Another client is not affected.
  EXPECT_EQ(do_login(w, "alice", "alice-pw", {}, "192.0.2.99").status, 200u);
  // At 299 seconds the address is still locked, for bob as well, since the lock is on the address
  // and not the user. One second later, at 300, it is lifted, so the attempts refused in between
  // did not prolong it.
  w.advance(299s);
  expect_text(do_login(w, "bob", "bob-pw"), 429, "too many attempts; locked out");
  w.advance(1s);
  EXPECT_EQ(do_login(w, "alice", "alice-pw").status, 200u);

  // Nine failures, then a success: the count starts again.
  for (int i = 0; i < 9; ++i) do_login(w, "alice", "guess");
  // Had this success not cleared the nine failures, the first guess of the next round would be the
  // tenth and the second would get 429 instead of 401.
  EXPECT_EQ(do_login(w, "alice", "alice-pw").status, 200u);
  for (int i = 0; i < 9; ++i) expect_text(do_login(w, "alice", "guess"), 401, "invalid credentials");
  EXPECT_EQ(do_login(w, "alice", "alice-pw").status, 200u);
}

TEST(Login, BehindAProxyEachClientHasItsOwnCount) {
  World w(AuthMode::UsersFile, [](Config& c) { c.trust_proxy = true; });
  for (int i = 0; i < 10; ++i) do_login(w, "alice", "guess", {{"x-forwarded-for", "203.0.113.1"}}, "10.0.0.1");
  EXPECT_EQ(do_login(w, "alice", "alice-pw", {{"x-forwarded-for", "203.0.113.2"}}, "10.0.0.1").status, 200u);
  // A client cannot pick a fresh key: only the entry the proxy appended counts.
  expect_text(do_login(w, "alice", "alice-pw", {{"x-forwarded-for", "198.51.100.77, 203.0.113.1"}}, "10.0.0.1"), 429,
              "too many attempts; locked out");

  // With the flag off the header is ignored, so changing the forwarded address does not help: both
  // clients share the count of 10.0.0.1.
  World direct(AuthMode::UsersFile);
  for (int i = 0; i < 10; ++i) do_login(direct, "alice", "guess", {{"x-forwarded-for", "203.0.113.1"}}, "10.0.0.1");
  expect_text(do_login(direct, "alice", "alice-pw", {{"x-forwarded-for", "203.0.113.2"}}, "10.0.0.1"), 429,
              "too many attempts; locked out", "without the flag the proxy's address is the key");
}

// Checking the limit and counting the attempt must act as one step. If they were separate, several
// threads could see nine failures and all have their password checked.
TEST(Login, ConcurrentGuessesNeverExceedTheLimit) {
  World w(AuthMode::UsersFile);
  std::atomic<int> unauthorized{0}, locked{0}, other{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    // The threads spin on the flag so that they start together, not one by one as they are
    // created. They use the locals by reference, which holds because they are joined before the
    // test ends.
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      Response r = do_login(w, "alice", "guess");
      (r.status == 401 ? unauthorized : r.status == 429 ? locked : other)++;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // Every 401 is a password that was checked.
  EXPECT_EQ(unauthorized.load(), 10);
  // The 50 attempts split into 10 checked and 40 turned away; the third counter catches any other
  // status.
  EXPECT_EQ(locked.load(), 40);
  EXPECT_EQ(other.load(), 0);
}

TEST(Login, BodyRecord) {
  // The fields may come in any order, an unknown one is skipped, text after the value is allowed,
  // and the blanks around the password are kept.
  auto ok = json::parse<LoginReq>(R"({"pass":" p ","user":"u","extra":1} trailing)", {.track_path = true, .allow_trailing = true});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->user, "u");
  EXPECT_EQ(ok->pass, " p ");
  struct Case {
    const char* body;
    const char* message;
  };
  // Columns count from 1 and point at the last character read: the closing brace of the first body
  // is its 12th character, and the second "user" key ends at the 18th. The wrong type is reported
  // with its field's path in front.
  for (auto c : {Case{R"({"user":"u"})", "missing field `pass` at line 1 column 12"},
                 Case{R"({"user":"u","pass":1})", "pass: invalid type: integer `1`, expected a string at line 1 column 20"},
                 Case{R"({"user":"u","user":"v","pass":""})", "duplicate field `user` at line 1 column 18"},
                 Case{R"("x")", "invalid type: string \"x\", expected struct LoginReq at line 1 column 3"}}) {
    auto r = json::parse<LoginReq>(c.body, {.track_path = true, .allow_trailing = true});
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

// Logout needs no session: the request carries no cookie. Max-Age=0 makes the browser drop its
// cookie, and the Path has to match the one set at login, since a browser keeps cookies with
// different paths apart.
TEST(Logout, ClearsTheCookie) {
  World w(AuthMode::None);
  Request r = request({});
  Response out = logout(w.state, r);
  EXPECT_EQ(out.status, 200u);
  EXPECT_EQ(out.body, R"({"ok":true})");
  EXPECT_EQ(out.headers.get("set-cookie"), "session=; HttpOnly; SameSite=Lax; Path=/; Max-Age=0");

  // Secure or not, the clearing cookie is the same.
  World secure(AuthMode::UsersFile, [](Config& c) { c.cookie_secure = true; });
  EXPECT_EQ(logout(secure.state, r).headers.get("set-cookie"), "session=; HttpOnly; SameSite=Lax; Path=/; Max-Age=0");
}

}  // namespace
}  // namespace vestrel::api
