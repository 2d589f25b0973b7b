// The strict JSON reader and the writer helpers.
#include "util/json.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "util/quoted.hpp"
#include "util/utf8.hpp"

namespace vestrel::json {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string too_long_text(std::size_t most) { return "text longer than " + std::to_string(most) + " bytes"; }

// Shortest round-trip decimal form, without exponent, with ".0" when it has no point.
std::string float_text(double v) {
  // NaN and the infinities have no digits to rearrange, so they leave before the exponent
  // handling.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", v);
  auto e = s.find_first_of("eE");
  if (e != std::string::npos) {
    bool neg = s[0] == '-';
    std::string mant = s.substr(neg ? 1 : 0, e - (neg ? 1 : 0));
    // Two examples of the rewriting: "1e+20" has digits "1" and its point at 1 + 20 = 21, so
    // twenty zeros follow the 1. "1.5e-07" has digits "15" and its point at 1 - 7 = -6, so it
    // becomes "0." with six zeros and then "15".
    int exp = std::atoi(s.c_str() + e + 1);
    std::string digits;
    int point;
    auto dot = mant.find('.');
    if (dot == std::string::npos) {
      digits = mant;
      point = static_cast<int>(mant.size());
    } else {
      digits = mant.substr(0, dot) + mant.substr(dot + 1);
      point = static_cast<int>(dot);
    }
    point += exp;
    std::string out;
    if (point <= 0) {
      out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= static_cast<int>(digits.size())) {
      out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
      out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    s = (neg ? "-" : "") + out;
  }
  // Keeps a whole float apart from an integer in messages: 3 is shown as "3.0".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string Error::to_string() const {
  std::string out;
  if (!path.empty()) {
    out += path;
    out += ": ";
  }
  out += message;
  if (line > 0) out += fmt::format(" at line {} column {}", line, column);
  return out;
}

Reader::Reader(std::string_view text, bool track_path) : text_(text), track_path_(track_path) {}

// Moves past whitespace for good but leaves the character it returns unread; callers take it with
// `eat`. An empty result means the text has ended.
std::optional<char> Reader::peek_ws() {
  while (index_ < text_.size() && is_ws(text_[index_])) ++index_;
  if (index_ >= text_.size()) return std::nullopt;
  return text_[index_];
}

// Call after the last value: anything but whitespace left in the text is an error.
Status Reader::end() {
  if (peek_ws()) return std::unexpected(peek_error(Category::Syntax, "trailing characters"));
  return {};
}

// Keys are joined by dots and indexes put in brackets without one: key "a", index 2 and key "b"
// give "a[2].b".
std::string Reader::path_string() const {
  std::string out;
  bool first = true;
  for (const auto& seg : path_) {
    if (seg.is_index) {
      out += fmt::format("[{}]", seg.index);
    } else {
      if (!first) out += '.';
      out += seg.key;
    }
    first = false;
  }
  return out;
}

Error Reader::error_at(Category c, std::string message, std::size_t idx) const {
  idx = std::min(idx, text_.size());
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t i = 0; i < idx; ++i) {
    if (text_[i] == '\n') {
      ++line;
      start_of_line = i + 1;
    }
  }
  Error e;
  e.category = c;
  e.message = std::move(message);
  e.line = line;
  e.column = idx - start_of_line;
  e.offset = idx;
  if (track_path_) e.path = path_string();
  return e;
}

// Carries over the text limits and the positional setting but tracks no path. Offsets and lines in
// the new reader's errors count from the start of `text`, not from the start of this reader's
// text.
Reader Reader::sub_reader(std::string_view text) const {
  Reader sub(text, false);
  sub.max_text_ = max_text_;
  sub.limit_all_ = limit_all_;
  sub.positional_ = positional_;
  return sub;
}

// Judges by the first byte alone, so `text` must start at the value itself, as what `raw` returns
// does. Empty text falls through to "number".
std::string Reader::kind_of(std::string_view text) {
  switch (text.empty() ? '\0' : text.front()) {
    case '{': return "map";
    case '[': return "sequence";
    case '"': return "string";
    case 'n': return "null";
    case 't':
    case 'f': return "boolean";
    default: return "number";
  }
}

// Undoes the reading since the mark, including nesting levels that a failed read took and did not
// give back. The path is only ever shortened, so entries popped since the mark do not come back.
void Reader::rewind(const Mark& m) {
  index_ = m.index;
  depth_left_ = m.depth;
  if (path_.size() > m.path) path_.resize(m.path);
}

namespace {

// A path for a log line: a key over the limit is shown by its start.
std::string shown_path(std::string path) {
  constexpr std::size_t kShown = 96;
  if (path.size() <= kShown) return path;
  // `path` is longer than `kShown`, so `path[cut]` exists. Bytes of the form 10xxxxxx continue a
  // UTF-8 character, so the cut moves back to the start of that character rather than splitting
  // it: if byte 96 is the second byte of a character, 95 bytes are kept.
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(path[cut]) & 0xC0) == 0x80) --cut;
  path.resize(cut);
  return path + "...";
}

}  // namespace

namespace {

// The name an entry of a list gives itself: the text it is, or the "name" of an object, or the
// first element of a positional record, when that is a text; else none.
std::string entry_name(std::string_view value) {
  // Parsing without exceptions turns malformed text into a discarded value, which is neither
  // object, array nor string and so ends as an empty name.
  auto v = nlohmann::json::parse(value, nullptr, false);
  const nlohmann::json* name = &v;
  if (v.is_object()) {
    auto it = v.find("name");
    name = it == v.end() ? nullptr : &*it;
  } else if (v.is_array()) {
    name = v.empty() ? nullptr : &v.front();
  }
  return name && name->is_string() ? name->get<std::string>() : std::string();
}

}  // namespace

// Records an entry that was turned down. `refused_` must point to a list, and `path_` must still
// lead to the entry when this is called, since both the place and the choice of name come from it.
void Reader::note_refused(const Error& error, std::string_view value) {
  Error reason = error;
  reason.path = shown_path(reason.path);
  std::string entry = shown_path(path_string());
  // A member (a setting, a nickname's id) is named by its path; a list's item by itself.
  std::string name = !path_.empty() && path_.back().is_index ? shown_path(entry_name(value)) : std::string();
  // A member, or a list item that gives no name of its own, goes by its path.
  if (name.empty()) name = entry;
  refused_->push_back({std::move(entry), reason.to_string(), std::move(name)});
}

// Reports the character that `peek_ws` found but nobody has read. One is added so that columns
// count from 1: an unexpected first character gives column 1. At the end of the text the position
// stays at the end.
Error Reader::peek_error(Category c, std::string message) const {
  return error_at(c, std::move(message), std::min(text_.size(), index_ + 1));
}

// The three path methods do nothing without tracking, so callers can pair each push with a `pop`
// unconditionally.
void Reader::push_key(std::string_view key) {
  if (track_path_) path_.push_back({false, std::string(key), 0});
}
void Reader::push_index(std::size_t index) {
  if (track_path_) path_.push_back({true, {}, index});
}
void Reader::pop() {
  if (track_path_ && !path_.empty()) path_.pop_back();
}

// Matches the rest of a word whose first letter the caller has already taken. Text that stops
// early, such as "nul", is an Eof error, while a wrong letter is a Syntax error. What follows the
// word is not looked at here: in "nullx" the "x" is left for whoever reads next.
Status Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return std::unexpected(error(Category::Eof, "EOF while parsing a value"));
    char c = text_[index_++];
    if (c != expected) return std::unexpected(error(Category::Syntax, "expected ident"));
  }
  return {};
}

// Starts just after the opening quote and, on success, ends just after the closing one. `most`
// limits the decoded bytes, with 0 for no limit. A text over the limit is still read to its
// closing quote, so a syntax error further on is reported in place of the limit error.
template <class Text>
Status Reader::parse_string(Text& out, std::size_t most) {
  out.clear();
  const std::size_t begin = index_;
  bool over = false;  // past `most`: nothing more is kept
  // The limit is tested before appending, so `out` never grows past `most`: with a limit of 4,
  // "abc" followed by "de" would make 5, and `out` is emptied instead.
  auto keep = [&](std::string_view part) {
    if (over) return;
    if (most > 0 && out.size() + part.size() > most) {
      over = true;
      out.clear();
      return;
    }
    out.append(part);
  };
  // Start of the plain bytes not yet copied. They are copied in runs, each ended by an escape or
  // the closing quote, rather than one by one.
  std::size_t chunk = index_;
  auto flush = [&](std::size_t upto) -> Status {
    std::string_view part = text_.substr(chunk, upto - chunk);
    // Checking run by run is enough: a run ends at a quote or a backslash, and neither byte occurs
    // inside a multi-byte UTF-8 character, so no valid character is split between runs.
    if (!util::is_valid_utf8(part)) return std::unexpected(error_at(Category::Syntax, "invalid unicode code point", upto));
    keep(part);
    return {};
  };
  for (;;) {
    if (index_ >= text_.size()) return std::unexpected(error(Category::Eof, "EOF while parsing a string"));
    char c = text_[index_];
    if (c == '"') {
      if (auto st = flush(index_); !st) return st;
      ++index_;
      // The closing quote has been consumed by now, and the error points back to where the text
      // begins.
      if (over) return std::unexpected(error_at(Category::Limit, too_long_text(most), begin));
      return {};
    }
    // The cast matters where `char` is signed: without it the bytes from 0x80 up would be negative
    // and be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20) {
      ++index_;
      return std::unexpected(error(Category::Syntax, "control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c != '\\') {
      ++index_;
      continue;
    }
    if (auto st = flush(index_); !st) return st;
    ++index_;
    if (index_ >= text_.size()) return std::unexpected(error(Category::Eof, "EOF while parsing a string"));
    char e = text_[index_++];
    switch (e) {
      case '"': keep("\""); break;
      case '\\': keep("\\"); break;
      case '/': keep("/"); break;
      case 'b': keep("\b"); break;
      case 'f': keep("\f"); break;
      case 'n': keep("\n"); break;
      case 'r': keep("\r"); break;
      case 't': keep("\t"); break;
      case 'u': {
        auto hex4 = [&](std::uint32_t& v) -> Status {
          v = 0;
          for (int k = 0; k < 4; ++k) {
            if (index_ >= text_.size()) return std::unexpected(error(Category::Eof, "EOF while parsing a string"));
            int h = util::hex_value(text_[index_++]);
            if (h < 0) return std::unexpected(error(Category::Syntax, "invalid escape"));
            v = v * 16 + static_cast<std::uint32_t>(h);
          }
          return {};
        };
        std::uint32_t n;
        if (auto st = hex4(n); !st) return st;
        // A code unit in this range is the second half of a surrogate pair and cannot come first.
        if (n >= 0xDC00 && n <= 0xDFFF) {
          return std::unexpected(error(Category::Syntax, "lone leading surrogate in hex escape"));
        }
        if (n >= 0xD800 && n <= 0xDBFF) {
          if (index_ + 1 >= text_.size() + 1 || index_ >= text_.size() || text_[index_] != '\\') {
            return std::unexpected(error(Category::Syntax, "unexpected end of hex escape"));
          }
          ++index_;
          if (index_ >= text_.size() || text_[index_] != 'u') {
            return std::unexpected(error(Category::Syntax, "unexpected end of hex escape"));
          }
          ++index_;
          std::uint32_t n2;
          if (auto st = hex4(n2); !st) return st;
          if (n2 < 0xDC00 || n2 > 0xDFFF) {
            return std::unexpected(error(Category::Syntax, "lone leading surrogate in hex escape"));
          }
          // Each half carries ten bits. For D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          n = 0x10000 + ((n - 0xD800) << 10) + (n2 - 0xDC00);
        }
        std::string encoded;  // at most 4 bytes: no allocation
        util::append_utf8(encoded, n);
        keep(encoded);
        break;
      }
      default:
        return std::unexpected(error(Category::Syntax, "invalid escape"));
    }
    // The next run starts after the whole escape, so its source characters are not copied as well.
    chunk = index_;
  }
}

// Expects to stand on a minus sign or a digit. Whole numbers from 0 up come back as U64 and
// negative ones as I64; a fraction, an exponent or a whole number too large for its type gives
// F64. The character after the number stays unread.
Result<Reader::Number> Reader::parse_number() {
  bool negative = false;
  if (index_ < text_.size() && text_[index_] == '-') {
    negative = true;
    ++index_;
  }
  std::size_t start = index_;
  if (index_ >= text_.size()) return std::unexpected(error(Category::Eof, "EOF while parsing a value"));
  char first = text_[index_++];
  std::uint64_t sig = 0;
  bool overflow = false;
  if (first == '0') {
    // A zero may not be followed by more digits, so "01" is refused.
    if (index_ < text_.size() && is_digit(text_[index_])) {
      return std::unexpected(peek_error(Category::Syntax, "invalid number"));
    }
  } else if (first >= '1' && first <= '9') {
    sig = static_cast<std::uint64_t>(first - '0');
    while (index_ < text_.size() && is_digit(text_[index_])) {
      auto d = static_cast<std::uint64_t>(text_[index_] - '0');
      // Tests before multiplying, so that `sig` cannot wrap. At 1844674407370955161 a further 5
      // just fits the largest 64-bit value, while a 6 does not. After an overflow the digits are
      // still passed over, and the value is later taken from the text as a float.
      if (!overflow && (sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10)) overflow = true;
      if (!overflow) sig = sig * 10 + d;
      ++index_;
    }
  } else {
    return std::unexpected(error(Category::Syntax, "invalid number"));
  }
  bool is_float = overflow;
  if (index_ < text_.size() && text_[index_] == '.') {
    is_float = true;
    ++index_;
    bool digit = false;
    while (index_ < text_.size() && is_digit(text_[index_])) {
      ++index_;
      digit = true;
    }
    if (!digit) {
      // Text that ends after the point is told apart from a wrong character there; the exponent
      // below does the same.
      if (index_ >= text_.size()) return std::unexpected(peek_error(Category::Eof, "EOF while parsing a value"));
      return std::unexpected(peek_error(Category::Syntax, "invalid number"));
    }
  }
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    is_float = true;
    ++index_;
    if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
    bool digit = false;
    while (index_ < text_.size() && is_digit(text_[index_])) {
      ++index_;
      digit = true;
    }
    if (!digit) {
      if (index_ >= text_.size()) return std::unexpected(peek_error(Category::Eof, "EOF while parsing a value"));
      return std::unexpected(peek_error(Category::Syntax, "invalid number"));
    }
  }
  Number n{};
  if (is_float) {
    // `strtod` needs a terminated string, which a view does not promise, hence the copy. It starts
    // after the minus sign, and the sign is put back below.
    std::string digits(text_.substr(start, index_ - start));
    double v = std::strtod(digits.c_str(), nullptr);
    // A number such as 1e400 is refused rather than stored as infinity.
    if (std::isinf(v)) return std::unexpected(error(Category::Syntax, "number out of range"));
    n.kind = Number::F64;
    n.f = negative ? -v : v;
    return n;
  }
  if (!negative) {
    n.kind = Number::U64;
    n.u = sig;
    return n;
  }
  // An integer cannot hold negative zero, so "-0" becomes a float that keeps its sign. The integer
  // readers therefore refuse it as a floating point value.
  if (sig == 0) {
    n.kind = Number::F64;
    n.f = -0.0;
    return n;
  }
  // The bound is 9223372036854775808, the magnitude of the lowest 64-bit signed value. The
  // subtraction wraps in unsigned arithmetic and the cast turns it into the negative: 5 becomes
  // 2^64 - 5, which is -5.
  if (sig <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
    n.kind = Number::I64;
    n.i = static_cast<std::int64_t>(0 - sig);
    return n;
  }
  // Fits 64 bits without a sign but lies below the signed range, so it is kept as the nearest
  // double.
  n.kind = Number::F64;
  n.f = -static_cast<double>(sig);
  return n;
}

// Always returns an error, and reads the unwanted scalar in order to show it in the message. If
// that value is itself malformed or cut short, its own error is returned instead of the type
// error. Lists and objects are named without being entered.
Error Reader::invalid_type(std::string_view expected) {
  auto p = peek_ws();
  std::string found;
  if (!p) return peek_error(Category::Eof, "EOF while parsing a value");
  switch (*p) {
    case 'n':
      eat();
      if (auto st = parse_ident("ull"); !st) return st.error();
      found = "null";
      break;
    case 't':
      eat();
      if (auto st = parse_ident("rue"); !st) return st.error();
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (auto st = parse_ident("alse"); !st) return st.error();
      found = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string s;
      if (auto st = parse_string(s, max_text_); !st) return st.error();
      found = "string " + util::quoted(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (*p == '-' || is_digit(*p)) {
        auto n = parse_number();
        if (!n) return n.error();
        if (n->kind == Number::U64) {
          found = fmt::format("integer `{}`", n->u);
        } else if (n->kind == Number::I64) {
          found = fmt::format("integer `{}`", n->i);
        } else {
          found = "floating point `" + float_text(n->f) + "`";
        }
      } else {
        return peek_error(Category::Syntax, "expected value");
      }
  }
  return data_error("invalid type: " + found + ", expected " + std::string(expected));
}

// Leaves `out` alone on error. Anything that does not start like a boolean goes to `invalid_type`,
// which also sorts out malformed values.
Status Reader::read(bool& out) {
  auto p = peek_ws();
  if (!p) return std::unexpected(peek_error(Category::Eof, "EOF while parsing a value"));
  if (*p == 't') {
    eat();
    if (auto st = parse_ident("rue"); !st) return st;
    out = true;
    return {};
  }
  if (*p == 'f') {
    eat();
    if (auto st = parse_ident("alse"); !st) return st;
    out = false;
    return {};
  }
  return std::unexpected(invalid_type("a boolean"));
}

// The template's body is in this file, so the two string types it serves are instantiated here for
// callers elsewhere to link to.
template Status Reader::parse_string(std::string&, std::size_t);
template Status Reader::parse_string(util::BigString&, std::size_t);

// Looks for the closing quote without moving the reader, and no further than one mapped block,
// which bounds the cost for a huge text. The length is that of the source, escapes included. A
// text that never closes counts as long.
bool Reader::short_text_ahead() const {
  const std::size_t end = std::min(text_.size(), index_ + util::kMappedBlock);
  for (std::size_t i = index_; i < end; ++i) {
    if (text_[i] == '\\') {
      // Steps over the escaped character, so that an escaped quote is not taken for the end.
      ++i;
    } else if (text_[i] == '"') {
      return true;
    }
  }
  return false;
}

// A text known to be short, by its limit or by the look ahead, is built straight in `out`.
// Otherwise it grows in a `BigString` and is copied once, at its final length, so the repeated
// growth does not happen in `out`.
Status Reader::parse_text(std::string& out, std::size_t most) {
  if ((most > 0 && most < util::kMappedBlock) || short_text_ahead()) return parse_string(out, most);
  util::BigString text;
  if (auto st = parse_string(text, most); !st) return st;
  out.assign(text);
  return {};
}

Status Reader::check_length(std::string_view text, std::size_t start) const {
  if (max_text_ == 0 || text.size() <= max_text_) return {};
  // With `start` at the opening quote, this gives the same position as `parse_string` does for a
  // text over the limit.
  return std::unexpected(error_at(Category::Limit, too_long_text(max_text_), start + 1));
}

Status Reader::read(std::string& out) {
  auto p = peek_ws();
  if (!p) return std::unexpected(peek_error(Category::Eof, "EOF while parsing a value"));
  if (*p != '"') return std::unexpected(invalid_type("a string"));
  eat();
  return parse_text(out, max_text_);
}

// Integers are accepted too and converted; those beyond 2^53 may be rounded to the nearest double.
Status Reader::read(double& out) {
  auto p = peek_ws();
  if (!p) return std::unexpected(peek_error(Category::Eof, "EOF while parsing a value"));
  if (*p != '-' && !is_digit(*p)) return std::unexpected(invalid_type("f64"));
  auto n = parse_number();
  if (!n) return std::unexpected(n.error());
  out = n->kind == Number::U64 ? static_cast<double>(n->u) : n->kind == Number::I64 ? static_cast<double>(n->i) : n->f;
  return {};
}

// Takes whole numbers from 0 to `max`, and `expected` is the wording for the error. By
// `parse_number`'s rules, 1.0, 1e2 and integers beyond 64 bits arrive as floats and are refused
// even when their value is whole. `out` is set on success alone.
Status Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  auto p = peek_ws();
  if (!p) return std::unexpected(peek_error(Category::Eof, "EOF while parsing a value"));
  if (*p != '-' && !is_digit(*p)) return std::unexpected(invalid_type(expected));
  auto n = parse_number();
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case Number::U64:
      if (n->u > max) return std::unexpected(data_error(fmt::format("invalid value: integer `{}`, expected {}", n->u, expected)));
      out = n->u;
      return {};
    case Number::I64:
      return std::unexpected(data_error(fmt::format("invalid value: integer `{}`, expected {}", n->i, expected)));
    case Number::F64:
      break;
  }
  return std::unexpected(data_error("invalid type: floating point `" + float_text(n->f) + "`, expected " + std::string(expected)));
}

// The range must include 0. Numbers from 0 up arrive as U64 and are compared with `max` alone,
// after a cast that a negative `max` would turn into a huge bound; `min` is tested for negative
// numbers.
Status Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) {
  auto p = peek_ws();
  if (!p) return std::unexpected(peek_error(Category::Eof, "EOF while parsing a value"));
  if (*p != '-' && !is_digit(*p)) return std::unexpected(invalid_type(expected));
  auto n = parse_number();
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case Number::U64:
      if (n->u > static_cast<std::uint64_t>(max)) {
        return std::unexpected(data_error(fmt::format("invalid value: integer `{}`, expected {}", n->u, expected)));
      }
      out = static_cast<std::int64_t>(n->u);
      return {};
    case Number::I64:
      if (n->i < min || n->i > max) {
        return std::unexpected(data_error(fmt::format("invalid value: integer `{}`, expected {}", n->i, expected)));
      }
      out = n->i;
      return {};
    case Number::F64:
      break;
  }
  return std::unexpected(data_error("invalid type: floating point `" + float_text(n->f) + "`, expected " + std::string(expected)));
}

// True means a null was read and passed. On false just whitespace has been skipped, so the caller
// can read the value next; the end of the text also gives false and is left for that read to
// report.
Result<bool> Reader::null_here() {
  auto p = peek_ws();
  if (p && *p == 'n') {
    eat();
    if (auto st = parse_ident("ull"); !st) return std::unexpected(st.error());
    return true;
  }
  return false;
}

// Takes one nesting level, which `end_container` gives back. With 3 levels left, two containers
// open inside each other and the third fails. Callers do this before taking the bracket, so that
// the error points at it.
Status Reader::begin_container() {
  if (--depth_left_ == 0) return std::unexpected(peek_error(Category::Syntax, std::string(kTooDeep)));
  return {};
}

// Call with the opening bracket taken and `first` true, then once before each element. It takes
// the comma between elements and clears `first`. False means the closing bracket is next, still
// unread for `end_array`. In "[,1]" the comma passes here and fails when the element is read.
Result<bool> Reader::next_element(bool& first) {
  auto p = peek_ws();
  if (!p) return std::unexpected(peek_error(Category::Eof, "EOF while parsing a list"));
  if (*p == ']') return false;
  if (*p == ',' && !first) {
    eat();
    p = peek_ws();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error(Category::Syntax, "expected `,` or `]`"));
  }
  if (!p) return std::unexpected(peek_error(Category::Eof, "EOF while parsing a value"));
  if (*p == ']') return std::unexpected(peek_error(Category::Syntax, "trailing comma"));
  return true;
}

// After `next_element` has returned false the bracket is certain to be there. The other branches
// are for a caller that stops before the list does, and turn down what is left over.
Status Reader::end_array() {
  auto p = peek_ws();
  if (!p) return std::unexpected(peek_error(Category::Eof, "EOF while parsing a list"));
  if (*p == ']') {
    eat();
    return {};
  }
  if (*p == ',') {
    eat();
    auto q = peek_ws();
    if (q && *q == ']') return std::unexpected(peek_error(Category::Syntax, "trailing comma"));
    return std::unexpected(peek_error(Category::Syntax, "trailing characters"));
  }
  return std::unexpected(peek_error(Category::Syntax, "trailing characters"));
}

// The object counterpart of `next_element`: call it with the brace taken and `first` true. An
// empty optional means the closing brace is next and unread, whereas a key of "" is an optional
// holding an empty string. The colon is left for `object_colon`.
Result<std::optional<std::string>> Reader::next_key(bool& first) {
  auto p = peek_ws();
  if (!p) return std::unexpected(peek_error(Category::Eof, "EOF while parsing an object"));
  if (*p == '}') return std::optional<std::string>{};
  if (*p == ',' && !first) {
    eat();
    p = peek_ws();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error(Category::Syntax, "expected `,` or `}`"));
  }
  if (!p) return std::unexpected(peek_error(Category::Eof, "EOF while parsing a value"));
  if (*p == '"') {
    eat();
    std::string key;
    // A key is held to the text limit here whether or not `limit_all_` is set, unlike the keys
    // that `skip` passes over.
    if (auto st = parse_text(key, max_text_); !st) return std::unexpected(st.error());
    return std::optional<std::string>(std::move(key));
  }
  if (*p == '}') return std::unexpected(peek_error(Category::Syntax, "trailing comma"));
  return std::unexpected(peek_error(Category::Syntax, "key must be a string"));
}

Status Reader::object_colon() {
  auto p = peek_ws();
  if (!p) return std::unexpected(peek_error(Category::Eof, "EOF while parsing an object"));
  if (*p != ':') return std::unexpected(peek_error(Category::Syntax, "expected `:`"));
  eat();
  return {};
}

Status Reader::end_object() {
  auto p = peek_ws();
  if (!p) return std::unexpected(peek_error(Category::Eof, "EOF while parsing an object"));
  if (*p == '}') {
    eat();
    return {};
  }
  if (*p == ',') return std::unexpected(peek_error(Category::Syntax, "trailing comma"));
  return std::unexpected(peek_error(Category::Syntax, "trailing characters"));
}

// Each turn of the outer loop reads one scalar or opening bracket; the inner loop then closes what
// ends there and moves to where the next value starts. `stack` holds the open brackets, and the
// value is complete when it is empty.
Status Reader::skip() {
  // Iterative, so that a deeply nested value that nobody reads cannot exhaust the stack; its
  // nesting still counts against the same depth limit as a value that is read.
  std::vector<char> stack;
  // Texts are decoded and thrown away rather than merely scanned, so bad escapes and invalid UTF-8
  // are errors in a skipped value too. One buffer serves them all.
  util::BigString scratch;
  const int depth_before = depth_left_;
  // An error return can leave containers open; this gives their levels back on every way out.
  struct RestoreDepth {
    int& depth;
    int before;
    ~RestoreDepth() { depth = before; }
  } restore{depth_left_, depth_before};
  for (;;) {
    auto p = peek_ws();
    if (!p) return std::unexpected(peek_error(Category::Eof, "EOF while parsing a value"));
    bool opened = false;
    switch (*p) {
      case 'n':
        eat();
        if (auto st = parse_ident("ull"); !st) return st;
        break;
      case 't':
        eat();
        if (auto st = parse_ident("rue"); !st) return st;
        break;
      case 'f':
        eat();
        if (auto st = parse_ident("alse"); !st) return st;
        break;
      case '"': {
        eat();
        if (auto st = parse_string(scratch, limit_all_ ? max_text_ : 0); !st) return st;
        break;
      }
      case '[':
      case '{':
        if (auto st = begin_container(); !st) return st;
        eat();
        stack.push_back(*p);
        opened = true;
        break;
      default:
        if (*p == '-' || is_digit(*p)) {
          if (auto n = parse_number(); !n) return std::unexpected(n.error());
        } else {
          return std::unexpected(peek_error(Category::Syntax, "expected value"));
        }
    }
    // After a value (or an opening bracket): find where the next value starts.
    bool first = opened;
    // `first` is true just after an opening bracket, when no comma is due. In "[[1],2]" the inner
    // bracket closes after the 1, the loop goes round for the outer list with `first` false, takes
    // the comma and stops at the 2.
    for (;;) {
      if (stack.empty()) return {};
      char frame = stack.back();
      auto q = peek_ws();
      if (frame == '[') {
        if (!q) return std::unexpected(peek_error(Category::Eof, "EOF while parsing a list"));
        if (*q == ']') {
          eat();
          stack.pop_back();
          end_container();
          // The container that closed is itself a value of the one around it, so a comma or a
          // closing bracket must come next there.
          first = false;
          continue;
        }
        if (!first) {
          if (*q != ',') return std::unexpected(peek_error(Category::Syntax, "expected `,` or `]`"));
          eat();
          auto r = peek_ws();
          if (r && *r == ']') return std::unexpected(peek_error(Category::Syntax, "trailing comma"));
        }
        break;
      }
      if (!q) return std::unexpected(peek_error(Category::Eof, "EOF while parsing an object"));
      if (*q == '}') {
        eat();
        stack.pop_back();
        end_container();
        first = false;
        continue;
      }
      if (!first) {
        if (*q != ',') return std::unexpected(peek_error(Category::Syntax, "expected `,` or `}`"));
        eat();
        q = peek_ws();
        if (!q) return std::unexpected(peek_error(Category::Eof, "EOF while parsing a value"));
        if (*q == '}') return std::unexpected(peek_error(Category::Syntax, "trailing comma"));
      }
      if (*q != '"') return std::unexpected(peek_error(Category::Syntax, "key must be a string"));
      eat();
      if (auto st = parse_string(scratch, limit_all_ ? max_text_ : 0); !st) return st;
      if (auto st = object_colon(); !st) return st;
      break;
    }
  }
}

// Checks the value by skipping it and returns its source text without surrounding whitespace. The
// result is a view into the reader's text, so it must not outlive that text.
Result<std::string_view> Reader::raw() {
  peek_ws();
  std::size_t start = index_;
  if (auto st = skip(); !st) return std::unexpected(st.error());
  return text_.substr(start, index_ - start);
}

// Recursive, with `begin_container` bounding how deep it goes. An error return does not give back
// the levels taken on the way; `rewind` restores them to those of its mark.
Status Reader::parse_any(nlohmann::json& out) {
  auto p = peek_ws();
  if (!p) return std::unexpected(peek_error(Category::Eof, "EOF while parsing a value"));
  switch (*p) {
    case 'n':
      eat();
      if (auto st = parse_ident("ull"); !st) return st;
      out = nullptr;
      return {};
    case 't':
    case 'f': {
      bool b = false;
      if (auto st = read(b); !st) return st;
      out = b;
      return {};
    }
    case '"': {
      eat();
      std::string s;
      // Values read without a fixed type, like skipped ones, are held to the text limit just when
      // `limit_all_` is set.
      if (auto st = parse_text(s, limit_all_ ? max_text_ : 0); !st) return st;
      out = std::move(s);
      return {};
    }
    case '[': {
      if (auto st = begin_container(); !st) return st;
      eat();
      out = nlohmann::json::array();
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        nlohmann::json item;
        if (auto st = parse_any(item); !st) return st;
        out.push_back(std::move(item));
      }
      end_container();
      return end_array();
    }
    case '{': {
      if (auto st = begin_container(); !st) return st;
      eat();
      out = nlohmann::json::object();
      bool first = true;
      for (;;) {
        auto key = next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        if (auto st = object_colon(); !st) return st;
        nlohmann::json item;
        if (auto st = parse_any(item); !st) return st;
        // When a key is repeated, the last value replaces the earlier ones.
        out[**key] = std::move(item);
      }
      end_container();
      return end_object();
    }
    default:
      if (*p == '-' || is_digit(*p)) {
        auto n = parse_number();
        if (!n) return std::unexpected(n.error());
        if (n->kind == Number::U64) {
          out = n->u;
        } else if (n->kind == Number::I64) {
          out = n->i;
        } else {
          out = n->f;
        }
        return {};
      }
      return std::unexpected(peek_error(Category::Syntax, "expected value"));
  }
}

Status Reader::read(nlohmann::json& out) { return parse_any(out); }

// Uses its own stack instead of recursion, so deep values cannot exhaust the call stack. Scalars
// add no level, while empty containers do: with `levels` 1, [1] passes and [[1]] is too deep. With
// 0, any list or object is.
bool nested_deeper_than(const nlohmann::json& value, std::size_t levels) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    if (depth + 1 > levels) return true;
    for (const auto& child : *v) stack.emplace_back(&child, depth + 1);
  }
  return false;
}

// In these four functions, bytes that are not valid UTF-8 are written as the replacement
// character; the library's default handling would throw instead.
std::string pretty(const nlohmann::ordered_json& v) { return v.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace); }
std::string pretty(const nlohmann::json& v) { return v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace); }
// An indent of -1 puts everything on one line without added spaces.
std::string compact(const nlohmann::ordered_json& v) { return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace); }
std::string compact(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

namespace {

// As `dump` writes its text, into a string of another allocator.
template <class Json>
void dump_into(util::BigString& out, const Json& v) {
  out.clear();
  // Uses the library's `detail` namespace, which is not part of its public interface, so check
  // this call when the library is upgraded. The error handler must stay the same as in `compact`
  // for the two to give equal text.
  nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter<char, util::BigString>(out), ' ',
                                       Json::error_handler_t::replace);
  // The arguments ask for no pretty printing, no escaping of non-ASCII characters and no indent,
  // matching `compact`.
  s.dump(v, false, false, 0);
}

}  // namespace

// Replaces what `out` held; a caller can pass the same buffer again for the next value.
void compact_into(util::BigString& out, const nlohmann::ordered_json& v) { dump_into(out, v); }
void compact_into(util::BigString& out, const nlohmann::json& v) { dump_into(out, v); }

}  // namespace vestrel::json
