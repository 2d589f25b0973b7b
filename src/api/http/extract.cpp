// Request records from JSON bodies and query strings.
#include "api/http/extract.hpp"

#include <fmt/format.h>

#include "api/http/errors.hpp"
#include "util/text.hpp"
#include "util/text_limit.hpp"
#include "util/utf8.hpp"

namespace vestrel::api {

namespace {

// Turns the raw parts of a request into checked values or a ready refusal. For a body, the content
// type is taken apart and compared, and a reader error becomes 400 or 422 by its category. For a
// query, the string is cut into decoded pairs, and the two integer parsers check a text against
// bounds the caller gives. Nothing here keeps state between calls, and a fault is returned as a
// response or message, not thrown.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// An empty text is no token, which is what refuses "/json" and "application/".
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Percent escapes are decoded before the UTF-8 repair, because an escape such as %FF can itself
// produce an invalid byte.
std::string form_decode(std::string_view s) { return util::lossy_utf8(util::percent_decode(s, true)); }

}  // namespace

bool is_json_content_type(const Request& req) {
  auto ct = req.headers.get("content-type");
  if (!ct) return false;
  for (char c : *ct) {
    const auto u = static_cast<unsigned char>(c);
    // Covers the whole header value, so a bad byte in a parameter refuses it too.
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return false;
  }
  std::string_view essence = *ct;
  // Parameters are cut off first: "application/json; charset=utf-8" leaves "application/json".
  if (auto semi = essence.find(';'); semi != std::string_view::npos) essence = essence.substr(0, semi);
  essence = trim_ows(essence);
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return false;
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  // Needs at least one character before the suffix: "problem+json" passes, a bare "+json" with its
  // 5 characters does not.
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

Response unsupported_media_type() { return Response::text(415, "Expected request with `Content-Type: application/json`"); }

Response body_too_large() { return Response::text(413, "Failed to buffer the request body: length limit exceeded"); }

Response body_unreadable(std::string_view transport_error) {
  return Response::text(400, "Failed to buffer the request body: " + std::string(transport_error));
}

Response json_refusal(const json::Error& error) {
  // Tested ahead of is_data, so a text over the limit gets 400 whatever is_data answers for it.
  if (error.category == json::Category::Limit)
    return Response::text(400, "Failed to deserialize the JSON body into the target type: " + error.to_string());
  if (error.is_data())
    return Response::text(422, "Failed to deserialize the JSON body into the target type: " + error.to_string());
  // Syntax faults name their position only; the member path belongs to shape faults.
  json::Error bare = error;
  bare.path.clear();
  return Response::text(400, "Failed to parse the request body as JSON: " + bare.to_string());
}

std::optional<Response> refuse_names(std::initializer_list<NamedText> texts) {
  if (auto fault = util::names_fault(texts)) return error_reply(400, *fault);
  return std::nullopt;
}

// Stops at the first faulty item and names its zero-based index, so a fault in the second value
// reads "member[1]: ...".
std::optional<Response> refuse_name_list(std::string_view member, const std::vector<std::string>& values, bool comma_free) {
  for (std::size_t i = 0; i < values.size(); ++i)
    if (auto fault = util::name_fault(values[i], comma_free))
      return error_reply(400, fmt::format("{}[{}]: {}", member, i, *fault));
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> decode_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // Without a further '&' the rest becomes empty, which ends the loop after this piece.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first '=' separates: "k=a=b" gives "k" and "a=b", while "k" alone gets an empty
    // value.
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    // Decoding comes after the splitting, so an escaped %26 or %3D stays part of its name or
    // value. Repeated names are all kept.
    out.emplace_back(form_decode(name), form_decode(value));
  }
  return out;
}

std::expected<std::uint64_t, std::string> parse_query_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  // One plus sign is allowed: "+7" is 7, but "++7" and "-7" fail in the loop as invalid digits.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  // Digit by digit, as the standard parser does: the first fault found is the one reported.
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v cannot overflow. With max 255 and v 25, digit 5 passes (250 /
    // 10 = 25) and digit 6 is refused (249 / 10 = 24). The unsigned subtraction needs max to be at
    // least 9.
    if (v > (max - d) / 10) return std::unexpected(std::string("number too large to fit in target type"));
    v = v * 10 + d;
  }
  return v;
}

std::expected<std::int64_t, std::string> parse_query_signed(std::string_view text, std::int64_t min, std::int64_t max) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  // Accumulate the magnitude and compare it with the bound of its sign.
  const std::uint64_t bound =
      negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max);
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (bound - d) / 10)
      return std::unexpected(std::string(negative ? "number too small to fit in target type"
                                                  : "number too large to fit in target type"));
    v = v * 10 + d;
  }
  // The magnitude of the lowest value has no positive counterpart, so one is taken off before the
  // cast and again after negating: for min -128, v 128 becomes -127 - 1. Zero is handled apart
  // because v - 1 would wrap.
  if (negative) return v == 0 ? 0 : -static_cast<std::int64_t>(v - 1) - 1;
  return static_cast<std::int64_t>(v);
}

}  // namespace vestrel::api
