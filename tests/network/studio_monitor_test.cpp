// The Studio Monitor client against the fake monitor: the request bytes, the status and body
// rules, the 3-second bound, the 1 MiB cap, hosts that must not reach a socket, the audio
// documents both ways and the nudge's second request.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/studio_monitor.hpp"
#include "network/studio_monitor.hpp"
#include "routing.hpp"
#include "support/await.hpp"

namespace vestrel::studio_monitor {
namespace {

using namespace std::chrono_literals;
using test::FakeMonitor;

// The action is captured by value, so the returned script stays usable after the argument is gone.
FakeMonitor::Script always(FakeMonitor::Action a) {
  return [a](const std::string&) { return a; };
}

TEST(StudioMonitor, GetSendsExactlyItsHeadAndReturnsTheBody) {
  FakeMonitor mon(always(FakeMonitor::reply(200, R"({"a":1})")));
  auto body = test::await(http_get("127.0.0.1", mon.port(), "/v1/configuration"));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, R"({"a":1})");
  ASSERT_EQ(mon.requests().size(), 1u);
  // The complete request is compared, so header order, the missing port in Host and the closing
  // blank line are all pinned.
  EXPECT_EQ(mon.requests()[0].bytes,
            "GET /v1/configuration HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
}

TEST(StudioMonitor, PostSendsItsHeadAndBody) {
  FakeMonitor mon(always(FakeMonitor::reply(200)));
  auto done = test::await(http_post_json("127.0.0.1", mon.port(), "/v1/configuration", R"({"version":1})"));
  ASSERT_TRUE(done) << done.error().message();
  // Content-Length counts the body's bytes: {"version":1} is 13 ASCII characters.
  EXPECT_EQ(mon.requests().at(0).bytes,
            "POST /v1/configuration HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 13\r\n"
            "Connection: close\r\n\r\n{\"version\":1}");
}

TEST(StudioMonitor, ResponsesByStatusAndShape) {
  struct Case {
    std::string response;
    std::optional<std::string> body;  // nothing: the error below
    std::string error;
  };
  // The head "HTTP/1.1 200 OK" with its two line endings is 19 bytes, so a body of
  // kMaxResponseBytes - 19 fills the cap exactly and passes, while one byte more is refused: the
  // cap counts head and body together. One leading plus in the status is accepted, letters O in
  // place of zeros are not, and a status line without a line ending is malformed even when it says
  // 200.
  const std::vector<Case> cases = {
      {"HTTP/1.1 204 No Content\r\n\r\n", "", ""},
      {"HTTP/1.1 200 OK\r\nX: y", "", ""},  // no blank line: empty body
      {"HTTP/1.1 +200 OK\r\n\r\nhi", "hi", ""},
      {"HTTP/1.1 404 Not Found\r\n\r\n", std::nullopt, "studio monitor at 127.0.0.1:{} returned HTTP 404"},
      {"HTTP/1.1 2OO OK\r\n\r\n", std::nullopt, "malformed response from studio monitor at 127.0.0.1:{}"},
      {"HTTP/1.1 200 OK", std::nullopt, "malformed response from studio monitor at 127.0.0.1:{}"},
      {"", std::nullopt, "malformed response from studio monitor at 127.0.0.1:{}"},
      {"HTTP/1.1 200 OK\r\n\r\n" + std::string(kMaxResponseBytes - 19, 'x'), std::string(kMaxResponseBytes - 19, 'x'), ""},
      {"HTTP/1.1 200 OK\r\n\r\n" + std::string(kMaxResponseBytes - 18, 'x'), std::nullopt,
       "malformed response from studio monitor at 127.0.0.1:{}"},
  };
  for (const auto& c : cases) {
    // Two cases carry responses about as long as the cap, so the trace shows only the first 40
    // characters.
    SCOPED_TRACE(c.response.substr(0, 40));
    FakeMonitor mon(always({FakeMonitor::Action::Kind::Reply, c.response}));
    auto got = test::await(http_get("127.0.0.1", mon.port(), "/v1/configuration"));
    if (c.body) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.body);
    } else {
      ASSERT_FALSE(got);
      // The port is known only once the fake listens, so the table keeps a {} for it. The pattern
      // is not a compile-time constant, hence fmt::runtime.
      EXPECT_EQ(got.error().message(), fmt::format(fmt::runtime(c.error), mon.port()));
    }
  }
}

TEST(StudioMonitor, ParseStatus) {
  // The first line needs an ending, so "HTTP/1.1 200" alone gives nothing. The number must fit 16
  // bits: 65535 passes, 65536 does not. The no-break space U+00A0 separates words like a blank.
  // The last literal is split because \xa0201 would be read as a single hex escape.
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"HTTP/1.1 200 OK\r\n", 200},      {"HTTP/1.1   503\n", 503},      {"HTTP/1.1\t+7 x\r", 7},
      {"HTTP/1.1 65535 x\r\n", 65535},   {"HTTP/1.1 65536 x\r\n", {}},  {"HTTP/1.1 ++2 x\r\n", {}},
      {"HTTP/1.1 + x\r\n", {}},          {"HTTP/1.1\r\n", {}},          {"HTTP/1.1 200", {}},
      {"\xff\xfe 200\r\n", {}},          {"", {}},                      {"HTTP/1.1\xc2\xa0" "201 x\n", 201},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_status(text), want) << text;
}

TEST(StudioMonitor, AddressHost) {
  // A port is cut off only when digits follow the colon and the host has no other colon, so
  // "monitor:", "host:59a" and the IPv6 form come back whole. ":5960" yields an empty host, which
  // round_trip refuses.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.168.1.5:5961", "192.168.1.5"}, {"monitor", "monitor"}, {"monitor:", "monitor:"},
      {"host:59a", "host:59a"},            {"fe80::1:5960", "fe80::1:5960"}, {":5960", ""},
  };
  for (const auto& [address, host] : cases) EXPECT_EQ(routing::address_host(address), host) << address;
}

TEST(StudioMonitor, InvalidHostsReachNoSocket) {
  FakeMonitor mon(always(FakeMonitor::reply(200)));
  // The host is copied into the Host header, so a CR LF inside it would start a header of its own.
  for (const std::string& host : std::vector<std::string>{"127.0.0.1\r\nX: 1", "", "a b", "mon/x", "a@b", "a\x01", "a\x7f"}) {
    auto got = test::await(round_trip(host, mon.port(), "GET / HTTP/1.1\r\n\r\n"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, SmError::Kind::Unreachable);
    EXPECT_EQ(got.error().io, "invalid host");
  }
  EXPECT_TRUE(mon.requests().empty());
  EXPECT_TRUE(valid_host("monitor-1.local"));
}

// The bound covers the whole exchange: silence after the request, or half a reply.
TEST(StudioMonitor, SilentMonitorTimesOutAtThreeSeconds) {
  // The second action stops inside a header name: bytes already received must not turn the timeout
  // into a malformed response.
  for (auto action : {FakeMonitor::stall(), FakeMonitor::stall("HTTP/1.1 200 OK\r\nContent-")}) {
    FakeMonitor mon(always(action));
    auto start = std::chrono::steady_clock::now();
    auto got = test::await(http_get("127.0.0.1", mon.port(), "/v1/configuration"));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), fmt::format("studio monitor not reachable at 127.0.0.1:{}: timed out", mon.port()));
    // Only the lower edge is checked, with 100 ms of slack under the 3-second bound.
    EXPECT_GE(took, 2900ms);
  }
}

TEST(StudioMonitor, RefusedConnectionIsUnreachable) {
  // The inner block destroys the fake before the request, leaving a port without a listener; its
  // number has to be copied out first.
  std::uint16_t port;
  { FakeMonitor gone(always(FakeMonitor::reply(200))); port = gone.port(); }
  auto got = test::await(http_post_json("127.0.0.1", port, "/v1/configuration", "{}"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, SmError::Kind::Unreachable);
  EXPECT_TRUE(got.error().message().starts_with(fmt::format("studio monitor not reachable at 127.0.0.1:{}: ", port)));
}

TEST(StudioMonitor, AudioReadFromBothDocuments) {
  struct Case {
    std::string configuration;
    std::string sources;
    std::string want;
  };
  // A member of the wrong type reads as null and does not fail the rest: "yes" for mute, 1.5 for
  // gain, and 9223372036854775808, which is one past the largest signed 64-bit integer. Fullscreen
  // is true for "Full Screen", false for another display name and null without a window. An empty
  // NDI_source becomes null, but an empty audio_output stays empty. Device entries that are not
  // text are skipped, and an unreadable source list gives no outputs.
  const std::vector<Case> cases = {
      {R"({"decorations":{"mute_audio":false,"audio_gain":-6},"audio_output":"Speakers","window":{"display_device":"Full Screen"},"NDI_source":"CAM 1"})",
       R"({"audio_devices":["Speakers",3,"HDMI"]})",
       R"({"audio_output":"Speakers","fullscreen":true,"gain":-6,"mute":false,"ndi_source":"CAM 1","outputs":["Speakers","HDMI"],"reachable":true})"},
      {R"({"decorations":{"mute_audio":"yes","audio_gain":1.5},"audio_output":"","window":{"display_device":"HDMI 1"},"NDI_source":""})",
       R"({"audio_devices":"none"})",
       R"({"audio_output":"","fullscreen":false,"gain":null,"mute":null,"ndi_source":null,"outputs":[],"reachable":true})"},
      {R"({"decorations":3,"window":null})", "not json",
       R"({"audio_output":null,"fullscreen":null,"gain":null,"mute":null,"ndi_source":null,"outputs":[],"reachable":true})"},
      {R"({"decorations":{"audio_gain":9223372036854775808}})", "{}",
       R"({"audio_output":null,"fullscreen":null,"gain":null,"mute":null,"ndi_source":null,"outputs":[],"reachable":true})"},
  };
  for (const auto& c : cases) {
    FakeMonitor mon([&](const std::string& req) {
      return req.starts_with("GET /v1/configuration ") ? FakeMonitor::reply(200, c.configuration) : FakeMonitor::reply(200, c.sources);
    });
    EXPECT_EQ(audio_to_json(test::await(fetch_audio("127.0.0.1", mon.port()))).dump(), c.want) << c.configuration;
  }
}

TEST(StudioMonitor, AudioUnreadableConfigurationIsUnreachableWithoutAskingForSources) {
  const std::string unreachable =
      R"({"audio_output":null,"fullscreen":null,"gain":null,"mute":null,"ndi_source":null,"outputs":[],"reachable":false})";
  for (auto reply : {FakeMonitor::reply(500), FakeMonitor::reply(200, "{oops")}) {
    FakeMonitor mon(always(reply));
    EXPECT_EQ(audio_to_json(test::await(fetch_audio("127.0.0.1", mon.port()))).dump(), unreachable);
    EXPECT_EQ(mon.requests().size(), 1u);
  }
  // Sources failing keeps the monitor reachable.
  FakeMonitor half([](const std::string& req) {
    return req.starts_with("GET /v1/configuration ") ? FakeMonitor::reply(200, "{}") : FakeMonitor::reply(404);
  });
  // An empty object is a readable configuration, so reachable depends on the document parsing and
  // not on its members.
  EXPECT_TRUE(test::await(fetch_audio("127.0.0.1", half.port())).reachable);
}

TEST(StudioMonitor, AudioChangeBodies) {
  // A member left unset is absent from the body, while one set to false or to an empty string is
  // sent. Leaving fullscreen is written as an empty display_device.
  const std::vector<std::pair<AudioChange, std::string>> cases = {
      {{}, R"({"version":1})"},
      {{.fullscreen = false}, R"({"version":1,"window":{"display_device":""}})"},
      {{.fullscreen = true}, R"({"version":1,"window":{"display_device":"Full Screen"}})"},
      {{.mute = true}, R"({"decorations":{"mute_audio":true},"version":1})"},
      {{.audio_output = "", .mute = false, .gain = -6},
       R"({"audio_output":"","decorations":{"audio_gain":-6,"mute_audio":false},"version":1})"},
  };
  for (const auto& [change, body] : cases) EXPECT_EQ(audio_change_body(change), body);
}

// Once the off request went out the on request follows, whatever the off exchange came to.
TEST(StudioMonitor, NudgeSendsOnAfterAnyOffOutcome) {
  for (auto off : {FakeMonitor::reply(200), FakeMonitor::reply(500), FakeMonitor::close(), FakeMonitor::stall()}) {
    int n = 0;
    // The counter gives the off request the action under test and later requests a plain 200.
    FakeMonitor mon([&](const std::string&) { return n++ == 0 ? off : FakeMonitor::reply(200); });
    auto done = test::await(nudge_receiver_advertiser("127.0.0.1", mon.port(), 50ms, 300ms));
    auto reqs = mon.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(FakeMonitor::body_of(reqs[0].bytes), kAdvertiserOff);
    EXPECT_EQ(FakeMonitor::body_of(reqs[1].bytes), kAdvertiserOn);
    EXPECT_GE(reqs[1].at - reqs[0].at, 50ms);
    // The result reports the off exchange: with a 500, a close or a stall the nudge fails even
    // though the on request was answered with 200.
    EXPECT_EQ(done.has_value(), off.kind == FakeMonitor::Action::Kind::Reply && off.bytes.find(" 200 ") != std::string::npos);
  }
  // Nothing written, nothing more sent.
  auto done = test::await(nudge_receiver_advertiser("a@b", 80, 50ms));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().io, "invalid host");
}

}  // namespace
}  // namespace vestrel::studio_monitor
