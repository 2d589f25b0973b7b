// The HTTP server on the wire: listening, keep-alive, 100-continue, chunked bodies against the
// limit, malformed requests, and the graceful shutdown with its bounded drain.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "api/http/router.hpp"
#include "api/http/server.hpp"
#include "support/http_client.hpp"
#include "util/fanout.hpp"
#include "util/log.hpp"

namespace vestrel::api {
namespace {

using namespace std::chrono_literals;
using test::Fields;
using test::HttpClient;
using test::Reply;
using test::TestServer;

struct Body {
  std::string text;
};
json::Status json_read(json::Reader& r, Body& b) { return r.record("Body", b, json::field("text", &Body::text)); }

// A request handler that reports when it starts and then waits `hold` before answering.
struct Held {
  std::chrono::milliseconds hold;
  std::shared_ptr<std::promise<void>> entered = std::make_shared<std::promise<void>>();
};

// A body of unknown length: the given pieces, or an endless run of them (as MJPEG is).
class Pieces final : public BodySource {
 public:
  Pieces(std::vector<std::string> pieces, bool endless) : pieces_(std::move(pieces)), endless_(endless) {}
  std::optional<std::uint64_t> size() const override { return std::nullopt; }
  bool endless() const override { return endless_; }
  boost::asio::awaitable<std::optional<std::string_view>> next() override {
    if (endless_) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 20ms);
      co_await t.async_wait(boost::asio::use_awaitable);
      co_return std::string_view(pieces_.front());
    }
    if (at_ == pieces_.size()) co_return std::nullopt;
    co_return std::string_view(pieces_[at_++]);
  }

 private:
  std::vector<std::string> pieces_;
  bool endless_;
  std::size_t at_ = 0;
};

std::vector<Route> server_routes(const AppOptions& opts, Held held) {
  auto table = routes(opts);
  for (bool endless : {false, true}) {
    table.push_back({"GET", endless ? "/endless" : "/chunked", Group::Public,
                     plain([endless](const AppState&, Request&) {
                       return Response::streamed(200, "text/plain",
                                                 std::make_shared<Pieces>(std::vector<std::string>{"one", "two", "three"}, endless));
                     })});
  }
  table.push_back({"POST", "/echo", Group::Public,
                   with_json<Body>([](const AppState&, const Request&, Body b) { return Response::text(200, b.text); })});
  table.push_back({"GET", "/hold", Group::Public,
                   plain([held](const AppState&, Request&) -> boost::asio::awaitable<Response> {
                     held.entered->set_value();
                     boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, held.hold);
                     co_await t.async_wait(boost::asio::use_awaitable);
                     co_return Response::text(200, "held");
                   })});
  return table;
}

std::unique_ptr<TestServer> start(Held held, ServeOptions sopts = {}) {
  AppOptions opts;
  return std::make_unique<TestServer>(Router(test::token_state("t"), server_routes(opts, std::move(held)), opts), sopts);
}

std::string chunked(std::size_t size) {
  std::string body = R"({"text":"x"})";
  body.append(size - body.size(), ' ');
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += 100'000) {
    const std::size_t n = std::min<std::size_t>(100'000, body.size() - at);
    out += fmt::format("{:x}\r\n", n) + body.substr(at, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(ApiServer, ListenReportsTheSystemsError) {
  boost::asio::io_context io;
  auto first = Server::listen(io.get_executor(), util::SocketAddr::loopback(0));
  ASSERT_TRUE(first) << first.error();
  auto second =
      Server::listen(io.get_executor(), util::SocketAddr::loopback(first->local_port()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Address already in use (os error 98)");
}

TEST(ApiServer, ChunkedBodiesCountAgainstTheLimitAndKeepAliveHolds) {
  auto server = start(Held{0ms});
  HttpClient client(server->port());
  const std::string head = "POST /echo HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n";
  ASSERT_TRUE(client.send_raw(head + chunked(2'097'152)));
  Reply ok = client.read_reply();
  EXPECT_EQ(ok.status, 200u) << ok.error;
  EXPECT_EQ(ok.body, "x");
  ASSERT_TRUE(client.send_raw(head + chunked(2'097'153)));
  Reply big = client.read_reply();
  EXPECT_EQ(big.status, 413u);
  EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(big.header("connection"), "close");

  // A refused body of known length is read and dropped; the connection stays in step.
  ASSERT_TRUE(client.send_raw("POST /echo HTTP/1.1\r\nhost: x\r\ncontent-type: text/plain\r\ncontent-length: 5\r\n\r\nhello"
                              "GET /missing HTTP/1.1\r\nhost: x\r\n\r\n"));
  EXPECT_EQ(client.read_reply().status, 415u);
  EXPECT_EQ(client.read_reply().status, 404u);
}

TEST(ApiServer, ExpectContinueIsAnsweredOnlyOnceTheChecksPassed) {
  auto server = start(Held{0ms});
  HttpClient client(server->port());
  const std::string body = R"({"text":"after 100"})";
  ASSERT_TRUE(client.send_raw("POST /echo HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\nexpect: 100-continue\r\n"
                              "content-length: " + std::to_string(body.size()) + "\r\n\r\n"));
  EXPECT_EQ(client.read_reply().status, 100u);
  ASSERT_TRUE(client.send_raw(body));
  EXPECT_EQ(client.read_reply().body, "after 100");

  // Refused before the body: no 100, and the connection closes since the body never comes.
  ASSERT_TRUE(client.send_raw("POST /echo HTTP/1.1\r\nhost: x\r\ncontent-type: text/plain\r\nexpect: 100-continue\r\n"
                              "content-length: 10\r\n\r\n"));
  Reply refused = client.read_reply();
  EXPECT_EQ(refused.status, 415u);
  EXPECT_EQ(refused.header("connection"), "close");
  EXPECT_TRUE(client.wait_closed());
}

TEST(ApiServer, MalformedAndOversizedHeadersAreRefusedAndClosed) {
  auto server = start(Held{0ms});
  HttpClient client(server->port());
  ASSERT_TRUE(client.send_raw("GET / HTTP/1.1\r\nbad header line\r\n\r\n"));
  EXPECT_EQ(client.read_reply().status, 400u);
  EXPECT_TRUE(client.wait_closed());
  ASSERT_TRUE(client.send_raw("GET / HTTP/1.1\r\nhost: x\r\nx-big: " + std::string(70'000, 'a') + "\r\n\r\n"));
  EXPECT_EQ(client.read_reply().status, 431u);
  EXPECT_TRUE(client.wait_closed());
}

// A body is framed by a plain "chunked" (in HTTP/1.1 only) or its length; a header folded onto
// the next line is not joined quietly.
TEST(ApiServer, OnlyAPlainChunkedCodingAndUnfoldedHeaderLinesAreRead) {
  auto server = start(Held{0ms});
  const std::string body = "c\r\n{\"text\":\"x\"}\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string fields;
    unsigned status;
    std::string version = "HTTP/1.1";
  };
  const Case cases[] = {
      {"chunked", "transfer-encoding: chunked\r\n", 200},
      {"chunked in capitals", "Transfer-Encoding:  Chunked \r\n", 200},
      {"gzip, chunked", "transfer-encoding: gzip, chunked\r\n", 400},
      {"chunked, chunked", "transfer-encoding: chunked, chunked\r\n", 400},
      {"chunked twice", "transfer-encoding: chunked\r\ntransfer-encoding: chunked\r\n", 400},
      {"folded by a space", "x-note: one\r\n two\r\ntransfer-encoding: chunked\r\n", 400},
      {"folded by a tab", "transfer-encoding: chunked\r\nx-note: one\r\n\ttwo\r\n", 400},
      {"HTTP/1.0 chunked", "transfer-encoding: chunked\r\n", 400, "HTTP/1.0"},
      {"HTTP/1.0 chunked kept alive", "connection: keep-alive\r\ntransfer-encoding: chunked\r\n", 400, "HTTP/1.0"},
      {"HTTP/1.0 chunked with a length", "content-length: 23\r\ntransfer-encoding: chunked\r\n", 400, "HTTP/1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(server->port());
    ASSERT_TRUE(client.send_raw("POST /echo " + c.version + "\r\nhost: x\r\ncontent-type: application/json\r\n" + c.fields + "\r\n" + body));
    Reply r = client.read_reply();
    EXPECT_EQ(r.status, c.status) << r.error;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "x");
    }
    if (c.status == 400) {
      EXPECT_TRUE(client.wait_closed());
    }
  }
}

TEST(ApiServer, ShutdownLetsTheRequestInFlightFinishAndReadsNoFurtherRequest) {
  Held held{300ms};
  auto entered = held.entered->get_future();
  auto server = start(held);
  HttpClient busy(server->port());
  HttpClient idle(server->port());
  ASSERT_EQ(idle.get("/missing").status, 404u);  // an open keep-alive connection

  ASSERT_TRUE(busy.send_raw("GET /hold HTTP/1.1\r\nhost: x\r\n\r\nGET /missing HTTP/1.1\r\nhost: x\r\n\r\n"));
  ASSERT_EQ(entered.wait_for(5s), std::future_status::ready);
  server->shutdown_signal().fire();
  EXPECT_TRUE(idle.wait_closed());
  Reply r = busy.read_reply();
  EXPECT_EQ(r.status, 200u) << r.error;
  EXPECT_EQ(r.body, "held");
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_TRUE(busy.wait_closed());  // the pipelined second request is not served
  ASSERT_TRUE(server->wait_stopped(5s));
  EXPECT_TRUE(*server->result());
}

TEST(ApiServer, BodiesOfUnknownLengthAreChunkedAndEndlessOnesCloseAtShutdown) {
  auto server = start(Held{0ms});
  HttpClient client(server->port());
  Reply r = client.get("/chunked");
  EXPECT_EQ(r.status, 200u) << r.error;
  EXPECT_EQ(r.body, "onetwothree");
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  Reply head = client.request("HEAD", "/chunked");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(client.get("/chunked").body, "onetwothree");

  HttpClient stream(server->port());
  ASSERT_TRUE(stream.send_raw("GET /endless HTTP/1.1\r\nhost: x\r\n\r\n"));
  std::this_thread::sleep_for(100ms);  // some pieces are out
  // Well within the drain time: streams are closed, not waited for.
  EXPECT_TRUE(server->stop(5s));
  EXPECT_TRUE(stream.wait_closed());
}

TEST(ApiServer, TheDrainIsBoundedAndWhatRemainsIsClosed) {
  Held held{std::chrono::hours(1)};
  auto entered = held.entered->get_future();
  auto server = start(held, ServeOptions{.drain_timeout = 200ms});
  HttpClient client(server->port());
  ASSERT_TRUE(client.send_raw("GET /hold HTTP/1.1\r\nhost: x\r\n\r\n"));
  ASSERT_EQ(entered.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(server->stop(5s));
  EXPECT_TRUE(client.wait_closed());
  // Nothing is accepted any more.
  HttpClient late(server->port(), 1s);
  EXPECT_EQ(late.get("/").status, 0u);
}

// Bodies that arrive with their header are taken from what was read already; the next request
// on the connection starts exactly after them.
TEST(ApiServer, PipelinedBodiesAreEachReadToTheirLength) {
  auto server = start(Held{0ms});
  HttpClient client(server->port());
  auto post = [](std::string_view text) {
    const std::string body = fmt::format(R"({{"text":"{}"}})", text);
    return fmt::format("POST /echo HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: {}\r\n\r\n{}",
                       body.size(), body);
  };
  ASSERT_TRUE(client.send_raw(post("one") + post("two") + "GET /missing HTTP/1.1\r\nhost: x\r\n\r\n"));
  EXPECT_EQ(client.read_reply().body, "one");
  EXPECT_EQ(client.read_reply().body, "two");
  EXPECT_EQ(client.read_reply().status, 404u);
  // A body split from its header is waited for.
  const std::string split = post("three");
  const std::size_t cut = split.find("\r\n\r\n") + 6;
  ASSERT_TRUE(client.send_raw(split.substr(0, cut)));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(client.send_raw(split.substr(cut)));
  EXPECT_EQ(client.read_reply().body, "three");
}

// The limits bound reads and writes only: a slow handler is waited for, an idle connection and
// a stalled body are closed, each after its own limit even when it is the shorter one.
TEST(ApiServer, TimeLimitsCloseIdleConnectionsAndStalledBodiesButNotSlowHandlers) {
  auto server = start(Held{600ms}, ServeOptions{.header_timeout = 300ms, .body_timeout = 150ms, .write_timeout = 300ms});
  {
    HttpClient client(server->port());
    Reply r = client.get("/hold");
    EXPECT_EQ(r.status, 200u) << r.error;
    EXPECT_EQ(client.get("/missing").status, 404u);  // still kept alive
    const auto idle_since = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.wait_closed());
    EXPECT_GE(std::chrono::steady_clock::now() - idle_since, 250ms);
  }
  auto limits = ServeOptions{.header_timeout = 5s, .body_timeout = 150ms};
  auto quick_body = start(Held{0ms}, limits);
  HttpClient client(quick_body->port(), 2s);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.send_raw("POST /echo HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: 20\r\n\r\n{\"te"));
  EXPECT_TRUE(client.wait_closed());
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1500ms);
}

// HTTP/1.1 asks for one Host field: none, or two, is refused and closed; HTTP/1.0 needs none;
// a Host that is not a host and port is refused in either.
TEST(ApiServer, AnHttp11RequestWithoutOneHostIsRefused) {
  auto server = start(Held{0ms});
  struct Case {
    std::string head;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"GET /missing HTTP/1.1\r\n\r\n", 400, "HTTP/1.1 request without a Host header"},
      {"GET /missing HTTP/1.1\r\nhost: a\r\nhost: b\r\n\r\n", 400, "more than one Host header"},
      {"GET /missing HTTP/1.0\r\n\r\n", 404, ""},
      {"GET /missing HTTP/1.1\r\nhost: a b c\r\n\r\n", 400, "invalid Host header"},
      {"GET /missing HTTP/1.0\r\nhost: a/b\r\n\r\n", 400, "invalid Host header"},
      {"GET /missing HTTP/1.1\r\nhost: [::1]:8088\r\n\r\n", 404, ""},
      {"GET /missing HTTP/1.1\r\nhost: router.local:80\r\n\r\n", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    HttpClient client(server->port());
    ASSERT_TRUE(client.send_raw(c.head));
    Reply r = client.read_reply();
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_TRUE(client.wait_closed());
    }
  }
}

// A head must come within its own limit once begun, and a new connection's first one from its
// start; a kept-alive connection may wait its idle time before its next head.
TEST(ApiServer, AHeadThatDoesNotComeInTimeClosesTheConnection) {
  auto server = start(Held{0ms}, ServeOptions{.header_timeout = 5s, .head_timeout = 300ms});
  for (std::string_view sent : {std::string_view(), std::string_view("GET /missing HTTP/1.1\r\nho")}) {
    SCOPED_TRACE(std::string(sent));
    HttpClient client(server->port(), 3s);
    const auto start_at = std::chrono::steady_clock::now();
    if (!sent.empty()) {
      ASSERT_TRUE(client.send_raw(sent));
    }
    EXPECT_TRUE(client.wait_closed());
    EXPECT_LT(std::chrono::steady_clock::now() - start_at, 2500ms);
  }
  HttpClient kept(server->port());
  EXPECT_EQ(kept.get("/missing").status, 404u);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(kept.get("/missing").status, 404u);  // idle past the head's limit, still served
  // Its next head, once begun, has the head's limit again.
  ASSERT_TRUE(kept.send_raw("GET /missing HTTP/1.1\r\n"));
  EXPECT_TRUE(kept.wait_closed());
}

// At the cap a new client is served in the place of the connection idle the longest; with
// none idle the new one is closed and the busy ones finish.
TEST(ApiServer, AtTheCapTheLongestIdleConnectionMakesRoom) {
  auto server = start(Held{0ms}, ServeOptions{.max_connections = 3});
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<HttpClient>(server->port(), 3s));
    ASSERT_EQ(idle.back()->get("/missing").status, 404u) << i;
    std::this_thread::sleep_for(20ms);
  }
  HttpClient fresh(server->port());
  const auto got = fresh.get("/missing");
  EXPECT_EQ(got.status, 404u) << got.body;
  EXPECT_TRUE(idle[0]->wait_closed());
  EXPECT_EQ(idle[2]->get("/missing").status, 404u);
  // Three endless replies fill the cap with busy connections: a fourth client gets no place.
  idle.clear();
  std::this_thread::sleep_for(100ms);
  std::vector<std::unique_ptr<HttpClient>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<HttpClient>(server->port(), 3s));
    ASSERT_TRUE(busy.back()->send_raw("GET /endless HTTP/1.1\r\nhost: x\r\n\r\n"));
    EXPECT_EQ(busy.back()->read_reply(true).status, 200u);
  }
  HttpClient refused(server->port(), 3s);
  EXPECT_TRUE(refused.wait_closed());
}

// Out of descriptors below the cap (something else of the process holds them), a client
// waiting to connect takes the place of the connection idle the longest: HTTP still answers.
TEST(ApiServer, OutOfDescriptorsTheLongestIdleConnectionMakesRoom) {
#if defined(__SANITIZE_ADDRESS__)
  // Built with the undefined-behaviour checker: it checks a polymorphic type the first time it
  // meets one through a pipe of its own, which the lowered limit refuses, and reports every
  // such type as invalid.
  GTEST_SKIP() << "the undefined-behaviour checker needs descriptors of its own";
#endif
  auto server = start(Held{0ms}, ServeOptions{.max_connections = 1000});
  log::Capture logs;
  // A reply that needs no descriptor (a missing path looks for a static file).
  auto echo = [](HttpClient& c) { return c.request("POST", "/echo", {{"content-type", "application/json"}}, R"({"text":"x"})"); };
  // Each client has an event loop of its own, and the stream pool makes its timers' on first
  // use: all made before the limit is lowered.
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (int i = 0; i < 5; ++i) idle.push_back(std::make_unique<HttpClient>(server->port(), 3s));
  HttpClient fresh(server->port(), 3s);
  boost::asio::steady_timer warm(util::fanout_pool().get_executor());
  ASSERT_EQ(echo(*idle[0]).status, 200u);
  // Both ends of each connection are this process's: the limit leaves room for four more
  // connections and one client socket beyond them, whose server end finds none. A descriptor
  // is the lowest number free, and the limit bounds the number.
  std::set<int> taken;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) taken.insert(std::stoi(e.path().filename().string()));
  std::erase_if(taken, [](int fd) { return ::fcntl(fd, F_GETFD) == -1; });  // the listing's own, closed again
  rlim_t below = 0;
  for (int free = 0; free < 2 * 4 + 1; ++below)
    if (!taken.contains(static_cast<int>(below))) ++free;
  rlimit before{};
  ::getrlimit(RLIMIT_NOFILE, &before);
  rlimit lowered = before;
  lowered.rlim_cur = below;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  for (int i = 1; i < 5; ++i) {
    ASSERT_EQ(echo(*idle[i]).status, 200u) << i;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(echo(fresh).status, 200u);
  EXPECT_TRUE(idle[0]->wait_closed());
  EXPECT_EQ(echo(*idle[4]).status, 200u);
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_TRUE(logs.contains("accept failed")) << testing::PrintToString(logs.lines());
}

// The websockets leave plain requests a share of the connection cap.
TEST(ApiServer, WebsocketsLeavePlainRequestsAShareOfTheCap) {
  // Websockets take three quarters of the cap at most, one caller half of that, never none.
  const std::pair<std::size_t, std::pair<std::size_t, std::size_t>> ws[] = {
      {1244, {933, 466}}, {933, {699, 349}}, {16, {12, 6}}, {3, {2, 1}}, {1, {1, 1}}, {SIZE_MAX, {SIZE_MAX / 4 * 3 + 2, (SIZE_MAX / 4 * 3 + 2) / 2}}};
  for (const auto& [cap, limits] : ws) {
    EXPECT_EQ(websocket_limits(cap).total, limits.first) << cap;
    EXPECT_EQ(websocket_limits(cap).per_caller, limits.second) << cap;
  }
}

// The head written for a whole body is the one Beast's serializer writes.
TEST(ApiServer, ResponseHeadIsWrittenAsBeastWritesIt) {
  namespace http = boost::beast::http;
  struct Case {
    unsigned version;
    unsigned status;
    bool keep;
  };
  const Case cases[] = {{11, 200, true}, {11, 404, false}, {10, 200, true}, {10, 500, false}, {11, 299, true}};
  Headers headers;
  headers.add("content-type", "application/json");
  headers.add("X-Padded", " \tvalue\t ");
  headers.add("x-empty", "");
  headers.add("Content-Length", "999");
  headers.add("connection", "upgrade");
  headers.add("transfer-encoding", "chunked");
  headers.add("vary", "origin");
  headers.add("vary", "accept");
  const std::string body = R"({"ok":true})";
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("HTTP/{} {} keep {}", c.version, c.status, c.keep));
    http::response<http::string_body> m;
    m.version(c.version);
    m.result(c.status);
    for (const auto& f : headers.fields()) {
      if (f.name == "Content-Length" || f.name == "connection" || f.name == "transfer-encoding") continue;
      m.insert(f.name, f.value);
    }
    m.body() = body;
    m.prepare_payload();
    m.keep_alive(c.keep);
    std::ostringstream beast_text;
    beast_text << m;
    EXPECT_EQ(response_head(c.version, c.status, headers, body.size(), c.keep) + body, beast_text.str());
  }
}

}  // namespace
}  // namespace vestrel::api
