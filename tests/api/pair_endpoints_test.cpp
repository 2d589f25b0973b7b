// Promotion, demotion and processing nodes over HTTP in process: the role checks, the peer
// asked to step down, the node registry's replies and limits, and jobs applied on a node.
#include <gtest/gtest.h>

#include "fakes/studio_monitor.hpp"
#include "support/pair_harness.hpp"
#include "util/log.hpp"

namespace vestrel {
namespace {

using test::FakeMonitor;
using test::PairHarness;

// Sends an empty POST with the bearer token, as an operator would. The /peer endpoints take the
// shared secret instead, which peer_call supplies.
test::Reply admin(PairHarness& box, std::string_view path) { return box.call("POST", path, "", {{"authorization", "Bearer t"}}); }

TEST(PairEndpoints, PromotionAsksThePeerToStepDown) {
  // The fake peer gives this one answer to whatever it is asked, so the promotion sees its
  // step-down request confirmed.
  FakeMonitor peer([](const std::string&) { return FakeMonitor::reply(200, R"({"ok":true})"); });
  const std::string addr = "127.0.0.1:" + std::to_string(peer.port());
  PairHarness b({.role = FailoverRole::Backup, .peer = addr});
  log::Capture logs;
  auto r = admin(b, "/failover/promote");
  EXPECT_EQ(r.status, 200u);
  // The peer counts as unreachable and down even though it has just confirmed the step-down: that
  // answer does not feed the peer status reported here.
  EXPECT_EQ(r.body, R"({"failover_status":{"in_sync":false,"peer_addr":")" + addr +
                        R"(","peer_state":"unreachable","peer_up":false,"role":"backup","state":"active"},"ok":true})");
  // An ASSERT, because the checks below index the first request and must not run on an empty list.
  ASSERT_GE(peer.requests().size(), 1u);
  // The promotion count past both boxes' goes with the request.
  EXPECT_TRUE(peer.requests()[0].bytes.starts_with("POST /peer/demote?promotions=1 HTTP/1.1\r\n"));
  // The count travels in the query alone; the body is an empty JSON object of two bytes, and
  // nothing follows it.
  EXPECT_TRUE(peer.requests()[0].bytes.ends_with("Content-Length: 2\r\n\r\n{}"));
  EXPECT_TRUE(logs.contains("promote: peer confirmed step-down peer=" + addr));
  EXPECT_TRUE(logs.contains("failover: promoted to active (advertising resumed, crosspoints re-asserted)"));
  // The whole call list is compared, so a promotion that also touched a route or an amplifier here
  // would fail.
  EXPECT_EQ(b.engine->calls(), (std::vector<std::string>{"resume_advertising"}));

  auto d = admin(b, "/failover/demote");
  EXPECT_EQ(d.status, 200u);
  EXPECT_NE(d.body.find(R"("state":"standby")"), std::string::npos);
  // The calls pile up since the promotion, so only the last one belongs to the demotion.
  EXPECT_EQ(b.engine->calls().back(), "suspend_advertising");
  EXPECT_TRUE(logs.contains("failover: demoted to standby (advertising suspended)"));
}

// A peer that answers but says no must not block the takeover: the promotion still returns 200,
// and the log keeps the peer's status as the reason.
TEST(PairEndpoints, ForcedTakeoverWhenThePeerRefuses) {
  FakeMonitor peer([](const std::string&) { return FakeMonitor::reply(401, R"({"error":"peer auth"})"); });
  PairHarness b({.role = FailoverRole::Backup, .peer = "127.0.0.1:" + std::to_string(peer.port())});
  log::Capture logs;
  EXPECT_EQ(admin(b, "/failover/promote").status, 200u);
  EXPECT_TRUE(logs.contains("promote: peer step-down not confirmed \u2014 forced takeover"));
  EXPECT_TRUE(logs.contains("401"));
  // runtime_state() is false on an active box and true on one standing by, so false here means the
  // takeover happened.
  EXPECT_FALSE(b.state.failover->runtime_state());
}

TEST(PairEndpoints, OutsideAPairNothingMoves) {
  for (auto role : {FailoverRole::Standalone, FailoverRole::Processor}) {
    PairHarness box({.role = role});
    // The refusal names the box's own role, so the expected text is built per role and shared by
    // all three endpoints.
    const std::string want = std::string(R"x({"error":"not a redundant pair (role is )x") + std::string(role_name(role)) + ")\"}";
    for (auto path : {"/failover/promote", "/failover/demote"}) {
      auto r = admin(box, path);
      EXPECT_EQ(r.status, 409u);
      EXPECT_EQ(r.body, want);
    }
    // The right secret does not help: the role is checked on the peer's way in as well as on the
    // operator's.
    auto p = box.peer_call("POST", "/peer/demote");
    EXPECT_EQ(p.status, 409u);
    EXPECT_EQ(p.body, want);
    EXPECT_TRUE(box.engine->calls().empty());
  }
  PairHarness a({.role = FailoverRole::Primary});
  // A wrong secret is turned away before anything changes, so the primary is still active on the
  // next line.
  EXPECT_EQ(a.call("POST", "/peer/demote", "", {{"x-peer-secret", "nope"}}).status, 401u);
  EXPECT_FALSE(a.state.failover->runtime_state());
  // The answer hands over what the box held when it stepped down.
  auto stepped = a.peer_call("POST", "/peer/demote?promotions=3");
  EXPECT_TRUE(stepped.body.starts_with(R"({"ok":true,"promotions":0,"state":{"access":)")) << stepped.body;
  EXPECT_TRUE(a.state.failover->runtime_state());
  // The two counts stay apart: the 3 sent in the query is stored as the peer's, while the reply
  // above gave this box's own, still 0.
  EXPECT_EQ(a.state.failover->peer_promotions(), 3u);
}

TEST(PairEndpoints, NodeRegistry) {
  PairHarness c({.role = FailoverRole::Primary});
  // Written straight into the store, so there is one amplifier pinned to node "b" and one pinned
  // nowhere before any node registers.
  c.state.amplifiers->write([](Amplifiers& a) {
    AmpParams pinned;
    pinned.node = "b";
    (void)a.add_with("CAM 1", "DA b", pinned);
    (void)a.add_with("CAM 2", std::nullopt, {});
  });
  // Registering returns the jobs pinned to that node. Nothing is pinned to n1, and the unpinned
  // CAM 2 amplifier is not handed out either.
  EXPECT_EQ(c.peer_call("POST", "/peer/register", R"({"node_id":"n1"})").body, R"({"jobs":[],"ok":true})");
  // Fields left out of the registration are listed as an empty text or 0.
  EXPECT_EQ(c.call("GET", "/failover/nodes", "", {{"authorization", "Bearer t"}}).body,
            R"([{"addr":"","capacity":0,"id":"n1","role":""}])");
  auto b = c.peer_call("POST", "/peer/register", R"({"node_id":"b","addr":"10.0.0.2:8088","role":"processor","capacity":4})");
  EXPECT_EQ(b.body, R"({"jobs":[{"name":"DA b","node":"b","source":"CAM 1"}],"ok":true})");
  c.peer_call("POST", "/peer/register", R"({"node_id":"a10"})");
  c.peer_call("POST", "/peer/register", R"({"node_id":"a2"})");
  auto listed = nlohmann::json::parse(c.call("GET", "/failover/nodes", "", {{"authorization", "Bearer t"}}).body);
  std::vector<std::string> ids;
  for (const auto& n : listed) ids.push_back(n["id"]);
  // Sorted by id as text, not by number or by order of registration: "a10" comes before "a2"
  // because '1' sorts before '2'.
  EXPECT_EQ(ids, (std::vector<std::string>{"a10", "a2", "b", "n1"}));

  EXPECT_EQ(c.peer_call("POST", "/peer/register", R"({"capacity":-1,"node_id":"x"})").status, 422u);
  EXPECT_EQ(c.peer_call("POST", "/peer/register", R"({"addr":3})").status, 422u);
  // In the raw string \r\n are JSON escapes, so the server decodes a real line break inside addr.
  // The types are right, hence 400 for the content and not the 422 of the two requests above.
  auto injected = c.peer_call("POST", "/peer/register", R"({"node_id":"x","addr":"h\r\nX: 1"})");
  EXPECT_EQ(injected.status, 400u);
  EXPECT_EQ(injected.body, R"({"error":"addr must be host:port"})");
  EXPECT_EQ(c.call("POST", "/peer/register", R"({"node_id":"x"})").status, 401u);
  // n1, b, a10 and a2 are already registered, so m0 to m59 bring the registry to 64 and the next
  // new id is the 65th.
  for (int i = 0; i < 60; ++i) c.peer_call("POST", "/peer/register", R"({"node_id":"m)" + std::to_string(i) + R"("})");
  auto full = c.peer_call("POST", "/peer/register", R"({"node_id":"one too many"})");
  EXPECT_EQ(full.status, 409u);
  // The x delimiter is needed because the text itself contains a parenthesis followed by a quote,
  // which would end a plain raw string.
  EXPECT_EQ(full.body, R"x({"error":"too many processing nodes (max 64)"})x");

  // Even an empty job list is refused on a box whose role is not processor.
  auto jobs = c.peer_call("POST", "/peer/jobs", R"({"jobs":[]})");
  EXPECT_EQ(jobs.status, 409u);
  EXPECT_EQ(jobs.body, R"({"error":"not a processing node"})");
}

TEST(PairEndpoints, JobsOnAProcessingNode) {
  PairHarness n({.role = FailoverRole::Processor});
  const std::string two = R"({"jobs":[{"source":"CAM 1","name":"A"},{"source":"CAM 2","name":"B"}]})";
  EXPECT_EQ(n.peer_call("POST", "/peer/jobs", two).body, R"({"count":2,"ok":true})");
  EXPECT_EQ(n.engine->calls(), (std::vector<std::string>{"add_amplifier A", "add_amplifier B"}));
  // One event covers the whole list, not one per job. Reading the events also empties them, which
  // the check after the repeated push relies on.
  EXPECT_EQ(n.events(), (std::vector<std::string>{R"({"event":"amplifiers_changed"})"}));
  n.engine->forget_calls();
  // The same list again still answers with its count, but starts no channel and announces nothing.
  EXPECT_EQ(n.peer_call("POST", "/peer/jobs", two).body, R"({"count":2,"ok":true})");
  EXPECT_TRUE(n.engine->calls().empty());
  EXPECT_TRUE(n.events().empty());

  // Reordered: stored and announced, no channel restarted.
  EXPECT_EQ(n.peer_call("POST", "/peer/jobs", R"({"jobs":[{"source":"CAM 2","name":"B"},{"source":"CAM 1","name":"A"}]})").status, 200u);
  EXPECT_TRUE(n.engine->calls().empty());
  EXPECT_EQ(n.events().size(), 1u);
  EXPECT_NE(n.file("vestrel-amplifiers.json").find("\"B\""), std::string::npos);

  // Changed parameters restart that channel; a vanished name is removed; a refused entry counts.
  auto changed = n.peer_call("POST", "/peer/jobs", R"({"jobs":[{"source":"CAM 3","name":"B"},{"source":"CAM 1","name":"B"}]})");
  // Both entries are named B, so only one can be added, yet the count is that of the entries
  // received.
  EXPECT_EQ(changed.body, R"({"count":2,"ok":true})");
  // Removals come first: A is no longer listed, and B must go before it can be added again with
  // its new source.
  EXPECT_EQ(n.engine->calls(), (std::vector<std::string>{"remove_amplifier A", "remove_amplifier B", "add_amplifier B"}));
  EXPECT_EQ(n.peer_call("POST", "/peer/jobs", R"({"jobs":7})").status, 422u);
}

// A standby refuses every change to what the active box's mirror replaces, before the body is
// looked at; what the mirror leaves alone stays open. Promoted, the same box takes changes.
TEST(PairEndpoints, AStandbyRefusesChangesToWhatTheMirrorReplaces) {
  PairHarness b({.role = FailoverRole::Backup});
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"POST", "/route"},          {"POST", "/route/clear"},        {"POST", "/route/audio"},
      {"POST", "/route/mode"},     {"POST", "/destinations"},       {"PATCH", "/destinations"},
      {"DELETE", "/destinations"}, {"POST", "/amplifiers"},         {"DELETE", "/amplifiers"},
      {"PUT", "/nicknames"},       {"DELETE", "/nicknames"},
      {"PUT", "/salvos"},          {"DELETE", "/salvos"},           {"POST", "/salvos/recall"},
      {"POST", "/salvos/store"},   {"PUT", "/access/groups"},       {"POST", "/access/external-sources"},
      {"DELETE", "/access/external-sources"},
  };
  const auto files_before = b.file("vestrel-destinations.json");
  for (const auto& [method, path] : refused) {
    // One body serves every endpoint although it does not fit them all; getting the same 409
    // throughout shows that the standby check comes before parsing.
    auto r = b.call(method, path, R"({"dest":"D0","source":"CAM 1","name":"New"})", {{"authorization", "Bearer t"}});
    EXPECT_EQ(r.status, 409u) << method << " " << path;
    EXPECT_EQ(r.body, R"({"error":"standby: make changes on the active box"})") << method << " " << path;
  }
  EXPECT_TRUE(b.engine->calls().empty());
  EXPECT_EQ(b.file("vestrel-destinations.json"), files_before);
  // The harness starts with two destinations: a POST let through would have added "New".
  EXPECT_EQ(b.state.destinations->snapshot().entries.size(), 2u);
  // Reading, the peer's pushes and the box's own settings and source failovers are not the
  // mirror's.
  EXPECT_EQ(b.call("GET", "/destinations", "", {{"authorization", "Bearer t"}}).status, 200u);
  // Only the standby's 409 is ruled out here; whether the change itself succeeds is not this
  // test's concern.
  EXPECT_NE(b.call("PUT", "/failovers/config", R"({"dead_ms":900,"debounce_ms":300})", {{"authorization", "Bearer t"}}).status,
            409u);
  // The same kind of change that /route refuses is taken when it comes from the peer, since that
  // is how the mirror reaches a standby.
  EXPECT_EQ(b.peer_call("POST", "/peer/route", R"({"dest":"D0","source":"CAM 1"})").status, 200u);
  EXPECT_NE(b.call("POST", "/preview", R"({"source":"CAM 1"})", {{"authorization", "Bearer t"}}).status, 409u);

  EXPECT_EQ(admin(b, "/failover/promote").status, 200u);
  // The configured role is still backup, so the refusal must follow the current state and not the
  // role.
  EXPECT_EQ(b.call("POST", "/route", R"({"dest":"D1","source":"CAM 2"})", {{"authorization", "Bearer t"}}).status, 200u);
}

}  // namespace
}  // namespace vestrel
