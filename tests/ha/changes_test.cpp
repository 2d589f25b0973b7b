// The change records of a pair member: every change of its own is one, whatever value the entry
// ends on; a rename keeps the entry; what the peer acknowledged is forgotten, and only that.
#include <gtest/gtest.h>

#include "ha/changes.hpp"
#include "ha/snapshot.hpp"
#include "support/pair_harness.hpp"

namespace vestrel::peer {
namespace {

using test::PairHarness;

struct Recording {
  PairHarness box{{.role = FailoverRole::Primary, .dests = {"D0", "D1", "D2"}, .serve = false}};
  ChangeRecorder& rec = box.state.failover->changes();
  Recording() {
    rec.attach(box.state);
    rec.set_recording(box.state, true);
  }
  void salvos(const std::function<void(Salvos&)>& f) {
    box.state.salvos->write(f);
    rec.note_salvos();
    (void)rec.drain(box.state);
  }
  void destinations(const std::function<void(Destinations&)>& f) {
    box.state.destinations->write(f);
    box.state.events.send(Event::of(Event::Kind::DestinationsChanged));
    (void)rec.drain(box.state);
  }
  void routed(const std::string& dest) {
    box.state.events.send(Event::routed(dest, "CAM 1"));
    (void)rec.drain(box.state);
  }
};

TEST(ChangeRecords, EveryChangeOfTheBoxIsOneWhateverValueItEndsOn) {
  Recording r;
  // Created and deleted; routed and back; set and removed: each a change.
  r.salvos([](Salvos& s) { (void)s.upsert("S", {}); });
  r.salvos([](Salvos& s) { (void)s.remove("S"); });
  r.routed("D0");
  r.routed("D0");
  // Each change is read as it is answered (the gate's look); the stored part then needs saving.
  r.box.state.nicknames->write([](Nicknames& n) { n.set("id-1", "Left"); });
  r.box.state.events.send(Event::of(Event::Kind::NicknamesChanged));
  EXPECT_TRUE(r.rec.drain(r.box.state));
  r.box.state.nicknames->write([](Nicknames& n) { n.entries.clear(); });
  r.box.state.events.send(Event::of(Event::Kind::NicknamesChanged));
  EXPECT_TRUE(r.rec.drain(r.box.state));
  EXPECT_FALSE(r.rec.drain(r.box.state));
  // Renamed twice after a route: one entry, the one it was, and its crosspoint goes with it.
  r.routed("D1");
  r.destinations([](Destinations& d) { ASSERT_TRUE(d.rename("D1", "X")); });
  r.destinations([](Destinations& d) { ASSERT_TRUE(d.rename("X", "Y")); });
  // Removed, and a new one added at the end.
  r.destinations([](Destinations& d) { ASSERT_TRUE(d.remove("D2")); });
  r.destinations([](Destinations& d) { ASSERT_TRUE(d.add("New")); });
  const ChangeRecords c = r.rec.records();
  EXPECT_TRUE(c.salvos.contains("S"));
  EXPECT_TRUE(c.nicknames.contains("id-1"));
  EXPECT_TRUE(c.crosspoints.contains("D0"));
  EXPECT_TRUE(c.crosspoints.contains("Y"));
  EXPECT_FALSE(c.crosspoints.contains("D1"));
  EXPECT_EQ(c.identity("Y"), "D1");
  EXPECT_EQ(c.identity("New"), "New");
  EXPECT_EQ(c.destinations.size(), 3u);  // Y, D2, New
  for (const char* k : {"Y", "D2", "New"}) EXPECT_TRUE(c.destinations.contains(k)) << k;
  EXPECT_FALSE(c.access);
  EXPECT_FALSE(c.source_slots);

  // A standby records nothing: its changes are its peer's mirror.
  r.rec.reset(true);
  r.rec.set_recording(r.box.state, false);
  r.routed("D0");
  r.salvos([](Salvos& s) { (void)s.upsert("Mirrored", {}); });
  EXPECT_TRUE(r.rec.records().empty());
}

TEST(ChangeRecords, ThePeersAcknowledgementForgetsOnlyWhatItCovers) {
  Recording r;
  r.routed("D0");
  r.salvos([](Salvos& s) { (void)s.upsert("Before", {}); });
  const std::uint64_t pushed = r.rec.mark();
  r.routed("D1");
  r.salvos([](Salvos& s) { (void)s.upsert("After", {}); });
  // A forward of D0 and D1 built before D1 changed again.
  const std::uint64_t forwarded = r.rec.mark();
  r.routed("D1");
  r.rec.forget_crosspoints_through({"D0", "D1"}, forwarded);
  EXPECT_FALSE(r.rec.crosspoint_changed("D0"));
  EXPECT_TRUE(r.rec.crosspoint_changed("D1"));
  r.rec.forget_through(pushed);
  const ChangeRecords c = r.rec.records();
  EXPECT_FALSE(c.salvos.contains("Before"));
  EXPECT_TRUE(c.salvos.contains("After"));
  EXPECT_TRUE(c.crosspoints_known);
  // Events lost: every crosspoint counts as changed, and the stores are compared whole.
  for (std::size_t i = 0; i < kEventCapacity + 8; ++i) r.box.state.events.send(Event::of(Event::Kind::TallyChanged));
  r.box.state.nicknames->write([](Nicknames& n) { n.set("id-2", "Right"); });
  (void)r.rec.drain(r.box.state);
  const ChangeRecords lost = r.rec.records();
  for (const char* d : {"D0", "D1", "D2"}) EXPECT_TRUE(lost.crosspoints.contains(d)) << d;
  EXPECT_TRUE(lost.nicknames.contains("id-2"));
}

// What a merge reports as taken is what the box then holds differently, entry by entry.
TEST(ChangeRecords, DifferencesAreCountedPerEntry) {
  StateSnapshot a;
  a.destinations = {{"D0", DestKind::ndi(), std::nullopt}, {"D1", DestKind::ndi(), std::nullopt}};
  a.crosspoints = {{"D0", "CAM 1"}, {"D1"}};
  a.salvos = {{"S", {}}};
  StateSnapshot b = a;
  EXPECT_EQ(differences(a, b).count(), 0u);
  b.crosspoints[1].source = "";  // cleared both ways
  EXPECT_EQ(differences(a, b).count(), 0u);
  b.crosspoints[0].source = "CAM 2";
  b.salvos.push_back({"T", {}});
  b.destinations.push_back({"D2", DestKind::ndi(), std::nullopt});
  b.nicknames.entries = {{"id", "Nick"}};
  EXPECT_EQ(differences(a, b).count(), 4u);
}

}  // namespace
}  // namespace vestrel::peer
