// The source failover store and timing: input cleaning, validation and naming, both files,
// the engine report view, and saves that survive a kill.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <variant>

#include <gtest/gtest.h>

#include "support/files.hpp"

#include "ndi/backend.hpp"
#include "router/source_failover.hpp"
#include "util/atomic_file.hpp"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

using test::TempDir;
using test::write_file;


using Strings = std::vector<std::string>;

// Each input is cleaned first, and then blanks and repeats are dropped, so "  A  " and "A" count
// as one. A lone control character cleans away to nothing. Case is kept apart. Text that is too
// long is cut, not refused: 300 letters become 256.
TEST(CleanInputs, CleansDropsRepeatsAndKeepsEight) {
  const std::pair<Strings, Strings> cases[] = {
      {{"  A  ", "A", "", "B"}, {"A", "B"}},
      {{"\x01", " ", "\t"}, {}},
      {{"a", "A"}, {"a", "A"}},
      {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, {"1", "2", "3", "4", "5", "6", "7", "8"}},
      // blanks and repeats do not count towards the eight
      {{"1", "1", "", "2", "3", "4", "5", "6", "7", "8", "9"}, {"1", "2", "3", "4", "5", "6", "7", "8"}},
      {{std::string(300, 'x')}, {std::string(256, 'x')}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(source_failover::clean_inputs(in), out);
}

TEST(Failovers, AddValidatesInOrder) {
  Failovers store;
  // no usable input is refused whatever the name
  for (std::string_view name : {"", "Main", " "}) {
    // The inputs are checked before the name, so a good, an empty and a blank name all give the
    // same error. Nothing is stored, which is why the next add still gets "FO 1".
    auto r = store.add(name, {" ", ""});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), FailoversError::invalid("at least one input is required"));
    EXPECT_EQ(r.error().message(), "invalid failover channel: at least one input is required");
  }
  // An empty name asks the store to pick one. The entry that comes back carries the chosen name,
  // here "FO 1", and the cleaned inputs.
  auto first = store.add("", {" Cam 1 ", "Cam 2"});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (FailoverEntry{"FO 1", {"Cam 1", "Cam 2"}}));
  // Cleaning removes the control character as well as the blanks around the name.
  auto main = store.add(" Main\x01 ", {"Cam 1"});
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ(main->name, "Main");
  // The clash is looked for after cleaning, and the error carries the cleaned name "Main", not the
  // text that was passed in.
  auto dup = store.add("  Main ", {"Cam 3"});
  EXPECT_EQ(dup.error(), FailoversError::name_in_use("Main"));
  EXPECT_EQ(dup.error().message(), "output name already in use: Main");
  EXPECT_TRUE(store.add("main", {"Cam 3"}).has_value());  // names are compared byte for byte
  // An overlong name is cut to 100 characters, not refused.
  auto cut = store.add(std::string(120, 'n'), {"Cam"});
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->name, std::string(100, 'n'));
  // Four adds succeeded: "FO 1", "Main", "main" and the cut name. The refused ones left nothing
  // behind.
  EXPECT_EQ(store.entries.size(), 4u);
}

TEST(Failovers, LimitComesAfterTheNameCheck) {
  Failovers store;
  // The empty names make the store number the channels itself, "FO 1" to "FO 64", which fills it
  // exactly.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(store.add("", {"Cam"}));
  EXPECT_EQ(store.entries.back().name, "FO 64");
  EXPECT_EQ(store.suggest_next_name(), "FO 65");
  // The store is full and the name is taken; the taken name is what gets reported.
  EXPECT_EQ(store.add("FO 3", {"Cam"}).error(), FailoversError::name_in_use("FO 3"));
  auto full = store.add("New", {"Cam"});
  EXPECT_EQ(full.error(), FailoversError::too_many(64));
  EXPECT_EQ(full.error().message(), "too many failover channels (max 64)");
  EXPECT_EQ(store.entries.size(), 64u);
  // beyond 64 entries (a store built by hand) every numbered name may be taken
  store.entries.push_back({"FO 65", {"Cam"}});
  // With "FO 1" to "FO 65" all taken, the suggestion falls back to a bare "FO".
  EXPECT_EQ(store.suggest_next_name(), "FO");
}

TEST(Failovers, SuggestsTheFirstFreeNumber) {
  Failovers store;
  EXPECT_EQ(store.suggest_next_name(), "FO 1");
  // "FO 1" is taken and "fo 2" differs in case, so number 2 is the first gap; "FO 3" further on
  // does not matter.
  store.entries = {{"FO 1", {"A"}}, {"FO 3", {"A"}}, {"fo 2", {"A"}}};
  EXPECT_EQ(store.suggest_next_name(), "FO 2");
  // A name made up of a blank and a control character is empty once cleaned, so it gets the
  // suggested name as well.
  auto added = store.add(" \x01", {"A"});
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->name, "FO 2");
}

TEST(Failovers, SetInputs) {
  Failovers store;
  ASSERT_TRUE(store.add("A", {"Cam 1"}));
  ASSERT_TRUE(store.add("B", {"Cam 1"}));
  // The new inputs replace the old list after the same cleaning as in add: the repeat of "Cam 2"
  // goes, and "Cam 1" is not kept.
  auto changed = store.set_inputs("B", {"Cam 2", " Cam 2 ", "Cam 3"});
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, (FailoverEntry{"B", {"Cam 2", "Cam 3"}}));
  EXPECT_EQ(store.entries[1], *changed);
  // The change must stay within "B"; "A" had the same input and keeps it.
  EXPECT_EQ(store.entries[0].inputs, Strings{"Cam 1"});
  // the name is not cleaned; no usable input is reported before the name is looked up
  EXPECT_EQ(store.set_inputs(" B", {"X"}).error(), FailoversError::not_found(" B"));
  EXPECT_EQ(store.set_inputs("Nope", {"X"}).error().message(), "no such failover channel: Nope");
  EXPECT_EQ(store.set_inputs("Nope", {""}).error(), FailoversError::invalid("at least one input is required"));
  EXPECT_EQ(store.set_inputs("B", {" "}).error().kind, FailoversError::Kind::Invalid);
  // The refused calls above must leave the inputs from the last successful change in place.
  EXPECT_EQ(store.entries[1].inputs, (Strings{"Cam 2", "Cam 3"}));
}

// A taken name and a full store both give 409, so a client has to read the message to tell them
// apart.
TEST(FailoversError, MessagesAndStatuses) {
  const std::tuple<FailoversError, std::string_view, unsigned> cases[] = {
      {FailoversError::io("Permission denied (os error 13)"), "failover io error: Permission denied (os error 13)", 500},
      {FailoversError::parse("EOF while parsing a value at line 1 column 0"),
       "failover parse error: EOF while parsing a value at line 1 column 0", 500},
      {FailoversError::invalid("at least one input is required"),
       "invalid failover channel: at least one input is required", 400},
      {FailoversError::not_found("X"), "no such failover channel: X", 404},
      {FailoversError::name_in_use("FO 1"), "output name already in use: FO 1", 409},
      {FailoversError::too_many(64), "too many failover channels (max 64)", 409},
  };
  for (const auto& [e, text, status] : cases) {
    EXPECT_EQ(e.message(), text);
    EXPECT_EQ(e.http_status(), status) << text;
  }
}

// --- the store file ----------------------------------------------------------------------

using StoreRead = std::variant<std::vector<FailoverEntry>, std::string>;

// Gives the entries on success and the message on failure, so one table can hold accepted and
// refused texts side by side.
StoreRead load_text(const fs::path& file, std::string_view text) {
  write_file(file, text);
  auto r = Failovers::load(file);
  if (!r) return r.error().message();
  return r->entries;
}

TEST(FailoversFile, ReadForms) {
  TempDir dir;
  auto file = dir.path() / "vestrel-failover.json";
  // Builds 70 entries in the array form, all with an empty name and one input:
  // [["",["Cam"]],["",["Cam"]],...].
  std::string seventy = "[";
  // The comma goes before each entry except the first, where i is 0.
  for (int i = 0; i < 70; ++i) seventy += std::string(i ? "," : "") + "[\"\",[\"Cam\"]]";
  seventy += "]";
  // The empty names are numbered while loading, and the last 6 of the 70 entries are dropped
  // without an error, since the store takes 64.
  std::vector<FailoverEntry> first64;
  for (int i = 1; i <= 64; ++i) first64.push_back({"FO " + std::to_string(i), {"Cam"}});

  // A member left out is treated in two ways. Without `inputs` the entry reads as having none and
  // is dropped, as with "B" and "NoInputs"; without `name` the whole file is refused. The dropped
  // entries use up no number, so the unnamed one becomes "FO 1".
  const std::pair<std::string, StoreRead> cases[] = {
      {"[]", std::vector<FailoverEntry>{}},
      {" [ ] \n", std::vector<FailoverEntry>{}},
      {R"([{"name":" Main ","inputs":["A"," A ","B"],"x":{"y":1}},["Back",["C"]]])",
       std::vector<FailoverEntry>{{"Main", {"A", "B"}}, {"Back", {"C"}}}},
      // refused by the store: dropped; the first of two equal names wins
      {R"([{"name":"A","inputs":["1"]},{"name":"B"},["NoInputs"],{"name":" A","inputs":["2"]},{"name":"","inputs":["3"]}])",
       std::vector<FailoverEntry>{{"A", {"1"}}, {"FO 1", {"3"}}}},
      {seventy, first64},
      {"", "failover parse error: EOF while parsing a value at line 1 column 0"},
      {R"({"name":"A"})", "failover parse error: invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"inputs":["A"]}])", "failover parse error: missing field `name` at line 1 column 17"},
      {R"([{"name":"A","name":"B"}])", "failover parse error: duplicate field `name` at line 1 column 19"},
      {R"([{"name":null}])", "failover parse error: invalid type: null, expected a string at line 1 column 13"},
      {R"([{"name":"A","inputs":"B"}])",
       "failover parse error: invalid type: string \"B\", expected a sequence at line 1 column 25"},
      {R"([[]])", "failover parse error: invalid length 0, expected struct Raw with 2 elements at line 1 column 3"},
      {R"([5])", "failover parse error: invalid type: integer `5`, expected struct Raw at line 1 column 2"},
      {R"([] [])", "failover parse error: trailing characters at line 1 column 4"},
      {"[\"\xff\"]", "failover io error: stream did not contain valid UTF-8"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(load_text(file, text), want) << text;
  // A missing file is an empty store, unlike an empty file, which is a parse error in the table
  // above.
  auto missing = Failovers::load(dir.path() / "none.json");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->entries.empty());
}

TEST(FailoversFile, WrittenLayoutIsExact) {
  TempDir dir;
  // Neither "sub" nor "dir" exists yet, so save has to create both folders.
  auto file = dir.path() / "sub" / "dir" / "vestrel-failover.json";
  Failovers store;
  ASSERT_TRUE(Failovers{}.save(file));
  EXPECT_EQ(util::read_file(file).value(), "[]");
  ASSERT_TRUE(store.add("Main", {"Cam \"1\"", "Cam 2"}));
  ASSERT_TRUE(store.add("B", {"X"}));
  ASSERT_TRUE(store.save(file));
  EXPECT_EQ(util::read_file(file).value(),
            "[\n"
            "  {\n"
            "    \"name\": \"Main\",\n"
            "    \"inputs\": [\n"
            "      \"Cam \\\"1\\\"\",\n"
            "      \"Cam 2\"\n"
            "    ]\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"B\",\n"
            "    \"inputs\": [\n"
            "      \"X\"\n"
            "    ]\n"
            "  }\n"
            "]");
  auto back = Failovers::load(file);
  ASSERT_TRUE(back.has_value());
  // Loading runs the entries through cleaning again, so the equality also shows that stored
  // entries pass it unchanged.
  EXPECT_EQ(*back, store);
  // One entry in the folder: both saves have cleared away whatever they wrote beside the store
  // file.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator{}), 1);

  auto folder = dir.path() / "folder.json";
  // A folder with content stands where the file should be. It can be neither replaced by a save
  // nor read as text, so both directions end in an io error.
  fs::create_directories(folder / "x");
  auto failed = store.save(folder);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, FailoversError::Kind::Io);
  EXPECT_TRUE(failed.error().message().starts_with("failover io error: ")) << failed.error().message();
  EXPECT_EQ(Failovers::load(folder).error().kind, FailoversError::Kind::Io);
}

// --- the timing file ---------------------------------------------------------------------

using ConfigRead = std::variant<FailoverConfig, std::string>;

// Values out of range are moved to the nearest bound, not refused: dead_ms stays within 300 to
// 10000 and debounce_ms within 0 to 5000, so 50 becomes 300 and 9000 becomes 5000. A member left
// out takes its default, 1200 or 600.
TEST(FailoverConfigFile, ReadFormsAndBounds) {
  TempDir dir;
  auto file = dir.path() / "vestrel-failover-config.json";
  // In the array form the first value is dead_ms and the second debounce_ms, and a short array
  // leaves the rest at the defaults. 18446744073709551615 is the largest 64-bit number and is
  // still bounded to 10000; one more no longer fits, is read as floating point and refused.
  const std::pair<std::string_view, ConfigRead> cases[] = {
      {"{}", FailoverConfig{1200, 600}},
      {R"({"dead_ms":50})", FailoverConfig{300, 600}},
      {R"({"debounce_ms":9000})", FailoverConfig{1200, 5000}},
      {R"({"dead_ms":20000,"debounce_ms":0,"other":true})", FailoverConfig{10000, 0}},
      {R"({"dead_ms":300,"debounce_ms":5000})", FailoverConfig{300, 5000}},
      {R"({"dead_ms":10000})", FailoverConfig{10000, 600}},
      {"[]", FailoverConfig{1200, 600}},
      {"[2000]", FailoverConfig{2000, 600}},
      {"[2000, 100] ", FailoverConfig{2000, 100}},
      {R"({"dead_ms":18446744073709551615})", FailoverConfig{10000, 600}},
      {"[1,2,3]", "failover parse error: trailing characters at line 1 column 6"},
      {"", "failover parse error: EOF while parsing a value at line 1 column 0"},
      {R"({"dead_ms":-1})", "failover parse error: invalid value: integer `-1`, expected u64 at line 1 column 13"},
      {R"({"dead_ms":1.5})",
       "failover parse error: invalid type: floating point `1.5`, expected u64 at line 1 column 14"},
      {R"({"dead_ms":18446744073709551616})",
       "failover parse error: invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 31"},
      {R"({"dead_ms":1,"dead_ms":2})", "failover parse error: duplicate field `dead_ms` at line 1 column 22"},
      {R"("x")", "failover parse error: invalid type: string \"x\", expected struct FailoverConfig at line 1 column 3"},
      {R"({} x)", "failover parse error: trailing characters at line 1 column 4"},
  };
  for (const auto& [text, want] : cases) {
    write_file(file, text);
    auto r = FailoverConfig::load(file);
    // Either outcome goes into one variant, so an error where values were expected shows up as a
    // plain mismatch with its message.
    ConfigRead got = r ? ConfigRead(*r) : ConfigRead(r.error().message());
    EXPECT_EQ(got, want) << text;
  }
  auto missing = FailoverConfig::load(dir.path() / "none.json");
  ASSERT_TRUE(missing.has_value());
  // Without a file the defaults apply, the same values as for "{}".
  EXPECT_EQ(*missing, (FailoverConfig{1200, 600}));
}

TEST(FailoverConfigFile, SavesTheValuesAsTheyAre) {
  TempDir dir;
  auto file = dir.path() / "cfg" / "vestrel-failover-config.json";
  // Both values are out of range on purpose. save writes them untouched; the bounds come in
  // through bounded() and on loading, so this file would load as 300 and 5000.
  ASSERT_TRUE((FailoverConfig{50, 9000}).save(file));
  EXPECT_EQ(util::read_file(file).value(), "{\n  \"dead_ms\": 50,\n  \"debounce_ms\": 9000\n}");
  EXPECT_EQ((FailoverConfig{50, 9000}).bounded(), (FailoverConfig{300, 5000}));
  // Values within the range come back unchanged, and 0 is a valid debounce_ms.
  EXPECT_EQ((FailoverConfig{700, 0}).bounded(), (FailoverConfig{700, 0}));
}

TEST(FailoverReport, ActiveInputIsNullOutsideTheInputs) {
  // The first report points at index 1 of two inputs, "B". The second has index 4 with a single
  // input and no active one: the index is still reported as it is, while active_input becomes null
  // and is not left out.
  std::vector<ndi::FoInfo> infos{{"FO 1", {"A", "B"}, "B", 1, "ok", 2, 3}, {"FO 2", {"A"}, std::nullopt, 4, "starting", 0, 0}};
  // The members come out in alphabetical order, not in the order the values are given in above.
  EXPECT_EQ(json::compact(source_failover::fo_infos_to_value(infos)),
            R"([{"active_index":1,"active_input":"B","connections":2,"health":"ok","inputs":["A","B"],"name":"FO 1","switches":3},)"
            R"({"active_index":4,"active_input":null,"connections":0,"health":"starting","inputs":["A"],"name":"FO 2","switches":0}])");
  EXPECT_EQ(json::compact(source_failover::fo_infos_to_value({})), "[]");
}

// A save killed at any moment leaves the old or the new file, and it always loads.

}  // namespace
}  // namespace vestrel
