// The peer protocol's bytes: the exact request form, refusal of header injection through the
// address or the secret, and the split of replies (tables of good and malformed ones).
#include <gtest/gtest.h>

#include "ha/peer/protocol.hpp"
#include "util/json.hpp"

namespace vestrel::peer {
namespace {

// Checks the pure byte-level half of the peer exchange, with no sockets: building a request,
// splitting a reply into status and body, and turning that body into JSON. Each step reports
// failure in its return value, and the tables pin which odd inputs are tolerated and which are
// refused. Requests are compared whole, so a change in header order or spacing fails here.
TEST(PeerProtocol, RequestBytesAreFixed) {
  EXPECT_EQ(*format_request("127.0.0.1:9", "GET", "/peer/heartbeat", "s3cret", ""),
            "GET /peer/heartbeat HTTP/1.1\r\nHost: 127.0.0.1:9\r\nConnection: close\r\nx-peer-secret: s3cret\r\n"
            "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n");
  // An empty secret still sends its header, with nothing after the space.
  EXPECT_EQ(*format_request("h:1", "POST", "/peer/demote", "", "{}"),
            "POST /peer/demote HTTP/1.1\r\nHost: h:1\r\nConnection: close\r\nx-peer-secret: \r\n"
            "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
}

TEST(PeerProtocol, ControlCharactersInAddressOrSecretAreRefused) {
  // The explicit length 3 keeps the NUL inside the secret; built from the bare literal, the string
  // would end at "s". Tab and DEL are refused as well as CR and LF.
  for (auto [host, secret] : std::vector<std::pair<std::string, std::string>>{
           {"h:1\r\nX: 1", "s"}, {"h:1", "s\nX: 1"}, {"h:1", std::string("s\0t", 3)}, {"h\t:1", "s"}, {"h:1", "s\x7f"}}) {
    auto r = format_request(host, "GET", "/peer/heartbeat", secret, "");
    ASSERT_FALSE(r) << host << " / " << secret;
    EXPECT_EQ(r.error().message(), "invalid header value");
  }
}

TEST(PeerProtocol, SplitResponse) {
  struct Case {
    std::string bytes;
    std::optional<std::uint16_t> status;
    std::string body;
  };
  // The head ends at the first blank line, so a later one stays in the body, as in the 65535 row.
  // That row is also the largest status 16 bits can hold. The reason phrase may be missing, but
  // the blank line may not.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 200, "{}"},
      {"HTTP/1.1 +204 X\r\n\r\n{}", 204, "{}"},
      {"HTTP/1.1 401\r\n\r\n", 401, ""},
      {"HTTP/1.1 65535 Big\r\n\r\nx\r\n\r\ny", 65535, "x\r\n\r\ny"},
      {"HTTP/1.1 200 OK\n\n{}", std::nullopt, ""},  // LF-only line ends
      {"HTTP/1.1 OK\r\n\r\n", std::nullopt, ""},
      {"HTTP/1.1 70000 X\r\n\r\n", std::nullopt, ""},
      {"HTTP/1.1\r\n\r\n", std::nullopt, ""},
      {"HTTP/1.1 -1 X\r\n\r\n", std::nullopt, ""},
      {"HTTP/1.1 2x0 X\r\n\r\n", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"HTTP/1.1 200 OK\r\nA: b", std::nullopt, ""},
      {"HTTP/1.1 200 \xff\r\n\r\n", std::nullopt, ""},  // status line not UTF-8
  };
  for (const auto& c : cases) {
    auto r = split_response(c.bytes);
    ASSERT_EQ(r.has_value(), c.status.has_value()) << c.bytes;
    if (!r) continue;
    EXPECT_EQ(r->status, *c.status) << c.bytes;
    EXPECT_EQ(r->body, c.body) << c.bytes;
  }
}

TEST(PeerProtocol, ReplyBodiesAreReadWithTheRequestDepthLimit) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // One level under the limit, which must parse; the row that wraps it in two more arrays reaches
  // kMaxDepth + 1 and must fail.
  const std::string limit = std::string(json::kMaxDepth - 1, '[') + std::string(json::kMaxDepth - 1, ']');
  struct Case {
    std::string body;
    std::optional<std::string> value;  // compact form; nothing: the exchange fails
  };
  // Empty, blank or unparsable text gives null and is no error; only excess depth fails the
  // exchange. The first row's keys come back sorted, since the JSON library orders object keys.
  const std::vector<Case> cases = {
      {R"({"state":"active","generation":3})", R"({"generation":3,"state":"active"})"},
      {" \r\n", "null"},
      {"", "null"},
      {limit, limit},
      {"[[" + limit + "]]", std::nullopt},
      {deep, std::nullopt},
      {"unauthorized", "null"},
      {"{} x", "null"},
      {deep.substr(0, 50'000), std::nullopt},  // cut short, and too deep before that shows
  };
  for (const auto& c : cases) {
    auto v = reply_value(c.body);
    ASSERT_EQ(v.has_value(), c.value.has_value()) << c.body.substr(0, 40);
    if (v) {
      EXPECT_EQ(v->dump(), *c.value);
    } else {
      EXPECT_EQ(v.error().kind, PeerError::Kind::InvalidData);
      EXPECT_EQ(v.error().message(), "peer reply nested too deep");
    }
  }
}

}  // namespace
}  // namespace vestrel::peer
