// The destination list: name cleaning, suggestions, the list operations and the file forms.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/files.hpp"

#include "router/amplifiers.hpp"
#include "router/destinations.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

using test::TempDir;
using test::read_file;
using test::write_file;



// Exercises the destination list as a plain value, then its JSON text and its store file, then the
// error texts with their HTTP statuses. Tests are largely tables of cases run through one loop.
// Lists are compared whole, so a refused operation that still changed an entry, its target or its
// position shows up. The file tests work inside a temporary folder, where one path is rewritten
// and loaded again, so the order of the steps within such a test matters.
DestEntry ndi(std::string name) { return {std::move(name), DestKind::ndi(), std::nullopt}; }
// The last source can be left out. Do so in a list meant to equal a loaded one, because saving
// drops that field.
DestEntry dc(std::string name, std::string target, std::string address, std::optional<std::string> last = std::nullopt) {
  return {std::move(name), DestKind::directed_connect({std::move(target), std::move(address)}), std::move(last)};
}

// Takes the entries as they come, without the cleaning and the duplicate check that add makes. A
// test can therefore hold one name twice, as a hand-edited file may.
Destinations list_of(std::vector<DestEntry> entries) { return Destinations{std::move(entries)}; }

// The expected texts pin the order of the steps: trim, then drop controls, then cut. Dropping
// controls first would expose the space behind \x01 to the trim and give "CamA" without its
// leading space. Trimming after the cut would turn "ab " into "ab".
TEST(Clean, TrimsDropsControlsAndCutsByCharacters) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  // The literal with \x9F is split before the b because a hex escape swallows the hex digits that
  // follow it, and b is one of them.
  const Case cases[] = {
      // the outer spaces and the tab go, the control goes, the space behind it stays
      {"  \x01 Cam\tA  ", 64, " CamA"},
      {std::string(70, 'a'), 64, std::string(64, 'a')},
      {"\x01\x02\x7f", 64, ""},
      {"", 64, ""},
      // characters, not bytes: 70 two-byte letters keep 64 of them whole
      {[] { std::string s; for (int i = 0; i < 70; ++i) s += "\xC3\xA9"; return s; }(), 64,
       [] { std::string s; for (int i = 0; i < 64; ++i) s += "\xC3\xA9"; return s; }()},
      // a cut can leave a space at the end; it is not trimmed again
      {"ab cd", 3, "ab "},
      // Unicode white space at the ends (NBSP, ideographic space, line separator, NEL)
      {"\xC2\xA0\xE3\x80\x80X Y\xE2\x80\xA8\xC2\x85", 64, "X Y"},
      // C1 controls inside the text
      {"a\xC2\x9F" "b\xC2\x80", 64, "ab"},
      // white space inside stays
      {"Cam  1", 64, "Cam  1"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::clean_name(c.in, c.max), c.out) << c.in;
}

// The suggestion is the lowest free number counted from 1, so with 1 and 3 taken it is 2. Number
// 257 is still tried: 256 entries, the limit of add, cannot occupy 257 candidates, so a list
// within the limit gets a numbered name. Once 257 is taken as well, the bare "Router Out" comes
// back, with no promise that it is free.
TEST(Destinations, SuggestNext) {
  // Numbers become "Router Out n", while the extra names go in literally. That allows near misses
  // such as "Router Out 01", which must not count as number 1.
  auto named = [](std::initializer_list<int> ns, std::vector<std::string> extra = {}) {
    Destinations d;
    for (int n : ns) d.entries.push_back(ndi("Router Out " + std::to_string(n)));
    for (auto& e : extra) d.entries.push_back(ndi(e));
    return d;
  };
  EXPECT_EQ(Destinations{}.suggest_next(), "Router Out 1");
  EXPECT_EQ(named({1, 3}).suggest_next(), "Router Out 2");
  // another letter case does not occupy the name
  EXPECT_EQ(named({}, {"router out 1", "Router Out 01"}).suggest_next(), "Router Out 1");
  Destinations full;
  for (int n = 1; n <= 256; ++n) full.entries.push_back(ndi("Router Out " + std::to_string(n)));
  EXPECT_EQ(full.suggest_next(), "Router Out 257");
  // Pushed straight into the entries because add refuses a name once 256 are stored.
  full.entries.push_back(ndi("Router Out 257"));
  EXPECT_EQ(full.suggest_next(), "Router Out");
}

// Both add methods clean the name before judging it and return the form that was stored. So " Cam
// 1\x01 " collides with "Cam 1", and a name made of controls and blanks counts as empty. Callers
// should go on with the returned name, not the one they passed.
TEST(Destinations, AddChecksInOrderAndLeavesTheListAloneOnRefusal) {
  Destinations d;
  EXPECT_EQ(d.add("  Cam 1 ").value(), "Cam 1");
  EXPECT_EQ(d.add(std::string(70, 'x')).value(), std::string(64, 'x'));
  EXPECT_EQ(d.add("cam 1").value(), "cam 1");  // case-sensitive
  auto target = DestTarget{"  Monitor 1 ", "\t10.0.0.5:80"};
  EXPECT_EQ(d.add_directed_connect(" Mon\x01", target).value(), "Mon");

  struct Case {
    std::string_view name;
    std::string message;
    DestinationsError::Kind kind;
  };
  const Case refused[] = {
      {"", "invalid destination: name is empty", DestinationsError::Kind::Invalid},
      {"\x01\x02 \t", "invalid destination: name is empty", DestinationsError::Kind::Invalid},
      {"Cam 1", "destination already exists: Cam 1", DestinationsError::Kind::Exists},
      {" Cam 1\x01 ", "destination already exists: Cam 1", DestinationsError::Kind::Exists},
  };
  // Taken after the four accepted additions. The refusals below all run on the same list, so a
  // single comparison after the loop covers them together.
  auto before = d;
  for (const auto& c : refused) {
    auto r = d.add(c.name);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().kind, c.kind);
    // The same target was accepted above, so the refusal here comes from the name.
    EXPECT_FALSE(d.add_directed_connect(c.name, target).has_value());
  }
  EXPECT_EQ(d, before);

  ASSERT_EQ(d.entries.size(), 4u);
  EXPECT_EQ(d.entries[0], ndi("Cam 1"));
  // the target is kept exactly as passed
  EXPECT_EQ(d.entries[3], dc("Mon", "  Monitor 1 ", "\t10.0.0.5:80"));
  // New entries go to the end, whichever of the two methods added them.
  EXPECT_EQ(d.names(), (std::vector<std::string>{"Cam 1", std::string(64, 'x'), "cam 1", "Mon"}));
}

// A name is judged in the order empty, duplicate, full. On a full list "D7" is therefore reported
// as existing and "" as invalid, and the limit is named just for a clean new name.
TEST(Destinations, FullListRefusesNewNamesButReportsDuplicatesFirst) {
  Destinations d;
  // Asserted rather than expected: with fewer than 256 entries stored, the refusals below would
  // test nothing.
  for (int n = 0; n < 256; ++n) ASSERT_TRUE(d.add("D" + std::to_string(n)).has_value());
  auto before = d;
  auto fresh = d.add("New");
  ASSERT_FALSE(fresh.has_value());
  EXPECT_EQ(fresh.error(), DestinationsError::too_many(256));
  EXPECT_EQ(fresh.error().message(), "too many destinations (max 256)");
  EXPECT_EQ(d.add_directed_connect("New", {"M", "h"}).error().kind, DestinationsError::Kind::TooMany);
  EXPECT_EQ(d.add("D7").error(), DestinationsError::exists("D7"));
  // The name check can be asked on its own, and it reports emptiness ahead of the full list too.
  EXPECT_EQ(d.prepare_new_name("").error(), DestinationsError::invalid("name is empty"));
  EXPECT_EQ(d, before);
}

// The new name is cleaned and checked for emptiness first, then the old name is looked up, then
// the new one is checked against the other entries. That is why "Z" to "" complains about the
// empty name although "Z" does not exist. The old name is matched exactly, without trimming, so "
// A" is not found. Renaming an entry to its own name succeeds.
TEST(Destinations, Rename) {
  struct Case {
    std::string_view from, to;
    std::optional<std::string> result;  // none: refused with `error`
    std::string error;
    // The names expected afterwards, for refused cases too, where they must equal the starting
    // list.
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"A", "  A  ", "A", "", {"A", "B", "C"}},
      {"Z", "", std::nullopt, "invalid destination: name is empty", {"A", "B", "C"}},
      {"Z", "\x01 ", std::nullopt, "invalid destination: name is empty", {"A", "B", "C"}},
      {"Z", "Q", std::nullopt, "no such destination: Z", {"A", "B", "C"}},
      {" A", "Q", std::nullopt, "no such destination:  A", {"A", "B", "C"}},
      {"a", "Q", std::nullopt, "no such destination: a", {"A", "B", "C"}},
      {"A", " B\x01", std::nullopt, "destination already exists: B", {"A", "B", "C"}},
      {"B", " Q\t", "Q", "", {"A", "Q", "C"}},
      {"A", "a", "a", "", {"a", "B", "C"}},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so a rename that succeeded does not carry over into the next one.
    auto d = list_of({ndi("A"), dc("B", "M", "h:1", "CAM 1"), ndi("C")});
    auto r = d.rename(c.from, c.to);
    if (c.result) {
      ASSERT_TRUE(r.has_value()) << c.from << " -> " << c.to;
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r.has_value()) << c.from << " -> " << c.to;
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(d.names(), c.names) << c.from << " -> " << c.to;
  }
  // the renamed entry keeps its kind and last source
  auto d = list_of({ndi("A"), dc("B", "M", "h:1", "CAM 1")});
  ASSERT_TRUE(d.rename("B", "Q").has_value());
  EXPECT_EQ(d.entries[1], dc("Q", "M", "h:1", "CAM 1"));
}

// An order is accepted when it holds the current names, each as often as the list does. Names are
// matched exactly, including letter case.
TEST(Destinations, Reorder) {
  const auto start = list_of({ndi("A"), dc("B", "M", "h:1", "CAM 1"), ndi("C")});
  using V = std::vector<std::string>;
  // {"A", "A", "C"} has the right length and knows its names but leaves out B. Checking just the
  // count and the membership would let it through and lose an entry.
  for (const V& bad : {V{"a", "B", "C"}, V{"A", "B"}, V{"A", "B", "C", "C"}, V{"A", "A", "C"}, V{}, V{"C", "B", "X"}}) {
    auto d = start;
    auto r = d.reorder(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid destination: order must be a permutation of current names");
    EXPECT_EQ(d, start);
  }
  auto d = start;
  ASSERT_TRUE(d.reorder({"C", "B", "A"}).has_value());
  // Comparing whole entries shows that the target and the last source travel with B and do not
  // stay at its old position.
  EXPECT_EQ(d, list_of({ndi("C"), dc("B", "M", "h:1", "CAM 1"), ndi("A")}));

  // a name held twice (a hand-edited file) loses neither entry
  auto twice = list_of({ndi("X"), ndi("Y"), dc("X", "M", "h")});
  // Each X in the order takes the next unused entry of that name, so the plain one stays ahead of
  // the directed connect one.
  ASSERT_TRUE(twice.reorder({"Y", "X", "X"}).has_value());
  EXPECT_EQ(twice, list_of({ndi("Y"), ndi("X"), dc("X", "M", "h")}));
}

// Lookups by name are case-sensitive. With a name held twice, kind answers for the first entry
// while remove takes out both, so the two do not cover the same entries.
TEST(Destinations, RemoveAndKind) {
  auto d = list_of({ndi("X"), ndi("Y"), dc("X", "M", "h")});
  EXPECT_EQ(d.kind("X"), DestKind::ndi());  // the first entry of the name
  EXPECT_EQ(d.kind("x"), std::nullopt);
  EXPECT_FALSE(d.remove("x"));
  EXPECT_TRUE(d.remove("X"));
  EXPECT_EQ(d, list_of({ndi("Y")}));
}

// --- file forms -------------------------------------------------------------------------------

TEST(DestinationsFile, WrittenLayout) {
  // An empty list has no line breaks, whereas a filled one is indented by two spaces per level.
  EXPECT_EQ(destinations::file_text({}), "[]");
  // A plain NDI entry is written as a bare string, a directed connect one as an object with the
  // keys in the order name, kind, target. The last source "CAM 9" is left out. Quotes and
  // backslashes are escaped, while the UTF-8 bytes stay as they are.
  EXPECT_EQ(destinations::file_text({ndi("Cam \"1\" \xC3\xA9\\"), dc("Mon", "Monitor 1", "10.0.0.5:80", "CAM 9")}),
            "[\n"
            "  \"Cam \\\"1\\\" \xC3\xA9\\\\\",\n"
            "  {\n"
            "    \"name\": \"Mon\",\n"
            "    \"kind\": \"directed_connect\",\n"
            "    \"target\": {\n"
            "      \"name\": \"Monitor 1\",\n"
            "      \"address\": \"10.0.0.5:80\"\n"
            "    }\n"
            "  }\n"
            "]");
  // the generic value form has sorted keys
  EXPECT_EQ(json::compact(destinations::entries_to_value({ndi("A"), dc("B", "M", "h")})),
            R"(["A",{"kind":"directed_connect","name":"B","target":{"address":"h","name":"M"}}])");
}

// An entry may be a string, an object or an array in the order name, kind, target, and the target
// itself may be an object or an array. A missing or empty kind means NDI, and "ndi_sender" reads
// as NDI too. The target counts for directed connect alone, so the one given with "ndi_sender" is
// dropped. Unknown keys are skipped, and the order of keys is free.
TEST(DestinationsFile, AcceptedForms) {
  struct Case {
    std::string_view text;
    std::vector<DestEntry> entries;
  };
  const Case cases[] = {
      {"[]", {}},
      {" [ \"A\" ] \n", {ndi("A")}},
      {R"(["  A ", "  A "])", {ndi("  A "), ndi("  A ")}},  // taken as read
      {R"([{"name":"A"}])", {ndi("A")}},
      {R"([{"name":"A","kind":""}])", {ndi("A")}},
      {R"([{"name":"A","kind":"ndi","target":null}])", {ndi("A")}},
      {R"([{"name":"A","kind":"ndi_sender","target":{"name":"M","address":"h"}}])", {ndi("A")}},
      {R"([{"extra":[1,{}],"target":{"address":"h:1","name":"M","x":0},"kind":"directed_connect","name":"B"}])",
       {dc("B", "M", "h:1")}},
      {R"([["A"]])", {ndi("A")}},
      {R"([["B","directed_connect",{"name":"M","address":"h"}]])", {dc("B", "M", "h")}},
      {R"([["B","directed_connect",["M","h"]]])", {dc("B", "M", "h")}},
  };
  for (const auto& c : cases) {
    auto r = json::parse<Destinations>(c.text);
    // The streamed text is evaluated just when the assertion fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(r->entries, c.entries) << c.text;
  }
}

TEST(DestinationsFile, Refusals) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  // Prefix for faults in the shape of an entry. An unknown kind, a missing target and broken JSON
  // carry their own text without it.
  const std::string wire = "expected a destination name or a destination object {name, kind, target}";
  // The column tells when a fault is noticed. A kind or target is judged after its whole object
  // has been read, so the unknown kind "NDI" is reported at column 26, the closing brace, and not
  // at the value. A missing field is likewise reported at the closing brace of its own object:
  // column 60 for the address, which is the brace of the target.
  const Case cases[] = {
      {"[1]", wire + ", found number at line 1 column 2"},
      {"[\"A\",true]", wire + ", found boolean at line 1 column 6"},
      {"[null]", wire + ", found null at line 1 column 2"},
      {"[{}]", wire + ": missing field `name` at line 1 column 3"},
      {R"([{"name":1}])", wire + ": invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"([{"name":"A","name":"B"}])", wire + ": duplicate field `name` at line 1 column 19"},
      {R"([{"name":"A","kind":null}])", wire + ": invalid type: null, expected a string at line 1 column 24"},
      {R"([{"name":"A","kind":"directed_connect","target":{"name":"M"}}])", wire + ": missing field `address` at line 1 column 60"},
      {R"([{"name":"A","kind":"directed_connect","target":{"name":"M","address":5}}])",
       wire + ": invalid type: integer `5`, expected a string at line 1 column 71"},
      {R"([["A","ndi",null,4]])", wire + ": trailing characters at line 1 column 18"},
      {R"(["A",{"name":"B","kind":"directed_connect"}])", "directed_connect destination missing `target` at line 1 column 43"},
      {R"([{"name":"B","kind":"directed_connect","target":null}])",
       "directed_connect destination missing `target` at line 1 column 53"},
      {R"([{"name":"B","kind":"NDI"}])", "unknown destination kind \"NDI\" at line 1 column 26"},
      {R"([{"name":"B","kind":"a\"b"}])", "unknown destination kind \"a\\\"b\" at line 1 column 27"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[\"A\"] x", "trailing characters at line 1 column 7"},
      {"[\"A\",]", "trailing comma at line 1 column 6"},
  };
  TempDir dir;
  auto path = dir / "vestrel-destinations.json";
  for (const auto& c : cases) {
    write_file(path, c.text);
    // Goes through the file and not the string, so the message gains its "destinations parse
    // error: " prefix and the empty text stands for an empty file.
    auto r = Destinations::load(path);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, DestinationsError::Kind::Parse) << c.text;
    EXPECT_EQ(r.error().message(), "destinations parse error: " + c.message) << c.text;
  }
}

TEST(DestinationsFile, SnapshotEntriesKeepTheirPathAndReadFromValues) {
  // With path tracking the message starts with the index of the faulty entry, counted from 0, so
  // [1] is the second one. Without the option the same fault has no such prefix.
  auto tracked = json::parse<std::vector<DestEntry>>(R"(["A",{"name":"B","kind":"x"}])", {.track_path = true});
  ASSERT_FALSE(tracked.has_value());
  EXPECT_EQ(tracked.error().to_string(), "[1]: unknown destination kind \"x\" at line 1 column 28");

  auto value = destinations::entries_to_value({ndi("A"), dc("B", "M", "h")});
  // Reads the generic value directly, with no text in between, so the value reader must accept
  // what the value writer makes.
  auto back = json::from_value<std::vector<DestEntry>>(value);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (std::vector<DestEntry>{ndi("A"), dc("B", "M", "h")}));
}

TEST(DestinationsFile, LoadAndSave) {
  TempDir dir;
  // Neither folder exists yet. The first load therefore meets a missing folder as well as a
  // missing file, and the save has to create both levels.
  auto path = dir / "nested" / "deeper" / "vestrel-destinations.json";

  // missing file: empty list
  auto missing = Destinations::load(path);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->entries.empty());

  // save creates the folders, writes owner-only, and the last sources are gone after a load
  auto d = list_of({ndi("A"), dc("B", "M", "h:1", "CAM 1"), ndi("A")});
  ASSERT_TRUE(d.save(path).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask strips the file type bits that st_mode also holds. What remains is read and write for
  // the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = Destinations::load(path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, list_of({ndi("A"), dc("B", "M", "h:1"), ndi("A")}));
  // a file holding a name twice loses both entries to one remove
  EXPECT_TRUE(loaded->remove("A"));
  EXPECT_EQ(loaded->names(), std::vector<std::string>{"B"});

  // an object routing destination comes back as a plain string
  write_file(path, R"([{"name":"A","kind":"ndi_sender"}])");
  // Reading turns "ndi_sender" into plain NDI, so one load and save rewrites an object entry in
  // the short form.
  ASSERT_TRUE(Destinations::load(path)->save(path).has_value());
  EXPECT_EQ(read_file(path), "[\n  \"A\"\n]");
  // nothing but the target is left in the folder
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  // an empty file is malformed; bytes that are not UTF-8 or a folder cannot be read
  write_file(path, "");
  EXPECT_EQ(Destinations::load(path).error().kind, DestinationsError::Kind::Parse);
  write_file(path, "[\"\xFF\"]");
  // The encoding is checked before the JSON, so bad bytes give an io error and not a parse error.
  EXPECT_EQ(Destinations::load(path).error().message(), "destinations io error: stream did not contain valid UTF-8");
  EXPECT_EQ(Destinations::load(dir.path()).error().message(), "destinations io error: Is a directory (os error 21)");

  // a folder that cannot be made is an io error, and the old file stays
  write_file(path, "[\"Old\"]");
  // Uses the existing file as if it were a folder, so the folder for x.json cannot be made.
  auto blocked = list_of({ndi("New")}).save(path / "x.json");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, DestinationsError::Kind::Io);
  EXPECT_EQ(read_file(path), "[\"Old\"]");
}

TEST(DestinationsFile, LeftoversOfADeadProcessWithOurIdDoNotBlockASave) {
  // After a crash and a restart the process may get the same id again: the temporary names of
  // its first saves then stand in the folder already.
  TempDir dir;
  auto path = dir / "vestrel-destinations.json";
  // Occupies the temporary names with this process id and the numbers 0 to 199. The save must get
  // past them, and the load afterwards shows that none of the "torn" content ended up in the list.
  for (int n = 0; n < 200; ++n) {
    write_file(dir / ("vestrel-destinations.tmp" + std::to_string(::getpid()) + "." + std::to_string(n)), "torn");
  }
  ASSERT_TRUE(list_of({ndi("A")}).save(path).has_value());
  EXPECT_EQ(Destinations::load(path).value(), list_of({ndi("A")}));
}

// Trouble with the store file maps to 500, trouble with a request to a 4xx status. An existing
// name and a full list share 409, so a caller has to use the kind or the message to tell them
// apart. Names are put into the message as they are, without escaping quotes.
TEST(DestinationsError, MessagesAndStatuses) {
  struct Case {
    DestinationsError error;
    std::string message;
    unsigned status;
  };
  const Case cases[] = {
      {DestinationsError::io("No such file or directory (os error 2)"),
       "destinations io error: No such file or directory (os error 2)", 500},
      {DestinationsError::parse("trailing comma at line 1 column 6"),
       "destinations parse error: trailing comma at line 1 column 6", 500},
      {DestinationsError::invalid("name is empty"), "invalid destination: name is empty", 400},
      {DestinationsError::not_found("Cam \"1\""), "no such destination: Cam \"1\"", 404},
      {DestinationsError::exists("Cam 1"), "destination already exists: Cam 1", 409},
      {DestinationsError::too_many(256), "too many destinations (max 256)", 409},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.http_status(), c.status) << c.message;
  }
}

}  // namespace
}  // namespace vestrel
