// Nicknames: set and its change report, the JSON form and the store file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/files.hpp"

#include "router/nicknames.hpp"
#include "util/atomic_file.hpp"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

using test::TempDir;
using test::write_file;


// Follows a map from id to nickname through changes, lookups and its store file. Changes go
// through set, which trims both texts and tells whether the map is different afterwards. The
// change test runs its steps on one shared map, so their order matters, while the cutting test
// starts with an empty map per case. The file test saves, inspects and overwrites one path, and
// ends by reading the same map from a generic value.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Nicknames, SetReportsWhetherTheMapChanged) {
  struct Step {
    std::string_view id, nickname;
    bool changed;
    std::map<std::string, std::string> after;
  };
  // An id that is blank after trimming is ignored, and the non-breaking space \xC2\xA0 counts as
  // blank. A blank nickname removes the entry, which is a change just when there was one.
  const Step steps[] = {
      {"  id-1 ", " Cam A ", true, {{"id-1", "Cam A"}}},
      {"id-1", "Cam A", false, {{"id-1", "Cam A"}}},     // the same nickname: no change
      {"id-1", "  Cam A\t", false, {{"id-1", "Cam A"}}},  // the same after trimming
      {"id-1", "Cam B", true, {{"id-1", "Cam B"}}},
      {"", "X", false, {{"id-1", "Cam B"}}},
      {" \xC2\xA0 ", "X", false, {{"id-1", "Cam B"}}},
      {"id-2", "", false, {{"id-1", "Cam B"}}},  // removing what is not there
      {"id-1", "  ", true, {}},                  // a blank nickname removes
      {"id-1", "", false, {}},
  };
  // Shared by the whole table: the map after one step is the start of the next, so moving or
  // dropping a step changes what the later ones must report.
  Nicknames n;
  for (const auto& s : steps) {
    EXPECT_EQ(n.set(s.id, s.nickname), s.changed) << s.id << " = " << s.nickname;
    EXPECT_EQ(n.entries, s.after) << s.id << " = " << s.nickname;
  }
}

TEST(Nicknames, GetIsExactAndNicknamesAreCutByCharacters) {
  Nicknames n;
  ASSERT_TRUE(n.set(" id ", "x"));
  // The id was trimmed when it was stored, but get does not trim, so a lookup needs the trimmed
  // form.
  EXPECT_EQ(n.get(" id "), std::nullopt);
  EXPECT_EQ(n.get("id"), "x");

  struct Case {
    std::string in, stored;
  };
  // The last case shows that trimming comes before the cut. Cutting to 64 first would spend two
  // places on the leading spaces and keep 62 letters.
  const Case cases[] = {
      {std::string(70, 'a'), std::string(64, 'a')},
      // a blank at the cut stays at the end
      {std::string(63, 'a') + " bcdef", std::string(63, 'a') + " "},
      // 64 characters of several bytes are kept whole, the 65th goes
      {repeat("\xF0\x9F\x8E\xA5", 65), repeat("\xF0\x9F\x8E\xA5", 64)},
      {"  " + repeat("\xC3\xA9", 64) + "  ", repeat("\xC3\xA9", 64)},
  };
  for (const auto& c : cases) {
    Nicknames m;
    ASSERT_TRUE(m.set("id", c.in));
    EXPECT_EQ(m.get("id"), c.stored);
  }
}

TEST(NicknamesFile, FormsAndLayout) {
  TempDir dir;
  auto path = dir / "sub" / "vestrel-nicknames.json";
  auto missing = Nicknames::load(path);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->entries.empty());

  // Saving an empty map still creates the folder and the file, with "{}" as its content.
  ASSERT_TRUE(Nicknames{}.save(path).has_value());
  EXPECT_EQ(util::read_file(path).value(), "{}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Nicknames n;
  // Filled directly and in reverse order. The map sorts by id, so a-id stands first in the file.
  n.entries = {{"b-id", "Cam \"B\""}, {"a-id", "\xC3\xA9"}};
  ASSERT_TRUE(n.save(path).has_value());
  EXPECT_EQ(util::read_file(path).value(), "{\n  \"a-id\": \"\xC3\xA9\",\n  \"b-id\": \"Cam \\\"B\\\"\"\n}");
  EXPECT_EQ(Nicknames::load(path).value(), n);
  // The second save replaced the file and left no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  struct Read {
    std::string_view text;
    std::optional<std::map<std::string, std::string>> entries;  // none: parse error with `error`
    std::string error;
  };
  // A repeated id is not an error here: the last value wins, so "k" ends as "last". A null
  // nickname is refused and not taken as a removal.
  const Read reads[] = {
      {"{}", std::map<std::string, std::string>{}, ""},
      // An empty id names no source: left out, as the API never takes one.
      {" {\"k\":\" v \", \"k\":\"last\", \"\":\"\"}\n", std::map<std::string, std::string>{{"k", "last"}}, ""},
      {"[]", std::nullopt, "nicknames parse error: invalid type: sequence, expected a map at line 1 column 0"},
      {"{\"k\":1}", std::nullopt, "nicknames parse error: invalid type: integer `1`, expected a string at line 1 column 6"},
      {"{\"k\":null}", std::nullopt, "nicknames parse error: invalid type: null, expected a string at line 1 column 9"},
      {"{} {}", std::nullopt, "nicknames parse error: trailing characters at line 1 column 4"},
      {"", std::nullopt, "nicknames parse error: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& r : reads) {
    write_file(path, r.text);
    auto got = Nicknames::load(path);
    if (r.entries) {
      ASSERT_TRUE(got.has_value()) << r.text << ": " << got.error().message();
      EXPECT_EQ(got->entries, *r.entries);
    } else {
      ASSERT_FALSE(got.has_value()) << r.text;
      EXPECT_EQ(got.error().kind, NicknameError::Kind::Parse);
      EXPECT_EQ(got.error().message(), r.error);
    }
  }
  write_file(path, "{\"k\":\"\xFF\"}");
  // Unreadable bytes are an io error, as opposed to the parse errors in the table.
  EXPECT_EQ(Nicknames::load(path).error().message(), "nicknames io error: stream did not contain valid UTF-8");
  EXPECT_EQ(Nicknames::load(dir.path()).error().message(), "nicknames io error: Is a directory (os error 21)");

  // the snapshot member reads from a generic value with the same rules
  EXPECT_EQ(json::from_value<Nicknames>(nicknames::to_value(n)).value(), n);
  EXPECT_FALSE(json::from_value<Nicknames>(nlohmann::json{{"k", 1}}).has_value());
}

}  // namespace
}  // namespace vestrel
