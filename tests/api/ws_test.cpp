// The /ws event stream over a loopback server: handshake refusals, the cross-origin rule for
// cookie-authenticated upgrades, one text message per event, pings, the drop of a silent
// client, lag and the end of the subscription.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include <boost/asio/post.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>

#include "api/http/beast_ws.hpp"
#include "api/http/router.hpp"
#include "api/ws_endpoints.hpp"
#include "support/http_client.hpp"

namespace vestrel::api {
namespace {

using namespace std::chrono_literals;
using test::Fields;
using test::HttpClient;
using test::RawWsClient;
using test::Reply;
using test::TestServer;
using test::WsClient;

const Fields kBearer = {{"authorization", "Bearer secret-token"}};

Fields with(Fields a, const Fields& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Waits for the channel to have `n` subscribers.
bool subscribers_become(const AppState& state, std::size_t n) {
  for (int i = 0; i < 200; ++i) {
    if (state.events.receiver_count() == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// An outbox on one end of a loopback connection, `in` the other end.
class OutboxOnLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    out.connect(acceptor.local_endpoint());
    acceptor.accept(in);
    out.non_blocking(true);
  }
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  boost::asio::ip::tcp::socket out{io}, in{io};
  Outbox box{out};
};

// More frames than one gathered write takes (a writer's whole batch) go out in the one write
// when the socket has room: nothing is left for the connection's writer, so the client stays
// among those each batch is written to at once.
TEST_F(OutboxOnLoopback, ABatchOfManyFramesGoesOutInOneWrite) {
  std::vector<Outbox::Frame> frames;
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    frames.push_back(std::make_shared<const std::string>("frame " + std::to_string(i) + ";"));
    expected += *frames.back();
  }
  box.write_or_push(out, frames);
  EXPECT_TRUE(box.idle());
  EXPECT_FALSE(box.failed());
  std::string got(expected.size(), '\0');
  boost::asio::read(in, boost::asio::buffer(got));
  EXPECT_EQ(got, expected);
}

// What waits behind the socket is bounded in frames, whatever wrote them: a frame queued behind
// nothing is taken at any length, and the one past the limit closes the connection.
TEST_F(OutboxOnLoopback, AClientLeavingMoreThanItsLimitUnreadIsClosed) {
  box.limit_unread(4);
  const std::vector<Outbox::Frame> longer = {std::make_shared<const std::string>(32 << 20, 'x')};
  box.write_or_push(out, longer);  // far more than the socket takes: the rest waits
  EXPECT_FALSE(box.idle());
  const auto pong = std::make_shared<const std::string>("\x8a\x00", 2);
  for (int i = 0; i < 3; ++i) box.push(pong);
  EXPECT_FALSE(box.failed());
  EXPECT_TRUE(out.is_open());
  box.push(pong);
  EXPECT_TRUE(box.failed());
  EXPECT_FALSE(out.is_open());
}

class ApiWs : public ::testing::Test {
 protected:
  // `stream_threads` false serves the streams on the server's own `threads`.
  void start(std::chrono::milliseconds ping = 25s, int threads = 2, bool stream_threads = true) {
    opts_.ws_ping_interval = ping;
    opts_.event_texts = std::make_shared<EventTexts>();
    ServeOptions serve;
    serve.stream_threads = stream_threads;
    server_ = std::make_unique<TestServer>(app(state_, opts_), serve, threads);
  }
  AppState state_ = test::token_state("secret-token");
  AppOptions opts_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(ApiWs, HandshakeRefusalsAnswerWithTheirTextAndDoNotUpgrade) {
  start();
  auto without = [](std::string_view name) {
    Fields f;
    for (auto& [n, v] : test::ws_handshake_headers())
      if (n != name) f.emplace_back(n, v);
    return f;
  };
  auto replacing = [&](std::string_view name, std::string value) {
    Fields f = without(name);
    f.emplace_back(std::string(name), std::move(value));
    return f;
  };
  struct Case {
    std::string name;
    Fields headers;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"plain GET", kBearer, 400, "Connection header did not include 'upgrade'"},
      {"no credential", test::ws_handshake_headers(), 401, "unauthorized"},
      {"connection keep-alive", with(kBearer, replacing("connection", "keep-alive")), 400,
       "Connection header did not include 'upgrade'"},
      {"upgrade h2c", with(kBearer, replacing("upgrade", "h2c")), 400, "`Upgrade` header did not include 'websocket'"},
      {"version 8", with(kBearer, replacing("sec-websocket-version", "8")), 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"no key", with(kBearer, without("sec-websocket-key")), 400, "`Sec-WebSocket-Key` header missing"},
  };
  HttpClient client(server_->port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = client.get("/ws", c.headers);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  }
  // HEAD reaches the GET route and fails its method check; the reply has no body by nature.
  EXPECT_EQ(client.request("HEAD", "/ws", with(kBearer, test::ws_handshake_headers())).status, 405u);
  EXPECT_EQ(client.request("POST", "/ws", kBearer).header("allow"), "GET,HEAD");

  // An HTTP/1.0 connection cannot be taken over.
  std::string raw = "GET /ws HTTP/1.0\r\nhost: x\r\nauthorization: Bearer secret-token\r\n";
  for (const auto& [n, v] : test::ws_handshake_headers()) raw += n + ": " + v + "\r\n";
  ASSERT_TRUE(client.send_raw(raw + "\r\n"));
  Reply old = client.read_reply();
  EXPECT_EQ(old.status, 426u);
  EXPECT_EQ(old.body, "WebSocket request couldn't be upgraded since no upgrade state was present");
  EXPECT_EQ(state_.events.receiver_count(), 0u);
}

TEST_F(ApiWs, UpgradeOffersNoSubprotocolAndCarriesCorsHeaders) {
  start();
  Reply reply;
  auto ws = WsClient::connect(server_->port(), "/ws", with(kBearer, {{"sec-websocket-protocol", "chat, superchat"}}), &reply);
  ASSERT_TRUE(ws) << reply.error << " " << reply.status << " " << reply.body;
  EXPECT_EQ(reply.status, 101u);
  EXPECT_FALSE(reply.header("sec-websocket-protocol"));
  EXPECT_FALSE(reply.header("sec-websocket-extensions"));
  EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
  EXPECT_EQ(ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST_F(ApiWs, CookieAuthenticatedUpgradeMustComeFromTheSameOrigin) {
  start();
  const Fields cookie = {{"cookie", "session=secret-token"}};
  const std::string host = "127.0.0.1:" + std::to_string(server_->port());
  struct Case {
    std::string name;
    Fields headers;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"cookie, foreign origin", with(cookie, {{"origin", "http://evil.example"}}), 403},
      {"cookie, opaque origin", with(cookie, {{"origin", "null"}}), 403},
      {"cookie, same origin", with(cookie, {{"origin", "http://" + host}}), 101},
      {"cookie, no origin", cookie, 101},
      {"bearer, foreign origin", with(kBearer, {{"origin", "http://evil.example"}}), 101},
      // A wrong bearer beside the cookie: the cookie is what lets the request in.
      {"wrong bearer and cookie, foreign origin",
       with(cookie, {{"authorization", "Bearer wrong"}, {"origin", "http://evil.example"}}), 403},
      {"wrong bearer and cookie, same origin", with(cookie, {{"authorization", "Bearer wrong"}, {"origin", "http://" + host}}),
       101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply;
    auto ws = RawWsClient::connect(server_->port(), "/ws", with(test::ws_handshake_headers(), c.headers), &reply);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(static_cast<bool>(ws), c.status == 101);
  }
  HttpClient client(server_->port());
  Reply refused = client.get("/ws", with(test::ws_handshake_headers(), with(cookie, {{"origin", "https://evil.example"}})));
  EXPECT_EQ(refused.body, "`Origin` header did not match `Host`");
}

TEST_F(ApiWs, EveryEventIsOneTextMessageWrittenOnceForAllClients) {
  start();
  auto a = WsClient::connect(server_->port(), "/ws", kBearer);
  auto b = WsClient::connect(server_->port(), "/ws", kBearer);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(state_.events.receiver_count(), 2u);
  const std::vector<std::pair<Event, std::string>> events = {
      {Event::routed("Cam 1", std::nullopt), R"({"event":"routed","dest":"Cam 1","source":null})"},
      {Event::routed("Q\"uote", "Zürich \\ 1"), R"({"event":"routed","dest":"Q\"uote","source":"Zürich \\ 1"})"},
      {Event::preview_changed(std::nullopt), R"({"event":"preview_changed","source":null})"},
      {Event::of(Event::Kind::SettingsChanged), R"({"event":"settings_changed"})"},
  };
  for (const auto& [e, text] : events) state_.events.send(e);
  for (auto* client : {a.get(), b.get()}) {
    for (const auto& [e, text] : events) EXPECT_EQ(client->read(), text);
    EXPECT_FALSE(client->read(100ms));  // nothing else, no reply to anything
  }
  EXPECT_EQ(opts_.event_texts->written(), events.size());
}

TEST_F(ApiWs, ASilentClientGetsAPingAndIsDroppedAtTheNextTickWithoutACloseFrame) {
  start(100ms);
  auto ws = RawWsClient::connect(server_->port(), "/ws", with(test::ws_handshake_headers(), kBearer));
  ASSERT_TRUE(ws);
  auto ping = ws->read_frame(3s);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode, 9);
  EXPECT_EQ(ping->payload, "");
  auto next = ws->read_frame(3s);
  EXPECT_FALSE(next) << "opcode " << next->opcode;
  EXPECT_TRUE(ws->ended());
  EXPECT_TRUE(subscribers_become(state_, 0));
}

TEST_F(ApiWs, AnyMessageFromTheClientKeepsItAliveAndGetsNoReply) {
  start(100ms);
  auto ws = RawWsClient::connect(server_->port(), "/ws", with(test::ws_handshake_headers(), kBearer));
  ASSERT_TRUE(ws);
  // Answering each ping with a text, a binary message or a pong keeps the stream open.
  for (int opcode : {1, 2, 10, 1, 2}) {
    auto f = ws->read_frame(3s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 9);
    ASSERT_TRUE(ws->send_frame(opcode, "still here"));
  }
  EXPECT_FALSE(ws->ended());
  EXPECT_EQ(state_.events.receiver_count(), 1u);
}

TEST_F(ApiWs, AClientAnsweringPingsStaysAndItsCloseEndsTheSubscription) {
  start(50ms);
  auto ws = WsClient::connect(server_->port(), "/ws", kBearer);
  ASSERT_TRUE(ws);
  EXPECT_FALSE(ws->read(400ms));  // eight ticks: only pings, answered by the client
  state_.events.send(Event::of(Event::Kind::TallyChanged));
  EXPECT_EQ(ws->read(), R"({"event":"tally_changed"})");
  ws.reset();
  EXPECT_TRUE(subscribers_become(state_, 0));
}

TEST_F(ApiWs, ALaggingClientSkipsWhatTheChannelLostWithoutNotice) {
  start(25s, 1, false);
  auto ws = WsClient::connect(server_->port(), "/ws", kBearer);
  ASSERT_TRUE(ws);
  // Published on the server's only thread, so the stream's writer cannot read in between: it
  // loses nothing within its window (more than a subscriber's capacity), then what is past it.
  constexpr int kSent = static_cast<int>(kEventWatchWindow) + 44;
  // One event read first: the client's loop and its writer are in place.
  state_.events.send(Event::of(Event::Kind::SettingsChanged));
  ASSERT_EQ(ws->read(), R"({"event":"settings_changed"})");
  std::promise<void> published;
  boost::asio::post(server_->io(), [&] {
    for (int i = 0; i < kSent; ++i) state_.events.send(Event::routed("D", "s" + std::to_string(i)));
    published.set_value();
  });
  published.get_future().wait();
  for (int i = kSent - static_cast<int>(kEventWatchWindow); i < kSent; ++i)
    ASSERT_EQ(ws->read(), R"({"event":"routed","dest":"D","source":"s)" + std::to_string(i) + R"("})");
  EXPECT_FALSE(ws->read(100ms));
}

// A client whose socket is full lags alone: a reading client beside it gets every event as it
// is published, and the stalled one, once it reads again, goes on after the gap with the
// events the channel still holds.
TEST_F(ApiWs, AStalledClientLagsAloneWhileAReadingOneGetsEveryEvent) {
  start();
  auto stalled = RawWsClient::connect(server_->port(), "/ws", with(test::ws_handshake_headers(), kBearer));
  auto reading = WsClient::connect(server_->port(), "/ws", kBearer);
  ASSERT_TRUE(stalled && reading);
  ASSERT_TRUE(subscribers_become(state_, 2));
  // Large events, so that the stalled client's socket fills after a few of them.
  constexpr int kEvents = 600;
  const std::string pad(60'000, 'x');
  auto source = [&](int i) { return pad + std::to_string(i); };
  for (int i = 0; i < kEvents; ++i) {
    state_.events.send(Event::routed("D", source(i)));
    auto got = reading->read();
    ASSERT_TRUE(got) << "event " << i;
    ASSERT_EQ(*got, R"({"event":"routed","dest":"D","source":")" + source(i) + R"("})");
  }
  std::vector<int> seen;
  while (auto f = stalled->read_frame(1s)) {
    if (f->opcode != 1) continue;
    auto at = f->payload.find(pad);
    ASSERT_NE(at, std::string::npos);
    seen.push_back(std::stoi(f->payload.substr(at + pad.size())));
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen.back(), kEvents - 1);
  EXPECT_LT(seen.size(), static_cast<std::size_t>(kEvents)) << "the stalled client never lagged";
  // After the gap: the newest events, as many as the channel holds.
  const auto tail = std::find(seen.begin(), seen.end(), kEvents - static_cast<int>(kEventCapacity));
  ASSERT_NE(tail, seen.end());
  EXPECT_EQ(seen.end() - tail, static_cast<std::ptrdiff_t>(kEventCapacity));
}

// A frame over 16 MiB (announced by its header) and an unmasked frame are read errors: the
// stream ends without a close frame. A frame within the limit is read as any other.
TEST_F(ApiWs, AnOversizedOrUnmaskedFrameEndsTheStreamWithoutACloseFrame) {
  start();
  // A frame's header: first byte, mask bit with the 64-bit length, and the mask.
  auto fragment = [](std::uint8_t first, std::uint64_t len, bool masked = true) {
    std::string h = {static_cast<char>(first), static_cast<char>((masked ? 0x80 : 0) | 127)};
    for (int i = 7; i >= 0; --i) h += static_cast<char>((len >> (8 * i)) & 0xff);
    if (masked) h += std::string("\x11\x22\x33\x44", 4);
    return h;
  };
  auto header = [&](std::uint64_t len, bool masked) { return fragment(0x82, len, masked); };
  struct Case {
    std::string bytes;
    bool ends;
  };
  const std::string mebibyte(1u << 20, 'x');
  const Case cases[] = {
      {header(17u << 20, true), true},
      {header((16u << 20) + 1, true), true},
      {std::string("\x81\x02hi", 4), true},  // unmasked text
      // A client message may be 1 MiB: the stream reads nothing but control frames.
      {header(16u << 20, true) + std::string(1000, 'x'), true},
      {header((1u << 20) + 1, true), true},
      {header(1u << 20, true) + mebibyte, false},
      // The limit is the message's, however it is split into frames.
      {fragment(0x02, 600'000) + std::string(600'000, 'x') + fragment(0x80, 600'000) + std::string(600'000, 'x'), true},
  };
  for (const auto& c : cases) {
    auto ws = RawWsClient::connect(server_->port(), "/ws", with(test::ws_handshake_headers(), kBearer));
    ASSERT_TRUE(ws);
    ws->send_raw(c.bytes);  // a stream that ends early may refuse the rest
    auto frame = ws->read_frame(c.ends ? 3s : 300ms);
    EXPECT_FALSE(frame) << "opcode " << frame->opcode;
    EXPECT_EQ(ws->ended(), c.ends) << c.bytes.size();
  }
}

TEST_F(ApiWs, AnOverlongMessageEndsOnlyItsOwnStream) {
  start();
  auto listener = WsClient::connect(server_->port(), "/ws", kBearer);
  auto sender = RawWsClient::connect(server_->port(), "/ws", with(test::ws_handshake_headers(), kBearer));
  ASSERT_TRUE(listener && sender);
  ASSERT_TRUE(subscribers_become(state_, 2));
  std::string frame = {static_cast<char>(0x82), static_cast<char>(0x80 | 127)};
  const std::uint64_t len = (1u << 20) + 1;
  for (int i = 7; i >= 0; --i) frame += static_cast<char>((len >> (8 * i)) & 0xff);
  frame += std::string("\x11\x22\x33\x44", 4) + std::string(len, 'x');
  sender->send_raw(frame);  // refused part-way once the stream has ended
  EXPECT_FALSE(sender->read_frame(3s));
  EXPECT_TRUE(sender->ended());
  ASSERT_TRUE(subscribers_become(state_, 1));
  state_.events.send(Event::of(Event::Kind::DestinationsChanged));
  EXPECT_EQ(listener->read(), R"({"event":"destinations_changed"})");
}

TEST_F(ApiWs, ShutdownClosesOpenStreamsWithoutACloseFrame) {
  start();
  auto ws = WsClient::connect(server_->port(), "/ws", kBearer);
  ASSERT_TRUE(ws);
  ASSERT_TRUE(server_->stop(5s));
  EXPECT_TRUE(ws->wait_closed(2s));
  EXPECT_FALSE(ws->got_close_frame());
  ASSERT_TRUE(server_->result());
  EXPECT_TRUE(*server_->result());
}

}  // namespace
}  // namespace vestrel::api
