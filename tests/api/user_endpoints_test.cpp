// First-user setup, user administration and token rotation in-process, through the process's
// route table on a loopback server: the replies and their order of refusals, the users file, the
// events, and what a failing users-file write or random source leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/http/router.hpp"
#include "api/user_endpoints.hpp"
#include "auth/state.hpp"
#include "config/config.hpp"
#include "util/log.hpp"
#include "auth/password.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/process.hpp"

namespace vestrel::api {
namespace {

using auth::AuthMode;
using auth::Role;
using test::Fields;
using test::Reply;

using test::hash_of;

// Predictable random bytes (0, 1, 2, ... from where the last draw ended) that a test can make fail.
struct Dice {
  // Atomic because the server's threads draw from the source while the test thread flips this
  // flag.
  std::atomic<bool> fail{false};
  std::atomic<unsigned> next{0};
  auth::RandomSource source() {
    // The lambda keeps a pointer to this Dice, so the Dice must stay in place and outlive any
    // AuthState that holds the source.
    return [this](std::span<unsigned char> out) {
      // A refused draw returns before it touches the buffer or the counter, so the sequence goes
      // on unbroken once draws succeed again.
      if (fail) return false;
      for (auto& b : out) b = static_cast<unsigned char>(next++);
      return true;
    };
  }
};

// The setup code drawn from a fresh Dice: the bytes 0 to 15.
std::string first_code() {
  // Matches only while the setup code is the first thing drawn: another draw ahead of it, for
  // instance in AuthState::create, would shift the bytes and break the tests that send this code.
  std::string bytes;
  for (int i = 0; i < 16; ++i) bytes += static_cast<char>(i);
  return auth::base64url_encode(bytes);
}

// A box in one mode with a users file in a temporary folder, served on loopback.
struct Box {
  // Member order matters because destruction runs backwards: the server goes first, then the
  // receiver, the state, the dice that the state's random source points to, and last the folder
  // with the users file.
  test::TempDir dir;
  Dice dice;
  AppState state;
  std::optional<EventReceiver> events;
  std::unique_ptr<test::TestServer> server;

  // Follows the start-up order the tests depend on: auth state, users path, setup code, event
  // subscription, and only then the server, so no request can meet a half-built state.
  explicit Box(AuthMode mode, auth::Users users = {}) {
    auto cfg = std::make_shared<Config>();
    cfg->auth_mode = mode;
    cfg->api_token = "env-token";
    cfg->users_file = dir / "users.txt";
    state.config = cfg;
    // Users passed in count only in users-file mode; the other modes start with an empty map
    // whatever the caller gave.
    state.auth = auth::AuthState::create(mode, cfg->api_token, mode == AuthMode::UsersFile ? std::move(users) : auth::Users{},
                                         "session-secret", {}, dice.source());
    state.auth->set_users_path(cfg->users_file);
    // The file starts with this comment alone, even when users were passed in: they exist in
    // memory only until the first successful change writes them out. Tests compare against this
    // text to show that a refusal wrote nothing.
    test::write_file(*cfg->users_file, "# users\n");
    auth::arm_setup_code(*state.auth);
    // Subscribing before the server exists means no event caused by a request can be missed.
    events.emplace(state.events.subscribe());
    server = std::make_unique<test::TestServer>(app(state), ServeOptions{}, 4);
  }

  // Each call opens its own connection, so calls from several threads share no client. The content
  // type is added only when there is a body.
  Reply call(std::string_view method, std::string_view path, std::string_view body = {}, Fields headers = {}) {
    if (!body.empty()) headers.emplace_back("content-type", "application/json");
    test::HttpClient c(server->port());
    return c.request(method, path, headers, body);
  }
  // Takes a session straight from the auth state instead of logging in, and a new one for each
  // call. To test what happens to an older session, issue the cookie by hand and use call().
  Reply as(const std::string& user, std::string_view method, std::string_view path, std::string_view body = {}) {
    return call(method, path, body, {{"cookie", "session=" + state.auth->issue_session(user)}});
  }
  // Empties the receiver and counts the SettingsChanged events; whatever else was received is
  // dropped unseen. Each result therefore covers only the time since the previous drain, and a
  // test that skips a drain carries its events into the next count.
  std::size_t drain_events() {
    std::size_t n = 0;
    while (auto r = events->try_recv())
      if (auto* e = std::get_if<Event>(&*r)) n += e->kind == Event::Kind::SettingsChanged;
    return n;
  }
  std::string file() { return test::read_file(dir / "users.txt"); }
};

// An absent code leaves the key out altogether, which is not the same request as an empty code.
// Building the body with the JSON library also escapes tabs and NUL bytes, which raw text could
// not carry.
std::string setup_body(std::string_view user, std::string_view password, std::optional<std::string> code) {
  nlohmann::json b{{"user", user}, {"password", password}};
  if (code) b["setup_code"] = *code;
  return b.dump();
}

// Compares the whole body, so an extra key beside "error" fails as well.
void expect_error(const Reply& r, unsigned status, std::string_view error, const std::string& what = "") {
  EXPECT_EQ(r.status, status) << what << ": " << r.body;
  EXPECT_EQ(r.body, nlohmann::json({{"error", error}}).dump()) << what;
}

TEST(UserName, Rule) {
  struct Case {
    const char* name;
    bool ok;
  };
  // The blanks and control characters reach beyond ASCII: U+0085, U+009F, U+00A0 and U+3000 are
  // refused too. A hash is refused only at the front. The literal "\x7f" "b" is split because b is
  // a hex digit and would otherwise be read as part of the escape.
  const Case cases[] = {
      {"", false},       {"#x", false},          {"a:b", false},         {"a|b", false},
      {"a b", false},    {"a\tb", false},        {"a\u00a0b", false},    {"a\u3000b", false},
      {"a\u0085b", false}, {"a\x7f" "b", false}, {"a\u009fb", false},    {"a\nb", false},
      {"a#b", true},     {"Пётр", true},         {"日本", true},          {"x", true},
  };
  for (const auto& c : cases) {
    auto refused = validate_new_user(c.name);
    // validate_new_user returns the refusal text, so an empty optional means the name was
    // accepted.
    EXPECT_EQ(!refused, c.ok) << c.name;
    if (refused) {
      EXPECT_EQ(*refused, kUserNameRule);
    }
  }
  // The explicit length keeps the NUL in the string; passed as a plain literal it would end after
  // "a". The next line tries a byte that cannot occur in UTF-8.
  EXPECT_TRUE(validate_new_user(std::string("a\0b", 3)));
  EXPECT_TRUE(validate_new_user("a\xff"));
}

TEST(Setup, ClaimsTheBoxWithTheOneTimeCodeOnly) {
  Box box(AuthMode::UsersFile);
  const std::string code = first_code();
  EXPECT_EQ(box.call("GET", "/auth/setup/status").body, R"({"needs_setup":true})");

  struct Case {
    std::string what, body;
    unsigned status;
    std::string error;  // empty: a plain-text refusal of the body reader
  };
  const std::string rule(kUserNameRule);
  // The cases pin the order of refusals: body shape (422), then the code (403), then the name,
  // then the password's length, then a NUL in it (400). Rows with two faults show which one wins:
  // "a\0b" is 3 bytes and is reported as too short, not for its NUL. An array with the right
  // number of values is still a body error.
  const Case cases[] = {
      {"no password", R"({"user":"alice","setup_code":")" + code + "\"}", 422, ""},
      {"user a number", R"({"user":1,"password":"password1"})", 422, ""},
      {"no code", setup_body("alice", "password1", std::nullopt), 403, "invalid_setup_code"},
      {"wrong code", setup_body("alice", "password1", "AAAAAAAAAAAAAAAAAAAAAA"), 403, "invalid_setup_code"},
      {"code one character short", setup_body("alice", "password1", code.substr(1)), 403, "invalid_setup_code"},
      {"bad code before bad name", setup_body("a:b", "short", "x"), 403, "invalid_setup_code"},
      {"empty name", setup_body("", "password1", code), 400, rule},
      {"blank name", setup_body("  ", "password1", code), 400, rule},
      {"leading hash", setup_body("#x", "password1", code), 400, rule},
      {"colon", setup_body("a:b", "password1", code), 400, rule},
      {"bar", setup_body("a|b", "password1", code), 400, rule},
      {"blank", setup_body("a b", "password1", code), 400, rule},
      {"tab", setup_body("a\tb", "password1", code), 400, rule},
      {"no-break space", setup_body("a\u00a0b", "password1", code), 400, rule},
      {"bad name before short password", setup_body("a b", "short", code), 400, rule},
      {"7-byte password", setup_body("alice", "passwor", code), 400, "password too short (min 8)"},
      {"NUL in password", setup_body("alice", std::string("pass\0word", 9), code), 400, "password contains a NUL byte"},
      {"short password with NUL", setup_body("alice", std::string("a\0b", 3), code), 400, "password too short (min 8)"},
      {"positional", R"(["alice","password1","nope"])", 422, ""},
  };
  // All cases run against one box, so the successful setup further down also proves that wrong
  // guesses do not use up the code.
  for (const auto& c : cases) {
    Reply r = box.call("POST", "/auth/setup", c.body);
    // For a body error only the status and the content type are checked, as the wording comes from
    // the body reader.
    if (c.error.empty()) {
      EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.what;
    } else {
      expect_error(r, c.status, c.error, c.what);
    }
    EXPECT_EQ(r.count("set-cookie"), 0u) << c.what;
  }
  EXPECT_EQ(box.drain_events(), 0u);
  EXPECT_EQ(box.file(), "# users\n");

  // Four two-byte characters make 8 bytes; the name is trimmed.
  Reply ok = box.call("POST", "/auth/setup", setup_body("  alice  ", "ääää", code));
  ASSERT_EQ(ok.status, 200u) << ok.body;
  EXPECT_EQ(ok.body, R"({"ok":true,"user":"alice"})");
  ASSERT_EQ(ok.count("set-cookie"), 1u);
  std::string cookie = ok.header("set-cookie").value();
  // 43200 seconds are 12 hours.
  EXPECT_TRUE(cookie.ends_with("; HttpOnly; SameSite=Lax; Path=/; Max-Age=43200")) << cookie;
  EXPECT_EQ(box.drain_events(), 1u);
  EXPECT_TRUE(box.file().starts_with("alice:admin:$2b$12$")) << box.file();
  // "alice:admin:" takes 5 + 1 + 5 + 1 = 12 characters, and the bcrypt hash after it is 60 long.
  EXPECT_TRUE(auth::verify_password("ääää", box.file().substr(12, 60)));
  // The code is spent by the successful setup.
  EXPECT_FALSE(box.state.auth->setup_code_matches(code));

  // Uses the cookie from the setup reply itself, which shows that the first user is logged in at
  // once, as an admin.
  Reply state = box.call("GET", "/auth/admin/state", {}, {{"cookie", ok.cookie()}});
  EXPECT_EQ(state.body,
            R"({"can_manage_users":true,"can_rotate_token":false,"mode":"users_file","role":"admin","self":"alice",)"
            R"("users":[{"role":"admin","user":"alice"}]})");
  // With a user present the answer is 409 even for a code that was right before. The next request
  // has a bad code, a bad name and a short password and still gets 409, so this check comes ahead
  // of those three.
  expect_error(box.call("POST", "/auth/setup", setup_body("  alice  ", "password1", code)), 409, "already_initialized");
  expect_error(box.call("POST", "/auth/setup", setup_body("a b", "x", "x")), 409, "already_initialized");
  EXPECT_EQ(box.call("GET", "/auth/setup/status").body, R"({"needs_setup":false})");
  EXPECT_EQ(box.drain_events(), 0u);
}

TEST(Setup, OtherModesRefuseBeforeAnythingElse) {
  for (AuthMode mode : {AuthMode::Token, AuthMode::None}) {
    Box box(mode);
    EXPECT_EQ(box.call("GET", "/auth/setup/status").body, R"({"needs_setup":false})");
    // Code, name and password are all bad here, yet the mode is what gets reported. Only the body
    // reader comes earlier: the next request lacks its password and gets 422.
    expect_error(box.call("POST", "/auth/setup", setup_body("a b", "x", std::nullopt)), 403, "wrong_mode");
    EXPECT_EQ(box.call("POST", "/auth/setup", R"({"user":"a"})").status, 422u);
    EXPECT_EQ(box.drain_events(), 0u);
  }
}

TEST(Setup, CodeIsMadeOnlyForAnEmptyUsersFileAndLoggedOnce) {
  struct Case {
    const char* what;
    AuthMode mode;
    bool has_user;
    bool dice_fail;
    const char* line;  // the one expected log line, or nullptr
  };
  const Case cases[] = {
      {"empty users file", AuthMode::UsersFile, false, false,
       "first-user setup needs this one-time code as setup_code in POST /auth/setup"},
      {"draw fails", AuthMode::UsersFile, false, true,
       "first-user setup code could not be made; setup stays closed until a restart"},
      {"users exist", AuthMode::UsersFile, true, false, nullptr},
      {"token mode", AuthMode::Token, false, false, nullptr},
      {"none mode", AuthMode::None, false, false, nullptr},
  };
  for (const auto& c : cases) {
    Dice dice;
    dice.fail = c.dice_fail;
    auth::Users users;
    if (c.has_user) users["alice"] = {hash_of("password1"), Role::Admin};
    auto auth = auth::AuthState::create(c.mode, std::string("t"), std::move(users), "s", {}, dice.source());
    // Capturing starts after create, so the line count covers arm_setup_code alone.
    log::Capture cap;
    auth::arm_setup_code(*auth);
    auto lines = cap.lines();
    // With users present or in another mode nothing is logged and no code is armed; the code this
    // Dice would have produced must not match either.
    if (!c.line) {
      EXPECT_TRUE(lines.empty()) << c.what;
      EXPECT_FALSE(auth->setup_code_matches(first_code())) << c.what;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("vestrel::auth"), std::string::npos) << lines[0];
    // A code waiting to be used is a warning, while a failed draw is an error because nobody can
    // complete the setup.
    EXPECT_NE(lines[0].find(c.dice_fail ? "ERROR" : "WARN"), std::string::npos) << lines[0];
    // The log line carries the code exactly when the draw succeeded.
    EXPECT_EQ(lines[0].find("code=") != std::string::npos, !c.dice_fail) << lines[0];
    if (!c.dice_fail) {
      EXPECT_NE(lines[0].find("code=" + first_code()), std::string::npos) << lines[0];
    }
    EXPECT_EQ(auth->setup_code_matches(first_code()), !c.dice_fail) << c.what;
    // An empty string must never match, above all after a failed draw, when there is no code to
    // compare with.
    EXPECT_FALSE(auth->setup_code_matches("")) << c.what;
  }
}

TEST(Setup, FailedWriteCreatesNobodyAndKeepsTheCode) {
  Box box(AuthMode::UsersFile);
  {
    // The limit is lifted at the end of this block, so the retry below can write the file.
    test::ScopedFileSizeLimit limit(4);
    Reply r = box.call("POST", "/auth/setup", setup_body("alice", "password1", first_code()));
    EXPECT_EQ(r.status, 500u) << r.body;
    EXPECT_NE(r.body.find("File too large"), std::string::npos) << r.body;
  }
  // Map, file and events must all be as before: a user kept in memory after a failed write would
  // vanish on restart and block a second setup meanwhile.
  EXPECT_EQ(box.state.auth->user_count(), 0u);
  EXPECT_EQ(box.file(), "# users\n");
  EXPECT_EQ(box.drain_events(), 0u);
  // The same code works again, so it may be spent only once the file has been written.
  EXPECT_EQ(box.call("POST", "/auth/setup", setup_body("alice", "password1", first_code())).status, 200u);
}

TEST(Setup, OfTwoConcurrentSetupsOneWins) {
  Box box(AuthMode::UsersFile);
  // Sized before the threads start, so each one writes its own element and no lock is needed.
  std::vector<unsigned> statuses(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      statuses[i] = box.call("POST", "/auth/setup", setup_body(i ? "bob" : "alice", "password1", first_code())).status;
    });
  for (auto& t : threads) t.join();
  // Either thread may win, so the statuses are sorted before comparing. The loser must get 409:
  // checking for existing users and adding the first one have to act as a single step.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<unsigned>{200, 409}));
  EXPECT_EQ(box.state.auth->user_count(), 1u);
  EXPECT_EQ(box.drain_events(), 1u);
}

TEST(AdminState, ModesAndRoles) {
  auth::Users users{{"alice", {hash_of("password1"), Role::Admin}}, {"olga", {hash_of("password1"), Role::Operator}}};
  Box files(AuthMode::UsersFile, users);
  // An operator may read the state but gets an empty user list instead of a refusal; without a
  // session the reply is 401.
  EXPECT_EQ(files.as("olga", "GET", "/auth/admin/state").body,
            R"({"can_manage_users":false,"can_rotate_token":false,"mode":"users_file","role":"operator","self":"olga","users":[]})");
  EXPECT_EQ(files.call("GET", "/auth/admin/state").status, 401u);

  Box none(AuthMode::None);
  // In this mode a request without any credential counts as admin, yet it can manage neither users
  // nor the token. There is no user name behind it, so self is null.
  EXPECT_EQ(none.call("GET", "/auth/admin/state").body,
            R"({"can_manage_users":false,"can_rotate_token":false,"mode":"none","role":"admin","self":null,"users":[]})");
  Box token(AuthMode::Token);
  EXPECT_EQ(token.call("GET", "/auth/admin/state", {}, {{"authorization", "Bearer env-token"}}).body,
            R"({"can_manage_users":false,"can_rotate_token":true,"mode":"token","role":"admin","self":null,"users":[]})");
}

TEST(Users, CreateChangeRemoveAndTheirGuards) {
  // "x y" came from a hand-written file: it breaks the name rule but can still be removed.
  Box box(AuthMode::UsersFile, {{"alice", {hash_of("password1"), Role::Admin}}, {"x y", {hash_of("password1"), Role::Viewer}}});
  auto post = [&](std::string_view body) { return box.as("alice", "POST", "/auth/admin/users", body); };
  auto del = [&](std::string_view body) { return box.as("alice", "DELETE", "/auth/admin/users", body); };
  const std::string rule(kUserNameRule);

  Reply made = post(R"({"user":"bob","password":"password2"})");
  EXPECT_EQ(made.status, 201u);
  // No role was sent, so bob became an operator. The reply lists all users in name order.
  EXPECT_EQ(made.body,
            R"({"users":[{"role":"admin","user":"alice"},{"role":"operator","user":"bob"},{"role":"viewer","user":"x y"}]})");
  // The same body again updates the existing user and answers 200 instead of 201; both requests
  // publish an event.
  EXPECT_EQ(post(R"({"user":"bob","password":"password2"})").status, 200u);
  EXPECT_EQ(box.state.auth->role_of("bob"), Role::Operator);
  EXPECT_EQ(box.drain_events(), 2u);

  struct Case {
    std::string what, method, body;
    unsigned status;
    std::string error;  // empty: the body reader's plain-text refusal
  };
  // At this point alice is the only admin, bob an operator and "x y" a viewer. An empty password
  // counts as a missing one for a new user, a role must be spelled in lower case, and an existing
  // user whose name breaks the rule cannot be edited.
  const Case refusals[] = {
      {"new user without password", "POST", R"({"user":"carol"})", 400, "password is required for a new user (min 8)"},
      {"new user, empty password", "POST", R"({"user":"carol","password":""})", 400,
       "password is required for a new user (min 8)"},
      {"capital role", "POST", R"({"user":"bob","role":"Admin"})", 422, ""},
      {"short password", "POST", R"({"user":"carol","password":"1234567"})", 400, "password too short (min 8)"},
      {"NUL in password", "POST", nlohmann::json({{"user", "carol"}, {"password", std::string("pass\0word", 9)}}).dump(),
       400, "password contains a NUL byte"},
      {"bad name", "POST", R"({"user":"a:b","password":"password1"})", 400, rule},
      {"hand-written bad name", "POST", R"({"user":"x y","role":"admin"})", 400, rule},
      {"last admin demoted", "POST", R"({"user":"alice","role":"operator"})", 403, "last_admin"},
      {"last admin demoted with password", "POST", R"({"user":"alice","password":"password9","role":"viewer"})", 403,
       "last_admin"},
      {"self", "DELETE", R"({"user":"alice"})", 403, "self_target"},
      {"unknown", "DELETE", R"({"user":"zed"})", 404, "no_such_user"},
      {"no user key", "DELETE", R"({})", 422, ""},
  };
  for (const auto& c : refusals) {
    Reply r = box.as("alice", c.method, "/auth/admin/users", c.body);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    } else {
      expect_error(r, c.status, c.error, c.what);
    }
  }
  EXPECT_EQ(box.drain_events(), 0u);

  // A failing write leaves the map and the file as they were.
  const std::string before = box.file();
  {
    test::ScopedFileSizeLimit limit(16);
    Reply r = post(R"({"user":"carol","password":"password3"})");
    EXPECT_EQ(r.status, 500u);
    EXPECT_NE(r.body.find("File too large"), std::string::npos) << r.body;
  }
  // The new user must not stay in memory when the file could not be written.
  EXPECT_FALSE(box.state.auth->has_user("carol"));
  EXPECT_EQ(box.file(), before);
  EXPECT_EQ(box.drain_events(), 0u);

  // A role alone; then the hand-written user goes, named with blanks around it.
  EXPECT_EQ(post(R"({"user":"bob","role":"viewer"})").status, 200u);
  // bob is a viewer by now, so his attempt to raise his own role is refused and adds no event to
  // the count below.
  EXPECT_EQ(box.as("bob", "POST", "/auth/admin/users", R"({"user":"bob","role":"admin"})").body,
            R"({"error":"forbidden","need":"admin"})");
  // Removal trims the name but does not apply the name rule; otherwise this user could never be
  // deleted.
  EXPECT_EQ(del(R"({"user":" x y "})").status, 200u);
  EXPECT_EQ(box.drain_events(), 2u);

  // Byte order of names; a removed user's token stops working at once.
  EXPECT_EQ(post(R"({"user":"Alice","password":"password4","role":"admin"})").status, 201u);
  EXPECT_EQ(post(R"({"user":"alice","role":"operator"})").status, 200u);  // Alice is admin now
  EXPECT_EQ(box.as("Alice", "GET", "/auth/admin/state").body,
            R"({"can_manage_users":true,"can_rotate_token":false,"mode":"users_file","role":"admin","self":"Alice",)"
            R"("users":[{"role":"admin","user":"Alice"},{"role":"operator","user":"alice"},{"role":"viewer","user":"bob"}]})");
  // Issued before the removal on purpose: the point is that a session already handed out stops
  // working.
  const std::string bob_cookie = "session=" + box.state.auth->issue_session("bob");
  EXPECT_EQ(box.as("Alice", "DELETE", "/auth/admin/users", R"({"user":" bob "})").status, 200u);
  Reply gone = box.call("GET", "/auth/admin/state", {}, {{"cookie", bob_cookie}});
  EXPECT_EQ(gone.status, 401u);
  EXPECT_EQ(gone.body, "unauthorized");
  // One event each for the new Alice, the demoted alice and the removed bob.
  EXPECT_EQ(box.drain_events(), 3u);
  EXPECT_EQ(box.file().substr(0, 14), "Alice:admin:$2");
  EXPECT_NE(box.file().find("\nalice:operator:$2"), std::string::npos) << box.file();
}

TEST(Users, OtherModesAndLowerRolesAreRefused) {
  for (AuthMode mode : {AuthMode::Token, AuthMode::None}) {
    Box box(mode);
    // The bearer gets the request past authentication in token mode, so the refusal seen is the
    // one about the mode.
    Fields bearer{{"authorization", "Bearer env-token"}};
    expect_error(box.call("POST", "/auth/admin/users", R"({"user":"bob","password":"password1"})", bearer), 403,
                 "wrong_mode");
    expect_error(box.call("DELETE", "/auth/admin/users", R"({"user":"bob"})", bearer), 403, "wrong_mode");
  }
  Box box(AuthMode::UsersFile, {{"alice", {hash_of("password1"), Role::Admin}}, {"olga", {hash_of("password1"), Role::Operator}}});
  for (const char* method : {"POST", "DELETE"}) {
    Reply r = box.as("olga", method, "/auth/admin/users", R"({"user":"alice"})");
    EXPECT_EQ(r.status, 403u);
    // The role is checked ahead of the request's own rules, so both methods give the same answer.
    EXPECT_EQ(r.body, R"({"error":"forbidden","need":"admin"})");
  }
  EXPECT_EQ(box.drain_events(), 0u);
}

TEST(Rotation, ReplacesTheTokenInMemory) {
  Box box(AuthMode::Token);
  auto rotate = [&](const std::string& token) {
    return box.call("POST", "/auth/admin/token/rotate", {}, {{"authorization", "Bearer " + token}});
  };
  // Any status but 200 counts as not admitted.
  auto admitted = [&](const std::string& token) {
    return box.call("GET", "/auth/admin/state", {}, {{"authorization", "Bearer " + token}}).status == 200;
  };
  Reply first = rotate("env-token");
  ASSERT_EQ(first.status, 200u) << first.body;
  auto body = nlohmann::json::parse(first.body);
  const std::string t1 = body["token"].get<std::string>();
  // The token is random to the reader of the reply, so it is taken from the body and put back into
  // the expected text; everything else must match exactly.
  EXPECT_EQ(first.body,
            nlohmann::json({{"note", "Copy now — shown once. This replaces the token for the RUNNING process only; a "
                                     "restart reverts to VESTREL_API_TOKEN. To make it permanent (and stop the old env "
                                     "token from re-arming on restart), set VESTREL_API_TOKEN to this value and restart."},
                            {"rotated", true},
                            {"token", t1}})
                .dump());
  ASSERT_EQ(t1.size(), 64u);
  for (char c : t1) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << t1;
  // The 64 hex digits are laid out as two version 4 UUIDs without dashes. In each half of 32,
  // digit 12 is the version, hence 12 and 32 + 12 = 44. Digit 16 holds the variant bits 10xx,
  // which leaves 8, 9, a or b, hence 16 and 48.
  for (std::size_t at : {12u, 44u}) EXPECT_EQ(t1[at], '4') << t1;
  for (std::size_t at : {16u, 48u}) EXPECT_NE(std::string_view("89ab").find(t1[at]), std::string_view::npos) << t1;
  // The old token is refused as soon as the new one is in place; there is no time when both work.
  EXPECT_FALSE(admitted("env-token"));
  EXPECT_TRUE(admitted(t1));

  const std::string t2 = nlohmann::json::parse(rotate(t1).body)["token"].get<std::string>();
  EXPECT_NE(t1, t2);
  EXPECT_FALSE(admitted(t1));
  EXPECT_TRUE(admitted(t2));
  EXPECT_EQ(box.drain_events(), 2u);

  // From here on each draw fails. The rotation must then leave the current token valid and publish
  // nothing, or the caller would be locked out without ever seeing a new one.
  box.dice.fail = true;
  expect_error(rotate(t2), 500, "token generation failed");
  EXPECT_TRUE(admitted(t2));
  EXPECT_EQ(box.drain_events(), 0u);
}

TEST(Rotation, OnlyInTokenMode) {
  Box none(AuthMode::None);
  expect_error(none.call("POST", "/auth/admin/token/rotate"), 403, "wrong_mode");
  Box files(AuthMode::UsersFile, {{"alice", {hash_of("password1"), Role::Admin}}});
  // Being an admin does not help: outside token mode there is no token to rotate.
  expect_error(files.as("alice", "POST", "/auth/admin/token/rotate"), 403, "wrong_mode");
  EXPECT_EQ(none.drain_events() + files.drain_events(), 0u);
}

}  // namespace
}  // namespace vestrel::api
