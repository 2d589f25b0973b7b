// Authentication state: modes and roles, the users file in both directions, password hashes
// and the guarded user changes with their file writes.
#include <crypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.hpp"

#include <filesystem>
#include <fstream>

#include "auth/password.hpp"
#include "auth/state.hpp"
#include "util/log.hpp"
#include "util/atomic_file.hpp"

namespace vestrel::auth {
namespace {

namespace fs = std::filesystem;
using K = UserGuardError::Kind;

// Hashes made by the tests use the lowest cost so the suite stays fast.
std::string quick_hash(std::string_view pw) { return *AuthState::hash_password(pw, 4); }

// The hashes are plain markers such as "h-alice", not bcrypt. That is enough for roles, guards and
// file texts, but nobody in such a map can sign in.
Users users_of(std::initializer_list<std::pair<std::string, Role>> list) {
  Users u;
  for (const auto& [name, role] : list) u[name] = UserRecord{"h-" + name, role};
  return u;
}

// No file path is set, so changes to this state stay in memory until set_users_path() is called,
// as GuardedChanges::make() does.
std::shared_ptr<AuthState> state_with(Users users, AuthMode mode = AuthMode::UsersFile) {
  return AuthState::create(mode, std::nullopt, std::move(users), "secret");
}

// A fresh folder per test, removed afterwards.
using test::TempDir;

TEST(AuthModes, ParsesTrimmedCaseFoldedNames) {
  EXPECT_EQ(parse_auth_mode("none\n"), AuthMode::None);
  EXPECT_EQ(parse_auth_mode("None"), AuthMode::None);
  EXPECT_EQ(parse_auth_mode(" token "), AuthMode::Token);
  EXPECT_EQ(parse_auth_mode("Users_File "), AuthMode::UsersFile);
  // Folding the case and trimming is as far as the leniency goes: "users-file" with a hyphen is
  // not taken for "users_file".
  for (std::string_view bad : {"", "users-file", "tokens"}) EXPECT_FALSE(parse_auth_mode(bad)) << bad;
  // The error carries the trimmed, lower-case text, not the input. The configuration puts it into
  // its message, which is why " TOKENS " is reported there as "tokens".
  EXPECT_EQ(parse_auth_mode("  TOKENS ").error(), "tokens");
  EXPECT_EQ(parse_auth_mode("").error(), "");

  EXPECT_EQ(parse_role_lenient("ADMIN"), Role::Admin);
  EXPECT_EQ(parse_role_lenient(" viewer "), Role::Viewer);
  // An unknown role is reported as nullopt and not replaced here. Falling back to viewer is the
  // decision of parse_users(), which also logs it.
  EXPECT_EQ(parse_role_lenient("root"), std::nullopt);
  EXPECT_EQ(parse_role_lenient(""), std::nullopt);
  // The enumerators are a ranking, compared with "<", so their order in the enum carries meaning
  // and a new role has to be placed by its power.
  EXPECT_LT(Role::Viewer, Role::Operator);
  EXPECT_LT(Role::Operator, Role::Admin);
}

TEST(AuthState, LooksUsersUpByExactName) {
  // "Alice" and "alice" are two users with different roles. Folding names anywhere would merge
  // them and hand one the rights of the other.
  auto st = state_with(users_of({{"bob", Role::Viewer}, {"Alice", Role::Admin}, {"alice", Role::Operator}}));
  EXPECT_EQ(st->role_of("Alice"), Role::Admin);
  EXPECT_EQ(st->role_of("ALICE"), std::nullopt);
  EXPECT_FALSE(st->has_user("Bob"));
  EXPECT_TRUE(st->has_user("bob"));
  using P = std::pair<std::string, Role>;
  // The list comes sorted by byte value, whatever the order of insertion: "A" (65) precedes "a"
  // (97), so "Alice" stands before "alice".
  EXPECT_EQ(st->users_with_roles(),
            (std::vector<P>{{"Alice", Role::Admin}, {"alice", Role::Operator}, {"bob", Role::Viewer}}));
  EXPECT_TRUE(state_with({})->users_with_roles().empty());
  // Twelve hours, the same number as Max-Age in the cookie texts.
  EXPECT_EQ(st->session_ttl(), std::chrono::seconds(43200));
  EXPECT_EQ(st->users_path(), std::nullopt);
  EXPECT_EQ(st->lockouts().size(), 0u);
  EXPECT_FALSE(st->lockouts().is_locked("127.0.0.1"));
}

TEST(UsersFile, ReadsEveryLineForm) {
  // The capture has to exist before parse_users() runs, since the warnings are written during that
  // call.
  log::Capture capture;
  const std::string text =
      "# users of the gallery box\r\n"
      "\r\n"
      "  alice : $2b$hash-a  \r\n"
      "bob: operator :$2b$hash-b\n"
      "carol:Admin:hc\n"
      "dave:superuser:hd\n"
      "four:admin:x:y\n"
      "no-colon-here\n"
      ":admin:hx\n"
      "erin::he\n"
      "frank:viewer:\n"
      "   # indented comment:admin:h\n"
      "bob:viewer:second-wins";
  // Each line is trimmed, so CR goes with the blanks, and then split at its colons. Two pieces are
  // name and hash, three are name, role and hash, another number drops the line. The final line
  // counts although no newline ends it.
  Users u = AuthState::parse_users(text);

  Users want;
  // The short form without a role makes an admin, while an unknown role in the long form makes a
  // viewer. The two defaults point in opposite directions, so they must not be merged into one.
  want["alice"] = {"$2b$hash-a", Role::Admin};
  // The later line replaces the whole record, hash and role together; nothing of the earlier
  // operator line remains.
  want["bob"] = {"second-wins", Role::Viewer};
  want["carol"] = {"hc", Role::Admin};
  want["dave"] = {"hd", Role::Viewer};
  want["erin"] = {"he", Role::Viewer};  // an empty role text is unknown: viewer
  EXPECT_EQ(u, want);

  auto lines = capture.lines();
  auto warns = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("unknown role in users file — failing closed to viewer") != std::string::npos;
  });
  // One for "superuser" and one for the empty role of erin. The indented comment also has a
  // role-like piece but is dropped before roles are looked at.
  EXPECT_EQ(warns, 2);
  EXPECT_TRUE(capture.contains("superuser"));
  EXPECT_TRUE(capture.contains("dave"));
  EXPECT_FALSE(capture.contains("hd"));  // the hash never reaches the log

  // LF and CR LF read the same.
  EXPECT_EQ(AuthState::parse_users("a:h1\nb:viewer:h2\n"), AuthState::parse_users("a:h1\r\nb:viewer:h2\r\n"));
}

// Every line that is skipped, names a user again, or holds no bcrypt hash gets one WARN with
// its line number, and the hash never reaches the log; the users kept are as before.
TEST(UsersFile, SkippedAndDoubtfulLinesAreToldByTheirNumber) {
  log::Capture capture;
  // A real hash, so that bob's line is the one that draws the warning about a missing bcrypt hash.
  const std::string good = quick_hash("long enough");
  const std::string text = "# comment\n"                       // 1
                           "alice:" + good + "\n"              // 2
                           "four:admin:x:" + good + "\n"       // 3: four pieces
                           "no-colon-here\n"                   // 4: one piece
                           ":admin:" + good + "\n"             // 5: no name
                           "frank:viewer:\n"                   // 6: no hash
                           "\n"                                // 7
                           "bob:viewer:plain-password\n"       // 8: no bcrypt hash, kept
                           "alice:operator:" + good + "\n";    // 9: alice again, this line stands
  // Lines count from 1 and include comments and blank ones, so a number in a warning is the one an
  // editor shows.
  Users u = AuthState::parse_users(text);
  Users want;
  want["alice"] = {good, Role::Operator};
  want["bob"] = {"plain-password", Role::Viewer};
  EXPECT_EQ(u, want);

  std::vector<std::string> warned;
  // Cuts off whatever precedes the level, so the comparison does not depend on the start of a log
  // line.
  for (const auto& l : capture.lines())
    if (l.find("WARN") != std::string::npos) warned.push_back(l.substr(l.find("WARN")));
  const std::vector<std::string> expected = {
      "WARN vestrel::auth: users file line skipped line=3 reason=not name:hash or name:role:hash",
      "WARN vestrel::auth: users file line skipped line=4 reason=not name:hash or name:role:hash",
      "WARN vestrel::auth: users file line skipped line=5 reason=empty user name or hash",
      "WARN vestrel::auth: users file line skipped line=6 reason=empty user name or hash",
      "WARN vestrel::auth: users file line has no bcrypt hash; that user cannot sign in line=8 user=bob",
      "WARN vestrel::auth: users file names a user twice; the later line stands line=9 user=alice first_line=2",
  };
  EXPECT_EQ(warned, expected);
  EXPECT_FALSE(capture.contains("plain-password"));
  // Skips the 7 characters of "$2b$04$" and searches for the 53 of salt and digest, the part that
  // must stay out of the log.
  EXPECT_FALSE(capture.contains(good.substr(7)));
}

TEST(Passwords, TheRuleOfEveryNewPassword) {
  EXPECT_EQ(password_refusal(""), "password too short (min 8)");
  EXPECT_EQ(password_refusal("1234567"), "password too short (min 8)");
  // The minimum counts bytes, not characters, so four accented letters of two bytes each just
  // reach it.
  EXPECT_EQ(password_refusal("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"), std::nullopt);  // 8 bytes, 4 characters
  // The literal is split because "\056" would be read as a single octal escape. The explicit
  // length 9 (4 + 1 + 4) keeps the bytes after the NUL; without it the text would end at four
  // bytes and be refused as too short.
  EXPECT_EQ(password_refusal(std::string("1234\0" "5678", 9)), "password contains a NUL byte");
  EXPECT_EQ(password_refusal("        "), std::nullopt);  // blanks count
  EXPECT_TRUE(is_bcrypt_hash(quick_hash("x")));
  // 31 is the highest cost bcrypt knows. The check looks at the form of the text alone and hashes
  // nothing, so the high cost does not slow the test.
  EXPECT_TRUE(is_bcrypt_hash("$2y$31$abcdefghijklmnopqrstuu5Ue0c4wS6yqLqsmDGbsQSrGm2qSwH9W"));
  // After the empty and the far too short text, each entry spoils one part of a well-formed hash:
  // the version, the cost below 4, a character outside the alphabet, and the length, 59 instead of
  // 60.
  for (const char* bad : {"", "$2b$hash-a", "$2c$04$abcdefghijklmnopqrstuu5Ue0c4wS6yqLqsmDGbsQSrGm2qSwH9W",
                          "$2b$03$abcdefghijklmnopqrstuu5Ue0c4wS6yqLqsmDGbsQSrGm2qSwH9W",
                          "$2b$04$abcdefghijklmnopqrstuu5Ue0c4wS6yqLqsmDGbsQSrGm2qSwH9!",
                          "$2b$04$abcdefghijklmnopqrstuu5Ue0c4wS6yqLqsmDGbsQSrGm2qSwH9"})
    EXPECT_FALSE(is_bcrypt_hash(bad)) << bad;
}

TEST(UsersFile, WritesSortedThreePieceLines) {
  Users u;
  u["bob"] = {"hb", Role::Operator};
  u["bob1"] = {"hb1", Role::Viewer};
  // Capital letters come first in byte order, so "Alice" leads the file although it is added last.
  u["Alice"] = {"ha", Role::Admin};
  // "bob1:" sorts before "bob:" because the digit comes before the colon.
  EXPECT_EQ(AuthState::format_users(u), "Alice:admin:ha\nbob1:viewer:hb1\nbob:operator:hb\n");
  EXPECT_EQ(AuthState::format_users({}), "");
  // Written and read again, nothing changes.
  EXPECT_EQ(AuthState::parse_users(AuthState::format_users(u)), u);
}

TEST(UsersFile, TemporaryNameForm) {
  struct Case {
    const char* target;
    const char* temp;
  };
  // The last extension is replaced, so "a.b.txt" keeps its "a.b", and ".users" counts as a name
  // without an extension. The folder stays the same, which lets the later rename work within one
  // file system.
  for (auto c : {Case{"/srv/users.txt", "/srv/users.tmp512.0"}, Case{"/srv/users", "/srv/users.tmp512.0"},
                 Case{"/srv/a.b.txt", "/srv/a.b.tmp512.0"}, Case{"/srv/.users", "/srv/.users.tmp512.0"}}) {
    EXPECT_EQ(AuthState::users_temp_path(c.target, 512, 0), fs::path(c.temp)) << c.target;
  }
  // Process id first, then a sequence number, so two processes or two writes of one process do not
  // pick the same name. A relative target gives a relative result.
  EXPECT_EQ(AuthState::users_temp_path("users.txt", 77, 12), fs::path("users.tmp77.12"));
}

TEST(Passwords, HashAndCheck) {
  auto h = AuthState::hash_password("correct horse", 4);
  ASSERT_TRUE(h);
  // Seven characters of version and cost, 22 of salt and 31 of digest.
  EXPECT_EQ(h->size(), 60u);
  EXPECT_TRUE(h->starts_with("$2b$04$"));
  EXPECT_NE(*h, quick_hash("correct horse"));  // fresh salt each time
  // bcrypt allows costs from 4 to 31; 3 and 32 are the nearest values outside, and they give an
  // error instead of being moved into the range.
  EXPECT_FALSE(AuthState::hash_password("x", 3));
  EXPECT_FALSE(AuthState::hash_password("x", 32));

  // bcrypt takes only the first 72 bytes part.
  std::string long_pw(80, 'p');
  // Varied letters make the cut visible. The 72nd byte is a "t" (71 mod 26 = 19), and the 71-byte
  // password further down lacks exactly that byte, so it must fail while 72 and 80 bytes agree.
  for (std::size_t i = 0; i < long_pw.size(); ++i) long_pw[i] = static_cast<char>('a' + i % 26);
  Users u;
  u["long"] = {quick_hash(long_pw), Role::Viewer};
  // Made by another bcrypt implementation (PHP's password_hash, version 2y, cost 10).
  u["php"] = {"$2y$10$.vGA1O9wmRjrwAVXD98HNOgsNpDczlqm3Jq7KnEd1rVAGv3Fykk1a", Role::Viewer};
  u["nul"] = {quick_hash("abc"), Role::Viewer};
  // A damaged hash in the users file has to mean a plain refusal at sign-in, even for an empty
  // password.
  u["broken"] = {"$2b$04$tooshort", Role::Viewer};
  auto st = state_with(std::move(u));
  EXPECT_TRUE(st->verify_credentials("long", long_pw.substr(0, 72)));
  EXPECT_TRUE(st->verify_credentials("long", long_pw));
  EXPECT_FALSE(st->verify_credentials("long", long_pw.substr(0, 71)));
  EXPECT_TRUE(st->verify_credentials("php", "rasmuslerdorf"));
  EXPECT_FALSE(st->verify_credentials("php", "rasmuslerdorF"));
  // Sign-in uses the same exact name lookup as role_of(), so the right password under "PHP" does
  // not help.
  EXPECT_FALSE(st->verify_credentials("PHP", "rasmuslerdorf"));
  EXPECT_FALSE(st->verify_credentials("broken", ""));
  EXPECT_FALSE(st->verify_credentials("nobody", "abc"));

  // A NUL byte would silently end the password for bcrypt: never stored, never accepted.
  using namespace std::string_literals;
  // The "s" suffix keeps the 7 bytes. Read as a C string the password would end after "abc" and
  // match the stored hash.
  EXPECT_FALSE(st->verify_credentials("nul", "abc\0def"s));
  EXPECT_TRUE(st->verify_credentials("nul", "abc"));
  EXPECT_FALSE(AuthState::hash_password("abc\0def"s, 4));
}

TEST(Passwords, AcceptsEveryBcryptVersion) {
  Users u;
  for (const char* version : {"2a", "2b", "2x", "2y"}) {
    // Builds a setting such as "$2a$05$" followed by 22 characters of salt. The salt is the same
    // in each turn, so just the version changes.
    std::string setting = fmt::format("${}$05$abcdefghijklmnopqrstuu", version);
    crypt_data data{};
    const char* out = crypt_rn("secret-pw", setting.c_str(), &data, sizeof data);
    // crypt_rn reports failure with a null pointer, which must not reach the record. On success
    // out points into data, which ends with this turn of the loop, so the hash is copied into the
    // map right here.
    ASSERT_NE(out, nullptr);
    u[version] = {out, Role::Viewer};
  }
  // A cost below 4 and a version that bcrypt does not have. Such records can stand in the map, but
  // they must not let anybody in.
  u["cost3"] = {"$2b$03$abcdefghijklmnopqrstuughE8Ev8uGFaUgY2cNEySvxngrb/Jzdm", Role::Viewer};
  u["2c"] = {"$2c$04$abcdefghijklmnopqrstuughE8Ev8uGFaUgY2cNEySvxngrb/Jzdm", Role::Viewer};
  auto st = state_with(std::move(u));
  for (const char* version : {"2a", "2b", "2x", "2y"}) {
    EXPECT_TRUE(st->verify_credentials(version, "secret-pw")) << version;
    // One changed letter at the end, so that accepting a version does not simply mean accepting
    // whatever password comes with it.
    EXPECT_FALSE(st->verify_credentials(version, "secret-px")) << version;
  }
  EXPECT_FALSE(st->verify_credentials("cost3", "password"));
  EXPECT_FALSE(st->verify_credentials("2c", "password"));
}

// Guarded changes against a users file in a fresh folder.
class GuardedChanges : public ::testing::Test {
 protected:
  // Names the file without creating it. Several tests rely on that: the file exists later just
  // when a change was really written.
  void SetUp() override { file_ = dir_.path() / "users.txt"; }

  // Users are put in first and the path is set afterwards, which writes nothing. The file
  // therefore appears with the first successful change and then holds the full map, not just the
  // changed user.
  std::shared_ptr<AuthState> make(Users users, AuthMode mode = AuthMode::UsersFile) {
    auto st = state_with(std::move(users), mode);
    st->set_users_path(file_);
    return st;
  }
  // A missing or unreadable file gives a text that no expected content equals, so the comparison
  // fails with a clear message.
  std::string file_text() const { return util::read_file(file_).value_or("<missing>"); }
  // The file holds exactly what the map holds, in the written form, and nothing else is left.
  void expect_file_matches(const AuthState& st) {
    Users from_file = AuthState::parse_users(file_text());
    // Formatting what was read must give the same bytes, which proves sorted lines in the long
    // form with no comments or leftovers.
    EXPECT_EQ(file_text(), AuthState::format_users(from_file));
    auto listed = st.users_with_roles();
    // Equal sizes and a match for each listed name together mean equal sets; at() would throw for
    // a name missing from the file. Hashes are not compared here, because the state lists just
    // names and roles.
    ASSERT_EQ(listed.size(), from_file.size());
    for (const auto& [name, role] : listed) EXPECT_EQ(from_file.at(name).role, role) << name;
    // A forgotten temporary file would appear as a second name.
    EXPECT_EQ(dir_.names(), std::vector<std::string>{"users.txt"});
    struct stat sb {};
    ASSERT_EQ(::stat(file_.c_str(), &sb), 0);
    // The file holds password hashes, so just its owner may read or write it. The mask removes the
    // bits for the file type.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
  }

  TempDir dir_;
  fs::path file_;
};

TEST_F(GuardedChanges, FirstUser) {
  auto token_mode = make({}, AuthMode::Token);
  // The mode is checked although the map is empty, so a token-mode state cannot be given users
  // through the first-user path.
  EXPECT_EQ(token_mode->create_first_user_guarded("root", "h").error().kind, K::WrongMode);
  EXPECT_EQ(token_mode->user_count(), 0u);

  auto st = make({});
  // The first user becomes an admin without being asked for a role; otherwise nobody could manage
  // the users afterwards.
  ASSERT_TRUE(st->create_first_user_guarded("root", "h"));
  EXPECT_EQ(st->role_of("root"), Role::Admin);
  EXPECT_EQ(file_text(), "root:admin:h\n");
  expect_file_matches(*st);
  // The same call on a map that has a user is refused, so the first-user path cannot be used to
  // add a second admin.
  auto again = st->create_first_user_guarded("other", "h");
  EXPECT_EQ(again.error().kind, K::AlreadyInitialized);
  EXPECT_EQ(again.error().message(), "already_initialized");
  EXPECT_FALSE(st->has_user("other"));
}

TEST_F(GuardedChanges, RefusalsLeaveEverythingAlone) {
  struct Case {
    const char* what;
    std::function<std::expected<void, UserGuardError>(AuthState&)> change;
    K kind;
    const char* code;
  };
  // upsert_user_guarded() also returns whether the user was created or replaced. This drops that
  // value and keeps the error, so it fits the common signature of the table.
  auto drop = [](auto r) -> std::expected<void, UserGuardError> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // "bob" is the one asking for alice's removal, so the refusal comes from the last-admin rule and
  // not from the self rule. "Bob" is unknown because names are exact, and nullopt means that no
  // acting user is given.
  const Case cases[] = {
      {"remove the only admin", [](AuthState& s) { return s.remove_user_guarded("alice", "bob"); }, K::LastAdmin, "last_admin"},
      {"demote the only admin", [](AuthState& s) { return s.set_role_guarded("alice", Role::Operator); }, K::LastAdmin,
       "last_admin"},
      {"upsert the only admin as viewer",
       [&](AuthState& s) { return drop(s.upsert_user_guarded("alice", "new", Role::Viewer)); }, K::LastAdmin, "last_admin"},
      {"remove oneself", [](AuthState& s) { return s.remove_user_guarded("bob", "bob"); }, K::SelfTarget, "self_target"},
      {"remove an unknown user", [](AuthState& s) { return s.remove_user_guarded("Bob", std::nullopt); }, K::NoSuchUser,
       "no_such_user"},
      {"role of an unknown user", [](AuthState& s) { return s.set_role_guarded("carol", Role::Viewer); }, K::NoSuchUser,
       "no_such_user"},
  };
  for (const auto& c : cases) {
    // A new state per case, so a change that wrongly went through could not influence the next
    // one.
    auto st = make(users_of({{"alice", Role::Admin}, {"bob", Role::Viewer}}));
    auto before = st->users_with_roles();
    auto r = c.change(*st);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    EXPECT_EQ(r.error().message(), c.code) << c.what;
    EXPECT_EQ(st->users_with_roles(), before) << c.what;
    // The file was never there, so its absence shows that the refusal came before the write, not
    // that a write was undone.
    EXPECT_FALSE(fs::exists(file_)) << c.what;
  }

  // Self-removal is refused even when the user could otherwise go; the last user even when
  // it is not an admin.
  auto two_admins = make(users_of({{"alice", Role::Admin}, {"bob", Role::Admin}}));
  // With a second admin left, the last-admin rule has no objection, and the refusal can come from
  // the self rule alone.
  EXPECT_EQ(two_admins->remove_user_guarded("bob", "bob").error().kind, K::SelfTarget);
  // A single viewer is no admin, so this reaches the rule that keeps the map from becoming empty.
  // An empty map would open the first-user path again.
  auto single = make(users_of({{"solo", Role::Viewer}}));
  EXPECT_EQ(single->remove_user_guarded("solo", std::nullopt).error().kind, K::LastUser);
}

TEST_F(GuardedChanges, SuccessfulChangesRewriteTheFile) {
  auto st = make(users_of({{"alice", Role::Admin}, {"bob", Role::Viewer}}));
  // The order matters: bob must be promoted first, because demoting alice before that would leave
  // no admin and be refused.
  ASSERT_TRUE(st->set_role_guarded("bob", Role::Admin));
  ASSERT_TRUE(st->set_role_guarded("alice", Role::Operator));  // bob is an admin now
  expect_file_matches(*st);
  EXPECT_EQ(file_text(), "alice:operator:h-alice\nbob:admin:h-bob\n");

  EXPECT_EQ(st->upsert_user_guarded("carol", "hc", Role::Viewer), Upserted::Created);
  // Replacing changes hash and role together. The return value is how a caller tells a new user
  // from an overwritten one.
  EXPECT_EQ(st->upsert_user_guarded("carol", "hc2", Role::Operator), Upserted::Replaced);
  EXPECT_EQ(st->role_of("carol"), Role::Operator);
  expect_file_matches(*st);
  EXPECT_NE(file_text().find("carol:operator:hc2\n"), std::string::npos);

  // alice is an operator by now, so she may go; bob remains as the admin.
  ASSERT_TRUE(st->remove_user_guarded("alice", "bob"));
  EXPECT_FALSE(st->has_user("alice"));
  expect_file_matches(*st);
  EXPECT_EQ(file_text(), "bob:admin:h-bob\ncarol:operator:hc2\n");
}

TEST_F(GuardedChanges, SameRoleWritesNothing) {
  auto st = make(users_of({{"alice", Role::Admin}}));
  // Giving the only admin the admin role again is no demotion and succeeds, but since nothing
  // changes, the file is not touched either.
  ASSERT_TRUE(st->set_role_guarded("alice", Role::Admin));
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(GuardedChanges, FailedWriteIsUndone) {
  // A folder where the users file should be: the temporary file is written, the rename fails.
  fs::create_directory(file_);
  auto st = make(users_of({{"alice", Role::Admin}, {"bob", Role::Admin}}));
  const auto before = st->users_with_roles();
  // The parameter is auto because the guarded calls return two different types. A failed write has
  // to leave the map as it was, since otherwise memory and file would disagree until the next
  // restart.
  auto expect_write_error = [&](auto r, const char* what) {
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().kind, K::Write) << what;
    // The system's own error text is passed on, so an operator can see why the write failed.
    EXPECT_NE(r.error().message().find("os error"), std::string::npos) << r.error().message();
    EXPECT_EQ(st->users_with_roles(), before) << what;
    // The one name left is the folder that stands in the way of the file.
    EXPECT_EQ(dir_.names(), std::vector<std::string>{"users.txt"}) << what;  // no temporary left behind
  };
  expect_write_error(st->upsert_user_guarded("carol", "hc", Role::Viewer), "new user");
  EXPECT_FALSE(st->has_user("carol"));
  // alice is still an admin, so the guards allow this and the next two changes; the refusal can
  // then come from the write alone.
  expect_write_error(st->upsert_user_guarded("bob", "other", Role::Viewer), "replaced user");
  expect_write_error(st->set_role_guarded("bob", Role::Viewer), "role");
  expect_write_error(st->remove_user_guarded("bob", std::nullopt), "removal");

  auto fresh = make({});
  auto r = fresh->create_first_user_guarded("root", "h");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::Write);
  // With the new admin taken out again, the map is empty and the first-user step can be repeated
  // once the cause is gone.
  EXPECT_EQ(fresh->user_count(), 0u);
}

TEST_F(GuardedChanges, WithoutPathChangesStayInMemory) {
  // Uses state_with() and not make(), so no path is set; the change succeeds and the folder stays
  // empty.
  auto st = state_with(users_of({{"alice", Role::Admin}}));
  ASSERT_TRUE(st->upsert_user_guarded("bob", "hb", Role::Operator));
  EXPECT_EQ(st->role_of("bob"), Role::Operator);
  EXPECT_TRUE(dir_.names().empty());
}

TEST_F(GuardedChanges, ReplacesATemporaryLeftByACrash) {
  // The next write of this process uses sequence numbers from some point on; leave stale files
  // for a range of them and check that the save still succeeds and removes what it used.
  for (int seq = 0; seq < 64; ++seq) {
    // The name contains the process id, so the stale files must carry the id of this very process
    // to stand in the way.
    std::ofstream(AuthState::users_temp_path(file_, static_cast<long>(::getpid()), seq)) << "stale";
  }
  auto st = make(users_of({{"alice", Role::Admin}}));
  ASSERT_TRUE(st->upsert_user_guarded("bob", "hb", Role::Viewer));
  EXPECT_EQ(file_text(), "alice:admin:h-alice\nbob:viewer:hb\n");
  // This holds as long as earlier tests in the same process have used fewer than 64 sequence
  // numbers. Tests with many more saves need a wider range here, or the write would pass over the
  // stale files.
  EXPECT_EQ(dir_.names().size(), 64u);  // the users file plus 63 stale files not used
}

}  // namespace
}  // namespace vestrel::auth
