// The strict JSON reader that every store file and request body goes through, and the
// writer helpers around nlohmann-json.
//
// The reader pulls typed values straight from the text, so an error names the first fault in
// reading order with its position ("... at line L column C") and, for request bodies, the
// member path (`tally.port`, `map[0].in_ch`). Records come from objects (keys exact, unknown
// keys skipped, a key twice refused) or, unless the reader takes objects only (request bodies),
// from positional arrays. Integers are read apart from
// floats and checked against the target's range.
//
// Writing: `nlohmann::ordered_json` for records in their declared order, `nlohmann::json`
// (sorted keys) for generic values; `pretty` gives the two-space store layout.
#pragma once
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/memory.hpp"
#include "util/names.hpp"
#include "util/text_limit.hpp"

namespace vestrel::json {

// Limit: a text longer than the reader takes (a request refuses it with 400, not 422).
enum class Category { Syntax, Eof, Data, Limit };

struct Error {
  Category category = Category::Data;
  std::string message;     // the reader's message, without path or position
  std::size_t line = 0;    // 0 when the error has no position
  std::size_t column = 0;
  std::string path;        // member path; empty at the root or when not tracked
  std::size_t offset = 0;  // byte index of the position in the text read

  // "path: message at line L column C", each part only when present.
  std::string to_string() const;
  bool is_data() const { return category == Category::Data; }
  // The text nests containers deeper than the reader goes.
  bool too_deep() const;
};

// Containers nest at most this deep, in read values and skipped ones alike; one more level is
// "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;
inline constexpr std::string_view kTooDeep = "recursion limit exceeded";

inline bool Error::too_deep() const { return category == Category::Syntax && message == kTooDeep; }

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// One entry of a store file that its reading left out, and why.
struct Refused {
  std::string entry;   // the entry's path in the file ("[2]", "tally.host", a nickname's id)
  std::string reason;  // the reader's error
  // What the entry calls itself: a listed text, or the "name" of a listed object or the first
  // text of a positional one; a member's path otherwise. Shown by its start when long.
  std::string name;
};

struct ReadOptions {
  bool track_path = false;      // request bodies name the member path in errors
  bool allow_trailing = false;  // what follows the first value is ignored
  // Texts (string values and keys) longer than this many bytes are refused; 0 takes any length.
  std::size_t max_text = util::kMaxTextBytes;
  // The limit holds for the texts of members nobody reads and of generic values too (request
  // bodies); else those are taken at any length (files of other programs, peers' replies).
  bool limit_every_text = false;
  // Store files: an entry refused for a text over the limit is left out and noted here, and the
  // rest is read (see Reader::entry); the path is tracked so that each entry is named.
  std::vector<Refused>* refused = nullptr;
  // Records may also come from positional arrays, as store files and peers have always been
  // read; a request body takes each record from an object only.
  bool positional_records = true;
};

class Reader;

// Reads a value of type T with the ADL function `json_read(Reader&, T&)` or a built-in one.
template <class T>
Status read_value(Reader& r, T& out);

class Reader {
 public:
  explicit Reader(std::string_view text, bool track_path = false);
  // Texts longer than `bytes` are refused with a Limit error; 0 takes any length.
  void limit_texts(std::size_t bytes) { max_text_ = bytes; }
  std::size_t text_limit() const { return max_text_; }
  // The limit holds in skipped members and generic values too.
  void limit_every_text() { limit_all_ = true; }
  // Entries refused for their length are left out and noted in `sink` (see `entry`).
  void keep_going(std::vector<Refused>* sink) { refused_ = sink; }
  // Records refuse an array as the invalid type it is.
  void objects_only() { positional_ = false; }

  // One entry of a store: read by `read` (Status(Reader&)). While kept going, an entry that
  // holds a text over the limit is skipped whole, noted, and the result is false; any other
  // fault fails the read as before.
  template <class F>
  Result<bool> entry(F&& read);
  // The same for a list whose positions are its data: while kept going, an entry whose value
  // is of the wrong kind is skipped and noted too; only a fault of the text's syntax fails.
  template <class F>
  Result<bool> positional_entry(F&& read);
  // An object whose members are entries (a nickname per source id): a key over the limit
  // refuses its member alone too.
  template <class F>
  Status entry_members(std::string_view expected, F&& member);

  // --- the text -------------------------------------------------------------------------
  // Skips JSON white space and returns the next byte without consuming it.
  std::optional<char> peek_ws();
  std::size_t index() const { return index_; }
  std::string_view text() const { return text_; }
  // Fails with "trailing characters" unless only white space is left.
  Status end();

  // --- errors ---------------------------------------------------------------------------
  Error error_at(Category c, std::string message, std::size_t index) const;
  Error error(Category c, std::string message) const { return error_at(c, std::move(message), index_); }
  Error peek_error(Category c, std::string message) const;
  // A data error of the record being read, at the current position.
  Error data_error(std::string message) const { return error(Category::Data, std::move(message)); }
  // "invalid type: {found}, expected {expected}" for the value at the current position
  // (consumes scalars as serde_json does, so the position follows them).
  Error invalid_type(std::string_view expected);

  // --- path -----------------------------------------------------------------------------
  void push_key(std::string_view key);
  void push_index(std::size_t index);
  void pop();
  bool tracking() const { return track_path_; }

  // --- primitives -----------------------------------------------------------------------
  Status read(bool& out);
  Status read(std::string& out);
  Status read(double& out);
  Status read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  Status read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
  // Any value, as a generic JSON value (duplicate keys: the last one wins).
  Status read(nlohmann::json& out);
  // Consumes one value and returns its text.
  Result<std::string_view> raw();
  // Consumes one value, checking its syntax.
  Status skip();
  // Null consumed: true; anything else is left for the caller.
  Result<bool> null_here();

  // --- containers -----------------------------------------------------------------------
  // An array: calls `element(reader)` for each element with the path at its index.
  template <class F>
  Status array(std::string_view expected, F&& element);
  // An object: calls `member(key, reader)` for each member (the key is pushed on the path).
  template <class F>
  Status object(std::string_view expected, F&& member);

  // An enumerated text: exactly one of `names`, else "unknown variant `x`, expected one of ...".
  template <class E, std::size_t N>
  Status enumeration(E& out, const util::NameTable<E, N>& names);

  // Several shapes for one value: each alternative (Status(Reader&, T&)) is tried on the
  // value's text. When none fits: a text over the limit in it is that Limit error; else
  // "expected {expected}", with the fault an alternative found inside a container after ": ",
  // or ", found {kind}" for a scalar, at the value's start.
  template <class T, class... Alt>
  Status untagged(T& out, std::string_view expected, Alt&&... alts);

  // Records. `record` reads an object or a positional array into `out` field by field.
  template <class T, class... F>
  Status record(std::string_view name, T& out, const F&... fields);

  // Low level pieces used by the templates.
  Status begin_container();        // depth check; call before consuming '[' or '{'
  void end_container() { ++depth_left_; }
  Result<bool> next_element(bool& first);  // in an array after '[': true when an element follows
  Status end_array();              // after the last element: "]" or trailing characters
  Result<std::optional<std::string>> next_key(bool& first);  // in an object after '{'
  Status object_colon();
  Status end_object();
  void eat() { ++index_; }

 private:
  // Into a std::string or a util::BigString. With `most` set, a text longer than that many
  // bytes is a Limit error: it is read to its end for the faults of its syntax, as any other,
  // but no more of it is kept than `most` bytes, however long it is.
  template <class Text>
  Status parse_string(Text& out, std::size_t most = 0);
  // Whether the text that starts here ends within `util::kMappedBlock` bytes of the input
  // (its decoded form is no longer than its escaped one).
  bool short_text_ahead() const;
  // `parse_string` into `out`: straight when the text is short or bounded below a mapped
  // block (nearly always), else through a mapped block first, so that a long text, which may
  // yet be refused, is gone at once rather than left in a thread's heap.
  Status parse_text(std::string& out, std::size_t most);
  Status parse_ident(std::string_view rest);
  struct Number {
    enum Kind { U64, I64, F64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  Result<Number> parse_number();
  Status parse_any(nlohmann::json& out);
  std::string path_string() const;
  // An object, member by member; with `entries`, each member an entry (see `entry_members`).
  template <class F>
  Status members(std::string_view expected, F& member, bool entries);
  // A reader of one value's text with this one's limits, for trying a shape on it.
  Reader sub_reader(std::string_view text) const;
  // The kind of value `text` starts with, as "invalid type" names it ("map", "sequence", ...).
  static std::string kind_of(std::string_view text);
  struct Mark {
    std::size_t index;
    int depth;
    std::size_t path;
  };
  Mark mark() const { return {index_, depth_left_, path_.size()}; }
  void rewind(const Mark& m);
  void note_refused(const Error& error, std::string_view value);
  template <class F>
  Result<bool> entry_if(F&& read, bool any_value_fault);

  std::string_view text_;
  std::size_t index_ = 0;
  int depth_left_ = kMaxDepth;
  bool track_path_;
  std::size_t max_text_ = util::kMaxTextBytes;
  bool limit_all_ = false;
  std::vector<Refused>* refused_ = nullptr;
  bool positional_ = true;
  Status check_length(std::string_view text, std::size_t start) const;
  struct Segment {
    bool is_index;
    std::string key;
    std::size_t index;
  };
  std::vector<Segment> path_;
};

// --- record fields ----------------------------------------------------------------------

template <class T, class M, class Fn>
struct FieldDesc {
  std::string_view key;
  M T::*member;
  bool required;
  Fn read;
};

struct DefaultRead {
  template <class M>
  Status operator()(Reader& r, M& m) const {
    return read_value(r, m);
  }
};

template <class M>
inline constexpr bool is_optional_v = false;
template <class M>
inline constexpr bool is_optional_v<std::optional<M>> = true;

// A member that must be present (std::optional members are optional).
template <class T, class M>
FieldDesc<T, M, DefaultRead> field(std::string_view key, M T::*member) {
  return {key, member, !is_optional_v<M>, DefaultRead{}};
}
// A member that keeps the value it had before reading when its key is absent.
template <class T, class M>
FieldDesc<T, M, DefaultRead> defaulted(std::string_view key, M T::*member) {
  return {key, member, false, DefaultRead{}};
}
// A member read by a function of its own: Status(Reader&, M&).
template <class T, class M, class Fn>
FieldDesc<T, M, Fn> field_with(std::string_view key, M T::*member, bool required, Fn fn) {
  return {key, member, required, std::move(fn)};
}

// A member read as one entry of a store (see Reader::entry): refused, it keeps the value it had
// before reading (its default).
struct EntryRead {
  template <class M>
  Status operator()(Reader& r, M& m) const;
};
// A list whose every item is an entry of a store: a refused item is left out.
struct EntryList {
  template <class T>
  Status operator()(Reader& r, std::vector<T>& v) const;
};

// --- built-in readers -------------------------------------------------------------------

inline Status json_read(Reader& r, bool& v) { return r.read(v); }
inline Status json_read(Reader& r, std::string& v) { return r.read(v); }
inline Status json_read(Reader& r, double& v) { return r.read(v); }
inline Status json_read(Reader& r, nlohmann::json& v) { return r.read(v); }

template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>)
Status json_read(Reader& r, U& v) {
  static constexpr std::string_view names[] = {"u8", "u16", "u32", "u64"};
  constexpr std::size_t idx = sizeof(U) == 1 ? 0 : sizeof(U) == 2 ? 1 : sizeof(U) == 4 ? 2 : 3;
  std::uint64_t x = 0;
  auto st = r.read_unsigned(x, std::numeric_limits<U>::max(), names[idx]);
  if (st) v = static_cast<U>(x);
  return st;
}

template <std::signed_integral I>
Status json_read(Reader& r, I& v) {
  static constexpr std::string_view names[] = {"i8", "i16", "i32", "i64"};
  constexpr std::size_t idx = sizeof(I) == 1 ? 0 : sizeof(I) == 2 ? 1 : sizeof(I) == 4 ? 2 : 3;
  std::int64_t x = 0;
  auto st = r.read_signed(x, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), names[idx]);
  if (st) v = static_cast<I>(x);
  return st;
}

template <class T>
Status json_read(Reader& r, std::optional<T>& v) {
  auto n = r.null_here();
  if (!n) return std::unexpected(n.error());
  if (*n) {
    v.reset();
    return {};
  }
  T inner{};
  auto st = read_value(r, inner);
  if (st) v = std::move(inner);
  return st;
}

template <class T>
Status json_read(Reader& r, std::vector<T>& v) {
  v.clear();
  return r.array("a sequence", [&](Reader& rr) -> Status {
    T item{};
    auto st = read_value(rr, item);
    if (st) v.push_back(std::move(item));
    return st;
  });
}

template <class T>
Status json_read(Reader& r, std::map<std::string, T>& v) {
  v.clear();
  return r.object("a map", [&](const std::string& key, Reader& rr) -> Status {
    T item{};
    auto st = read_value(rr, item);
    if (st) v[key] = std::move(item);
    return st;
  });
}

template <class T>
Status read_value(Reader& r, T& out) {
  return json_read(r, out);
}

// --- documents --------------------------------------------------------------------------

// Reads a whole text as T.
template <class T>
Result<T> parse(std::string_view text, ReadOptions opts = {}) {
  Reader r(text, opts.track_path || opts.refused != nullptr);
  r.limit_texts(opts.max_text);
  if (opts.limit_every_text) r.limit_every_text();
  r.keep_going(opts.refused);
  if (!opts.positional_records) r.objects_only();
  T out{};
  if (auto st = read_value(r, out); !st) return std::unexpected(st.error());
  if (!opts.allow_trailing) {
    if (auto st = r.end(); !st) return std::unexpected(st.error());
  }
  return out;
}

// Whether containers nest more than `levels` deep in `value` (walked without recursion).
bool nested_deeper_than(const nlohmann::json& value, std::size_t levels);

// Reads T out of a generic value; errors carry neither path nor position.
template <class T>
Result<T> from_value(const nlohmann::json& value) {
  // A generic value may come from a parser without a depth limit (a peer's reply), and
  // writing it out recurses once per level: one the reader would refuse is refused first.
  if (nested_deeper_than(value, kMaxDepth)) {
    Error e;
    e.category = Category::Syntax;
    e.message = kTooDeep;
    return std::unexpected(std::move(e));
  }
  std::string text = value.dump();
  auto res = parse<T>(text);
  if (!res) {
    Error e = res.error();
    e.line = e.column = 0;
    e.path.clear();
    return std::unexpected(std::move(e));
  }
  return res;
}

// --- writing ----------------------------------------------------------------------------

// Two-space pretty layout, no final line break.
std::string pretty(const nlohmann::ordered_json& v);
std::string pretty(const nlohmann::json& v);
// Compact form.
std::string compact(const nlohmann::ordered_json& v);
std::string compact(const nlohmann::json& v);
// The same text written into `out` (replacing what it held), for texts that may be large.
void compact_into(util::BigString& out, const nlohmann::ordered_json& v);
void compact_into(util::BigString& out, const nlohmann::json& v);

// --- template definitions ---------------------------------------------------------------

template <class F>
Status Reader::array(std::string_view expected, F&& element) {
  auto p = peek_ws();
  if (!p) return std::unexpected(peek_error(Category::Eof, "EOF while parsing a value"));
  if (*p != '[') return std::unexpected(invalid_type(expected));
  if (auto st = begin_container(); !st) return st;
  eat();
  bool first = true;
  std::size_t i = 0;
  Status result{};
  for (;;) {
    auto more = next_element(first);
    if (!more) {
      result = std::unexpected(more.error());
      break;
    }
    if (!*more) break;
    push_index(i++);
    auto st = element(*this);
    pop();
    if (!st) {
      result = st;
      break;
    }
  }
  end_container();
  if (!result) return result;
  return end_array();
}

template <class F>
Status Reader::object(std::string_view expected, F&& member) {
  return members(expected, member, false);
}

template <class F>
Status Reader::entry_members(std::string_view expected, F&& member) {
  return members(expected, member, true);
}

template <class F>
Status Reader::members(std::string_view expected, F& member, bool entries) {
  auto p = peek_ws();
  if (!p) return std::unexpected(peek_error(Category::Eof, "EOF while parsing a value"));
  if (*p != '{') return std::unexpected(invalid_type(expected));
  if (auto st = begin_container(); !st) return st;
  eat();
  bool first = true;
  Status result{};
  const std::size_t limit = max_text_;
  for (;;) {
    // The key of an entry is read at any length and checked as part of its entry.
    if (entries) max_text_ = 0;
    auto key = next_key(first);
    max_text_ = limit;
    if (!key) {
      result = std::unexpected(key.error());
      break;
    }
    if (!*key) break;
    // Where the key's text began (its quote), as a key read with the limit names it.
    const std::size_t key_at = index_ - std::min(index_, (*key)->size() + 2);
    if (auto st = object_colon(); !st) {
      result = st;
      break;
    }
    push_key(**key);
    Status st{};
    if (entries) {
      auto taken = entry([&](Reader& r) -> Status {
        if (auto fits = r.check_length(**key, key_at); !fits) return fits;
        return member(**key, r);
      });
      if (!taken) st = std::unexpected(taken.error());
    } else {
      st = member(**key, *this);
    }
    pop();
    if (!st) {
      result = st;
      break;
    }
  }
  end_container();
  if (!result) return result;
  return end_object();
}

template <class E, std::size_t N>
Status Reader::enumeration(E& out, const util::NameTable<E, N>& names) {
  auto p = peek_ws();
  if (!p) return std::unexpected(peek_error(Category::Eof, "EOF while parsing a value"));
  if (*p != '"') return std::unexpected(invalid_type("variant identifier"));
  eat();
  std::string s;
  if (auto st = parse_string(s, max_text_); !st) return st;
  for (const auto& [name, value] : names) {
    if (name == s) {
      out = value;
      return {};
    }
  }
  std::string msg = "unknown variant `" + s + "`, expected ";
  if (names.size() == 1) {
    msg += "`" + std::string(names.begin()->first) + "`";
  } else {
    msg += "one of ";
    bool first = true;
    for (const auto& [name, value] : names) {
      if (!first) msg += ", ";
      first = false;
      msg += "`" + std::string(name) + "`";
    }
  }
  return std::unexpected(data_error(std::move(msg)));
}

template <class T, class... Alt>
Status Reader::untagged(T& out, std::string_view expected, Alt&&... alts) {
  peek_ws();
  const std::size_t start = index_;
  auto span = raw();
  if (!span) return std::unexpected(span.error());
  const bool container = !span->empty() && (span->front() == '{' || span->front() == '[');
  bool matched = false;
  std::optional<Error> too_long, inside;
  auto attempt = [&](auto& alt) {
    if (matched) return;
    Reader sub = sub_reader(*span);
    T candidate{};
    auto st = alt(sub, candidate);
    if (st) {
      out = std::move(candidate);
      matched = true;
      return;
    }
    const Error& e = st.error();
    if (e.category == Category::Limit) {
      if (!too_long) too_long = e;
    } else if (container && e.offset > 1 && !inside) {
      inside = e;
    }
  };
  (attempt(alts), ...);
  if (matched) return {};
  if (too_long) return std::unexpected(error_at(Category::Limit, too_long->message, start + too_long->offset));
  std::string message = "expected " + std::string(expected);
  if (inside) return std::unexpected(error_at(Category::Data, message + ": " + inside->message, start + inside->offset));
  return std::unexpected(error_at(Category::Data, message + ", found " + kind_of(*span), start + 1));
}

template <class F>
Result<bool> Reader::entry_if(F&& read, bool any_value_fault) {
  const Mark m = mark();
  auto st = read(*this);
  if (st) return true;
  const Category c = st.error().category;
  if (!refused_ || !(c == Category::Limit || (any_value_fault && c == Category::Data))) return std::unexpected(st.error());
  rewind(m);
  peek_ws();
  const std::size_t start = index_;
  if (auto skipped = skip(); !skipped) return std::unexpected(skipped.error());
  note_refused(st.error(), text_.substr(start, index_ - start));
  return false;
}

template <class F>
Result<bool> Reader::entry(F&& read) {
  return entry_if(std::forward<F>(read), false);
}

template <class F>
Result<bool> Reader::positional_entry(F&& read) {
  return entry_if(std::forward<F>(read), true);
}

template <class M>
Status EntryRead::operator()(Reader& r, M& m) const {
  auto taken = r.entry([&](Reader& rr) -> Status {
    M value = m;
    auto st = read_value(rr, value);
    if (st) m = std::move(value);
    return st;
  });
  if (!taken) return std::unexpected(taken.error());
  return {};
}

template <class T>
Status EntryList::operator()(Reader& r, std::vector<T>& v) const {
  v.clear();
  return r.array("a sequence", [&](Reader& rr) -> Status {
    T item{};
    auto taken = rr.entry([&](Reader& e) { return read_value(e, item); });
    if (!taken) return std::unexpected(taken.error());
    if (*taken) v.push_back(std::move(item));
    return {};
  });
}

template <class T, class... F>
Status Reader::record(std::string_view name, T& out, const F&... fields) {
  constexpr std::size_t N = sizeof...(F);
  auto p = peek_ws();
  if (!p) return std::unexpected(peek_error(Category::Eof, "EOF while parsing a value"));
  std::string expecting = "struct " + std::string(name);
  if (*p == '[' && positional_) {
    if (auto st = begin_container(); !st) return st;
    eat();
    bool first = true;
    bool ended = false;
    std::size_t i = 0;
    std::optional<std::size_t> missing_at;
    Status result{};
    auto one = [&](const auto& f) {
      if (!result || missing_at) return;
      if (!ended) {
        auto more = next_element(first);
        if (!more) {
          result = std::unexpected(more.error());
          return;
        }
        if (*more) {
          push_index(i);
          auto st = f.read(*this, out.*(f.member));
          pop();
          if (!st) result = st;
          ++i;
          return;
        }
        ended = true;
      }
      if (f.required) missing_at = i;
      ++i;
    };
    (one(fields), ...);
    end_container();
    if (!result) return result;
    auto closed = end_array();
    if (missing_at) {
      return std::unexpected(data_error("invalid length " + std::to_string(*missing_at) + ", expected " + expecting +
                                        " with " + std::to_string(N) + (N == 1 ? " element" : " elements")));
    }
    return closed;
  }
  if (*p != '{') return std::unexpected(invalid_type(expecting));
  if (auto st = begin_container(); !st) return st;
  eat();
  bool seen[N > 0 ? N : 1] = {};
  bool first = true;
  Status result{};
  for (;;) {
    auto key = next_key(first);
    if (!key) {
      result = std::unexpected(key.error());
      break;
    }
    if (!*key) break;
    const std::string& k = **key;
    std::size_t idx = 0;
    bool matched = false;
    bool dup = false;
    Status st{};
    auto try_field = [&](const auto& f) {
      if (matched) {
        ++idx;
        return;
      }
      if (f.key == k) {
        matched = true;
        if (seen[idx]) {
          dup = true;
        } else {
          seen[idx] = true;
          if (auto c = object_colon(); !c) {
            st = c;
          } else {
            push_key(k);
            st = f.read(*this, out.*(f.member));
            pop();
          }
        }
      }
      ++idx;
    };
    (try_field(fields), ...);
    if (dup) {
      result = std::unexpected(data_error("duplicate field `" + k + "`"));
      break;
    }
    if (!matched) {
      if (auto c = object_colon(); !c) {
        st = c;
      } else {
        push_key(k);
        st = skip();
        pop();
      }
    }
    if (!st) {
      result = st;
      break;
    }
  }
  end_container();
  if (!result) return result;
  if (auto st = end_object(); !st) return st;
  std::size_t idx = 0;
  std::optional<std::string_view> missing;
  auto check = [&](const auto& f) {
    if (!missing && f.required && !seen[idx]) missing = f.key;
    ++idx;
  };
  (check(fields), ...);
  if (missing) return std::unexpected(data_error("missing field `" + std::string(*missing) + "`"));
  return {};
}

}  // namespace vestrel::json
