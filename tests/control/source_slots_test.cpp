// Source slots: the file reader, the written layout, keeping an unreadable file aside, and
// saves that never let the numbering on disk go backwards.

#include <fstream>

#include <gtest/gtest.h>

#include "util/log.hpp"
#include "control/source_slots.hpp"
#include "util/atomic_file.hpp"
#include "util/text_limit.hpp"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

class SourceSlotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vestrel-slots-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "vestrel-source-slots.json";
  }
  void TearDown() override {
    fs::remove_all(dir_);
  }
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string text() { return util::read_file(path_).value_or("<unreadable>"); }

  fs::path dir_;
  fs::path path_;
};

TEST_F(SourceSlotsTest, LoadsTheRecordAndRefusesAnythingElse) {
  struct Case {
    std::string text;
    std::vector<std::string> ids;  // empty with `warn` set: refused
    const char* warn;
  };
  const std::vector<Case> cases = {
      {R"({"ids": []})", {}, nullptr},
      {" \r\n\t{\"ids\":[\"a\",\"b\"]}\n", {"a", "b"}, nullptr},
      {R"({"note": 1, "ids": ["a"]})", {"a"}, nullptr},
      {R"({"ids": ["a", "a", "b"]})", {"a", "a", "b"}, nullptr},
      {R"([["a", "b"]])", {"a", "b"}, nullptr},
      {"  ", {}, "source-slots parse failed; starting empty"},
      {R"({})", {}, "source-slots parse failed; starting empty"},
      {R"({"ids": ["a"], "ids": ["b"]})", {}, "source-slots parse failed; starting empty"},
      {R"({"ids": [1]})", {""}, nullptr},  // a free slot: see below
      {R"(["a", "b"])", {}, "source-slots parse failed; starting empty"},
      {R"({"ids": []} x)", {}, "source-slots parse failed; starting empty"},
      {"{\"ids\": [\"\xff\"]}", {}, "source-slots read failed; starting empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    log::Capture cap;
    auto slots = SourceSlots::load(path_);
    EXPECT_EQ(slots.ids(), c.ids);
    if (c.warn) {
      EXPECT_TRUE(cap.contains(c.warn));
      EXPECT_EQ(text(), c.text) << "loading never rewrites the file";
    } else {
      EXPECT_TRUE(cap.lines().empty());
    }
  }
}

TEST_F(SourceSlotsTest, MissingFileIsEmptyWithoutWarningAndAFolderIsUnreadable) {
  log::Capture cap;
  EXPECT_TRUE(SourceSlots::load(path_).ids().empty());
  EXPECT_TRUE(cap.lines().empty());
  fs::create_directories(path_);
  EXPECT_TRUE(SourceSlots::load(path_).ids().empty());
  EXPECT_TRUE(cap.contains("source-slots read failed; starting empty"));
  EXPECT_TRUE(cap.contains("error="));
}

TEST_F(SourceSlotsTest, SavesThePrettyLayoutAndReloadsIt) {
  ASSERT_TRUE(SourceSlots::save(SourceSlots({"a", "b"}), path_));
  EXPECT_EQ(text(), "{\n  \"ids\": [\n    \"a\",\n    \"b\"\n  ]\n}");
  EXPECT_EQ(SourceSlots::load(path_).ids(), (std::vector<std::string>{"a", "b"}));

  const fs::path empty = dir_ / "nested" / "deeper" / "slots.json";
  ASSERT_TRUE(SourceSlots::save(SourceSlots{}, empty));
  EXPECT_EQ(util::read_file(empty).value(), "{\n  \"ids\": []\n}");
  // Only the two files: no temporary is left behind.
  std::size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(dir_)) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);
}

TEST_F(SourceSlotsTest, ExtraMembersAreGoneAfterTheNextSave) {
  write(R"({"ids": ["a"], "note": "x"})");
  auto slots = SourceSlots::load(path_);
  slots.append("b");
  ASSERT_TRUE(SourceSlots::save(slots, path_));
  EXPECT_EQ(text(), "{\n  \"ids\": [\n    \"a\",\n    \"b\"\n  ]\n}");
}

TEST_F(SourceSlotsTest, AnUnreadableFileIsKeptAsideBeforeTheFirstSaveReplacesIt) {
  write("{\"ids\": [\"old-1\", \"old-2\"");  // cut short by a crash of some other writer
  auto slots = SourceSlots::load(path_);
  EXPECT_TRUE(slots.ids().empty());
  slots.append("new");
  ASSERT_TRUE(SourceSlots::save(slots, path_));
  EXPECT_EQ(util::read_file(util::aside_path(path_)).value(), "{\"ids\": [\"old-1\", \"old-2\"");
  EXPECT_EQ(SourceSlots::load(path_).ids(), std::vector<std::string>{"new"});

  // Only the first save sets it aside: a later one leaves the copy alone.
  fs::remove(util::aside_path(path_));
  slots.append("newer");
  ASSERT_TRUE(SourceSlots::save(slots, path_));
  EXPECT_FALSE(fs::exists(util::aside_path(path_)));
}

// The positions are the numbers panels know: an id that cannot be taken leaves its slot free
// and every other id where it was; the file is kept aside before the first save writes the
// free slot as "", which reads back as free (and as an id no source has, by a build that takes
// any text).
TEST_F(SourceSlotsTest, ABadIdLeavesItsSlotFreeAndTheOthersAtTheirNumbers) {
  const std::string over(util::kMaxTextBytes + 1, 'x');
  const std::string original = R"({"ids": ["cam-0", "cam-1", 7, "cam-3", ")" + over + R"(", {"id": "x"}, "cam-6"]})";
  write(original);
  log::Capture cap;
  SourceSlots::LoadReport report;
  auto slots = SourceSlots::load(path_, &report);
  EXPECT_TRUE(cap.lines().empty()) << "start-up names each refused id";
  EXPECT_EQ(slots.ids(), (std::vector<std::string>{"cam-0", "cam-1", "", "cam-3", "", "", "cam-6"}));
  EXPECT_FALSE(report.unreadable);
  ASSERT_EQ(report.refused.size(), 3u);
  EXPECT_EQ(report.refused[0].name, "slot 2");
  EXPECT_EQ(report.refused[0].entry, "ids[2]");
  EXPECT_NE(report.refused[0].reason.find("expected a string"), std::string::npos) << report.refused[0].reason;
  EXPECT_EQ(report.refused[1].name, "slot 4");
  EXPECT_NE(report.refused[1].reason.find("text longer than 1024 bytes"), std::string::npos);
  EXPECT_EQ(report.refused[2].name, "slot 5");
  EXPECT_EQ(slots.position("cam-3"), 3u);
  EXPECT_EQ(slots.position(""), std::nullopt);
  EXPECT_EQ(text(), original) << "loading never rewrites the file";

  // A new source takes the next number, never a free slot.
  EXPECT_EQ(slots.append("cam-7"), std::make_pair(std::size_t{7}, true));
  ASSERT_TRUE(SourceSlots::save(slots, path_));
  EXPECT_EQ(util::read_file(util::with_extension(path_, "refused")).value(), original);
  EXPECT_NE(text().find("    \"cam-1\",\n    \"\",\n    \"cam-3\""), std::string::npos) << text();
  SourceSlots::LoadReport again;
  EXPECT_EQ(SourceSlots::load(path_, &again).ids(), (std::vector<std::string>{"cam-0", "cam-1", "", "cam-3", "", "", "cam-6", "cam-7"}));
  EXPECT_TRUE(again.refused.empty());
  // The copy reads back with what it refused, for the faults of later starts.
  std::vector<json::Refused> in_copy;
  ASSERT_TRUE(SourceSlots::read(util::with_extension(path_, "refused"), &in_copy));
  EXPECT_EQ(in_copy.size(), 3u);

  // Any other fault still refuses the whole file, and a peer's list is read strictly.
  write(R"({"ids": ["a", 1, "b"], "ids": []})");
  SourceSlots::LoadReport whole;
  EXPECT_TRUE(SourceSlots::load(path_, &whole).ids().empty());
  EXPECT_TRUE(whole.unreadable);
  EXPECT_FALSE(json::parse<SourceSlots>(R"({"ids": ["a", 1]})"));
}

TEST_F(SourceSlotsTest, AFolderInThePlaceOfTheFileIsMovedAside) {
  fs::create_directories(path_ / "inside");
  auto slots = SourceSlots::load(path_);
  slots.append("a");
  ASSERT_TRUE(SourceSlots::save(slots, path_));
  EXPECT_TRUE(fs::is_directory(util::aside_path(path_) / "inside"));
  EXPECT_EQ(SourceSlots::load(path_).ids(), std::vector<std::string>{"a"});
}

TEST_F(SourceSlotsTest, AnOlderListNeverReplacesANewerOne) {
  SourceSlots longer({"a", "b", "c"});
  ASSERT_TRUE(SourceSlots::save(longer, path_));
  // A save that copied the list before the last append and finished after the newer one.
  ASSERT_TRUE(SourceSlots::save(SourceSlots({"a", "b"}), path_));
  EXPECT_EQ(SourceSlots::load(path_).ids(), longer.ids());
  // A list that is not a continuation (a standby taking its peer's numbering) is written.
  ASSERT_TRUE(SourceSlots::save(SourceSlots({"x"}), path_));
  EXPECT_EQ(SourceSlots::load(path_).ids(), std::vector<std::string>{"x"});
}

TEST_F(SourceSlotsTest, ConcurrentSavesOfAGrowingListEndWithTheNewest) {
  // Each thread saves the list as it stood when it appended; whatever the order the saves
  // finish in, the file ends with the longest list.
  std::vector<std::string> all;
  for (int i = 0; i < 64; ++i) all.push_back("id-" + std::to_string(i));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int n = t; n < 64; n += 8) {
        std::vector<std::string> prefix(all.begin(), all.begin() + n + 1);
        ASSERT_TRUE(SourceSlots::save(SourceSlots(prefix), path_));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(SourceSlots::load(path_).ids(), all);
}

TEST_F(SourceSlotsTest, SaveErrorsAreTheSystemsText) {
  const fs::path blocked = dir_ / "file" / "slots.json";
  write("x");
  fs::rename(path_, dir_ / "file");
  auto r = SourceSlots::save(SourceSlots({"a"}), blocked);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error"), std::string::npos) << r.error();
}

TEST(SourceSlotsRecord, AppendNumbersOnceAndLooksUpTheFirstPosition) {
  SourceSlots s({"a", "b", "a"});
  EXPECT_EQ(s.position("a"), 0u);
  EXPECT_EQ(s.position("b"), 1u);
  EXPECT_EQ(s.append("a"), (std::pair<std::size_t, bool>(0, false)));
  EXPECT_EQ(s.append("c"), (std::pair<std::size_t, bool>(3, true)));
  EXPECT_EQ(s.position("c"), 3u);
  EXPECT_FALSE(s.position("d"));
  s.replace({"d"});
  EXPECT_EQ(s.position("d"), 0u);
  EXPECT_FALSE(s.position("a"));
}

TEST(SourceSlotsRecord, IdsFollowTheExactName) {
  // UUID v5 of the name in the DNS namespace; case and spacing make other ids.
  EXPECT_EQ(source_id("python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  EXPECT_NE(source_id("CAM (A)"), source_id("cam (a)"));
  EXPECT_NE(source_id("CAM (A)"), source_id("CAM (A) "));
}

}  // namespace
}  // namespace vestrel
