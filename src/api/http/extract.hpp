// Reading request records: a JSON body through the strict JSON reader and a query string,
// each refused with the frame's own status and plain-text message.
#pragma once
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/http/messages.hpp"
#include "util/json.hpp"
#include "util/text_limit.hpp"

namespace vestrel::api {

// Whether the request's content type is "application/json" or another application type with
// the suffix "+json" (case ignored, parameters allowed, visible ASCII and tabs only).
bool is_json_content_type(const Request& req);

// 415 "Expected request with `Content-Type: application/json`".
Response unsupported_media_type();
// 413 "Failed to buffer the request body: length limit exceeded".
Response body_too_large();
// 400 "Failed to buffer the request body: " and the transport's error text.
Response body_unreadable(std::string_view transport_error);

// The refusal for a JSON reader error: a syntax or EOF error is 400 "Failed to parse the request
// body as JSON: ...", a data error 422 "Failed to deserialize the JSON body into the target
// type: ..." led by the member path; a text over the length limit is 400 with the same lead.
Response json_refusal(const json::Error& error);

// Reads the body of `req` as T. The body is expected to be already read and bound by the
// route's body limit (the router does both); the content type is checked here again so that a
// direct call refuses exactly as the router does. Leading white space is skipped; anything but
// white space after the first complete JSON value is refused (400 "trailing characters"), so a
// body cut or glued by mistake changes nothing. Every text of the body, in members the record
// does not read too, is held to the length limit. Every record of a body is read from an object
// only: an array, text or number where one stands is 422 "invalid type".
template <class T>
std::expected<T, Response> read_json(const Request& req) {
  if (!is_json_content_type(req)) return std::unexpected(unsupported_media_type());
  auto parsed = json::parse<T>(req.body, {.track_path = true, .limit_every_text = true, .positional_records = false});
  if (!parsed) return std::unexpected(json_refusal(parsed.error()));
  return std::move(*parsed);
}

// ---- names in a request ---------------------------------------------------------------------

// One text of a request that names something (see util::NamedText).
using NamedText = util::NamedText;

// 400 {"error":"<member>: <fault>"} for the first text that breaks the rule of
// util::name_fault (length, control characters, commas where asked); none when all pass.
std::optional<Response> refuse_names(std::initializer_list<NamedText> texts);
// The same for each item of a list, named "<member>[<index>]".
std::optional<Response> refuse_name_list(std::string_view member, const std::vector<std::string>& values,
                                         bool comma_free = false);

// ---- query strings ------------------------------------------------------------------------

// The pairs of a query string, form-decoded ("+" is a space, percent escapes decoded, invalid
// UTF-8 replaced), in order.
std::vector<std::pair<std::string, std::string>> decode_query(std::string_view query);

// Parses an integer as a query value, with the messages of the standard integer parser:
// "cannot parse integer from empty string", "invalid digit found in string", "number too
// large to fit in target type", "number too small to fit in target type".
std::expected<std::uint64_t, std::string> parse_query_unsigned(std::string_view text, std::uint64_t max);
std::expected<std::int64_t, std::string> parse_query_signed(std::string_view text, std::int64_t min, std::int64_t max);

// How one member of a query record is read: texts, booleans and integers, each possibly
// optional. An absent required member is "missing field `key`"; a member given twice is
// "duplicate field `key`"; unknown keys are ignored.
template <class T, class M>
struct QueryField {
  std::string_view key;
  M T::*member;
};
template <class T, class M>
QueryField<T, M> query_field(std::string_view key, M T::*member) {
  return {key, member};
}

namespace detail {

template <class M>
struct QueryValue {
  static constexpr bool optional = false;
  using Inner = M;
};
template <class M>
struct QueryValue<std::optional<M>> {
  static constexpr bool optional = true;
  using Inner = M;
};

template <class V>
std::expected<void, std::string> parse_query_value(std::string_view text, V& out) {
  if constexpr (std::is_same_v<V, std::string>) {
    out = std::string(text);
    return {};
  } else if constexpr (std::is_same_v<V, bool>) {
    if (text == "true") {
      out = true;
    } else if (text == "false") {
      out = false;
    } else {
      return std::unexpected(std::string("provided string was not `true` or `false`"));
    }
    return {};
  } else if constexpr (std::is_unsigned_v<V>) {
    auto v = parse_query_unsigned(text, std::numeric_limits<V>::max());
    if (!v) return std::unexpected(std::move(v.error()));
    out = static_cast<V>(*v);
    return {};
  } else {
    static_assert(std::is_signed_v<V>, "query members are texts, booleans or integers");
    auto v = parse_query_signed(text, std::numeric_limits<V>::min(), std::numeric_limits<V>::max());
    if (!v) return std::unexpected(std::move(v.error()));
    out = static_cast<V>(*v);
    return {};
  }
}

}  // namespace detail

// Reads the query string into `out` member by member; the message of the first fault.
template <class T, class... M>
std::expected<void, std::string> read_query_record(std::string_view query, T& out, const QueryField<T, M>&... fields) {
  constexpr std::size_t N = sizeof...(M);
  bool seen[N > 0 ? N : 1] = {};
  std::optional<std::string> fault;
  for (const auto& [key, value] : decode_query(query)) {
    std::size_t i = 0;
    auto one = [&](const auto& f) {
      const std::size_t idx = i++;
      if (fault || f.key != key) return;
      if (seen[idx]) {
        fault = "duplicate field `" + std::string(f.key) + "`";
        return;
      }
      seen[idx] = true;
      using Member = std::remove_reference_t<decltype(out.*(f.member))>;
      using Inner = typename detail::QueryValue<Member>::Inner;
      Inner v{};
      if (auto st = detail::parse_query_value(value, v); !st) {
        fault = std::move(st.error());
        return;
      }
      out.*(f.member) = std::move(v);
    };
    (one(fields), ...);
    if (fault) return std::unexpected(std::move(*fault));
  }
  std::size_t i = 0;
  auto missing = [&](const auto& f) {
    const std::size_t idx = i++;
    using Member = std::remove_reference_t<decltype(out.*(f.member))>;
    if (!fault && !seen[idx] && !detail::QueryValue<Member>::optional) fault = "missing field `" + std::string(f.key) + "`";
  };
  (missing(fields), ...);
  if (fault) return std::unexpected(std::move(*fault));
  return {};
}

// Reads the query string of `req` as T, which provides the ADL function
// `std::expected<void, std::string> query_read(std::string_view query, T& out)` (usually one
// call of `read_query_record`). A query that does not fit answers 400 "Failed to deserialize
// query string: " and the reader's message. A request without a query reads as an empty one.
template <class T>
std::expected<T, Response> read_query(const Request& req) {
  T out{};
  if (auto st = query_read(std::string_view(req.query), out); !st)
    return std::unexpected(Response::text(400, "Failed to deserialize query string: " + st.error()));
  return out;
}

}  // namespace vestrel::api
