// The /peer endpoints in process: the secret gate (before the body), the standby's acceptance
// of pushes, the stale-push refusal, single crosspoints and the heartbeat.
#include <gtest/gtest.h>

#include "ha/mirror.hpp"
#include "support/pair_harness.hpp"
#include "util/log.hpp"

namespace vestrel {
namespace {

using test::Fields;
using test::PairHarness;

TEST(PeerEndpoints, SecretGate) {
  PairHarness box({});
  struct Case {
    Fields headers;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {{}, 401},
      {{{"x-peer-secret", "s3cret"}}, 200},
      // (Secret lines with white space around the value are written raw in the end-to-end test.)
      {{{"x-peer-secret", "s3 cret"}}, 401},
      {{{"x-peer-secret", "s3cre"}}, 401},
      {{{"x-peer-secret", ""}}, 401},
      {{{"authorization", "Bearer  s3cret "}}, 200},
      {{{"authorization", "bearer s3cret"}}, 200},
      {{{"authorization", "BEARER s3cret"}}, 401},
      {{{"authorization", "Bearer:s3cret"}}, 401},
      {{{"authorization", "Bearer "}}, 401},
      {{{"x-peer-secret", "wrong"}, {"authorization", "Bearer s3cret"}}, 401},
      {{{"x-peer-secret", "s3cr\xc3\xa9t"}, {"authorization", "Bearer s3cret"}}, 200},
  };
  for (const auto& c : cases) {
    auto r = box.call("GET", "/peer/heartbeat", "", c.headers);
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "none" : c.headers[0].first + ": " + c.headers[0].second);
    if (c.status == 401) {
      EXPECT_EQ(r.body, R"({"error":"peer auth"})");
    }
  }
  {
    auto beat = nlohmann::json::parse(box.peer_call("GET", "/peer/heartbeat").body);
    EXPECT_EQ(beat["generation"], 0);
    EXPECT_EQ(beat["state"], "standby");
    EXPECT_EQ(beat["role"], "backup");
  }

  // The gate comes before the body: a malformed body without the secret is 401.
  EXPECT_EQ(box.call("POST", "/peer/state", "{").status, 401u);
  auto bad = box.peer_call("POST", "/peer/state", "{");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_TRUE(bad.body.starts_with("Failed to parse the request body as JSON: ")) << bad.body;
  auto missing = box.peer_call("POST", "/peer/state", R"({"generation":1})");
  EXPECT_EQ(missing.status, 422u);
  EXPECT_EQ(missing.body,
            "Failed to deserialize the JSON body into the target type: missing field `destinations` at line 1 column 16");
}

TEST(PeerEndpoints, EmptySecretAdmitsNobody) {
  PairHarness box({.secret = ""});
  EXPECT_EQ(box.call("GET", "/peer/heartbeat", "", {{"x-peer-secret", ""}}).status, 401u);
  EXPECT_EQ(box.call("GET", "/peer/state", "", {{"authorization", "Bearer "}}).status, 401u);
}

std::string snapshot_body(std::uint64_t generation, std::string epoch, std::string source) {
  peer::StateSnapshot s;
  s.generation = generation;
  s.epoch = std::move(epoch);
  s.destinations = {{"D0", DestKind::ndi(), std::nullopt}, {"D1", DestKind::ndi(), std::nullopt}};
  s.crosspoints = {{"D0", std::move(source)}, {"D1"}};
  return peer::snapshot_to_text(s);
}

TEST(PeerEndpoints, StandbyTakesPushesOnce) {
  PairHarness box({});
  auto r = box.peer_call("POST", "/peer/state", snapshot_body(7, "", "CAM 1"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"generation":7,"ok":true})");
  EXPECT_EQ(box.events(), (std::vector<std::string>{R"({"event":"routed","dest":"D0","source":"CAM 1"})",
                                                    R"({"event":"failover_changed"})"}));
  {
    auto beat = nlohmann::json::parse(box.peer_call("GET", "/peer/heartbeat").body);
    EXPECT_EQ(beat["generation"], 7);
    EXPECT_EQ(beat["state"], "standby");
    EXPECT_EQ(beat["role"], "backup");
  }

  box.engine->forget_calls();
  EXPECT_EQ(box.peer_call("POST", "/peer/state", snapshot_body(7, "", "CAM 1")).status, 200u);
  EXPECT_TRUE(box.engine->calls().empty());
  EXPECT_EQ(box.events(), (std::vector<std::string>{R"({"event":"failover_changed"})"}));

  EXPECT_EQ(box.peer_call("POST", "/peer/state", snapshot_body(8, "e1", "CAM 1")).status, 200u);
  auto stale = box.peer_call("POST", "/peer/state", snapshot_body(8, "e1", "CAM 2"));
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(stale.body, R"({"error":"stale mirror generation"})");
  EXPECT_EQ(box.engine->destinations()[0].source, "CAM 1");

  // The full state as served: a record in declared order.
  auto got = box.peer_call("GET", "/peer/state");
  EXPECT_EQ(got.status, 200u);
  EXPECT_TRUE(got.body.starts_with(R"({"generation":8,"epoch":")")) << got.body;
}

TEST(PeerEndpoints, SingleCrosspoints) {
  PairHarness box({});
  log::Capture logs;
  box.engine->refused_sources = {"CAM 9"};
  ASSERT_TRUE(box.engine->route("D0", "CAM 1"));
  EXPECT_EQ(box.peer_call("POST", "/peer/route", R"({"dest":"D0"})").body, R"({"ok":true})");
  EXPECT_EQ(box.events(), (std::vector<std::string>{R"({"event":"routed","dest":"D0","source":null})"}));
  EXPECT_FALSE(box.engine->destinations()[0].source);
  auto refused = box.peer_call("POST", "/peer/route", R"({"dest":"D0","source":"CAM 9"})");
  EXPECT_EQ(refused.body, R"({"ok":true})");
  EXPECT_TRUE(logs.contains("peer mirror: crosspoint apply failed"));
  EXPECT_TRUE(box.events().empty());
  EXPECT_EQ(box.peer_call("POST", "/peer/route", R"({"source":"CAM 1"})").status, 422u);
}

// A forwarded crosspoint holds to the API's text rules: alone it is refused as the API refuses
// the same route; in a batch the bad ones are dropped with one WARN and the rest applied.
TEST(PeerEndpoints, ForwardedCrosspointsFollowTheApisTextRules) {
  PairHarness box({});
  for (const std::string body : {R"({"dest":"D0","source":"CAM\u00011"})", R"({"dest":"D0","source":"CAM\u00001"})",
                                 R"({"dest":"D0","source":"CAM\n1"})", R"({"dest":"D\u00070","source":"CAM 1"})",
                                 R"({"dest":"D0","source":"CAM 1","audio_source":"A\u0001"})"}) {
    const auto r = box.peer_call("POST", "/peer/route", body);
    EXPECT_EQ(r.status, 400u) << body;
    EXPECT_NE(r.body.find("contains a control character"), std::string::npos) << r.body;
  }
  EXPECT_TRUE(box.engine->calls().empty());
  log::Capture logs;
  const auto batch = box.peer_call(
      "POST", "/peer/routes",
      R"({"crosspoints":[{"dest":"D0","source":"Y\u0007"},{"dest":"D1","source":"CAM 2"},{"dest":"D0","source":"Z\u0000"}]})");
  EXPECT_EQ(batch.status, 200u) << batch.body;
  EXPECT_FALSE(box.engine->destinations()[0].source);
  EXPECT_EQ(box.engine->destinations()[1].source, "CAM 2");
  EXPECT_TRUE(logs.contains("forwarded crosspoints refused: they break the API's text rules dropped=2"));
}

// A standby that gave way holds its hand-over until the active box merged it: it takes no
// mirror meanwhile, and says why.
TEST(PeerEndpoints, AStandbyHoldingAHandOverTakesNoMirror) {
  PairHarness box({});
  box.state.failover->set_pending_merge(std::make_shared<const peer::MergeSide>());
  for (auto [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/peer/state", snapshot_body(1, "", "CAM 1")},
           {"/peer/route", R"({"dest":"D0","source":"CAM 1"})"},
           {"/peer/routes", R"({"crosspoints":[{"dest":"D0","source":"CAM 1"}]})"}}) {
    const auto r = box.peer_call("POST", path, body);
    EXPECT_EQ(r.status, 409u) << path;
    EXPECT_EQ(r.body, R"({"error":"this box holds a hand-over for the active box; no mirror taken"})");
  }
  EXPECT_TRUE(box.engine->calls().empty());
  box.state.failover->clear_pending_merge(box.state.failover->pending_merge().get());
  EXPECT_EQ(box.peer_call("POST", "/peer/route", R"({"dest":"D0","source":"CAM 1"})").status, 200u);
}

TEST(PeerEndpoints, ActiveBoxRefusesPushes) {
  PairHarness box({.role = FailoverRole::Primary});
  for (auto [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/peer/state", snapshot_body(1, "", "CAM 1")}, {"/peer/route", R"({"dest":"D0","source":"CAM 1"})"}}) {
    auto r = box.peer_call("POST", path, body);
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.body, R"({"error":"this box is active; refusing a mirror push"})");
  }
  EXPECT_TRUE(box.engine->calls().empty());
  EXPECT_EQ(box.state.failover->generation().load(), 0u);
  EXPECT_EQ(box.peer_call("GET", "/peer/state").status, 200u);
}

// What a peer sends holds to the API's rules: a text over the limit is refused as the API refuses
// it, a name the API could not change or delete is dropped (one WARN per store), and a merge
// reports the entries it actually took.
TEST(PeerEndpoints, PeerTextsFollowTheApisRules) {
  PairHarness box({});
  const std::string long_text(1025, 'x');
  for (const std::string path : {"/peer/state", "/peer/merge"}) {
    peer::StateSnapshot s;
    s.generation = 3;
    s.destinations = {{long_text, DestKind::ndi(), std::nullopt}};
    std::string body = peer::snapshot_to_text(s);
    if (path == "/peer/merge") body = R"({"state":)" + body + "}";
    const auto r = box.peer_call("POST", path, body);
    EXPECT_EQ(r.status, 400u) << path;
    EXPECT_NE(r.body.find("text longer than 1024 bytes"), std::string::npos) << r.body;
  }
  log::Capture logs;
  peer::StateSnapshot s;
  s.generation = 4;
  s.destinations = {{"D0", DestKind::ndi(), std::nullopt}};
  s.salvos = {{std::string("Bad\0salvo", 10), {}}, {"Good", {{"D0", std::string("CAM\x01", 4)}}}, {"Kept", {}}};
  s.nicknames.entries = {{"id\x7f", "Nick"}, {"id-2", "Ok"}};
  ASSERT_EQ(box.peer_call("POST", "/peer/state", peer::snapshot_to_text(s)).status, 200u);
  EXPECT_EQ(box.state.salvos->read([](const Salvos& v) { return v.salvos.size(); }), 1u);
  EXPECT_EQ(box.state.nicknames->read([](const Nicknames& n) { return n.entries.size(); }), 1u);
  for (const char* store : {"store=salvos count=2", "store=nicknames count=1"})
    EXPECT_TRUE(logs.contains(store)) << store;

  // On an active box a merge of 300 new destinations takes what the store holds (256 at most),
  // and says so.
  PairHarness active({.role = FailoverRole::Primary, .dests = {"D0"}});
  peer::StateSnapshot many;
  peer::ChangeRecords added;
  for (int i = 0; i < 300; ++i) {
    many.destinations.push_back({"N" + std::to_string(i), DestKind::ndi(), std::nullopt});
    added.destinations.emplace("N" + std::to_string(i), 0);
  }
  const auto merged = active.peer_call("POST", "/peer/merge", peer::merge_side_to_text({many, added}));
  ASSERT_EQ(merged.status, 200u) << merged.body;
  const auto held = active.state.destinations->read([](const Destinations& d) { return d.entries.size(); });
  EXPECT_LT(held, 301u);
  EXPECT_EQ(nlohmann::json::parse(merged.body)["taken"], held - 1) << merged.body;
}

}  // namespace
}  // namespace vestrel
