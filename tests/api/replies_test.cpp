// The frame's own replies, called directly: role gates, error replies of the engine, the
// JSON content-type rule and the query-string reader.
#include <gtest/gtest.h>

#include "api/http/errors.hpp"
#include "api/http/extract.hpp"
#include "api/http/gates.hpp"

namespace vestrel::api {
namespace {

// A gate returns nothing when the caller may pass and the finished refusal otherwise. The table
// runs both gates against no caller and against each of the three roles used here.
TEST(ApiGates, RefuseMissingCallersAndTooLowRoles) {
  struct Case {
    std::optional<auth::Role> role;
    bool admin_gate;
    unsigned status;  // 0: passes
    std::string body;
  };
  // The "need" value names the role the gate asks for, not the one the caller has: an Operator at
  // the admin gate is told "admin".
  const std::string need_operator = R"({"error":"forbidden","need":"operator"})";
  const std::string need_admin = R"({"error":"forbidden","need":"admin"})";
  const Case cases[] = {
      {std::nullopt, false, 401, "unauthorized"},
      {std::nullopt, true, 401, "unauthorized"},
      {auth::Role::Viewer, false, 403, need_operator},
      {auth::Role::Operator, false, 0, ""},
      {auth::Role::Admin, false, 0, ""},
      {auth::Role::Viewer, true, 403, need_admin},
      {auth::Role::Operator, true, 403, need_admin},
      {auth::Role::Admin, true, 0, ""},
  };
  for (const auto& c : cases) {
    Request req;
    // Without a role the request keeps no caller at all, which gives 401 and not 403.
    if (c.role) req.caller = Caller{"someone", *c.role};
    auto r = c.admin_gate ? require_admin(req) : require_operator(req);
    SCOPED_TRACE(std::string(c.admin_gate ? "admin gate, " : "operator gate, ") +
                 (c.role ? std::string(auth::role_name(*c.role)) : "no caller"));
    // A pass has no reply to look into, so the loop must move on before r is dereferenced.
    if (c.status == 0) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    // The 401 is plain text, while the 403 carries JSON.
    EXPECT_EQ(r->headers.get("content-type"), c.status == 401 ? "text/plain; charset=utf-8" : "application/json");
  }
}

TEST(ApiErrors, EveryEngineErrorHasItsStatusAndMessage) {
  using ndi::NdiError;
  struct Case {
    NdiError error;
    unsigned status;
    std::string body;
  };
  // Each kind puts its own prefix before the message, except feature_disabled, which takes no
  // text. The status alone does not identify the kind: unavailable and feature_disabled both give
  // 503.
  const Case cases[] = {
      {NdiError::runtime("init failed"), 500, R"({"error":"ndi runtime error: init failed"})"},
      {NdiError::not_found("destination \"A\""), 404, R"({"error":"not found: destination \"A\""})"},
      {NdiError::rejected("busy"), 409, R"({"error":"rejected: busy"})"},
      {NdiError::unavailable("no engine"), 503, R"({"error":"unavailable: no engine"})"},
      {NdiError::feature_disabled(), 503, R"({"error":"ndi feature disabled in this build"})"},
      {NdiError::not_implemented("bank"), 501, R"({"error":"not implemented: bank"})"},
      // Quotes, backslashes and control characters are escaped; other characters stay UTF-8.
      {NdiError::rejected("a\\b \"c\"\n\x01 Zürich"), 409, "{\"error\":\"rejected: a\\\\b \\\"c\\\"\\n\\u0001 Zürich\"}"},
  };
  for (const auto& c : cases) {
    Response r = ndi_err(c.error);
    EXPECT_EQ(r.status, c.status) << c.error.debug();
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
  }
}

// A local error type is enough here: error_reply_for works with a kind and a message(), and the
// status comes from the function passed in.
TEST(ApiErrors, StoreErrorsMapThroughTheirOwnStatusTable) {
  struct StoreError {
    enum class Kind { Invalid, TooMany } kind;
    std::string message() const { return kind == Kind::Invalid ? "invalid: too many routes (max 256)" : "too many"; }
  };
  auto status = [](StoreError::Kind k) -> unsigned { return k == StoreError::Kind::Invalid ? 400 : 409; };
  Response invalid = error_reply_for(StoreError{StoreError::Kind::Invalid}, status);
  EXPECT_EQ(invalid.status, 400u);
  // The j delimiter is needed because the message ends in a parenthesis followed by a quote, which
  // would end a plain raw string.
  EXPECT_EQ(invalid.body, R"j({"error":"invalid: too many routes (max 256)"})j");
  EXPECT_EQ(error_reply_for(StoreError{StoreError::Kind::TooMany}, status).status, 409u);
}

TEST(ApiExtract, JsonContentTypes) {
  struct Case {
    std::optional<std::string> type;
    bool json;
  };
  // Case, parameters after the semicolon and outer spaces do not matter. A +json suffix counts
  // only with a name before it, so "application/+json" fails, as does text/json. A control or
  // non-ASCII byte makes the value invalid even after a correct type.
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {"application/problem+JSON;q=1", true},
      {" application/json ", true},
      {std::nullopt, false},
      {"", false},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/+json", false},
      {"application/json\x01", false},
      {"application/json\xc3\xa9", false},
      {"application", false},
      {"application/ json", false},
  };
  for (const auto& c : cases) {
    Request req;
    // The header is added only when the case has one, which keeps a missing header apart from an
    // empty one.
    if (c.type) req.headers.add("content-type", *c.type);
    EXPECT_EQ(is_json_content_type(req), c.json) << (c.type ? *c.type : "(none)");
  }
}

// The member types set the rules: the plain string is required, the optional ones may be absent,
// and the integer widths give the accepted ranges.
struct AudioQuery {
  std::string receiver_uuid;
  std::optional<std::uint16_t> port;
  std::optional<std::int32_t> gain;
  std::optional<bool> mute;
};
// Ties each query name to its member. A new member needs a query_field here as well, or its name
// is treated like an unknown one.
std::expected<void, std::string> query_read(std::string_view q, AudioQuery& out) {
  return read_query_record(q, out, query_field("receiver_uuid", &AudioQuery::receiver_uuid),
                           query_field("port", &AudioQuery::port), query_field("gain", &AudioQuery::gain),
                           query_field("mute", &AudioQuery::mute));
}

TEST(ApiExtract, QueryStringsAreReadOrRefusedWithTheReadersMessage) {
  Request req;
  // Both %20 and + decode to a space, while %2B decodes to a real plus sign, so port is read from
  // "+8080" and gives 8080. The name "other" belongs to no field and is ignored, even when
  // repeated.
  req.query = "receiver_uuid=a%20b+c&port=%2B8080&other=1&other=2&gain=-5&mute=true";
  auto ok = read_query<AudioQuery>(req);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->receiver_uuid, "a b c");
  EXPECT_EQ(ok->port, 8080);
  EXPECT_EQ(ok->gain, -5);
  EXPECT_EQ(ok->mute, true);

  req.query = "receiver_uuid=x";
  ok = read_query<AudioQuery>(req);
  ASSERT_TRUE(ok);
  // The port of the previous query does not carry over; an absent optional field stays empty.
  EXPECT_FALSE(ok->port);

  // Digits are checked from left to right: 9999999x passes 65535 at its fifth digit, so it is too
  // large before the x is seen. That case also lacks receiver_uuid, yet the port error is the one
  // reported. For the unsigned port the minus of -1 is an invalid digit, while gain accepts a sign
  // and fails one below its 32-bit minimum.
  const std::pair<std::string, std::string> refused[] = {
      {"", "missing field `receiver_uuid`"},
      {"port=80", "missing field `receiver_uuid`"},
      {"receiver_uuid=a&receiver_uuid=b", "duplicate field `receiver_uuid`"},
      {"receiver_uuid=a&port=", "cannot parse integer from empty string"},
      {"receiver_uuid=a&port=8o", "invalid digit found in string"},
      {"receiver_uuid=a&port=-1", "invalid digit found in string"},
      {"receiver_uuid=a&port=65536", "number too large to fit in target type"},
      {"port=9999999x", "number too large to fit in target type"},
      {"receiver_uuid=a&gain=-2147483649", "number too small to fit in target type"},
      {"receiver_uuid=a&mute=yes", "provided string was not `true` or `false`"},
  };
  for (const auto& [query, message] : refused) {
    req.query = query;
    auto r = read_query<AudioQuery>(req);
    ASSERT_FALSE(r) << query;
    // The error is a complete reply, ready to send, with the reader's message after a fixed
    // prefix.
    EXPECT_EQ(r.error().status, 400u);
    EXPECT_EQ(r.error().body, "Failed to deserialize query string: " + message) << query;
    EXPECT_EQ(r.error().headers.get("content-type"), "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace vestrel::api
