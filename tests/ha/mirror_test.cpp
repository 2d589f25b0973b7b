// Building and applying mirrors on one in-process box: what an apply replaces, saves, asks of
// the engine and announces; that an identical snapshot does none of it; the stores' rules on
// mirrored entries; crosspoint application; stale pushes.
#include <gtest/gtest.h>

#include "control/view.hpp"
#include "ha/mirror.hpp"
#include "ha/nodes.hpp"
#include "support/pair_harness.hpp"
#include "util/log.hpp"

namespace vestrel::peer {
namespace {

using test::PairHarness;

const std::string kCam1 = util::uuid_v5_dns("CAM 1");
const std::string kCam2 = util::uuid_v5_dns("CAM 2");

StateSnapshot active_state() {
  StateSnapshot s;
  s.generation = 7;
  s.epoch = "e1";
  s.destinations = {{"D0", DestKind::ndi(), std::nullopt}, {"D2", DestKind::ndi(), std::nullopt}};
  s.crosspoints = {{"D0", "CAM 1"}, {"D2", "CAM 2", "CAM 1", {{0, 1}}, {}, ndi::OutputMode::Follow}};
  s.salvos = {{"Show", {{"D0", "CAM 2"}}}};
  s.access.send_groups = {"public"};
  s.access.discovery_server = "10.0.0.1:5959";
  s.access.discovery_server_backup = "10.0.0.2:5959";
  s.nicknames.entries = {{kCam1, "One"}};
  s.source_slots = SourceSlots({kCam1, kCam2});
  EXPECT_TRUE(s.amplifiers.add_with("CAM 1", std::nullopt, {}));
  return s;
}

TEST(Mirror, ApplyReplacesSavesReconcilesAndAnnounces) {
  PairHarness box({.serve = false});
  box.state.access->write([](AccessConfig& a) { a.discovery_server = "192.168.1.5:5959"; });
  apply_snapshot(box.state, active_state());

  EXPECT_EQ(box.state.destinations->read([](const Destinations& d) { return d.names(); }),
            (std::vector<std::string>{"D0", "D2"}));
  const auto access = box.state.access->snapshot();
  EXPECT_EQ(access.discovery_server, "192.168.1.5:5959");  // the box's own
  EXPECT_EQ(access.discovery_server_backup, "10.0.0.2:5959");
  EXPECT_EQ(box.state.source_slots->snapshot().ids(), (std::vector<std::string>{kCam1, kCam2}));
  EXPECT_NE(box.file("vestrel-destinations.json").find("D2"), std::string::npos);
  EXPECT_NE(box.file("vestrel-salvos.json").find("Show"), std::string::npos);
  EXPECT_NE(box.file("vestrel-source-slots.json").find(kCam2), std::string::npos);
  EXPECT_NE(box.file("vestrel-amplifiers.json").find("CAM 1"), std::string::npos);
  EXPECT_NE(box.file("ndi-config.v1.json").find("public"), std::string::npos);

  EXPECT_EQ(box.engine->calls(),
            (std::vector<std::string>{"remove_destination D1", "add_destination D2", "add_amplifier DA CAM 1",
                                      "route D0 CAM 1", "mode D0 follow", "route D2 CAM 2", "mode D2 breakaway",
                                      "apply_access"}));
  EXPECT_EQ(box.events(), (std::vector<std::string>{
                              R"({"event":"destinations_changed"})", R"({"event":"access_changed"})",
                              R"({"event":"nicknames_changed"})", R"({"event":"amplifiers_changed"})",
                              R"({"event":"routed","dest":"D0","source":"CAM 1"})",
                              R"({"event":"routed","dest":"D2","source":"CAM 2"})"}));

  // The same state again: nothing changes anywhere.
  box.engine->forget_calls();
  for (auto name : {"vestrel-destinations.json", "vestrel-salvos.json", "vestrel-access.json", "vestrel-nicknames.json",
                    "vestrel-source-slots.json", "vestrel-amplifiers.json", "ndi-config.v1.json"})
    std::filesystem::remove(box.dir() / name);
  apply_snapshot(box.state, active_state());
  EXPECT_TRUE(box.engine->calls().empty());
  EXPECT_TRUE(box.events().empty());
  EXPECT_TRUE(std::filesystem::is_empty(box.dir().path()));

  // One changed crosspoint: one route, one routed.
  auto next = active_state();
  next.crosspoints[0].source = "CAM 2";
  apply_snapshot(box.state, next);
  EXPECT_EQ(box.engine->calls(), (std::vector<std::string>{"route D0 CAM 2", "mode D0 follow"}));
  EXPECT_EQ(box.events(), (std::vector<std::string>{R"({"event":"routed","dest":"D0","source":"CAM 2"})"}));
}

TEST(Mirror, EntriesTheStoresRefuseAreDropped) {
  PairHarness box({.serve = false});
  log::Capture logs;
  auto s = active_state();
  const std::string long_name(65, 'x');
  s.destinations = {{long_name, DestKind::ndi(), std::nullopt},
                    {" D0", DestKind::ndi(), std::nullopt},
                    {"D0", DestKind::ndi(), std::nullopt},
                    {"D0", DestKind::ndi(), std::nullopt},
                    {"Mon", DestKind::directed_connect({"MON", "h/x:80"}), std::nullopt},
                    {"Mon 2", DestKind::directed_connect({"MON", "10.0.0.9:80"}), std::nullopt}};
  s.salvos = {{"  ", {{"D0", "CAM 1"}}}, {"Show", {}}};
  s.source_slots = SourceSlots({kCam1, "not-a-uuid", kCam1, kCam2});
  s.access.send_groups = {" a ", "a", "", "b"};
  s.crosspoints.clear();
  apply_snapshot(box.state, s);

  const auto dests = box.state.destinations->snapshot();
  ASSERT_EQ(dests.entries.size(), 2u);
  EXPECT_EQ(dests.entries[0].name, "D0");
  EXPECT_EQ(dests.entries[1].name, "Mon 2");
  EXPECT_EQ(box.state.salvos->snapshot().salvos.size(), 1u);
  EXPECT_EQ(box.state.source_slots->snapshot().ids(), (std::vector<std::string>{kCam1, kCam2}));
  EXPECT_EQ(box.state.access->snapshot().send_groups, (std::vector<std::string>{"a", "b"}));
  // One line per store, with the count and the first entry dropped.
  std::size_t dropped = 0;
  for (const auto& l : logs.lines()) dropped += l.find("peer mirror: invalid entry dropped") != std::string::npos;
  EXPECT_EQ(dropped, 3u);
  EXPECT_TRUE(logs.contains("store=destinations count=4 entry=" + long_name + " error="));
  EXPECT_TRUE(logs.contains("store=source_slots count=2 entry=not-a-uuid error="));
  EXPECT_TRUE(logs.contains("store=salvos count=1 entry="));
  // Only the routing destination gets a routing output.
  EXPECT_EQ(box.engine->destinations().size(), 1u);
}

TEST(Mirror, AHugeSnapshotWritesAHandfulOfLines) {
  PairHarness box({.serve = false});
  log::Capture logs;
  auto s = active_state();
  s.destinations.clear();
  s.crosspoints.clear();
  std::vector<std::string> ids;
  for (int i = 0; i < 100'000; ++i) {
    s.destinations.push_back({"N" + std::to_string(i), DestKind::ndi(), std::nullopt});
    ids.push_back("bad " + std::to_string(i));
  }
  s.source_slots = SourceSlots(std::move(ids));
  apply_snapshot(box.state, s);
  EXPECT_EQ(box.state.destinations->snapshot().entries.size(), Destinations::max_entries);
  std::size_t warnings = 0;
  for (const auto& l : logs.lines()) warnings += l.find(" WARN ") != std::string::npos;
  EXPECT_LE(warnings, 3u);
  EXPECT_TRUE(logs.contains("store=destinations count=" + std::to_string(100'000 - Destinations::max_entries) + " entry=N256"));
  EXPECT_TRUE(logs.contains("store=source_slots count=100000 entry=bad 0"));
}

TEST(Mirror, CrosspointsAppliedByTheirRules) {
  PairHarness box({.serve = false});
  log::Capture logs;
  box.engine->refused_sources = {"CAM 9"};
  EXPECT_EQ(apply_crosspoint(box.state, {"D0", "CAM 1", "CAM 2"}), ApplyOutcome::Applied);
  EXPECT_EQ(box.engine->calls(), (std::vector<std::string>{"route D0 CAM 1", "mode D0 breakaway"}));
  EXPECT_EQ(apply_crosspoint(box.state, {"D0", "CAM 1", "CAM 2"}), ApplyOutcome::Unchanged);
  EXPECT_EQ(apply_crosspoint(box.state, {"D0", ""}), ApplyOutcome::Applied);
  EXPECT_EQ(apply_crosspoint(box.state, {"D0", std::nullopt, "CAM 2"}), ApplyOutcome::Unchanged);  // cleared already
  EXPECT_EQ(apply_crosspoint(box.state, {"D1", "CAM 9"}), ApplyOutcome::Refused);
  EXPECT_TRUE(logs.contains("peer mirror: crosspoint apply failed dest=D1"));
  EXPECT_EQ(box.engine->calls().back(), "route D1 CAM 9");  // no mode after a refused route

  EXPECT_EQ(crosspoint_to_json(crosspoint_for(box.state, "nowhere")).dump(), R"({"dest":"nowhere"})");

  // A refused crosspoint inside a snapshot: the others still applied, no routed for it.
  auto s = active_state();
  s.destinations = {{"D0", DestKind::ndi(), std::nullopt}, {"D1", DestKind::ndi(), std::nullopt}};
  s.crosspoints = {{"D1", "CAM 9"}, {"D0", "CAM 2"}};
  box.events();
  apply_snapshot(box.state, s);
  const auto ev = box.events();
  EXPECT_EQ(ev.back(), R"({"event":"routed","dest":"D0","source":"CAM 2"})");
  EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](const std::string& e) { return e.find("routed") != std::string::npos; }), 1);
}

TEST(Mirror, StalePushesOfOneEpochAreRefused) {
  PairHarness box({.serve = false});
  auto s = active_state();
  s.generation = 8;
  EXPECT_EQ(accept_snapshot(box.state, s), MirrorAccept::Applied);
  EXPECT_EQ(box.state.failover->generation().load(), 8u);
  EXPECT_TRUE(box.state.failover->status().in_sync);
  EXPECT_EQ(accept_snapshot(box.state, s), MirrorAccept::Stale);
  s.generation = 7;
  EXPECT_EQ(accept_snapshot(box.state, s), MirrorAccept::Stale);
  s.generation = 9;
  EXPECT_EQ(accept_snapshot(box.state, s), MirrorAccept::Applied);
  s.epoch = "e2";  // the active box restarted: its count begins again
  s.generation = 1;
  EXPECT_EQ(accept_snapshot(box.state, s), MirrorAccept::Applied);
  s.epoch = "";
  EXPECT_EQ(accept_snapshot(box.state, s), MirrorAccept::Applied);
  EXPECT_EQ(accept_snapshot(box.state, s), MirrorAccept::Applied);
  // Nothing is taken while the box is being promoted or once it is active.
  box.state.failover->set_promoting(true);
  EXPECT_EQ(accept_snapshot(box.state, s), MirrorAccept::NotStandby);
  EXPECT_FALSE(accept_crosspoint(box.state, {"D0", "CAM 2"}));
  box.state.failover->set_promoting(false);
  EXPECT_TRUE(accept_crosspoint(box.state, {"D0", "CAM 2"}));
  box.state.failover->set_runtime_state(false);
  EXPECT_EQ(accept_snapshot(box.state, s), MirrorAccept::NotStandby);
}

// A crosspoint forwarded while a pull is on its way is at least as new as the snapshot: its
// destination keeps it, and the rest of the snapshot is applied.
TEST(Mirror, APulledSnapshotKeepsCrosspointsForwardedMeanwhile) {
  PairHarness box({.serve = false});
  auto s = active_state();
  s.destinations = {{"D0", DestKind::ndi(), std::nullopt}, {"D1", DestKind::ndi(), std::nullopt}};
  s.crosspoints = {{"D0", "CAM 2"}, {"D1", "CAM 2"}};  // built by the peer before it routed D0 to CAM 1
  {
    std::lock_guard lock(box.state.failover->mirror_mutex());
    box.state.failover->begin_pull_record();
  }
  EXPECT_EQ(apply_crosspoint(box.state, {"D0", "CAM 1"}), ApplyOutcome::Applied);
  EXPECT_TRUE(accept_pulled_snapshot(box.state, s));
  EXPECT_EQ(crosspoint_for(box.state, "D0").source, "CAM 1");
  EXPECT_EQ(crosspoint_for(box.state, "D1").source, "CAM 2");
  EXPECT_EQ(box.state.failover->generation().load(), 7u);
  // The record ended with the apply: the next pull takes D0 again.
  s.generation = 8;
  EXPECT_TRUE(accept_pulled_snapshot(box.state, s));
  EXPECT_EQ(crosspoint_for(box.state, "D0").source, "CAM 2");
}

// The merge of a restarted active box: its stores stay; it takes the peer's crosspoints only
// where it has neither changed one since nor carries a source.
TEST(Mirror, MergeTakesOnlyTheCrosspointsThisBoxHasNotSwitched) {
  PairHarness box({.role = FailoverRole::Primary, .dests = {"D0", "D1", "D2", "D3"}, .serve = false});
  box.state.salvos->write([](Salvos& s) { (void)s.upsert("Mine", {{"D0", "CAM 1"}}); });
  ASSERT_TRUE(box.engine->route("D1", "CAM 1"));                   // routed here since the start
  ChangeRecords mine;
  mine.crosspoints = {{"D2", 1}};                                   // cleared here since the start
  box.state.failover->changes().restore(mine);
  StateSnapshot peer = active_state();
  peer.destinations = {{"D9", DestKind::ndi(), std::nullopt}};
  peer.crosspoints = {{"D0", "CAM 2"}, {"D1", "CAM 2"}, {"D2", "CAM 2"}, {"D3"}, {"D9", "CAM 1"}};
  (void)box.events();
  EXPECT_EQ(merge_crosspoints(box.state, peer), 1u);
  EXPECT_EQ(crosspoint_for(box.state, "D0").source, "CAM 2");
  EXPECT_EQ(crosspoint_for(box.state, "D1").source, "CAM 1");
  EXPECT_FALSE(crosspoint_for(box.state, "D2").source);
  EXPECT_FALSE(crosspoint_for(box.state, "D3").source);
  EXPECT_EQ(box.state.destinations->read([](const Destinations& d) { return d.names(); }),
            (std::vector<std::string>{"D0", "D1", "D2", "D3"}));
  EXPECT_EQ(box.state.salvos->read([](const Salvos& s) { return s.salvos.size(); }), 1u);
  EXPECT_EQ(box.events(), (std::vector<std::string>{R"({"event":"routed","dest":"D0","source":"CAM 2"})"}));
}

// The state both boxes shared before they lost each other: four routed destinations and three
// salvos.
StateSnapshot shared_before() {
  StateSnapshot s;
  s.destinations = {{"D0", DestKind::ndi(), std::nullopt}, {"D1", DestKind::ndi(), std::nullopt},
                    {"D2", DestKind::ndi(), std::nullopt}, {"D3", DestKind::ndi(), std::nullopt}};
  s.crosspoints = {{"D0", "CAM 1"}, {"D1", "CAM 1"}, {"D2", "CAM 1"}, {"D3", "CAM 1"}};
  s.salvos = {{"Before", {{"D0", "CAM 1"}}}, {"Both", {{"D0", "CAM 1"}}}, {"Gone", {{"D1", "CAM 1"}}}};
  return s;
}

// The active box applies the shared state and changes what it changed on its own side.
void as_winner(PairHarness& w, bool restarted) {
  const StateSnapshot before = shared_before();
  apply_snapshot(w.state, before);
  if (restarted) {
    // A restarted engine holds no crosspoint but those made since.
    for (const auto& d : {"D0", "D1", "D2", "D3"}) ASSERT_TRUE(w.engine->clear(d));
  }
  ASSERT_TRUE(w.engine->route("D1", "CAM 2"));
  ASSERT_TRUE(w.engine->route("D2", "CAM 2"));
  ChangeRecords mine;
  mine.crosspoints = {{"D1", 1}, {"D2", 2}};
  mine.salvos = {{"OnW", 3}, {"Both", 4}};
  mine.crosspoints_known = !restarted;
  w.state.failover->changes().restore(mine);
  w.state.salvos->write([](Salvos& s) {
    (void)s.upsert("OnW", {{"D1", "CAM 2"}});
    (void)s.upsert("Both", {{"D0", "CAM 2"}});
  });
}

// What the box that gave way held: its own changes over the same shared state.
MergeSide loser_side() {
  MergeSide l;
  l.state = shared_before();
  l.state.crosspoints[0] = {"D0", "CAM 2", "CAM 1", {}, {}, ndi::OutputMode::Breakaway};  // breakaway audio
  l.state.crosspoints[2] = {"D2", "CAM 1", std::nullopt, {}, {}, ndi::OutputMode::VideoOnly};
  l.state.salvos = {{"Before", {{"D0", "CAM 1"}}}, {"Both", {{"D1", "CAM 1"}}}, {"OnL", {{"D3", "CAM 2"}}}};
  l.state.nicknames.entries = {{kCam1, "Left"}};
  l.changes.crosspoints = {{"D0", 0}, {"D2", 0}};
  l.changes.salvos = {{"Both", 0}, {"Gone", 0}, {"OnL", 0}};
  l.changes.nicknames = {{kCam1, 0}};
  return l;
}

std::string joined(const log::Capture& logs) {
  std::string out;
  for (const auto& l : logs.lines()) out += l + "\n";
  return out;
}

std::vector<std::string> salvo_names(const PairHarness& box) {
  return box.state.salvos->read([](const Salvos& s) {
    std::vector<std::string> out;
    for (const auto& v : s.salvos) out.push_back(v.name);
    return out;
  });
}

// The box that stays active keeps its own changes, takes those only the other box made, keeps
// its own of an entry both changed (a WARN with both values), and saves and announces the result.
TEST(Mirror, AMergeKeepsTheChangesOfBothSides) {
  PairHarness w({.role = FailoverRole::Primary, .dests = {"D0", "D1", "D2", "D3"}, .serve = false});
  ASSERT_NO_FATAL_FAILURE(as_winner(w, false));
  (void)w.events();
  log::Capture logs;
  const MergeOutcome out = merge_peer_changes(w.state, loser_side(), "10.0.0.2:8088");

  const auto d0 = crosspoint_for(w.state, "D0");
  EXPECT_EQ(d0.source, "CAM 2");  // only the other box changed it, with its audio
  EXPECT_EQ(d0.audio_source, "CAM 1");
  EXPECT_EQ(d0.output_mode, ndi::OutputMode::Breakaway);
  EXPECT_EQ(crosspoint_for(w.state, "D1").source, "CAM 2");  // only this box
  EXPECT_EQ(crosspoint_for(w.state, "D2").source, "CAM 2");  // both: this box's
  EXPECT_EQ(crosspoint_for(w.state, "D2").output_mode, ndi::OutputMode::Follow);
  EXPECT_EQ(crosspoint_for(w.state, "D3").source, "CAM 1");
  EXPECT_EQ(salvo_names(w), (std::vector<std::string>{"Before", "Both", "OnW", "OnL"}));  // "Gone" deleted there
  EXPECT_EQ(w.state.salvos->read([](const Salvos& s) { return s.salvos[1].routes[0].source; }), "CAM 2");
  EXPECT_EQ(w.state.nicknames->read([](const Nicknames& n) { return n.entries.at(kCam1); }), "Left");
  EXPECT_NE(w.file("vestrel-salvos.json").find("OnL"), std::string::npos);
  EXPECT_NE(w.file("vestrel-nicknames.json").find("Left"), std::string::npos);
  EXPECT_EQ(out.conflicts, 2u);
  EXPECT_TRUE(logs.contains(
      R"(pair merge: both boxes changed this entry; the active box keeps its own store=crosspoints entry="D2" kept={"dest":"D2","source":"CAM 2"} dropped={"dest":"D2","output_mode":"video_only","source":"CAM 1"})"))
      << joined(logs);
  EXPECT_TRUE(logs.contains(R"(store=salvos entry="Both" kept={"name":"Both","routes":[{"dest":"D0","source":"CAM 2"}]})"))
      << joined(logs);
  const auto events = w.events();
  EXPECT_NE(std::find(events.begin(), events.end(), R"({"event":"routed","dest":"D0","source":"CAM 2"})"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), R"({"event":"nicknames_changed"})"), events.end());
}

// A box restarted before it took the answer to its hand-over sends the same one again: the
// repeat, known by its id (also over the wire), takes nothing, not even over a route made since
// the first merge. One without an id is merged as it comes.
TEST(Mirror, ARepeatedHandOverIsNotMergedAgain) {
  PairHarness w({.role = FailoverRole::Primary, .dests = {"D0", "D1", "D2", "D3"}, .serve = false});
  ASSERT_NO_FATAL_FAILURE(as_winner(w, false));
  MergeSide l = loser_side();
  l.id = "6f0c2a4e-0b1d-4c8e-9a37-5d2e8f1b7c90";
  EXPECT_EQ(merge_hand_over(w.state, l, "10.0.0.2:8088").conflicts, 2u);
  ASSERT_TRUE(w.engine->route("D0", "CAM 3"));
  (void)w.events();
  log::Capture logs;
  const auto again = merge_side_from_value(nlohmann::json::parse(merge_side_to_text(l)));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, l.id);
  const MergeOutcome out = merge_hand_over(w.state, *again, "10.0.0.2:8088");
  EXPECT_EQ(out.taken, 0u);
  EXPECT_EQ(out.conflicts, 0u);
  EXPECT_EQ(crosspoint_for(w.state, "D0").source, "CAM 3");
  EXPECT_TRUE(w.events().empty());
  EXPECT_TRUE(logs.contains("pair merge: this hand-over is merged already; not merged again")) << joined(logs);
  EXPECT_FALSE(logs.contains("both boxes changed")) << joined(logs);
  l.id.clear();
  EXPECT_GT(merge_hand_over(w.state, l, "10.0.0.2:8088").taken, 0u);
}

// A restarted active box knows only the crosspoints it made since: every other destination
// takes the other box's, so none that carried a source ends without one.
TEST(Mirror, ARestartedBoxTakesTheCrosspointsItDidNotMake) {
  PairHarness w({.role = FailoverRole::Primary, .dests = {"D0", "D1", "D2", "D3"}, .serve = false});
  ASSERT_NO_FATAL_FAILURE(as_winner(w, true));
  merge_peer_changes(w.state, loser_side(), "10.0.0.2:8088");
  EXPECT_EQ(crosspoint_for(w.state, "D0").source, "CAM 2");
  EXPECT_EQ(crosspoint_for(w.state, "D1").source, "CAM 2");
  EXPECT_EQ(crosspoint_for(w.state, "D2").source, "CAM 2");  // switched here since the start
  EXPECT_EQ(crosspoint_for(w.state, "D3").source, "CAM 1");
  // The other way round: the box that gave way restarted, and had routed only D2 since.
  PairHarness w2({.role = FailoverRole::Primary, .dests = {"D0", "D1", "D2", "D3"}, .serve = false});
  ASSERT_NO_FATAL_FAILURE(as_winner(w2, false));
  MergeSide l = loser_side();
  l.changes.crosspoints_known = false;
  l.state.crosspoints = {{"D0"}, {"D1"}, {"D2", "CAM 1"}, {"D3", "CAM 2"}};
  l.changes.crosspoints = {{"D3", 0}};
  merge_peer_changes(w2.state, l, "10.0.0.2:8088");
  EXPECT_EQ(crosspoint_for(w2.state, "D0").source, "CAM 1");
  EXPECT_EQ(crosspoint_for(w2.state, "D1").source, "CAM 2");
  EXPECT_EQ(crosspoint_for(w2.state, "D2").source, "CAM 2");
  EXPECT_EQ(crosspoint_for(w2.state, "D3").source, "CAM 2");  // made there since its start
  for (const auto& d : w2.engine->destinations()) EXPECT_TRUE(d.source) << d.name;
}

// A destination and its crosspoint are one entry: deleted on one box and routed on the other,
// it was changed on both, and the box that stays active keeps its side whole with one WARN.
TEST(Mirror, ADeleteAgainstARouteIsOneEntry) {
  struct Case {
    const char* what;
    bool winner_deletes, winner_routes, loser_deletes, loser_routes;
    std::optional<std::string> d3;  // what D3 carries afterwards; none when it is gone
    std::string warn;               // the WARN's text after the entry, empty for none
  };
  const std::vector<Case> cases = {
      {"deleted there, routed here", false, true, true, false, "CAM 2",
       R"(store=destinations entry="D3" kept={"dest":"D3","source":"CAM 2"} dropped=(deleted))"},
      {"deleted here, routed there", true, false, false, true, std::nullopt,
       R"(store=destinations entry="D3" kept=(deleted) dropped={"dest":"D3","source":"CAM 2"})"},
      {"deleted there only", false, false, true, false, std::nullopt, ""},
      {"deleted here only", true, false, false, false, std::nullopt, ""},
      {"routed there, deleted and routed nowhere else", false, false, false, true, "CAM 2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PairHarness w({.role = FailoverRole::Primary, .dests = {"D0", "D1", "D2", "D3"}, .serve = false});
    apply_snapshot(w.state, shared_before());
    ChangeRecords mine;
    if (c.winner_routes) {
      ASSERT_TRUE(w.engine->route("D3", "CAM 2"));
      mine.crosspoints = {{"D3", 1}};
    }
    if (c.winner_deletes) {
      ASSERT_TRUE(w.engine->remove_destination("D3"));
      w.state.destinations->write([](Destinations& d) { return d.remove("D3"); });
      mine.destinations = {{"D3", 2}};
    }
    w.state.failover->changes().restore(mine);
    MergeSide l;
    l.state = shared_before();
    if (c.loser_routes) {
      l.state.crosspoints[3].source = "CAM 2";
      l.changes.crosspoints = {{"D3", 0}};
    }
    if (c.loser_deletes) {
      l.state.destinations.pop_back();
      l.state.crosspoints.pop_back();
      l.changes.destinations = {{"D3", 0}};
    }
    log::Capture logs;
    const MergeOutcome out = merge_peer_changes(w.state, l, "10.0.0.2:8088");
    const auto names = w.state.destinations->read([](const Destinations& d) { return d.names(); });
    const bool kept = std::find(names.begin(), names.end(), "D3") != names.end();
    EXPECT_EQ(kept, c.d3.has_value());
    if (c.d3) {
      EXPECT_EQ(crosspoint_for(w.state, "D3").source, c.d3);
    }
    EXPECT_EQ(out.conflicts, c.warn.empty() ? 0u : 1u) << joined(logs);
    if (!c.warn.empty()) {
      EXPECT_TRUE(logs.contains("pair merge: both boxes changed this entry; the active box keeps its own " + c.warn))
          << joined(logs);
    }
  }
}

// A delete of what is not there, or a save of the value there already, is a change of that
// entry once acknowledged: it wins over the other box's change of it as any change does.
TEST(Mirror, AnAcknowledgedChangeThatKeepsTheValueCounts) {
  PairHarness w({.role = FailoverRole::Primary, .dests = {"D0"}, .serve = false});
  ChangeRecorder& rec = w.state.failover->changes();
  rec.attach(w.state);
  rec.set_recording(w.state, true);
  rec.touch(ChangeRecorder::Entry::Nickname, kCam1);
  rec.touch(ChangeRecorder::Entry::Salvo, "Show");
  EXPECT_TRUE(rec.drain(w.state));  // stored records changed: the pair record is saved
  const ChangeRecords r = rec.records();
  EXPECT_TRUE(r.nicknames.contains(kCam1));
  EXPECT_TRUE(r.salvos.contains("Show"));
  MergeSide l;
  l.state = build_snapshot(w.state, 0);
  l.state.nicknames.entries = {{kCam1, "NA"}};
  l.changes.nicknames = {{kCam1, 0}};
  log::Capture logs;
  EXPECT_EQ(merge_peer_changes(w.state, l, "10.0.0.2:8088").conflicts, 1u);
  EXPECT_TRUE(w.state.nicknames->read([](const Nicknames& n) { return n.entries.empty(); }));
  EXPECT_TRUE(logs.contains(R"(store=nicknames entry=")" + kCam1 + R"(" kept=(none) dropped="NA")")) << joined(logs);
  // Not recording (a standby): nothing is noted.
  rec.set_recording(w.state, false);
  rec.reset(true);
  rec.touch(ChangeRecorder::Entry::Access);
  EXPECT_FALSE(rec.records().access);
}

// What a merge needs travels as one record and reads back the same.
TEST(Mirror, AMergeSideReadsBackAsWritten) {
  MergeSide l = loser_side();
  const auto back = merge_side_from_value(nlohmann::json::parse(merge_side_to_text(l)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->state, l.state);
  EXPECT_EQ(back->changes, l.changes);
  // A peer that sends no records: every entry that differs counts as its change.
  const auto bare = merge_side_from_value(nlohmann::json{{"state", nlohmann::json::parse(snapshot_to_text(l.state))}});
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->changes.known);
  EXPECT_FALSE(bare->changes.crosspoints_known);
  EXPECT_FALSE(merge_side_from_value(nlohmann::json::parse(R"({"base":{}})")));
}

TEST(Mirror, BuildTakesEngineCrosspointsAndStores) {
  PairHarness box({.serve = false});
  ASSERT_TRUE(box.engine->route("D0", "CAM 1"));
  box.state.salvos->write([](Salvos& s) { (void)s.upsert("Show", {{"D0", "CAM 2"}}); });
  auto s = build_snapshot(box.state, 3);
  EXPECT_EQ(s.generation, 3u);
  EXPECT_EQ(s.epoch, box.state.failover->boot_epoch());
  EXPECT_EQ(s.epoch.size(), 36u);
  ASSERT_EQ(s.crosspoints.size(), 2u);
  EXPECT_EQ(s.crosspoints[0], (Crosspoint{"D0", "CAM 1"}));
  EXPECT_EQ(s.salvos.size(), 1u);
  EXPECT_EQ(s.destinations.size(), 2u);
}

TEST(Mirror, AStandbyNumbersNoNewSource) {
  PairHarness box({.serve = false});
  ControlContext ctx(box.state.backend, box.state.destinations, box.state.source_slots, std::nullopt, box.state.events);
  ctx.follow_standby([&] { return box.state.failover->runtime_state(); });
  apply_snapshot(box.state, active_state());  // the active box numbered CAM 1 and CAM 2
  box.engine->add_source("CAM 3");
  auto map = ctx.source_map();
  EXPECT_EQ(map.slot_count, 2u);
  EXPECT_FALSE(map.slot_of.contains("CAM 3"));
  EXPECT_FALSE(ctx.number_source("CAM 3"));
  EXPECT_EQ(box.state.source_slots->snapshot().size(), 2u);
  box.state.failover->set_runtime_state(false);  // promoted: numbering goes on here
  EXPECT_EQ(ctx.source_map().slot_of.at("CAM 3"), 2u);
}

std::size_t count_lines(const log::Capture& logs, std::string_view text) {
  std::size_t n = 0;
  for (const auto& l : logs.lines()) n += l.find(text) != std::string::npos;
  return n;
}

TEST(Mirror, ANameAnotherOutputPublishesIsLeftOut) {
  PairHarness box({.serve = false});
  box.state.failovers->write([](Failovers& f) { ASSERT_TRUE(f.add("X", {"CAM 1", "CAM 2"})); });
  log::Capture logs;
  auto s = active_state();
  s.destinations = {{"D0", DestKind::ndi(), std::nullopt}, {"X", DestKind::ndi(), std::nullopt}, {"Y", DestKind::ndi(), std::nullopt}};
  s.crosspoints = {{"D0", "CAM 1"}};
  s.amplifiers = {};
  ASSERT_TRUE(s.amplifiers.add_with("CAM 1", "Y", {}));
  ASSERT_TRUE(s.amplifiers.add_with("CAM 2", "Z", {}));
  apply_snapshot(box.state, s);

  EXPECT_EQ(box.state.destinations->read([](const Destinations& d) { return d.names(); }),
            (std::vector<std::string>{"D0", "Y"}));
  const auto amps = box.state.amplifiers->snapshot();
  ASSERT_EQ(amps.entries.size(), 1u);
  EXPECT_EQ(amps.entries[0].name, "Z");
  std::vector<std::string> published;
  for (const auto& d : box.engine->destinations()) published.push_back(d.name);
  EXPECT_EQ(published, (std::vector<std::string>{"D0", "Y"}));
  EXPECT_EQ(count_lines(logs, "NDI output name used twice"), 1u);
  EXPECT_TRUE(logs.contains("left_out=2"));
  // The same snapshot again refuses the same entries and changes nothing.
  box.engine->forget_calls();
  apply_snapshot(box.state, s);
  EXPECT_TRUE(box.engine->calls().empty());
}

TEST(Mirror, AJobThatWouldPublishANodeOutputsNameIsLeftOut) {
  PairHarness box({.role = FailoverRole::Processor, .serve = false});
  log::Capture logs;
  Amplifiers list;
  AmpParams pinned;
  pinned.node = box.state.config->node_id;
  ASSERT_TRUE(list.add_with("CAM 1", "D1", pinned));
  ASSERT_TRUE(list.add_with("CAM 2", "J2", pinned));
  apply_jobs(box.state, list.entries);

  std::vector<std::string> names;
  for (const auto& e : box.state.amplifiers->snapshot().entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"J2"}));
  EXPECT_EQ(count_lines(logs, "NDI output name used twice"), 1u);
  EXPECT_TRUE(logs.contains("left_out=1"));
}

}  // namespace
}  // namespace vestrel::peer
