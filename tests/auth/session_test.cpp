// Session tokens, the API token, the credential decision of each mode and the cookie texts.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "auth/state.hpp"

namespace vestrel::auth {
namespace {

// The wall clock of the fixtures starts here. With a lifetime of 43200 seconds, a token issued now
// ends at 1700000000 + 43200 = 1700043200, the number written into the hand-made payloads below.
constexpr std::uint64_t kIssuedAt = 1700000000;
// What issue_session("alice") has to return at kIssuedAt under the fixture's secret. Comparing
// against a fixed text catches a change that alters issuing and checking in the same way, which a
// round trip would let through.
constexpr std::string_view kVector =
    "YWxpY2V8MTcwMDA0MzIwMA.ccf290ba81e983cf861c436efd90bf30816a816665ff8dc037787d01f28e7fa0";

// States made by one fixture share its clock, so a single store() moves the time for them
// together. The tests change the time in this way and do not sleep.
struct Fixture {
  std::shared_ptr<std::atomic<std::uint64_t>> wall = std::make_shared<std::atomic<std::uint64_t>>(kIssuedAt);

  // The user map passed on is empty. The session tests still accept "alice", so a session check
  // rests on the signature and the expiry and not on a lookup of the name.
  std::shared_ptr<AuthState> make(AuthMode mode, std::optional<std::string> api_token = std::nullopt,
                                  std::string secret = "s3cret") {
    Clocks clocks;
    // The lambda holds its own shared_ptr to the counter, so a state that outlives the fixture
    // still reads a live clock. Just the wall clock is replaced; whatever else Clocks holds keeps
    // its default.
    clocks.wall = [w = wall] { return w->load(); };
    return AuthState::create(mode, std::move(api_token), {}, std::move(secret), std::move(clocks));
  }
};

// A token with an arbitrary payload text, correctly signed.
std::string signed_token(std::string_view payload_text, std::string_view secret = "s3cret") {
  std::string payload = base64url_encode(payload_text);
  // The signature covers the encoded payload, not the text inside it. Signing payload_text here
  // would make the refusals below come from the signature check instead of the step they are meant
  // to reach.
  auto mac = *HmacSha256(secret).mac(payload);
  std::string out = payload + ".";
  // Two digits per byte, zero-padded, so the 32 bytes give 64 digits; a byte of 10 has to read
  // "0a", not "a".
  for (unsigned char b : mac) out += fmt::format("{:02x}", b);
  return out;
}

TEST(SessionToken, KnownVectorAndExpiry) {
  Fixture f;
  auto st = f.make(AuthMode::UsersFile);
  // An exact comparison works because the token depends on nothing but name, time and secret;
  // there is no random part.
  EXPECT_EQ(st->issue_session("alice"), kVector);

  // The last second in which the token holds: 1700043200 - 1.
  f.wall->store(1700043199);
  EXPECT_TRUE(st->verify_session(kVector));
  EXPECT_EQ(st->session_subject(kVector), "alice");
  f.wall->store(1700043200);  // issued at T, refused from T + 43200 on
  EXPECT_FALSE(st->verify_session(kVector));
  EXPECT_EQ(st->session_subject(kVector), std::nullopt);

  // Signed with another secret: refused; the same secret in another state: accepted.
  f.wall->store(kIssuedAt);
  EXPECT_FALSE(f.make(AuthMode::UsersFile, std::nullopt, "other")->verify_session(kVector));
  // The accepting state did not issue this token, so no list of open sessions is consulted and a
  // restart with the same secret keeps users signed in.
  EXPECT_TRUE(f.make(AuthMode::UsersFile)->verify_session(kVector));
}

// The clock stays at kIssuedAt throughout, so no case is refused for being out of date. The cases
// built with signed_token() carry a matching signature, apart from the "other secret" one, and so
// reach the checks of the payload text.
TEST(SessionToken, EveryRefusalStep) {
  Fixture f;
  auto st = f.make(AuthMode::UsersFile);
  const std::string good(kVector);
  const std::string payload = good.substr(0, good.find('.'));
  const std::string sig = good.substr(good.find('.') + 1);
  std::string upper = sig;
  // std::toupper is undefined for negative values, hence the detour through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string flipped_payload = good;
  // The replacement differs from the old character whichever that was, and stays within the
  // Base64url alphabet. The token is still well formed, so the signature has to catch it.
  flipped_payload[2] = flipped_payload[2] == 'x' ? 'y' : 'x';
  std::string flipped_sig = good;
  flipped_sig.back() = flipped_sig.back() == '0' ? '1' : '0';

  struct Case {
    std::string token;
    bool valid;
    const char* what;
  };
  // A digest has 64 digits, so 62, 63 and 65 probe both sides of that length, the odd ones with
  // half a byte. 18446744073709551615 is the largest 64-bit value and is accepted; one more must
  // be refused, not wrap round to a small number.
  const Case cases[] = {
      {good, true, "as issued"},
      {payload + "." + upper, true, "upper-case signature"},
      {flipped_payload, false, "payload changed"},
      {flipped_sig, false, "signature digit changed"},
      {payload + "." + sig.substr(0, 62), false, "62 digits"},
      {payload + "." + sig.substr(0, 63), false, "63 digits"},
      {payload + "." + sig + "0", false, "65 digits"},
      {payload + "." + sig.substr(0, 63) + "g", false, "not hex"},
      {payload + sig, false, "no dot"},
      {"", false, "empty"},
      {"." + sig, false, "empty payload"},
      {signed_token("alice1700043200"), false, "no bar"},
      {signed_token("alice|soon"), false, "expiry not a number"},
      {signed_token("alice|"), false, "empty expiry"},
      {signed_token("alice|+1700043200"), false, "signed expiry"},
      {signed_token("alice|18446744073709551616"), false, "expiry beyond 64 bits"},
      {signed_token("alice|18446744073709551615"), true, "largest expiry"},
      {signed_token("\xff\xfe|1700043200"), false, "not UTF-8"},
      {signed_token("bad|1700043200", "other"), false, "other secret"},
  };
  for (const auto& c : cases) EXPECT_EQ(st->verify_session(c.token), c.valid) << c.what << ": " << c.token;

  // A payload that is not Base64 but carries a valid signature over its text.
  auto sign_raw = [](std::string_view raw) {
    // Signs the text as it stands, without encoding it first, so the signature matches and just
    // the decoding of the payload can refuse the token.
    auto mac = *HmacSha256("s3cret").mac(raw);
    std::string out = std::string(raw) + ".";
    for (unsigned char b : mac) out += fmt::format("{:02x}", b);
    return out;
  };
  EXPECT_FALSE(st->verify_session(sign_raw("YWxp=ZQ")));
  EXPECT_FALSE(st->verify_session(sign_raw("YWxpY2V8MTcwMDA0MzIwMA==")));
  // Shows that sign_raw() builds acceptable tokens; without this line the two refusals above could
  // come from a mistake in the helper.
  EXPECT_TRUE(st->verify_session(sign_raw(payload)));

  // The name is everything before the last bar.
  EXPECT_EQ(st->session_subject(signed_token("a|b|1700043200")), "a|b");
  // Issuing does not escape the bar: the payload becomes "x|y|1700043200", and splitting at the
  // last bar gives the name back whole.
  EXPECT_EQ(st->session_subject(st->issue_session("x|y")), "x|y");
}

TEST(SessionToken, NoSecretNoSessions) {
  Fixture f;
  auto st = f.make(AuthMode::UsersFile, std::nullopt, "");
  EXPECT_FALSE(st->verify_session(st->issue_session("alice")));
  EXPECT_FALSE(st->verify_session(signed_token("alice|1700043200", "")));
}

TEST(Hmac, MatchesOpenSslForEveryKeyLength) {
  // HMAC-SHA256 pads keys shorter than the 64-byte block and hashes longer ones first, so 63, 64
  // and 65 sit around the point where the treatment changes.
  for (std::size_t len : {0u, 6u, 63u, 64u, 65u, 200u}) {
    std::string key(len, '\0');
    // Neighbouring bytes differ, so a shortened or shifted key shows up. At i = 73 the value is
    // 512, which becomes a NUL byte: the 200-byte key also proves that the key is not cut off
    // there.
    for (std::size_t i = 0; i < len; ++i) key[i] = static_cast<char>(i * 7 + 1);
    const std::string data = "the payload";
    unsigned char want[32];
    std::size_t want_len = 0;
    // A null result means OpenSSL failed and want was not filled, so the test stops before
    // comparing it.
    ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                        reinterpret_cast<const unsigned char*>(data.data()), data.size(), want, sizeof want, &want_len),
              nullptr);
    auto got = HmacSha256(key).mac(data);
    ASSERT_TRUE(got);
    EXPECT_EQ(0, std::memcmp(got->data(), want, 32)) << "key length " << len;
  }
}

TEST(Base64Url, RoundTripsAndRefusesOtherForms) {
  // Lengths 0 to 5 cover the three possible remainders of a division by 3, where the encoded tail
  // differs; the last entry adds bytes outside ASCII.
  for (std::string_view s : {"", "a", "ab", "abc", "abcd", "abcde", "\xff\xfe\xfd"}) {
    auto enc = base64url_encode(s);
    EXPECT_EQ(enc.find('='), std::string::npos);
    EXPECT_EQ(base64url_decode(enc), std::string(s)) << enc;
  }
  // The 16 bits, filled up to 18, split into 62, 63 and 60. The first two are where the URL
  // alphabet has "-" and "_" in place of "+" and "/".
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  // In order: padding, the ordinary alphabet, a lone character that cannot hold a byte, leftover
  // bits that are not zero, and a blank. Refusing "YR" leaves "YQ" as the one spelling of its
  // byte.
  for (std::string_view bad : {"YQ==", "a+b/", "Y", "YR", "Y Q"}) EXPECT_EQ(base64url_decode(bad), std::nullopt) << bad;
}

TEST(Credentials, EachModeAcceptsItsOwn) {
  Fixture f;
  auto none = f.make(AuthMode::None);
  auto token = f.make(AuthMode::Token, "tok-123");
  // This state also holds the API token, so the refusals of "tok-123" below show that the mode
  // decides, not whether a token is configured.
  auto users = f.make(AuthMode::UsersFile, "tok-123");
  const std::string session = users->issue_session("alice");
  // The table keeps string_views into these strings, so they have to stay alive and unchanged
  // until the loop has run.
  const std::string cookie = "session=" + session;
  const std::string bearer = "Bearer " + session;
  const std::string other_name = "sessionx=" + session;
  using O = std::optional<std::string_view>;

  struct Case {
    const char* what;
    std::shared_ptr<AuthState> st;
    O authorization;
    O cookie;
    bool admitted;
  };
  // One good credential is enough: a wrong or malformed header does not block a right cookie, nor
  // the other way round. The scheme is accepted as "Bearer" or "bearer", but not in capitals.
  const Case cases[] = {
      {"none, nothing", none, {}, {}, true},
      {"none, garbage", none, "Bearer nope", "session=nope", true},
      {"token, bearer", token, "Bearer tok-123", {}, true},
      {"token, lower-case scheme", token, "bearer tok-123", {}, true},
      {"token, blanks around", token, "Bearer   tok-123  ", {}, true},
      {"token, scheme in capitals", token, "BEARER tok-123", {}, false},
      {"token, no blank after scheme", token, "Bearertok-123", {}, false},
      {"token, prefix of the token", token, "Bearer tok-12", {}, false},
      {"token, longer than the token", token, "Bearer tok-1234", {}, false},
      {"token, as session cookie", token, {}, "theme=dark; session=tok-123", true},
      {"token, wrong bearer, right cookie", token, "Bearer wrong", "session=tok-123", true},
      {"token, blank bearer, right cookie", token, "Bearer    ", "session=tok-123", true},
      {"token, capitals scheme, right cookie", token, "BEARER tok-123", "session=tok-123", true},
      {"token, right bearer, wrong cookie", token, "Bearer tok-123", "session=wrong", true},
      {"token, session token refused", token, {}, cookie, false},
      {"token, nothing", token, {}, {}, false},
      {"users, session bearer", users, bearer, {}, true},
      {"users, session cookie", users, {}, cookie, true},
      {"users, API token refused", users, "Bearer tok-123", "session=tok-123", false},
      {"users, bad bearer, good cookie", users, "Bearer xyz", cookie, true},
      {"users, other cookie name", users, {}, other_name, false},
      {"users, nothing", users, {}, {}, false},
  };
  // Both arguments go in as they arrive from a request; an absent header is nullopt, not an empty
  // text.
  for (const auto& c : cases) EXPECT_EQ(c.st->authorize(c.authorization, c.cookie), c.admitted) << c.what;

  EXPECT_TRUE(none->token_is_valid(""));
  EXPECT_FALSE(users->token_is_valid("tok-123"));
}

TEST(Credentials, RotatedTokenReplacesTheOld) {
  Fixture f;
  auto st = f.make(AuthMode::Token, "old-token");
  // The change acts on the running state at once, and the old token gets no period of grace.
  st->set_api_token("new-token");
  EXPECT_FALSE(st->token_is_valid("old-token"));
  EXPECT_TRUE(st->token_is_valid("new-token"));

  // An empty token would admit a bare "session=" cookie.
  st->set_api_token("");
  EXPECT_FALSE(st->authorize(std::nullopt, "session="));
  EXPECT_FALSE(f.make(AuthMode::Token, std::nullopt)->token_is_valid(""));
}

TEST(Cookies, ParseAndTexts) {
  struct Case {
    std::string_view header;
    std::optional<std::string_view> value;
  };
  // The first cookie of that name wins and names are case-sensitive. Blanks around a value go,
  // those inside stay; the value starts after the first "=", and quotes belong to it. A name
  // without "=" counts as absent, whereas "session=" yields an empty value.
  const Case cases[] = {
      {"theme=dark; novalue; session =  tok en  ", "tok en"},
      {"session=first; session=second", "first"},
      {"Session=x", std::nullopt},
      {"xsession=x; session", std::nullopt},
      {"", std::nullopt},
      {"session=", ""},
      {"session=a=b", "a=b"},
      {";;session=\"q\";", "\"q\""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cookie(c.header, "session"), c.value) << c.header;

  // Max-Age equals the token lifetime of 43200 seconds, so browser and server drop the session
  // together. Change the two in step.
  EXPECT_EQ(session_cookie_text("T", false), "session=T; HttpOnly; SameSite=Lax; Path=/; Max-Age=43200");
  EXPECT_EQ(session_cookie_text("T", true), "session=T; HttpOnly; SameSite=Lax; Path=/; Max-Age=43200; Secure");
  // A browser replaces a cookie just when name and path agree with the stored one, so both must
  // match session_cookie_text(); Max-Age=0 then expires it at once.
  EXPECT_EQ(kClearSessionCookie, "session=; HttpOnly; SameSite=Lax; Path=/; Max-Age=0");
}

}  // namespace
}  // namespace vestrel::auth
