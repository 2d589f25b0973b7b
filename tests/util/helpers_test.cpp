// Shared helpers: the quoted form, Unicode trimming and character classes, atomic saves, UUIDs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/process.hpp"
#include "util/atomic_file.hpp"
#include "util/descriptors.hpp"
#include "util/quoted.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vestrel::util {
namespace {

namespace fs = std::filesystem;
using vestrel::test::read_file;
using vestrel::test::TempDir;
using vestrel::test::write_file;

TEST(Quoted, Escapes) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  // The view with an explicit length of 4 keeps the NUL, which would otherwise end the literal.
  // The literal before "b" is split because a C++ hex escape swallows every hex digit that follows
  // it.
  const Case cases[] = {
      {"", R"("")"},
      {"80a", R"("80a")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string_view("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"\x1b[1m\x7f", R"("\u{1b}[1m\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},                   // C1 control
      {"a\xE2\x80\x8B" "b", R"("a\u{200b}b")"},     // zero-width space: not printable
      {"\xC2\xA0", R"("\u{a0}")"},                   // no-break space
      {"\xEF\xBB\xBF", R"("\u{feff}")"},
      {"é ü 日本 \xF0\x9F\x98\x80", "\"é ü 日本 \xF0\x9F\x98\x80\""},
      {"'single' and spaces", R"("'single' and spaces")"},
      {"\xff" "x", R"("\x{ff}x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.text), c.quoted) << c.quoted;
}

TEST(Utf8, TrimAndCharacterClasses) {
  // The tail is U+3000, U+00A0, U+2028 and U+0085, each of several bytes, so trimming byte by byte
  // would miss them; the space between x and y stays.
  EXPECT_EQ(trim(" \t\n\r\v\f x y \xE3\x80\x80\xC2\xA0\xE2\x80\xA8\xC2\x85"), "x y");
  EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("é "), "é");
  // Only the ASCII space at the end goes; the no-break space in front is left alone.
  EXPECT_EQ(trim_ascii("\xC2\xA0x "), "\xC2\xA0x");

  // These are the edges of the two control ranges, 00 to 1F and 7F to 9F; the next line takes the
  // neighbours just outside them.
  for (char32_t c : {U'\0', U'\x1f', U'\x7f', U'\x80', U'\x9f'}) EXPECT_TRUE(is_control(c)) << std::hex << unsigned(c);
  for (char32_t c : {U' ', U'~', U'\xa0', U'\x2028'}) EXPECT_FALSE(is_control(c)) << std::hex << unsigned(c);
  // U+0085 counts both as a control character and as white space, so the two classes overlap.
  for (char32_t c : {U'\t', U'\x0d', U'\x85', U'\xa0', U'\x1680', U'\x2000', U'\x200a', U'\x2029', U'\x202f',
                     U'\x205f', U'\x3000'}) {
    EXPECT_TRUE(is_unicode_whitespace(c)) << std::hex << unsigned(c);
  }
  for (char32_t c : {U'\x200b', U'\x180e', U'\xfeff', U'a'}) EXPECT_FALSE(is_unicode_whitespace(c));

  EXPECT_TRUE(has_whitespace_or_control("a\xE3\x80\x80" "b"));
  EXPECT_TRUE(has_whitespace_or_control("a\x01"));
  EXPECT_FALSE(has_whitespace_or_control("host.example-1"));

  EXPECT_TRUE(is_valid_utf8("é日\xF0\x9F\x98\x80"));
  // In order: an overlong NUL, a surrogate, a value above U+10FFFF, a sequence cut short, and a
  // lone continuation byte.
  for (std::string_view bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
  }
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // Code points are counted, not bytes: the text is 1 + 2 + 3 = 6 bytes long.
  EXPECT_EQ(char_count("aé日"), 3u);
  EXPECT_EQ(to_lower_ascii("AbÉ"), "abÉ");
}

TEST(AtomicFile, TemporaryNames) {
  // Every call takes the next number from this counter, so the expected suffixes run from 0 to 4
  // and the order of the checks below matters.
  std::atomic<std::uint64_t> seq{0};
  auto pid = std::to_string(::getpid());
  EXPECT_EQ(temp_path("/d/vestrel-settings.json", "tmp", seq), fs::path("/d/vestrel-settings.tmp" + pid + ".0"));
  EXPECT_EQ(temp_path("/d/vestrel-settings.json", "tmp", seq), fs::path("/d/vestrel-settings.tmp" + pid + ".1"));
  EXPECT_EQ(temp_path("users", "tmp", seq), fs::path("users.tmp" + pid + ".2"));
  // A leading dot does not start an extension, so the whole name is kept and the suffix is
  // appended.
  EXPECT_EQ(temp_path("/d/.hidden", "tmp", seq), fs::path("/d/.hidden.tmp" + pid + ".3"));
  // Only the last extension is replaced, and the dot at the end of the tag separates it from the
  // process id.
  EXPECT_EQ(temp_path("/d/a.b.json", "tmp.", seq), fs::path("/d/a.b.tmp." + pid + ".4"));
  EXPECT_EQ(aside_path("/d/vestrel-salvos.json"), fs::path("/d/vestrel-salvos.corrupt"));
  EXPECT_EQ(aside_path("/d/salvos"), fs::path("/d/salvos.corrupt"));
}

// Set-aside copies never replace one another: the first takes the aside name, later ones the
// next free number; anything standing at a name takes it, a dangling link too.
TEST(AtomicFile, FreeAsideNames) {
  TempDir dir;
  const auto store = dir / "vestrel-salvos.json";
  EXPECT_EQ(free_aside_path(store), dir / "vestrel-salvos.corrupt");
  write_file(dir / "vestrel-salvos.corrupt", "first");
  EXPECT_EQ(free_aside_path(store), dir / "vestrel-salvos.corrupt.1");
  fs::create_directory(dir / "vestrel-salvos.corrupt.1");
  // The link's target does not exist, so a check that follows links would take this name for free
  // and answer .2 instead of .3.
  fs::create_symlink(dir / "gone", dir / "vestrel-salvos.corrupt.2");
  EXPECT_EQ(free_aside_path(store), dir / "vestrel-salvos.corrupt.3");
  EXPECT_EQ(free_aside_path(dir / "salvos"), dir / "salvos.corrupt");
}

TEST(AtomicFile, WritesPrivatelyAndReplaces) {
  TempDir dir;
  // The directory "sub" does not exist yet; the first write has to create it.
  auto target = dir / "sub" / "store.json";
  ASSERT_TRUE(atomic_write(target, "first").has_value());
  ASSERT_TRUE(atomic_write(target, "second").has_value());
  EXPECT_EQ(read_file(target), "second");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exactly one entry after two writes: no temporary file stays beside the store.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "sub"), fs::directory_iterator()), 1);
  // Qualified because the unqualified name means the test helper, which returns the text itself
  // and no result that can hold an error.
  EXPECT_EQ(util::read_file(target).value(), "second");
  EXPECT_EQ(util::read_file(dir / "none").error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(is_present(dir / "sub"));
  EXPECT_FALSE(is_present(dir / "none"));
  EXPECT_FALSE(is_present(""));
}

TEST(AtomicFile, FailureRemovesTemporaryAndKeepsTarget) {
  TempDir dir;
  auto target = dir / "store.json";
  write_file(target, "old");
  {
    // With at most 16 bytes per file, writing 100 fails after the temporary file has been opened,
    // which is the point where cleanup matters.
    test::ScopedFileSizeLimit limit(16);
    auto r = atomic_write(target, std::string(100, 'x'));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "File too large (os error 27)");
  }
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // An existing temporary name is never written through (it may be a planted link).
  auto temp = dir / "planted.tmp";
  // The link dangles, so a plain create would follow it and make "victim". The error and the
  // absent file together show that the name itself was refused.
  fs::create_symlink(dir / "victim", temp);
  auto r = atomic_write_via(target, temp, "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "File exists (os error 17)");
  EXPECT_FALSE(fs::exists(dir / "victim"));
  EXPECT_EQ(read_file(target), "old");
}

// One open-file limit for all: the reserve, the control ports' clients and HTTP's connections
// together never exceed it (from 64 descriptors up), and each cap is full once the limit has room.
TEST(DescriptorBudget, TheCapsAndTheReserveFitTheLimit) {
  struct Case {
    unsigned long long limit;
    std::size_t ports;
    std::size_t reserve, http, control;
    bool lowered;
  };
  // The rows fit this sum: a quarter of the limit is reserved, held between 32 and 256, and a
  // quarter of the rest is shared by the ports, at most 1024 each; HTTP gets what remains. For 400
  // files and 2 ports: 100 reserved, 300 left, 75 / 2 = 37 per port, and 300 - 74 = 226 for HTTP.
  const Case cases[] = {
      {64, 1, 32, 24, 8, true},
      {64, 2, 32, 24, 4, true},
      {64, 0, 32, 32, 0, true},
      {256, 1, 64, 144, 48, true},
      {400, 2, 100, 226, 37, true},
      {1500, 1, 256, 933, 311, true},
      {1500, 2, 256, 934, 155, true},
      {4096 + 256, 1, 256, 3072, 1024, false},  // the first with room for a port's full cap
      {20000, 2, 256, 17696, 1024, false},
      {0, 1, 32, 8, 2, true},  // below 64 only the least of each
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limit << " files, " << c.ports << " ports");
    const auto b = util::budget_descriptors(c.limit, c.ports);
    EXPECT_EQ(b.reserve, c.reserve);
    EXPECT_EQ(b.http, c.http);
    EXPECT_EQ(b.control, c.control);
    EXPECT_EQ(b.lowered, c.lowered);
    // The control cap is per port, hence the product. The row with limit 0 is left out because its
    // minimums alone add up to 42.
    if (c.limit >= 64) {
      EXPECT_LE(b.reserve + b.http + b.control * c.ports, c.limit);
    }
  }
  // The largest value the type holds must reach the full caps and not wrap round to small ones.
  const auto unlimited = util::budget_descriptors(~0ull, 2);
  EXPECT_EQ(unlimited.reserve, util::kReserveMost);
  EXPECT_EQ(unlimited.control, util::kControlClientsMost);
  EXPECT_FALSE(unlimited.lowered);
}

TEST(Uuid, Forms) {
  // A version 5 UUID is derived from the name alone, so it can be compared whole; the random
  // version 4 below is checked by its form.
  EXPECT_EQ(uuid_v5_dns("python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  auto a = uuid_v4();
  ASSERT_EQ(a.size(), 36u) << a;
  for (std::size_t i = 0; i < a.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_TRUE(hyphen ? a[i] == '-' : std::isxdigit(static_cast<unsigned char>(a[i])) && !std::isupper(a[i])) << a;
  }
  EXPECT_EQ(a[14], '4') << a;                                          // version 4
  EXPECT_NE(std::string_view("89ab").find(a[19]), std::string::npos) << a;  // RFC 4122 variant
  EXPECT_NE(a, uuid_v4());
}

}  // namespace
}  // namespace vestrel::util
