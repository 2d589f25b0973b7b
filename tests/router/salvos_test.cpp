// Salvos: upsert limits and cleaning, removal, the JSON form and the temporary-file save.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"

#include "router/salvos.hpp"
#include "util/atomic_file.hpp"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

using test::TempDir;
using test::read_file;
using test::write_file;

// Counts the direct entries of a folder, with a sub-folder as one entry. The save tests use it to
// show that no temporary file is left behind.
std::size_t files_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Builds routes that cleaning leaves alone, such as "Out 0" from "CAM 0": nothing blank, nothing
// to trim. The count put in is therefore the count that must be stored.
std::vector<SalvoRoute> routes(std::size_t n) {
  std::vector<SalvoRoute> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({"Out " + std::to_string(i), "CAM " + std::to_string(i)});
  return out;
}

// Repeats a whole byte sequence, which std::string(n, c) cannot do for a character of several
// bytes.
std::string repeated(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The second "Show" takes the place of the first at index 0, ahead of "Other", and its routes
// replace the old ones instead of joining them: "A" is gone. "show" differs in case and so becomes
// a third salvo.
TEST(Salvos, UpsertTrimsReplacesInPlaceAndComparesExactly) {
  Salvos s;
  EXPECT_EQ(s.upsert("  Show  ", {{"A", "1"}}).value(), "Show");
  EXPECT_EQ(s.upsert("Other", {}).value(), "Other");
  EXPECT_EQ(s.upsert("Show", {{"B", "2"}}).value(), "Show");
  EXPECT_EQ(s.upsert("show", {}).value(), "show");
  EXPECT_EQ(s.salvos, (std::vector<Salvo>{{"Show", {{"B", "2"}}}, {"Other", {}}, {"show", {}}}));
}

TEST(Salvos, UpsertCleansRoutes) {
  Salvos s;
  // Trimming knows more than ASCII blanks: E3 80 80 is the UTF-8 form of U+3000, a wide space, so
  // that destination counts as blank. Five routes go in and three remain.
  ASSERT_TRUE(s.upsert("S", {{" Out 1 ", "\tCAM 1 "}, {"", "CAM 2"}, {" \xE3\x80\x80", "CAM 3"}, {"Out 2", "  "},
                             {"Out 1", "CAM 4"}})
                  .has_value());
  // dropped where the destination is blank; empty sources and repeats kept, order kept
  EXPECT_EQ(s.salvos[0].routes, (std::vector<SalvoRoute>{{"Out 1", "CAM 1"}, {"Out 2", ""}, {"Out 1", "CAM 4"}}));
  // A salvo whose routes are all dropped is still stored, with an empty route list.
  ASSERT_TRUE(s.upsert("Empty", {{" ", "X"}}).has_value());
  EXPECT_TRUE(s.salvos[1].routes.empty());
}

// The name is measured after trimming and in characters, not bytes. 64 letters with two blanks on
// either side pass, and so do 64 characters of 3 bytes, 192 bytes in all; one character more is
// refused.
TEST(Salvos, UpsertLimits) {
  struct Case {
    std::string name;
    std::size_t route_count;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"", 0, "invalid salvo: salvo name is empty"},
      {" \t\xC2\xA0", 0, "invalid salvo: salvo name is empty"},
      {std::string(64, 'x'), 0, std::nullopt},
      {"  " + std::string(64, 'x') + "  ", 0, std::nullopt},
      {repeated("\xE2\x82\xAC", 64), 0, std::nullopt},  // 64 characters of 3 bytes each
      {std::string(65, 'x'), 0, "invalid salvo: salvo name exceeds 64 characters"},
      {repeated("\xE2\x82\xAC", 65), 0, "invalid salvo: salvo name exceeds 64 characters"},
      {"S", 256, std::nullopt},
      {"S", 257, "invalid salvo: too many routes (max 256)"},
      // the name is checked before the routes
      {"", 257, "invalid salvo: salvo name is empty"},
  };
  for (const auto& c : cases) {
    // Starting from an empty store makes it visible if a refused upsert leaves anything behind.
    Salvos s;
    auto r = s.upsert(c.name, routes(c.route_count));
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind, SalvoError::Kind::Invalid);
      EXPECT_EQ(r.error().message(), *c.error);
      EXPECT_TRUE(s.salvos.empty());
    } else {
      // The streamed text is evaluated only when the check fails, so r.error() is not read from a
      // result that holds a value.
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(s.salvos.at(0).routes.size(), c.route_count);
    }
  }
  // 257 routes are refused even when some would have been dropped
  auto blanks = routes(250);
  // 250 usable routes and 7 blank ones make 257. Cleaning would bring that down to 250, but the
  // limit is applied to what was passed in, before cleaning.
  blanks.resize(257, SalvoRoute{" ", "x"});
  EXPECT_EQ(Salvos{}.upsert("S", blanks).error(), SalvoError::invalid("too many routes (max 256)"));
}

// The limit of 256 concerns new names only. Replacing a salvo leaves the count as it is, so a full
// store can still be edited.
TEST(Salvos, FullStoreStillReplaces) {
  Salvos s;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(s.upsert("S" + std::to_string(i), {}).has_value());
  // A full copy, so the comparison below would catch any change made by the refused upsert, not
  // just a change in size.
  auto before = s;
  auto r = s.upsert("New", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SalvoError::too_many(256));
  EXPECT_EQ(r.error().message(), "too many salvos (max 256)");
  EXPECT_EQ(s, before);
  ASSERT_TRUE(s.upsert(" S17 ", {{"A", "B"}}).has_value());
  // The names began at "S0", so "S17" sits at index 17 and must stay there; the blanks around "
  // S17 " were trimmed before the look-up.
  EXPECT_EQ(s.salvos[17], (Salvo{"S17", {{"A", "B"}}}));
  EXPECT_EQ(s.salvos.size(), 256u);
}

// Loading keeps equal names apart, so the other operations have to cope with them: upsert replaces
// the first "Dup" and leaves the last one alone, while remove takes out both.
TEST(Salvos, RemoveAndDuplicateNamesFromAFile) {
  auto loaded = json::parse<Salvos>(R"([{"name":"Dup","routes":[]},{"name":"Keep","routes":[]},
                                        {"name":"Dup","routes":[["A","1"]]}])");
  ASSERT_TRUE(loaded.has_value());
  Salvos s = *loaded;
  ASSERT_TRUE(s.upsert("Dup", {{"B", "2"}}).has_value());
  EXPECT_EQ(s.salvos[0].routes, (std::vector<SalvoRoute>{{"B", "2"}}));
  EXPECT_EQ(s.salvos[2].routes, (std::vector<SalvoRoute>{{"A", "1"}}));
  // Returns false when nothing was removed: case counts, and an empty name matches none of these
  // salvos.
  EXPECT_FALSE(s.remove("dup"));
  EXPECT_FALSE(s.remove(""));
  EXPECT_EQ(s.salvos.size(), 3u);
  // The name is trimmed before the comparison, as in upsert.
  EXPECT_TRUE(s.remove("  Dup\t"));
  EXPECT_EQ(s.salvos, (std::vector<Salvo>{{"Keep", {}}}));
}

// --- JSON form --------------------------------------------------------------------------------

TEST(SalvosJson, WrittenLayout) {
  // An empty list stays on one line, and no newline follows the closing bracket here or in the
  // longer layout below.
  EXPECT_EQ(salvos::file_text({}), "[]");
  std::vector<Salvo> list = {{"Morning \"A\"", {{"Out 1", "CAM 1"}, {"Out 2", ""}}}, {"\xC3\xA9", {}}};
  EXPECT_EQ(salvos::file_text(list),
            "[\n"
            "  {\n"
            "    \"name\": \"Morning \\\"A\\\"\",\n"
            "    \"routes\": [\n"
            "      {\n"
            "        \"dest\": \"Out 1\",\n"
            "        \"source\": \"CAM 1\"\n"
            "      },\n"
            "      {\n"
            "        \"dest\": \"Out 2\",\n"
            "        \"source\": \"\"\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"\xC3\xA9\",\n"
            "    \"routes\": []\n"
            "  }\n"
            "]");
  // the direct writer gives what the generic pretty writer gives, escapes included
  std::string every_control;
  // Adds the control characters 0x00 to 0x1F. Appending them one at a time also brings in the zero
  // byte, which would end a string built from a plain literal.
  for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
  // Adds DEL, the quote, both slashes and characters of two, four and three bytes, to cover what a
  // writer may escape and what it may pass through.
  every_control += "\x7f\"\\/ \xC3\xA9\xF0\x9F\x8E\xA5\xE2\x80\xA8";
  // Besides the escapes, this list holds empty names and broken UTF-8, a lone FF byte and a
  // cut-off C3, so both writers must treat bad bytes alike.
  std::vector<Salvo> tricky = {{every_control, {{every_control, ""}, {"", every_control}}},
                               {"", {}},
                               {"bad \xFF utf-8", {{"x\xC3", "y"}}},
                               {"last", {{"a", "b"}}}};
  EXPECT_EQ(salvos::file_text(tricky), json::pretty(to_ordered_json(tricky)));
  EXPECT_EQ(salvos::file_text(list), json::pretty(to_ordered_json(list)));
  // The expected text is in two pieces because a raw string does not interpret \xC3; the part with
  // that character needs an ordinary literal.
  EXPECT_EQ(json::compact(salvos::salvos_to_value(list)),
            R"([{"name":"Morning \"A\"","routes":[{"dest":"Out 1","source":"CAM 1"},{"dest":"Out 2","source":""}]},)"
            "{\"name\":\"\xC3\xA9\",\"routes\":[]}]");
}

// Members may come in any order and unknown ones are skipped. An array may stand for an object,
// with its values in a fixed order: ["N",[["D","S"]]] is the name, then the routes, each as
// destination and source.
TEST(SalvosJson, AcceptedForms) {
  struct Case {
    std::string_view text;
    std::vector<Salvo> list;
  };
  const Case cases[] = {
      {"[]", {}},
      {" [ ] \n", {}},
      {R"([{"routes":[{"source":"S","dest":"D","x":1}],"name":"N","other":{"a":[]}}])", {{"N", {{"D", "S"}}}}},
      {R"([["N",[["D","S"],{"dest":"E","source":""}]]])", {{"N", {{"D", "S"}, {"E", ""}}}}},
      // taken as read: untrimmed texts and empty destinations stay
      {R"([{"name":"  N ","routes":[{"dest":"","source":" S "}]}])", {{"  N ", {{"", " S "}}}}},
  };
  for (const auto& c : cases) {
    auto r = json::parse<Salvos>(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(r->salvos, c.list) << c.text;
  }
}

// The columns count from 1 and point at where the fault was noticed. In the case without `source`,
// column 35 is the brace that closes the route, since only there is it certain that the member is
// missing. Empty text gives column 0.
TEST(SalvosJson, Refusals) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"name":"N","routes":[{"dest":"D"}]}])", "missing field `source` at line 1 column 35"},
      {R"([{"routes":[]}])", "missing field `name` at line 1 column 14"},
      {R"([{"name":"N","name":"M","routes":[]}])", "duplicate field `name` at line 1 column 19"},
      {R"([{"name":null,"routes":[]}])", "invalid type: null, expected a string at line 1 column 13"},
      {R"([{"name":"N","routes":{}}])", "invalid type: map, expected a sequence at line 1 column 22"},
      {R"([{"name":"N","routes":[{"dest":"D","source":1}]}])", "invalid type: integer `1`, expected a string at line 1 column 45"},
      {R"([["N"]])", "invalid length 1, expected struct Salvo with 2 elements at line 1 column 6"},
      {R"([["N",[["D"]]]])", "invalid length 1, expected struct SalvoRoute with 2 elements at line 1 column 12"},
      {R"([["N",[],1]])", "trailing characters at line 1 column 10"},
      {R"([] [])", "trailing characters at line 1 column 4"},
  };
  TempDir dir;
  auto path = dir / "vestrel-salvos.json";
  for (const auto& c : cases) {
    write_file(path, c.text);
    // Reading through the file checks the error kind and the "salvo parse error: " prefix as well,
    // not just the parser's own text.
    auto r = Salvos::load(path);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, SalvoError::Kind::Parse) << c.text;
    EXPECT_EQ(r.error().message(), "salvo parse error: " + c.message) << c.text;
  }
}

// With track_path the message starts with the place in the document. Indexes count from 0, so
// [1].routes[0] is the first route of salvo "B". The empty route after it is faulty too, but
// reading stops at the first fault.
TEST(SalvosJson, PushBodiesNameThePathAndValuesRead) {
  auto tracked = json::parse<std::vector<Salvo>>(R"([{"name":"A","routes":[]},{"name":"B","routes":[{"dest":"D"},{}]}])",
                                                 {.track_path = true});
  ASSERT_FALSE(tracked.has_value());
  EXPECT_EQ(tracked.error().to_string(), "[1].routes[0]: missing field `source` at line 1 column 60");

  std::vector<Salvo> list = {{"N", {{"D", "S"}}}};
  // Goes through a JSON value and back without any text, so the two conversions must agree on the
  // member names.
  auto back = json::from_value<std::vector<Salvo>>(salvos::salvos_to_value(list));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, list);
}

// --- the store file ---------------------------------------------------------------------------

TEST(SalvosFile, LoadAndSave) {
  TempDir dir;
  // The folder "sub" does not exist yet, so the first load meets a missing folder as well as a
  // missing file. Both mean an empty store, not an error.
  auto path = dir / "sub" / "vestrel-salvos.json";
  auto missing = Salvos::load(path);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->salvos.empty());

  // unknown members load, and are gone after the next save
  fs::create_directories(path.parent_path());
  write_file(path, R"([{"name":"N","routes":[{"dest":"D","source":"S","note":1}],"colour":"red"}])");
  auto loaded = Salvos::load(path);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(loaded->save(path).has_value());
  // The saved text must match the list alone: "note" and "colour" were skipped on loading, so
  // there is nothing left to write back.
  EXPECT_EQ(read_file(path), salvos::file_text({{"N", {{"D", "S"}}}}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask takes off the file type bits. What remains is 0600: the owner may read and write, and
  // nobody else has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(files_in(path.parent_path()), 1u);

  write_file(path, "[]");
  EXPECT_TRUE(Salvos::load(path)->salvos.empty());
  // C3 opens a two-byte character, but 28 cannot be its second byte, so the text is not valid
  // UTF-8. That is reported as an io error, not a parse error.
  write_file(path, "[{\"name\":\"\xC3\x28\",\"routes\":[]}]");
  EXPECT_EQ(Salvos::load(path).error().message(), "salvo io error: stream did not contain valid UTF-8");
  EXPECT_EQ(Salvos::load(dir.path()).error().message(), "salvo io error: Is a directory (os error 21)");
}

TEST(SalvosFile, TemporaryNameCountsSavesAndStaleLeftoversDoNotBlock) {
  TempDir dir;
  auto path = dir / "vestrel-salvos.json";
  Salvos one;
  ASSERT_TRUE(one.upsert("One", {{"A", "1"}}).has_value());
  ASSERT_TRUE(one.save(path).has_value());
  const std::string first = read_file(path);

  // The temporary name carries the process id and a save number, so saves from two processes, or
  // two saves in one, do not write to the same file.
  auto temp_for = [&](std::uint64_t n) { return dir / fmt::format("vestrel-salvos.tmp.{}.{}", ::getpid(), n); };

  // Something that cannot be replaced stands at the name of the next save: that save fails
  // and leaves the file; the one after uses the next number.
  std::uint64_t n = salvos::SAVE_SEQ.load();
  // A folder with something in it stands where the temporary file should go, so it can be neither
  // opened for writing nor simply deleted.
  fs::create_directories(temp_for(n) / "blocker");
  Salvos two;
  ASSERT_TRUE(two.upsert("Two", {}).has_value());
  auto blocked = two.save(path);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, SalvoError::Kind::Io);
  EXPECT_EQ(read_file(path), first);
  // A failed save uses up its number too. Otherwise the next save would run into the same blocked
  // name again.
  EXPECT_EQ(salvos::SAVE_SEQ.load(), n + 1);

  // A file left at the next name by a dead process of the same id is replaced.
  write_file(temp_for(n + 1), "torn");
  // This save uses number n + 1, where the leftover "torn" stands. Loading gives the store "two",
  // so none of the old text got into the file.
  ASSERT_TRUE(two.save(path).has_value());
  EXPECT_EQ(Salvos::load(path).value(), two);
  EXPECT_FALSE(fs::exists(temp_for(n + 1)));
  // The blocker was put there by the test, so it is cleared first; the one remaining entry must
  // then be the store file.
  fs::remove_all(temp_for(n));
  EXPECT_EQ(files_in(dir.path()), 1u);
}

TEST(SalvosFile, FailedRenameRemovesTheTemporaryFile) {
  TempDir dir;
  auto path = dir / "vestrel-salvos.json";
  // The temporary file can be written here; it is the last step, the rename onto path, that fails.
  fs::create_directories(path / "occupied");  // a non-empty folder cannot be renamed over
  auto r = Salvos{}.save(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SalvoError::Kind::Io);
  EXPECT_TRUE(fs::is_directory(path / "occupied"));
  // The one entry is the folder standing at path, so the temporary file beside it has been
  // removed.
  EXPECT_EQ(files_in(dir.path()), 1u);
}

// The status tells whose fault it is: 500 when the store file cannot be read, written or parsed,
// 400 for bad input, 409 when the store is full.
TEST(SalvoError, MessagesAndStatuses) {
  struct Case {
    SalvoError error;
    std::string message;
    unsigned status;
  };
  const Case cases[] = {
      {SalvoError::io("Permission denied (os error 13)"), "salvo io error: Permission denied (os error 13)", 500},
      {SalvoError::parse("trailing characters at line 1 column 4"), "salvo parse error: trailing characters at line 1 column 4",
       500},
      {SalvoError::invalid("too many routes (max 256)"), "invalid salvo: too many routes (max 256)", 400},
      {SalvoError::too_many(256), "too many salvos (max 256)", 409},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.http_status(), c.status) << c.message;
  }
}

}  // namespace
}  // namespace vestrel
