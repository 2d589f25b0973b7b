// The strict JSON reader: syntax errors, record forms, paths and positions.
#include <gtest/gtest.h>

#include "util/json.hpp"

namespace vestrel::json {
namespace {

// Both members are required: an entry with in_ch alone fails with a missing out_ch. Values must
// fit 16 bits, so 70000 is refused and not cut down.
struct Patch {
  std::uint16_t in_ch = 0;
  std::uint16_t out_ch = 0;
};
Status json_read(Reader& r, Patch& p) {
  return r.record("ChannelPatch", p, field("in_ch", &Patch::in_ch), field("out_ch", &Patch::out_ch));
}

enum class Mode { Follow, Breakaway, AudioOnly, VideoOnly };
// The names are matched with their case, so "Follow" is unknown, and the error lists them in the
// order of this table.
constexpr auto kModeNames = util::name_table<Mode>({{"follow", Mode::Follow},
                                                    {"breakaway", Mode::Breakaway},
                                                    {"audio_only", Mode::AudioOnly},
                                                    {"video_only", Mode::VideoOnly}});
Status json_read(Reader& r, Mode& m) { return r.enumeration(m, kModeNames); }

// Only dest has to be present. A missing note stays empty because its type is optional, although
// it is declared with field like dest.
struct Req {
  std::string dest;
  std::string source;
  std::vector<Patch> map;
  std::optional<std::string> note;
  Mode mode = Mode::Follow;
};
// The order here is also the order of the array form: ["A","B"] sets dest and then source. Moving
// a member changes what such arrays mean.
Status json_read(Reader& r, Req& q) {
  return r.record("RouteReq", q, field("dest", &Req::dest), defaulted("source", &Req::source),
                  defaulted("map", &Req::map), field("note", &Req::note), defaulted("mode", &Req::mode));
}


TEST(JsonReader, MessagesAndPositions) {
  struct Case {
    std::string_view text;
    std::string_view message;
    Category category;
  };
  // Columns count from 1 and start again after a line break. An error stands at the last byte
  // read: the repeated key in the duplicate row closes at column 18, before its value is looked
  // at, and 70000 ends at column 44. A missing field is reported at the closing brace, since only
  // there is it known to be absent.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0", Category::Eof},
      {"  ", "EOF while parsing a value at line 1 column 2", Category::Eof},
      {"{}", "missing field `dest` at line 1 column 2", Category::Data},
      {"{\"dest\":\"a\",\"dest\":\"b\"}", "duplicate field `dest` at line 1 column 18", Category::Data},
      {"\"x\"", "invalid type: string \"x\", expected struct RouteReq at line 1 column 3", Category::Data},
      {"5", "invalid type: integer `5`, expected struct RouteReq at line 1 column 1", Category::Data},
      {"null", "invalid type: null, expected struct RouteReq at line 1 column 4", Category::Data},
      {"{\"dest\":5}", "dest: invalid type: integer `5`, expected a string at line 1 column 9", Category::Data},
      {"{\"dest\":\"a\",\"map\":[{\"in_ch\":1,\"out_ch\":70000}]}",
       "map[0].out_ch: invalid value: integer `70000`, expected u16 at line 1 column 44", Category::Data},
      {"{\"dest\":\"a\",\"map\":[{\"in_ch\":-1}]}", "map[0].in_ch: invalid value: integer `-1`, expected u16 at line 1 column 30",
       Category::Data},
      {"{\"dest\":\"a\",\"map\":[{\"in_ch\":1.5}]}",
       "map[0].in_ch: invalid type: floating point `1.5`, expected u16 at line 1 column 31", Category::Data},
      {"{\"dest\":\"a\",\"map\":[{\"in_ch\":1}]}", "map[0]: missing field `out_ch` at line 1 column 30", Category::Data},
      {"{\"dest\":\"a\",\"mode\":\"Follow\"}",
       "mode: unknown variant `Follow`, expected one of `follow`, `breakaway`, `audio_only`, `video_only` at line 1 column 27",
       Category::Data},
      {"{\"dest\":\"a\",\"map\":null}", "map: invalid type: null, expected a sequence at line 1 column 22", Category::Data},
      {"[]", "invalid length 0, expected struct RouteReq with 5 elements at line 1 column 2", Category::Data},
      {"[\"a\",\"b\",[],null,\"follow\",1]", "trailing characters at line 1 column 27", Category::Syntax},
      {"{\"dest\" \"a\"}", "expected `:` at line 1 column 9", Category::Syntax},
      {"{\"dest\":\"a\" \"x\":1}", "expected `,` or `}` at line 1 column 13", Category::Syntax},
      {"{\"dest\":\"a\",}", "trailing comma at line 1 column 13", Category::Syntax},
      {"{\"dest\":tru}", "dest: expected ident at line 1 column 12", Category::Syntax},
      {"{\"dest\":\"a", "dest: EOF while parsing a string at line 1 column 10", Category::Eof},
      {"{\"dest\":\"a\"\n,\"x\":[1,2", "x: EOF while parsing a list at line 2 column 9", Category::Eof},
      {"{1:2}", "key must be a string at line 1 column 2", Category::Syntax},
      {"{\"dest\":\"\\q\"}", "dest: invalid escape at line 1 column 11", Category::Syntax},
      {"{\"dest\":\"\x01\"}", "dest: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10",
       Category::Syntax},
      {"{\"dest\":01}", "dest: invalid number at line 1 column 10", Category::Syntax},
      {"{\"dest\":x}", "dest: expected value at line 1 column 9", Category::Syntax},
  };
  for (const auto& c : cases) {
    // Trailing text is allowed here, so the "trailing characters" row does not come from text
    // after the document: its sixth element exceeds the five members of the record.
    auto r = parse<Req>(c.text, {.track_path = true, .allow_trailing = true});
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.message) << c.text;
    EXPECT_EQ(r.error().category, c.category) << c.text;
  }
}

TEST(JsonReader, AcceptedForms) {
  // The unknown member "zzz" is skipped with all it contains, the members of a map entry may come
  // in any order, and the text after the closing brace is ignored.
  auto a = parse<Req>(R"({"dest":"A","zzz":{"deep":[1,{"x":null}]},"map":[{"out_ch":2,"in_ch":1}]} trailing)",
                      {.track_path = true, .allow_trailing = true});
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  EXPECT_EQ(a->dest, "A");
  ASSERT_EQ(a->map.size(), 1u);
  EXPECT_EQ(a->map[0].in_ch, 1);
  EXPECT_EQ(a->map[0].out_ch, 2);
  EXPECT_FALSE(a->note.has_value());

  // An array may stop early when the members left over can be absent; here map, note and mode keep
  // their defaults.
  auto b = parse<Req>(R"(["A","B"])");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->source, "B");
  EXPECT_TRUE(b->map.empty());

  auto c = parse<Req>(R"({"dest":"\u00e9\ud83d\ude00","note":null,"mode":"audio_only"})");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->dest, "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(c->mode, Mode::AudioOnly);
}

TEST(JsonReader, DocumentsRefuseTrailingTextAndUntrackedErrorsHaveNoPath) {
  auto r = parse<Req>(R"({"dest":"A"} x)");
  ASSERT_FALSE(r.has_value());
  // The object ends at column 12 and the space is passed over, so the error stands at the x.
  EXPECT_EQ(r.error().to_string(), "trailing characters at line 1 column 14");
  // Without path tracking the message lacks the "dest: " in front, while line and column stay.
  auto u = parse<Req>(R"({"dest":5})");
  EXPECT_EQ(u.error().to_string(), "invalid type: integer `5`, expected a string at line 1 column 9");
}

// Texts and keys are at most util::kMaxTextBytes bytes once unescaped, in read values, in map keys
// and inside alternatives alike; a reader told so takes any length.
TEST(JsonReader, TextsPastTheLengthLimitAreRefused) {
  const std::string limit(util::kMaxTextBytes, 'a');
  const std::string over(util::kMaxTextBytes + 1, 'a');
  EXPECT_TRUE(parse<Req>(R"({"dest":")" + limit + R"("})"));
  // An escape counts as the byte it stands for.
  EXPECT_TRUE(parse<Req>(R"({"dest":")" + std::string(util::kMaxTextBytes - 1, 'a') + R"(\u0041"})"));
  auto r = parse<Req>(R"({"dest":"D","source":")" + over + R"("})", {.track_path = true});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().category, Category::Limit);
  // Column 22 is the opening quote of the long text, not the place where its 1025th byte stands.
  EXPECT_EQ(r.error().to_string(), "source: text longer than 1024 bytes at line 1 column 22");
  auto key = parse<std::map<std::string, std::string>>(R"({")" + over + R"(":"x"})");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().category, Category::Limit);
  // A limit of 0 means no limit, not that only empty texts pass.
  auto any = parse<Req>(R"({"dest":")" + over + R"("})", {.max_text = 0});
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->dest, over);
  // A generic value of its own is read without the limit (it is not a record's text).
  EXPECT_TRUE(parse<nlohmann::json>(R"({"x":")" + over + R"("})"));
}

// A text far past the limit (megabytes) is refused as one just past it is, and still read to its
// end for the faults of its syntax, which come first as they do in a text within the limit;
// what it held is not kept.
TEST(JsonReader, ATextFarPastTheLimitIsRefusedAtItsStartOrForItsFault) {
  const std::string huge(2'000'000, 's');
  struct Case {
    std::string body;
    Category category;
    std::string message;
  };
  // A bad escape, a bad byte or a missing closing quote inside the long text wins over its length.
  // A fault after it does not: in the last row the long dest is refused before the wrong type of
  // source is reached.
  const std::vector<Case> cases = {
      {R"({"dest":"D","source":")" + huge + R"("})", Category::Limit, "text longer than 1024 bytes"},
      {R"({"dest":"D","source":")" + huge + R"(A"})", Category::Limit, "text longer than 1024 bytes"},
      {R"({"dest":"D","source":")" + huge + R"(\q"})", Category::Syntax, "invalid escape"},
      {R"({"dest":"D","source":")" + huge + "\xff\"}", Category::Syntax, "invalid unicode code point"},
      {R"({"dest":"D","source":")" + huge, Category::Eof, "EOF while parsing a string"},
      {R"({"dest":")" + huge + R"(","source":5})", Category::Limit, "text longer than 1024 bytes"},
  };
  for (const auto& c : cases) {
    // The outcome must be the same under both settings, since these texts belong to members the
    // record reads anyway.
    for (const bool every : {false, true}) {
      auto r = parse<Req>(c.body, {.track_path = true, .limit_every_text = every});
      ASSERT_FALSE(r.has_value()) << c.message;
      EXPECT_EQ(r.error().category, c.category) << c.message;
      EXPECT_EQ(r.error().message, c.message);
      if (c.category == Category::Limit) {
        // The offset counts the bytes up to and including the opening quote, which equals the
        // index of the text's first byte: 22 for source and 9 for dest.
        EXPECT_EQ(r.error().offset, c.body.find(huge)) << c.message;
      }
    }
  }
  // Where a text of another kind stands, or a generic value's or a skipped member's under the
  // limit for every text: the same refusal.
  for (const std::string& body : {R"({"dest":"D","mode":")" + huge + R"("})", R"({"dest":"D","extra":[")" + huge + R"("]})"}) {
    // In the first body the text stands where a mode name is expected, and it is refused for its
    // length and not as an unknown variant.
    auto r = parse<Req>(body, {.limit_every_text = true});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, Category::Limit);
  }
  auto generic = parse<nlohmann::json>(R"({"x":")" + huge + R"("})", {.limit_every_text = true});
  ASSERT_FALSE(generic.has_value());
  EXPECT_EQ(generic.error().category, Category::Limit);
}

// Where every text is limited (request bodies), members nobody reads and generic values are
// held to it too, keys included; elsewhere they are skipped at any length.
TEST(JsonReader, EveryTextLimitReachesSkippedMembers) {
  const std::string over(util::kMaxTextBytes + 1, 'a');
  // The long text stands as the member's own value, deep inside it, and as a key inside it.
  const std::string texts[] = {
      R"({"dest":"D","extra":")" + over + R"("})",
      R"({"dest":"D","extra":{"deep":[")" + over + R"("]}})",
      R"({"dest":"D","extra":{")" + over + R"(":1}})",
  };
  for (const auto& text : texts) {
    auto strict = parse<Req>(text, {.track_path = true, .limit_every_text = true});
    ASSERT_FALSE(strict.has_value()) << text.substr(0, 40);
    EXPECT_EQ(strict.error().category, Category::Limit);
    // The path stops at the skipped member even when the text lies deeper, as in extra.deep[0].
    EXPECT_EQ(strict.error().path, "extra");
    // The same bodies pass without the option, so it alone makes the difference.
    EXPECT_TRUE(parse<Req>(text, {.track_path = true})) << text.substr(0, 40);
  }
  auto generic = parse<nlohmann::json>(R"(["x",")" + over + R"("])", {.limit_every_text = true});
  ASSERT_FALSE(generic.has_value());
  EXPECT_EQ(generic.error().category, Category::Limit);
}

struct StoreEntry {
  std::string name;
  std::vector<std::string> tags;
};
Status json_read(Reader& r, StoreEntry& n) {
  return r.record("StoreEntry", n, field("name", &StoreEntry::name), defaulted("tags", &StoreEntry::tags));
}
struct StoreEntries {
  std::vector<StoreEntry> entries;
};
// Each element of the list is an entry of its own, so one refused element does not cost the
// others.
Status json_read(Reader& r, StoreEntries& l) { return EntryList{}(r, l.entries); }
// The defaults differ from the values in the text below, which shows whether a member was read or
// left as it was.
struct StoreSection {
  std::string host = "default";
  std::uint16_t port = 7;
};
// Here each member is an entry by itself: a refused host keeps its default and port is still read.
Status json_read(Reader& r, StoreSection& s) {
  return r.record("StoreSection", s, field_with("host", &StoreSection::host, false, EntryRead{}),
                  field_with("port", &StoreSection::port, false, EntryRead{}));
}
struct StoreIds {
  std::map<std::string, std::string> names;
};
// The value goes into a local first and reaches the map only after a good read, so a refused value
// leaves no empty text under its id. The status must be returned, as it carries the refusal to the
// caller.
Status json_read(Reader& r, StoreIds& ids) {
  return r.entry_members("a map", [&](const std::string& id, Reader& rr) -> Status {
    std::string name;
    auto st = read_value(rr, name);
    if (st) ids.names[id] = std::move(name);
    return st;
  });
}

// A store kept going leaves out each entry that holds a text over the limit, names it and
// reads the rest; without a list of refusals the same text is refused whole, as a body is.
TEST(JsonReader, EntriesOverTheLimitAreLeftOutAlone) {
  const std::string over(util::kMaxTextBytes + 1, 'x');
  {
    const std::string text = "[\n" R"({"name":"A"},)" "\n" R"({"name":"B","tags":["t",")" + over + R"("]},)" "\n" +
                             R"({"name":")" + over + R"("},)" "\n" R"({"name":"C","tags":["u"]}])";
    std::vector<Refused> refused;
    auto list = parse<StoreEntries>(text, {.refused = &refused});
    ASSERT_TRUE(list.has_value()) << list.error().to_string();
    ASSERT_EQ(list->entries.size(), 2u);
    EXPECT_EQ(list->entries[0].name, "A");
    EXPECT_EQ(list->entries[1].name, "C");
    EXPECT_EQ(list->entries[1].tags, std::vector<std::string>{"u"});
    ASSERT_EQ(refused.size(), 2u);
    // The index is the entry's place in the text, not in the result: C ends up at index 1 of the
    // list although it is [3] in the text.
    EXPECT_EQ(refused[0].entry, "[1]");
    // The reason gives the full path down to the tag, although path tracking was not asked for.
    EXPECT_EQ(refused[0].reason, "[1].tags[1]: text longer than 1024 bytes at line 3 column 25");
    EXPECT_EQ(refused[0].name, "B");  // a list's item is named by its own name
    EXPECT_EQ(refused[1].entry, "[2]");
    EXPECT_EQ(refused[1].name, std::string(96, 'x') + "...");  // a long one by its start
    // The same text without a list of refusals: the first long text now ends the whole read.
    auto strict = parse<StoreEntries>(text);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().category, Category::Limit);
    // Any other fault still refuses the whole text.
    std::vector<Refused> more;
    // The first entry alone would only be left out; the number given as the second one's name is a
    // fault of type, which no list of refusals excuses.
    EXPECT_FALSE(parse<StoreEntries>(R"([{"name":")" + over + R"("},{"name":1}])", {.refused = &more}));
  }
  {
    std::vector<Refused> refused;
    auto s = parse<StoreSection>(R"({"host":")" + over + R"(","port":9})", {.refused = &refused});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->host, "default");
    EXPECT_EQ(s->port, 9);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].entry, "host");
    EXPECT_EQ(refused[0].name, "host");  // a member by its path
  }
  {
    std::vector<Refused> refused;
    // The first long text is a key and the second a value. Either way the whole member is dropped,
    // and reading goes on with the next.
    auto ids = parse<StoreIds>(R"({"a":"1",")" + over + R"(":"2","b":")" + over + R"(","c":"3"})", {.refused = &refused});
    ASSERT_TRUE(ids.has_value()) << ids.error().to_string();
    EXPECT_EQ(ids->names, (std::map<std::string, std::string>{{"a", "1"}, {"c", "3"}}));
    ASSERT_EQ(refused.size(), 2u);
    // That is 96 characters of the id and the three dots.
    EXPECT_EQ(refused[0].entry.size(), 99u);  // a long id is shown by its start
    EXPECT_EQ(refused[1].entry, "b");
    EXPECT_FALSE(parse<StoreIds>(R"({")" + over + R"(":"2"})"));
  }
}

TEST(JsonReader, NestingLimit) {
  // 127 open levels are the most that pass; the 128th bracket is refused where it stands, hence
  // column 128 below.
  std::string deep(127, '[');
  deep += std::string(127, ']');
  EXPECT_TRUE(parse<nlohmann::json>(deep).has_value());
  std::string deeper(128, '[');
  deeper += std::string(128, ']');
  auto r = parse<nlohmann::json>(deeper);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "recursion limit exceeded at line 1 column 128");
}

// A member nobody reads counts its nesting like one that is read (the record's object is the
// first level), and is walked without recursion however deep it goes.
TEST(JsonReader, SkippedMembersKeepTheNestingLimit) {
  // The prefix is 16 bytes long and opens one level, the record, which leaves 126 for the skipped
  // member.
  const std::string prefix = R"({"dest":"a","x":)";
  struct Case {
    const char* name;
    std::string open, close;
    bool accepted;
  };
  // The unclosed row must fail for its depth and not for its missing end: the limit is met long
  // before the text runs out. The million levels would exhaust the stack of a reader that calls
  // itself for each one.
  const Case cases[] = {
      {"126 lists", std::string(126, '['), std::string(126, ']'), true},
      {"127 lists", std::string(127, '['), std::string(127, ']'), false},
      {"127 objects", [] {
         std::string s;
         for (int i = 0; i < 127; ++i) s += R"({"k":)";
         return s;
       }(), std::string(127, '}'), false},
      {"a million lists", std::string(1'000'000, '['), std::string(1'000'000, ']'), false},
      {"a million lists, unclosed", std::string(1'000'000, '['), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool track : {false, true}) {
      // Both settings are switched together, so that each row is read with and without path
      // tracking and must give the same answer.
      auto r = parse<Req>(prefix + c.open + "0" + c.close + R"(,"source":"s"})", {.track_path = track, .allow_trailing = track});
      EXPECT_EQ(r.has_value(), c.accepted);
      if (c.accepted) {
        EXPECT_EQ(r->source, "s");
      }
      // An accepted result holds no error to look at, and a row accepted by mistake has already
      // failed above.
      if (r || c.accepted) continue;
      EXPECT_EQ(r.error().category, Category::Syntax);
      EXPECT_EQ(r.error().message, "recursion limit exceeded");
      // the 128th opening bracket, where the limit is met
      const std::size_t at = prefix.size() + (c.open[0] == '[' ? 127 : 5 * 126 + 1);
      EXPECT_EQ(r.error().column, at) << r.error().to_string();
    }
  }
  // the levels above a skipped member count too: the record, "map", its entry and 125 lists
  auto inner = [](int lists) {
    return R"({"dest":"a","note":null,"map":[{"in_ch":1,"out_ch":2,"z":)" + std::string(lists, '[') +
           std::string(lists, ']') + "}]}";
  };
  // The record, the map and its entry make 3 levels, and 3 + 124 = 127 still passes; one list more
  // makes 128.
  EXPECT_TRUE(parse<Req>(inner(124)).has_value());
  auto r = parse<Req>(inner(125), {.track_path = true});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  // The path names the skipped member and adds no step for the lists inside it.
  EXPECT_EQ(r.error().path, "map[0].z");
}

// A generic value from a parser without a depth limit is refused, not written out recursively.
TEST(JsonReader, FromValueRefusesValuesNestedTooDeep) {
  // One depth is just past the limit; the other is deep enough to overflow the stack if the value
  // were walked by recursion before it is refused.
  for (std::size_t levels : {std::size_t{129}, std::size_t{200'000}}) {
    auto value = nlohmann::json::parse(std::string(levels, '[') + std::string(levels, ']'));
    auto r = from_value<Req>(value);
    ASSERT_FALSE(r.has_value());
    // There is no line or column, because the value was not read from text.
    EXPECT_EQ(r.error().to_string(), "recursion limit exceeded");
  }
  // Moderate nesting in a member the record does not know is no obstacle, and a null note is the
  // same as none.
  auto shallow = from_value<Req>(nlohmann::json{{"dest", "a"}, {"note", nullptr}, {"x", {{"y", {1, 2}}}}});
  ASSERT_TRUE(shallow.has_value());
  EXPECT_EQ(shallow->dest, "a");
}

TEST(JsonReader, GenericValuesAndFromValue) {
  // In a generic value a repeated key is no error and the last one wins, unlike in a record. The
  // keys come out sorted because nlohmann::json keeps objects in key order.
  auto v = parse<nlohmann::json>(R"({"b":1,"a":[-2,1.5,"x",true,null],"b":3})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(compact(*v), R"({"a":[-2,1.5,"x",true,null],"b":3})");
  auto p = from_value<Patch>(nlohmann::json{{"in_ch", "x"}, {"out_ch", 1}});
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().to_string(), "invalid type: string \"x\", expected u16");
}

TEST(JsonReader, Untagged) {
  struct Wire {
    std::string name;
  };
  auto read_wire = [](std::string_view text) {
    Reader r(text, true);
    Wire w;
    // The alternatives are a bare text and a record. The phrase before them is what an error says
    // was expected.
    auto st = r.untagged(
        w, "a name or an entry", [](Reader& rr, Wire& out) { return rr.read(out.name); },
        [](Reader& rr, Wire& out) { return rr.record("Entry", out, field("name", &Wire::name)); });
    return st ? w.name : st.error().to_string();
  };
  EXPECT_EQ(read_wire(R"("A")"), "A");
  EXPECT_EQ(read_wire(R"({"name":"B"})"), "B");
  // A number fits neither alternative, so the message names the kind that was found.
  EXPECT_EQ(read_wire("5"), "expected a name or an entry, found number at line 1 column 1");
  // An object can only be the record, so that alternative's own fault is passed on behind the
  // phrase. The leading space counts, which puts the closing brace at column 12.
  EXPECT_EQ(read_wire(R"( {"nom":"B"})"), "expected a name or an entry: missing field `name` at line 1 column 12");
  // A text over the limit is that fault, where it stands.
  EXPECT_EQ(read_wire(R"({"name":")" + std::string(util::kMaxTextBytes + 1, 'a') + R"("})"),
            "text longer than 1024 bytes at line 1 column 9");
}

TEST(JsonWriter, PrettyLayout) {
  // The ordered type keeps members as they were inserted, so "z" stays before "a"; the plain one
  // would sort them. The empty object is written as {} on one line.
  nlohmann::ordered_json o;
  o["z"] = 1;
  o["a"] = nlohmann::ordered_json::array({"x\n\"", nlohmann::ordered_json::object()});
  EXPECT_EQ(pretty(o), "{\n  \"z\": 1,\n  \"a\": [\n    \"x\\n\\\"\",\n    {}\n  ]\n}");
}

}  // namespace
}  // namespace vestrel::json
