// The manifest fetch against a fake manifest server over HTTP and HTTPS with certificates made
// at test time, and through Debian's tinyproxy: what is read, what fails, and which proxy the
// environment picks.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "config/fetch.hpp"
#include "fakes/manifest_server.hpp"
#include "support/certs.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/tcp_client.hpp"
#include "util/text.hpp"

namespace vestrel::update {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeReply;
using test::ManifestServer;
using test::TestPki;
using Env = std::map<std::string, std::string>;

// Exercises the manifest client at two levels: the URL, redirect and proxy helpers are called
// directly with tables of input, and whole fetches go through run_fetch against servers started
// inside the test. The environment reaches the code as a lookup function built from a map, so a
// proxy is chosen without changing the process. A fetch test registers its routes first, then
// fetches, then checks the result and, where the traffic matters, the requests the server
// recorded.
const std::string kManifest = R"({"version":"0.1.1","build_date":"2026-08-01","notes_url":"https://example.org/n"})";

// The lambda owns the map, so the lookup stays usable after the caller's temporary is gone. An
// unset name gives nullopt, which differs from a name set to an empty value.
std::function<std::optional<std::string>(std::string_view)> env_of(Env env) {
  return [env = std::move(env)](std::string_view k) -> std::optional<std::string> {
    auto it = env.find(std::string(k));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

FetchOptions with_roots(std::string roots, Env env = {}) {
  FetchOptions o;
  o.roots_pem = std::move(roots);
  o.env = env_of(std::move(env));
  return o;
}

// Turns the coroutine into a blocking call: co_spawn queues it, io.run() drives it on this thread
// until no work is left, and the future is then ready. Calling get() before run() would wait
// forever, since no other thread serves this io_context.
std::expected<UpdateManifest, FetchError> run_fetch(std::string url, FetchOptions opts) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, fetch(std::move(url), std::move(opts)), asio::use_future);
  io.run();
  return fut.get();
}

TEST(FetchPieces, UrlsAndLocations) {
  auto u = parse_url("HTTPS://Example.ORG/m.json?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "example.org");
  EXPECT_EQ(u->port, 443);
  EXPECT_EQ(u->target, "/m.json?x=1");
  // The host is kept without brackets; authority() must put them back, or the port could not be
  // told from the address's own colons.
  auto v6 = parse_url("http://[::1]:8080");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->target, "/");
  EXPECT_EQ(v6->authority(), "[::1]:8080");
  // For ports, 0 and 70000 lie outside 1-65535, while "+80", " 80" and "0x50" are forms a lenient
  // number reader would take for 80.
  for (const char* bad : {"file:///etc/passwd", "mailto:a@b.c", "/relative", "ftp://h/x", "http://", "http://h:0/",
                          "http://h:70000/", "http://h:+80/", "http://h: 80/", "http://h:0x50/", "http://user:pw@h/", "http://h/a b"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
  // A relative location replaces what follows the last slash of the base path, so next.json
  // against /dir/m.json?q gives /dir/next.json without the query. A location starting with //
  // takes its scheme from the base.
  Url base = *parse_url("https://h:444/dir/m.json?q");
  EXPECT_EQ(resolve_location(base, "/other")->target, "/other");
  EXPECT_EQ(resolve_location(base, "next.json")->target, "/dir/next.json");
  EXPECT_EQ(resolve_location(base, "//k/x")->host, "k");
  EXPECT_EQ(resolve_location(base, "//k/x")->scheme, "https");
  EXPECT_EQ(resolve_location(base, "http://k:81/y")->port, 81);
  EXPECT_FALSE(resolve_location(base, "file:///etc/passwd"));
}

TEST(FetchPieces, NoProxyEntries) {
  struct Case {
    const char* host;
    const char* no_proxy;
    bool excluded;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"example.org", "*", true},
           {"example.org", "example.org", true},
           {"a.example.org", "example.org", true},
           {"a.example.org", ".example.org", true},
           {"badexample.org", "example.org", false},
           {"EXAMPLE.org", "other.net, Example.Org", true},
           {"example.org", "example.org:8080", true},
           {"10.1.2.3", "10.0.0.0/8", true},
           {"11.1.2.3", "10.0.0.0/8", false},
           {"127.0.0.1", "127.0.0.1", true},
           {"127.0.0.2", "127.0.0.1", false},
           {"::1", "[::1]", true},
           {"fd00::5", "fd00::/8", true},
           {"example.org", "", false},
           {"example.org", " , ", false},
       }) {
    EXPECT_EQ(no_proxy_matches(c.host, c.no_proxy), c.excluded) << c.host << " / " << c.no_proxy;
  }
}

TEST(FetchPieces, ProxyChoice) {
  Url http = *parse_url("http://h/m");
  Url https = *parse_url("https://h/m");
  // proxy_for has three outcomes, folded here into one string: a failed result for a proxy value
  // it refuses, a result holding no proxy, and a result holding one.
  auto pick = [](const Url& u, Env env) -> std::string {
    auto p = proxy_for(u, env_of(std::move(env)));
    if (!p) return "error";
    return *p ? (*p)->authority() : "direct";
  };
  EXPECT_EQ(pick(http, {}), "direct");
  EXPECT_EQ(pick(http, {{"HTTP_PROXY", "up:1"}, {"http_proxy", "low:2"}}), "up:1");
  EXPECT_EQ(pick(http, {{"http_proxy", "low:2"}}), "low:2");
  // REQUEST_METHOD marks a CGI process, where a client's Proxy header arrives as HTTP_PROXY. The
  // variable is ignored then, and so is the lower-case spelling on the next line, while ALL_PROXY
  // still counts.
  EXPECT_EQ(pick(http, {{"HTTP_PROXY", "up:1"}, {"REQUEST_METHOD", "GET"}}), "direct");
  EXPECT_EQ(pick(http, {{"http_proxy", "low:2"}, {"REQUEST_METHOD", "GET"}, {"ALL_PROXY", "all:3"}}), "all:3");
  EXPECT_EQ(pick(https, {{"HTTP_PROXY", "up:1"}}), "direct");
  EXPECT_EQ(pick(https, {{"HTTPS_PROXY", "http://s:4"}, {"ALL_PROXY", "all:3"}}), "s:4");
  EXPECT_EQ(pick(https, {{"all_proxy", "all:3"}}), "all:3");
  EXPECT_EQ(pick(https, {{"HTTPS_PROXY", "s:4"}, {"NO_PROXY", "h"}}), "direct");
  EXPECT_EQ(pick(https, {{"HTTPS_PROXY", "s:4"}, {"no_proxy", "*"}}), "direct");
  EXPECT_EQ(pick(http, {{"HTTP_PROXY", "proxyhost"}}), "proxyhost:80");
  // An unsupported proxy scheme must give an error, because a fallback to a direct connection
  // would silently go round the configured proxy.
  EXPECT_EQ(pick(https, {{"HTTPS_PROXY", "socks5://s:1080"}}), "error");
  EXPECT_EQ(pick(https, {{"HTTPS_PROXY", "https://s:443"}}), "error");
}

TEST(Fetch, ReadsTheManifestOverVerifiedHttpsWithOnlyAcceptAndHost) {
  const auto& pki = TestPki::get();
  ManifestServer server(pki.leaf);
  server.on("/m.json", {200, {{"Content-Type", "text/plain"}}, kManifest});
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto got = run_fetch(server.url("/m.json", host), with_roots(pki.ca.cert));
    ASSERT_TRUE(got) << host << ": " << got.error().message();
    EXPECT_EQ(got->version, "0.1.1");
    EXPECT_EQ(got->build_date, "2026-08-01");
    EXPECT_EQ(got->notes_url, "https://example.org/n");
  }
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/m.json");
  // Names and their order are compared, so one extra header, such as User-Agent, fails the test.
  // They are lowered first because HTTP header names ignore case.
  std::vector<std::string> names;
  for (const auto& [k, v] : seen[0].headers) names.push_back(util::to_lower_ascii(k));
  EXPECT_EQ(names, (std::vector<std::string>{"host", "accept"}));
  EXPECT_EQ(seen[0].headers[1].second, "*/*");
}

TEST(Fetch, RefusesServersItCannotVerify) {
  const auto& pki = TestPki::get();
  struct Case {
    const char* name;
    const test::Pem* server;
    std::string roots;
  };
  // The first three cases trust the test CA, so the refusal must come from the leaf: its issuer,
  // its name or its dates. The last one has a good leaf whose CA the client was not given.
  for (const auto& c : std::initializer_list<Case>{
           {"leaf of an untrusted CA", &pki.rogue_leaf, pki.ca.cert},
           {"leaf for another name", &pki.other_name, pki.ca.cert},
           {"expired leaf", &pki.expired, pki.ca.cert},
           {"test CA not in the built-in roots", &pki.leaf, ""},
       }) {
    ManifestServer server(*c.server);
    server.on("/m.json", {200, {}, kManifest});
    auto got = run_fetch(server.url("/m.json"), with_roots(c.roots));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, FetchError::Kind::Tls) << c.name << ": " << got.error().message();
  }
}

TEST(Fetch, NeverTrustsTheSystemCertificateVariables) {
  const auto& pki = TestPki::get();
  test::TempDir dir;
  pki.ca.write(dir.path(), "ca");
  ::setenv("SSL_CERT_FILE", (dir / "ca.crt").c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
  ManifestServer server(pki.leaf);
  server.on("/m.json", {200, {}, kManifest});
  // The result is stored and the variables are unset before the first ASSERT, because a failing
  // ASSERT returns at once and would leave them set for later tests in the process.
  auto got = run_fetch(server.url("/m.json"), with_roots(""));
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, FetchError::Kind::Tls);
}

// A manifest that is valid JSON and exactly `size` bytes long.
std::string manifest_of_size(std::size_t size) {
  std::string head = R"({"version":"0.1.1","pad":")";
  std::string tail = R"("})";
  // Head and tail take 26 + 2 bytes, so a size of 100 gets 72 bytes of padding. The size must be
  // at least 28, or the unsigned subtraction wraps round.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(Fetch, FailuresOfTheExchange) {
  ManifestServer server;
  server.on("/missing", {404, {}, "nope"});
  server.on("/text", {200, {}, "<html>not json</html>"});
  server.on("/noversion", {200, {}, R"({"build_date":"x"})"});
  server.on("/trailing", {200, {}, kManifest + " x"});
  // The limit is inclusive: kManifestLimit bytes pass and one more byte fails, whether or not the
  // reply's last flag is set.
  server.on("/big", {200, {}, manifest_of_size(kManifestLimit + 1)});
  server.on("/big-unframed", {200, {}, manifest_of_size(kManifestLimit + 1), 0ms, true});
  server.on("/limit", {200, {}, manifest_of_size(kManifestLimit)});
  server.on("/limit-unframed", {200, {}, manifest_of_size(kManifestLimit), 0ms, true});
  server.on("/slow", {200, {}, kManifest, 3000ms});
  // Registers /hop0 to /hop10 as a chain of redirects. /hop10 is then registered again to serve
  // the manifest, which relies on a later on() replacing an earlier one for the same path.
  for (int i = 0; i < 11; ++i)
    server.on("/hop" + std::to_string(i), {302, {{"Location", "/hop" + std::to_string(i + 1)}}, ""});
  server.on("/hop11", {200, {}, kManifest});
  server.on("/hop10", {200, {}, kManifest});  // 10 redirects from /hop0 end here
  server.on("/hop-rel", {301, {{"Location", "hop10"}}, ""});

  struct Case {
    std::string path;
    std::optional<FetchError::Kind> fails;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"/missing", FetchError::Kind::Status},
           {"/text", FetchError::Kind::Body},
           {"/noversion", FetchError::Kind::Body},
           {"/trailing", FetchError::Kind::Body},
           {"/big", FetchError::Kind::TooLarge},
           {"/big-unframed", FetchError::Kind::TooLarge},
           {"/limit", std::nullopt},
           {"/limit-unframed", std::nullopt},
           {"/hop0", std::nullopt},
           {"/hop1", std::nullopt},
           {"/hop-rel", std::nullopt},
       }) {
    auto got = run_fetch(server.url(c.path), with_roots(""));
    if (c.fails) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().kind, *c.fails) << c.path << ": " << got.error().message();
    } else {
      EXPECT_TRUE(got) << c.path << ": " << got.error().message();
    }
  }
  // Eleven hops: /hop0 .. /hop10 redirect once /hop10 redirects too.
  server.on("/hop10", {302, {{"Location", "/hop11"}}, ""});
  auto eleven = run_fetch(server.url("/hop0"), with_roots(""));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().kind, FetchError::Kind::Redirects);

  FetchOptions quick = with_roots("");
  quick.deadline = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto slow = run_fetch(server.url("/slow"), quick);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, FetchError::Kind::Timeout);
  // The bound lies below the server's 3000 ms delay, which proves that the deadline ended the
  // fetch and not the late reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST(Fetch, RedirectsMayUpgradeToHttpsButNeverDowngrade) {
  const auto& pki = TestPki::get();
  ManifestServer plain;
  ManifestServer secure(pki.leaf);
  // Both servers hold a valid manifest, so a downgrade that was followed would succeed and be
  // noticed.
  plain.on("/m.json", {200, {}, kManifest});
  secure.on("/m.json", {200, {}, kManifest});
  plain.on("/up", {302, {{"Location", secure.url("/m.json")}}, ""});
  secure.on("/down", {302, {{"Location", plain.url("/m.json")}}, ""});
  EXPECT_TRUE(run_fetch(plain.url("/up"), with_roots(pki.ca.cert)));
  auto down = run_fetch(secure.url("/down"), with_roots(pki.ca.cert));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, FetchError::Kind::Redirects);
  EXPECT_EQ(plain.seen().size(), 1u);  // only /up: the downgrade was never followed
}

// Debian's tinyproxy on a free loopback port, logging to a file of its own.
class Tinyproxy {
 public:
  explicit Tinyproxy(const test::TempDir& dir) : port_(test::free_port()), log_(dir / "tinyproxy.log") {
    const auto conf = dir / "tinyproxy.conf";
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 10\nAllow 127.0.0.1\nMaxClients 16\n"
                        << "LogLevel Info\nLogFile \"" << log_.string() << "\"\n";
    // The temporary ofstream above is closed at the end of its statement, so the configuration is
    // complete on disk before the process starts. The -d flag keeps tinyproxy in the foreground,
    // where this Process object can stop it.
    proc_ = std::make_unique<test::Process>(
        test::ProcessOptions{.program = "/usr/bin/tinyproxy", .args = {"-d", "-c", conf.string()}});
    // Waits until the port accepts a connection, for at most 200 pauses of 20 ms, about 4 seconds.
    for (int i = 0; i < 200 && !test::Client(port_).connected(); ++i) std::this_thread::sleep_for(20ms);
  }
  // Waiting for the exit matters because the caller's TempDir, constructed earlier and so
  // destroyed later, holds the log this process writes to.
  ~Tinyproxy() {
    proc_->terminate();
    proc_->wait_exit(5s);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return test::read_file(log_); }

 private:
  std::uint16_t port_;
  std::filesystem::path log_;
  std::unique_ptr<test::Process> proc_;
};

// The name must be given in lower case, since the header's side alone is lowered.
bool has_header(const test::SeenRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (util::to_lower_ascii(k) == name) return true;
  return false;
}

TEST(Fetch, GoesThroughTheProxyTheEnvironmentNames) {
  const auto& pki = TestPki::get();
  test::TempDir dir;
  Tinyproxy proxy(dir);
  ManifestServer plain;
  ManifestServer secure(pki.leaf);
  plain.on("/m.json", {200, {}, kManifest});
  secure.on("/m.json", {200, {}, kManifest});

  // HTTP_PROXY: tinyproxy forwards the request and adds its Via header.
  auto via_http = run_fetch(plain.url("/m.json"), with_roots("", {{"HTTP_PROXY", "http://" + proxy.addr()}}));
  ASSERT_TRUE(via_http) << via_http.error().message();
  ASSERT_EQ(plain.seen().size(), 1u);
  EXPECT_TRUE(has_header(plain.seen()[0], "via"));

  // HTTPS_PROXY: a CONNECT tunnel, with the certificate still verified end to end.
  auto via_connect = run_fetch(secure.url("/m.json"), with_roots(pki.ca.cert, {{"https_proxy", proxy.addr()}}));
  ASSERT_TRUE(via_connect) << via_connect.error().message();
  EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();
  // The same tunnel without the test CA must fail, which shows that going through the proxy does
  // not switch verification off.
  auto untrusted = run_fetch(secure.url("/m.json"), with_roots("", {{"https_proxy", proxy.addr()}}));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, FetchError::Kind::Tls);

  // NO_PROXY: straight to the server, no Via.
  auto direct = run_fetch(plain.url("/m.json"),
                          with_roots("", {{"HTTP_PROXY", proxy.addr()}, {"NO_PROXY", "127.0.0.0/8"}}));
  ASSERT_TRUE(direct) << direct.error().message();
  ASSERT_EQ(plain.seen().size(), 2u);
  EXPECT_FALSE(has_header(plain.seen()[1], "via"));
}

}  // namespace
}  // namespace vestrel::update
