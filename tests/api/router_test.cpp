// The router served on a loopback port: access groups and role gates, wrong-method replies,
// JSON body refusals in their order, CORS, HEAD and the static web files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "api/http/gates.hpp"
#include "api/http/router.hpp"
#include "api/http/static_files.hpp"
#include "support/http_client.hpp"
#include "util/json.hpp"

namespace vestrel::api {
namespace {

using test::Fields;
using test::HttpClient;
using test::Reply;
using test::TestServer;
namespace fs = std::filesystem;

// The token SetUp hands to token_state. kBearer and the session cookie in the token test spell the
// same text out again, so a change here must be made in those two places too.
constexpr std::string_view kToken = "secret-token";
const Fields kBearer = {{"authorization", "Bearer secret-token"}};

// The 16-bit fields show up in a refusal: the body test sends "x" for out_ch and expects the words
// "expected u16" in the reply.
struct Patch {
  std::uint16_t in_ch = 0;
  std::uint16_t out_ch = 0;
};
json::Status json_read(json::Reader& r, Patch& p) {
  return r.record("ChannelPatch", p, json::field("in_ch", &Patch::in_ch), json::field("out_ch", &Patch::out_ch));
}
struct RouteRec {
  std::string dest;
  std::string source;
  std::vector<Patch> map;
};
// dest and source must be present, while map may be left out and is then empty. So {"dest":"D"} is
// refused for its missing source, and {"dest":"D","source":"S"} reaches the handler with no
// patches and answers "map 0".
json::Status json_read(json::Reader& r, RouteRec& q) {
  return r.record("RouteReq", q, json::field("dest", &RouteRec::dest), json::field("source", &RouteRec::source),
                  json::defaulted("map", &RouteRec::map));
}

Response ok_text(std::string body) { return Response::text(200, std::move(body)); }

// The table of the process plus stand-ins for routes of every group whose handlers land later;
// a stand-in takes the place of the process's row of the same method and path.
std::vector<Route> test_routes(const AppOptions& opts) {
  auto table = routes(opts);
  // The old rows have to go before the new ones are added, because Router throws on a table with
  // the same method and path twice. /sources and /route lose one method each. /settings and
  // /peer/heartbeat lose their rows of whatever method, so the groups given below are the only
  // ones on those paths.
  std::erase_if(table, [](const Route& r) {
    return (r.method == "GET" && r.path == "/sources") || (r.method == "POST" && r.path == "/route") ||
           r.path == "/settings" || r.path == "/peer/heartbeat";
  });
  // Copies the text into the handler, which runs long after test_routes has returned.
  auto text = [](std::string body) {
    return plain([body](const AppState&, Request&) { return ok_text(body); });
  };
  table.push_back({"GET", "/peer/heartbeat", Group::Public, text("beat")});
  // Echoes the peer address as the handler sees it, for the remote address test.
  table.push_back({"GET", "/remote", Group::Public,
                   plain([](const AppState&, Request& r) { return ok_text(r.remote.to_string()); })});
  table.push_back({"GET", "/sources", Group::SignedIn,
                   plain([](const AppState&, Request&) { return Response::json(200, nlohmann::json::array({"a", "b"})); })});
  table.push_back({"GET", "/settings", Group::SignedIn, text("settings")});
  // /settings now spans two groups: SignedIn for GET and Admin for PUT. The role test needs this
  // to see which gate stands before a wrong-method reply on a mixed path.
  table.push_back({"PUT", "/settings", Group::Admin, text("settings put")});
  // The reply is built from the parsed record, not from the raw body, so "D<-S map 0" proves that
  // dest and source were read and that map took its default.
  table.push_back({"POST", "/route", Group::Operator, with_json<RouteRec>([](const AppState&, const Request&, RouteRec r) {
                     return ok_text(r.dest + "<-" + r.source + " map " + std::to_string(r.map.size()));
                   })});
  // Accepts JSON of whatever shape and answers with the size of the raw body, which shows that the
  // request still holds its full text after parsing.
  Route big{"POST", "/big", Group::Public, with_json<nlohmann::json>([](const AppState&, const Request& r, nlohmann::json) {
              return ok_text(std::to_string(r.body.size()));
            })};
  // Raises the limit for this route alone. /route keeps the ordinary one, which the body test puts
  // at 2,097,152 bytes.
  big.body_limit = kPeerStateBodyLimit;
  table.push_back(std::move(big));
  return table;
}

// Bearer "<role>" attaches that role; anything else is refused as the real middleware would.
std::optional<Response> role_from_bearer(const AppState&, Request& req) {
  // An empty return lets the request go on, while a Response ends it there. The whole header value
  // must match, so "Bearer viewer" passes and the token of the other server, "Bearer
  // secret-token", gets 401.
  auto a = req.headers.get("authorization");
  if (!a) return unauthorized();
  for (auto role : {auth::Role::Viewer, auth::Role::Operator, auth::Role::Admin}) {
    if (*a == "Bearer " + std::string(auth::role_name(role))) {
      // Fills in the caller before the request goes on; the 403 replies in the role test depend on
      // the role set here.
      req.caller = Caller{std::string(auth::role_name(role)), role};
      return std::nullopt;
    }
  }
  return unauthorized();
}

// The header role_from_bearer accepts for this role. An unknown role name builds a header that is
// refused.
Fields as(std::string_view role) { return {{"authorization", "Bearer " + std::string(role)}}; }

void write_file(const fs::path& p, std::string_view data) {
  // The stream does not create missing folders, so they come first. The temporary stream is closed
  // at the end of its statement, which puts the data on disk before the function returns.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// The web folder is built once for the suite, while the two servers are new for each test. Both
// share one state and one folder and differ in authentication: server_ keeps the default of
// AppOptions, which takes the token, and role_server_ uses role_from_bearer.
class ApiRouter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's folder. The
    // removal that follows clears what an earlier process with the same id may have left.
    root_ = fs::temp_directory_path() / ("vestrel-api-router-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    // Lies beside the web folder, not in it. A path that climbs out with ".." would find a real
    // file here, so the 404 in the static file test means a refusal and not just an absent file.
    write_file(root_ / "secret.txt", "outside the web folder");
    write_file(web() / "index.html", "<h1>vestrel</h1>");
    write_file(web() / "sub" / "index.html", "sub index");
    write_file(web() / "app.js", "console.log(1)");
    write_file(web() / "data.unknownext", "x");
    big_ = std::string(200'000, '\0');
    // Neighbouring letters differ: the text starts a, h, o, v, c. It repeats only after 26 bytes,
    // so a range that is off by one byte, or a 64 KiB piece out of place, changes the content and
    // not just the length.
    for (std::size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>('a' + (i * 7) % 26);
    write_file(web() / "big.bin", big_);
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }
  // Built from root_ on each call, so it is right only once SetUpTestSuite has set root_.
  static fs::path web() { return root_ / "web"; }

  void SetUp() override {
    AppOptions opts;
    AppState state = test::token_state(std::string(kToken), web().string());
    server_ = std::make_unique<TestServer>(Router(state, test_routes(opts), opts));
    AppOptions roles;
    // Must be set before the Router is built, since the options are handed over in its constructor
    // call.
    roles.authenticate = role_from_bearer;
    role_server_ = std::make_unique<TestServer>(Router(state, test_routes(roles), roles));
  }

  // Static because SetUpTestSuite runs without a fixture object. Tests only read these two, so one
  // test cannot change what the next one sees.
  static inline fs::path root_;
  static inline std::string big_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<TestServer> role_server_;
};

// A row that leaves allow out still checks it: the empty optional is compared with the header, so
// an "allow" header on such a reply is a failure.
struct Case {
  std::string method;
  std::string target;
  Fields headers;
  std::string body;
  unsigned status;
  std::string reply;                        // exact body
  std::optional<std::string> allow = {};    // expected "allow" header
};

// Sends the rows in order through one client, so a reply that left the connection out of step
// would also break the rows after it. The port chooses between the token server and the role
// server.
void expect_cases(std::uint16_t port, const std::vector<Case>& cases) {
  HttpClient client(port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = client.request(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(r.header("allow"), c.allow);
    // Checked on refusals as well as successes, so 401, 403, 405, 413 and 415 replies must carry
    // the header too.
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  }
}

TEST_F(ApiRouter, TokenMiddlewareGuardsEveryProtectedRouteAndItsWrongMethodReply) {
  const Fields wrong = {{"authorization", "Bearer nope"}};
  // The session stands second in the cookie, so a reader that looked only at the first pair,
  // theme=dark, would refuse it.
  const Fields cookie = {{"cookie", "theme=dark; session=secret-token"}};
  // Without a token a wrong method gets 401, and only a signed-in caller learns the permitted
  // methods from the 405. HEAD appears in "allow" wherever a GET row exists: /sources gives
  // "GET,HEAD", but /route, with POST alone, gives "POST". The login row carries no token and gets
  // 400, not 401, so that route stands outside authentication.
  expect_cases(server_->port(), {
      {"GET", "/peer/heartbeat", {}, "", 200, "beat"},
      {"GET", "/sources", {}, "", 401, "unauthorized"},
      {"GET", "/sources", wrong, "", 401, "unauthorized"},
      {"GET", "/sources", kBearer, "", 200, R"(["a","b"])"},
      {"GET", "/sources", cookie, "", 200, R"(["a","b"])"},
      {"POST", "/auth/logout", {}, "", 401, "unauthorized"},
      {"POST", "/auth/logout", kBearer, "", 200, R"({"ok":true})"},
      {"POST", "/auth/login", {{"content-type", "application/json"}}, R"({"user":"a","pass":"b"})", 400,
       "login is only available in users_file auth mode"},
      {"DELETE", "/sources", {}, "", 401, "unauthorized"},
      {"DELETE", "/sources", kBearer, "", 405, "", "GET,HEAD"},
      {"GET", "/route", {}, "", 401, "unauthorized"},
      {"GET", "/route", kBearer, "", 405, "", "POST"},
      {"GET", "/sources/", kBearer, "", 404, ""},  // not an API path: the static files answer
  });
  // The 401 is plain text, unlike the 403 of the role gates, which is JSON.
  HttpClient client(server_->port());
  Reply r = client.get("/sources");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(ApiRouter, RoleGatesRunBeforeTheBodyAndGuardTheLaterGroupsWrongMethodReply) {
  const std::string need_operator = R"({"error":"forbidden","need":"operator"})";
  const std::string need_admin = R"({"error":"forbidden","need":"admin"})";
  const Fields json = {{"content-type", "application/json"}};
  // Takes the first list by value, so the appended headers land in a copy.
  auto with = [](Fields a, const Fields& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string route = R"({"dest":"D","source":"S"})";
  // A wrong method on a path with several groups waits behind the stricter gate. A viewer may GET
  // /settings, yet DELETE there gives even an operator 403 with need admin, and only an admin sees
  // the 405. On /sources, which has just a SignedIn row, a viewer gets the 405 at once.
  expect_cases(role_server_->port(), {
      {"POST", "/route", with(as("viewer"), json), route, 403, need_operator},
      // Refused before the body: neither its content type nor its syntax matters.
      {"POST", "/route", with(as("viewer"), {{"content-type", "text/plain"}}), "{", 403, need_operator},
      {"POST", "/route", with(as("operator"), json), route, 200, "D<-S map 0"},
      {"POST", "/route", with(as("admin"), json), route, 200, "D<-S map 0"},
      {"PUT", "/settings", as("operator"), "", 403, need_admin},
      {"PUT", "/settings", as("admin"), "", 200, "settings put"},
      {"GET", "/settings", as("viewer"), "", 200, "settings"},
      {"GET", "/route", as("viewer"), "", 403, need_operator},
      {"GET", "/route", as("operator"), "", 405, "", "POST"},
      {"DELETE", "/settings", as("operator"), "", 403, need_admin},
      {"DELETE", "/settings", as("admin"), "", 405, "", "GET,HEAD,PUT"},
      {"DELETE", "/sources", as("viewer"), "", 405, "", "GET,HEAD"},
  });
  HttpClient client(role_server_->port());
  Reply r = client.request("POST", "/route", as("viewer"));
  EXPECT_EQ(r.header("content-type"), "application/json");
}

// The checks run as content type (415), size (413), syntax (400), then shape (422). The first row
// breaks two rules, text/plain and a lone "{", and the 415 shows which check comes first.
// Over-long text is the odd one out: it has the shape wording but status 400.
TEST_F(ApiRouter, JsonBodyRefusalsInTheirOrder) {
  const std::size_t limit = 2'097'152;
  // Pads with trailing spaces, which JSON allows, so a body of exactly the limit still parses and
  // gets 200, while one more byte gets 413. The size must be at least the 25 bytes of the record
  // itself, or the subtraction would wrap.
  auto padded = [](std::size_t size) {
    std::string body = R"({"dest":"D","source":"S"})";
    body.append(size - body.size(), ' ');
    return body;
  };
  // Carries a role that passes the gate. Without it each row would stop at the authentication or
  // role reply and never reach the body checks.
  const Fields json = {{"authorization", "Bearer operator"}, {"content-type", "application/json"}};
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  expect_cases(role_server_->port(), {
      {"POST", "/route", {{"authorization", "Bearer operator"}, {"content-type", "text/plain"}}, "{", 415,
       "Expected request with `Content-Type: application/json`"},
      {"POST", "/route", as("operator"), R"({"dest":"D","source":"S"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"POST", "/route", json, padded(limit + 1), 413, "Failed to buffer the request body: length limit exceeded"},
      {"POST", "/route", json, padded(limit), 200, "D<-S map 0"},
      {"POST", "/route", json, "", 400, parse + "EOF while parsing a value at line 1 column 0"},
      {"POST", "/route", json, R"({"dest":5,"source":"S"})", 422,
       shape + "dest: invalid type: integer `5`, expected a string at line 1 column 9"},
      {"POST", "/route", json, R"({"dest":"D","source":"S","map":[{"in_ch":1,"out_ch":"x"}]})", 422,
       shape + "map[0].out_ch: invalid type: string \"x\", expected u16 at line 1 column 55"},
      {"POST", "/route", json, R"({"dest":"D"})", 422, shape + "missing field `source` at line 1 column 12"},
      // Leading and trailing white space is skipped and unknown keys are ignored; anything else
      // after the value is refused, and so is a text past the length limit, wherever it stands.
      {"POST", "/route", json, "\r\n {\"x\":[1],\"dest\":\"D\",\"source\":\"S\"} \r\n", 200, "D<-S map 0"},
      {"POST", "/route", json, "\r\n {\"x\":[1],\"dest\":\"D\",\"source\":\"S\"} trailing", 400,
       parse + "trailing characters at line 2 column 36"},
      {"POST", "/route", json, R"({"dest":"D","source":")" + std::string(1025, 's') + R"("})", 400,
       shape + "source: text longer than 1024 bytes at line 1 column 22"},
      {"POST", "/route", json, R"({"dest":"D","source":")" + std::string(1024, 's') + R"("})", 200,
       "D<-" + std::string(1024, 's') + " map 0"},
      // in a member the record does not read too
      {"POST", "/route", json, R"({"dest":"D","source":"S","x":")" + std::string(1025, 'x') + R"("})", 400,
       shape + "x: text longer than 1024 bytes at line 1 column 30"},
  });
  // A lone opening brace is a syntax fault, not a shape fault.
  HttpClient client(role_server_->port());
  Reply r = client.request("POST", "/route", json, "{");
  EXPECT_EQ(r.status, 400u);
  // Only the prefix is compared, so the detail after it is free to change.
  EXPECT_TRUE(r.body.starts_with(parse)) << r.body;
}

TEST_F(ApiRouter, ARouteCanCarryALargerBodyLimit) {
  // An empty array filled with spaces to exactly the wanted size: the two brackets take 2 bytes
  // and the spaces the rest, so size must be at least 2.
  auto body = [](std::size_t size) { return "[" + std::string(size - 2, ' ') + "]"; };
  const Fields json = {{"content-type", "application/json"}};
  // 3 MiB is past the 2 MiB limit of /route, so the first row passes only because of the route's
  // own limit. The next two stand on that limit and one byte beyond it, and the echoed sizes show
  // that the whole body arrived.
  expect_cases(server_->port(), {
      {"POST", "/big", json, body(3 * 1024 * 1024), 200, std::to_string(3 * 1024 * 1024)},
      {"POST", "/big", json, body(kPeerStateBodyLimit), 200, std::to_string(kPeerStateBodyLimit)},
      {"POST", "/big", json, body(kPeerStateBodyLimit + 1), 413, "Failed to buffer the request body: length limit exceeded"},
  });
}

TEST_F(ApiRouter, PreflightIsAnsweredBeforeAuthenticationAndEveryReplyCarriesCorsHeaders) {
  HttpClient client(server_->port());
  // A protected path, one that does not exist and /ws, with no token sent. The reply is the same
  // 200 each time, so a preflight does not depend on the route table or the caller.
  for (std::string target : {"/settings", "/nowhere", "/ws"}) {
    SCOPED_TRACE(target);
    Reply r = client.request("OPTIONS", target, {{"origin", "http://ui.example"}, {"access-control-request-method", "PUT"}});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-allow-methods"), "*");
    EXPECT_EQ(r.header("access-control-allow-headers"), "*");
    EXPECT_EQ(r.header("vary"), "origin, access-control-request-method, access-control-request-headers");
    // The expose header belongs to ordinary replies and must be missing here; the loop below
    // expects it there.
    EXPECT_FALSE(r.header("access-control-expose-headers"));
    EXPECT_FALSE(r.header("access-control-allow-credentials"));
    EXPECT_FALSE(r.header("access-control-max-age"));
  }
  // Three kinds of reply: a 401 from authentication, a 404 for a missing file and a 200 for the
  // index page.
  for (std::string target : {"/settings", "/missing.txt", "/"}) {
    SCOPED_TRACE(target);
    Reply r = client.get(target);
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-expose-headers"), "*");
    EXPECT_EQ(r.header("vary"), "origin, access-control-request-method, access-control-request-headers");
  }
}

TEST_F(ApiRouter, HeadAnswersWithTheGetHeadersAndNoBody) {
  HttpClient client(server_->port());
  Reply get = client.get("/sources", kBearer);
  Reply head = client.request("HEAD", "/sources", kBearer);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  // Compares with the real GET body, ["a","b"], which is 9 bytes long.
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.header("content-type"), "application/json");
  // HEAD passes the same authentication as GET and is no way round it.
  EXPECT_EQ(client.request("HEAD", "/sources").status, 401u);

  Reply file = client.request("HEAD", "/big.bin");
  EXPECT_EQ(file.status, 200u);
  EXPECT_EQ(file.body, "");
  EXPECT_EQ(file.header("content-length"), "200000");
  // The connection is still in step after a bodiless reply.
  EXPECT_EQ(client.get("/app.js").body, "console.log(1)");
}

TEST_F(ApiRouter, RemoteAddressReachesTheHandler) {
  HttpClient client(server_->port());
  Reply r = client.get("/remote");
  EXPECT_TRUE(r.body.starts_with("127.0.0.1:")) << r.body;
  // Port 0 would mean that the address was filled in without the real port of the peer.
  EXPECT_NE(r.body, "127.0.0.1:0");
}

TEST_F(ApiRouter, StaticFilesFoldersAndRefusals) {
  HttpClient client(server_->port());
  // The last three members are not treated alike. A missing type skips the check, while a missing
  // location or allow demands that the header be absent.
  struct S {
    std::string method;
    std::string target;
    unsigned status;
    std::string body;
    std::optional<std::string> type = {};
    std::optional<std::string> location = {};
    std::optional<std::string> allow = {};
  };
  // Paths are decoded before they are judged: %2E is a plain dot, so /app%2Ejs serves app.js, but
  // %2e%2e is ".." and gives 404. An encoded slash, a zero byte and the lone byte ff, which is not
  // valid UTF-8, give 404 too. A folder without its slash is redirected with the query kept, while
  // a file with an added slash is not found. The last row shows that the method is checked before
  // the file is looked up: 405, though the file is missing.
  const std::vector<S> cases = {
      {"GET", "/", 200, "<h1>vestrel</h1>", "text/html; charset=utf-8"},
      {"GET", "/index.html", 200, "<h1>vestrel</h1>", "text/html; charset=utf-8"},
      {"GET", "/sub/", 200, "sub index", "text/html; charset=utf-8"},
      {"GET", "/sub", 307, "", {}, "/sub/"},
      {"GET", "/sub?x=1&y", 307, "", {}, "/sub/?x=1&y"},
      {"GET", "/./app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"GET", "//app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"GET", "/app%2Ejs", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"GET", "/data.unknownext", 200, "x", "application/octet-stream"},
      {"GET", "/missing.txt", 404, ""},
      {"GET", "/app.js/", 404, ""},
      {"GET", "/%2e%2e/secret.txt", 404, ""},
      {"GET", "/sub/%2E%2E/%2e%2e/secret.txt", 404, ""},
      {"GET", "/%2Fetc/passwd", 404, ""},
      {"GET", "/app.js%00.txt", 404, ""},
      {"GET", "/%ff.txt", 404, ""},
      {"POST", "/index.html", 405, "", {}, {}, "GET,HEAD"},
      {"DELETE", "/missing.txt", 405, "", {}, {}, "GET,HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = client.request(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("cache-control"), "no-cache");
    // Refusals carry the header as well, and it must be there once, not added by two layers.
    EXPECT_EQ(r.count("cache-control"), 1u);
    if (c.type) {
      EXPECT_EQ(r.header("content-type"), c.type);
    }
    EXPECT_EQ(r.header("location"), c.location);
    EXPECT_EQ(r.header("allow"), c.allow);
  }
}

TEST_F(ApiRouter, StaticFilesStreamRangesAndConditions) {
  HttpClient client(server_->port());
  Reply full = client.get("/big.bin");
  ASSERT_EQ(full.status, 200u);
  // At 64 KiB a piece, 200,000 bytes take four, the last one just 3,392 bytes long.
  EXPECT_EQ(full.body, big_);  // larger than one 64 KiB piece
  EXPECT_EQ(full.header("content-length"), "200000");
  const std::string modified = full.header("last-modified").value_or("");
  // The rows below send this value back as a condition. Going on with an empty or unreadable date
  // would test something else, so the test stops here.
  ASSERT_TRUE(parse_http_date(modified)) << modified;

  struct R {
    Fields headers;
    unsigned status;
    std::string body;
    std::optional<std::string> range = {};
  };
  // The file was written when the suite started, so its time lies between these two dates whenever
  // the test runs.
  const std::string old = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string future = "Fri, 01 Jan 2100 00:00:00 GMT";
  // An open or too distant end is cut to the last byte, 199,999, and bytes=-5 starts at 200,000 -
  // 5 = 199,995. A start past the end, or after its own end, gives 416 with the bare size. With
  // the file's own time, if-modified-since gives 304 and if-unmodified-since gives 200, so an
  // equal time counts as unchanged. A date that cannot be read is ignored.
  const std::vector<R> cases = {
      {{{"range", "bytes=10-19"}}, 206, big_.substr(10, 10), "bytes 10-19/200000"},
      {{{"range", "bytes=-5"}}, 206, big_.substr(199'995), "bytes 199995-199999/200000"},
      {{{"range", "bytes=199990-"}}, 206, big_.substr(199'990), "bytes 199990-199999/200000"},
      {{{"range", "bytes=199990-500000"}}, 206, big_.substr(199'990), "bytes 199990-199999/200000"},
      {{{"range", "bytes=0-1,5-6"}}, 416, "Cannot serve multipart range requests"},
      {{{"range", "bytes=300000-"}}, 416, "", "bytes */200000"},
      {{{"range", "bytes=5-2"}}, 416, "", "bytes */200000"},
      {{{"if-modified-since", modified}}, 304, ""},
      {{{"if-modified-since", future}}, 304, ""},
      {{{"if-modified-since", old}}, 200, big_},
      {{{"if-unmodified-since", old}}, 412, ""},
      {{{"if-unmodified-since", modified}}, 200, big_},
      {{{"if-modified-since", "not a date"}}, 200, big_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.front().first + ": " + c.headers.front().second);
    Reply r = client.get("/big.bin", c.headers);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.body.size(), c.body.size());
    // Compared inside EXPECT_TRUE so that a failure does not print 200,000 characters; the size
    // check above still tells how far off it is.
    EXPECT_TRUE(r.body == c.body);
    EXPECT_EQ(r.header("content-range"), c.range);
    EXPECT_EQ(r.header("cache-control"), "no-cache");
  }
}

TEST(ApiHttpDate, FormatsAndReadsTheThreeForms) {
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // One instant in three spellings. The second has a two-digit year, where 94 must become 1994,
  // and the third pads the day with a space and names no zone.
  for (std::string_view text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
    EXPECT_EQ(parse_http_date(text), std::optional<std::time_t>(784111777)) << text;
  // The second and third texts differ from a good date in one part each: the zone UTC in place of
  // GMT, and day 32.
  for (std::string_view text : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 32 Nov 1994 08:49:37 GMT", "yesterday"})
    EXPECT_FALSE(parse_http_date(text)) << text;
}

TEST(ApiRouterTable, RefusesATableThatNamesARouteTwiceOrMixesPublicAndProtected) {
  auto h = plain([](const AppState&, Request&) { return Response::empty(200); });
  AppState state = test::token_state("t");
  EXPECT_THROW(Router(state, {{"GET", "/a", Group::Public, h}, {"GET", "/a", Group::Public, h}}), std::logic_error);
  // Different methods, so this is not the duplicate of the line above: the fault is a Public row
  // and a protected one on the same path.
  EXPECT_THROW(Router(state, {{"GET", "/a", Group::Public, h}, {"POST", "/a", Group::Operator, h}}), std::logic_error);
  // SignedIn and Operator are both protected and may share a path, as SignedIn and Admin do for
  // /settings in test_routes.
  EXPECT_NO_THROW(Router(state, {{"GET", "/a", Group::SignedIn, h}, {"POST", "/a", Group::Operator, h}}));
}

}  // namespace
}  // namespace vestrel::api
