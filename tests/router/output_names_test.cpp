// The NDI names each kind of output publishes, the clash of a new one with those already
// published, and the start-up warning for stores that hold a name twice.
#include <gtest/gtest.h>

#include "router/output_names.hpp"
#include "util/log.hpp"

namespace vestrel {
namespace {

using Names = std::vector<std::string>;

// Flattens each published name to the text "name <- owner", so one comparison covers the names,
// their owners and their order. A failover F, for example, comes out as F <- failover "F".
Names names_of(const std::vector<PublishedName>& published) {
  Names out;
  for (const auto& p : published) out.push_back(p.name + " <- " + p.owner_text());
  return out;
}

// The input is fixed to "Mic", so the cases here differ by name and params alone.
AmpEntry amp(std::string name, AmpParams params = {}) { return {"Mic", std::move(name), std::move(params)}; }

AmpParams remux(StreamSel streams) {
  AmpParams p;
  p.kind = AmpKind::Remux;
  p.streams = streams;
  return p;
}

// Takes an optional so that a case can tell an empty node from an unset one: on_node("") stores
// empty text, while amp("P") leaves the node unset.
AmpParams on_node(std::optional<std::string> node) {
  AmpParams p;
  p.node = std::move(node);
  return p;
}

TEST(OutputNames, WhatEachOutputPublishes) {
  EXPECT_EQ(names_of(published_names(DestEntry{"A", DestKind::ndi(), {}})), Names{"A <- destination \"A\""});
  // A directed-connect destination is a receiver elsewhere: no output of ours.
  EXPECT_TRUE(published_names(DestEntry{"M", DestKind::directed_connect({"Mon", "h"}), {}}).empty());
  EXPECT_EQ(names_of(published_names(FailoverEntry{"F", {"Mic"}})), Names{"F <- failover \"F\""});

  AmpParams split_mix;
  split_mix.kind = AmpKind::Mix;
  split_mix.streams = StreamSel::Split;  // read by remux only
  const struct {
    AmpEntry entry;
    Names published;
  } amps[] = {
      {amp("P"), {"P <- amplifier \"P\""}},
      {amp("S", remux(StreamSel::Split)), {"S <- amplifier \"S\"", "S Audio <- amplifier \"S\""}},
      {amp("V", remux(StreamSel::VideoOnly)), {"V <- amplifier \"V\""}},
      {amp("M", split_mix), {"M <- amplifier \"M\""}},
      {amp("Here", on_node("n1")), {"Here <- amplifier \"Here\""}},
      {amp("Blank", on_node("")), {"Blank <- amplifier \"Blank\""}},
      {amp("Away", on_node("n2")), {}},  // runs on the other node, which publishes it
  };
  // Each amplifier is looked at from node "n1". An unset node, an empty one and "n1" itself count
  // as local and publish; "n2" publishes nothing, so its expected list is empty.
  for (const auto& c : amps) EXPECT_EQ(names_of(published_names(c.entry, "n1")), c.published) << c.entry.name;
}

// "Cam Audio" is held twice in this setup: by the destination of that name and as the second name
// of the split remux "Cam". The clash has to name the destination, which was added first.
TEST(OutputNames, AClashNamesTheNameAndItsPublisher) {
  Destinations d;
  ASSERT_TRUE(d.add("A"));
  ASSERT_TRUE(d.add("Cam Audio"));
  Amplifiers a;
  a.entries = {amp("Cam", remux(StreamSel::Split))};
  OutputNames names("local");
  names.add(d);
  names.add(a);

  auto clash = names.clash(published_names(FailoverEntry{"A", {"Mic"}}));
  ASSERT_TRUE(clash);
  EXPECT_EQ(clash->message(), "NDI output name \"A\" is already published by destination \"A\"");
  EXPECT_EQ(clash->http_status(), 409u);
  clash = names.clash(published_names(amp("Cam Audio"), "local"));
  ASSERT_TRUE(clash);
  EXPECT_EQ(clash->message(), "NDI output name \"Cam Audio\" is already published by destination \"Cam Audio\"");
  EXPECT_FALSE(names.clash(published_names(FailoverEntry{"a", {"Mic"}})));  // byte for byte

  // Left out by name: the output being changed is checked against the others only.
  OutputNames others("local");
  // Leaving out "Cam" must drop both of its names, "Cam" and "Cam Audio". With either one still
  // held, an amplifier that keeps its name would clash with itself.
  others.add(a, "Cam");
  EXPECT_FALSE(others.clash(others.of(a, "Cam")));
  EXPECT_EQ(names_of(others.of(a, "Cam")), (Names{"Cam <- amplifier \"Cam\"", "Cam Audio <- amplifier \"Cam\""}));
  // An amplifier that is not in the store gives an empty list, not an error.
  EXPECT_TRUE(others.of(a, "None").empty());
}

TEST(OutputNames, StoresThatPublishANameTwiceWarnOncePerName) {
  Destinations d;
  ASSERT_TRUE(d.add("A"));
  ASSERT_TRUE(d.add("B Audio"));
  ASSERT_TRUE(d.add("Solo"));
  Amplifiers a;
  // "B" is a split remux, so its second name "B Audio" meets the destination "B Audio". The
  // amplifier "Away" runs on another node and publishes nothing here, which leaves the failover
  // "Away" as the single holder of that name.
  a.entries = {amp("A"), amp("B", remux(StreamSel::Split)), amp("Away", on_node("elsewhere"))};
  Failovers f;
  f.entries = {{"A", {"Mic"}}, {"Away", {"Mic"}}};

  log::Capture cap;
  warn_names_used_twice(d, a, f, "local");
  ASSERT_EQ(cap.lines().size(), 2u);
  // Three holders of "A" still make one line, with the owners in the order destination, amplifier,
  // failover. ends_with leaves the start of the log line open.
  EXPECT_TRUE(cap.lines()[0].ends_with(
      "WARN vestrel: NDI output name used twice name=\"A\" owners=destination \"A\", amplifier \"A\", failover \"A\""))
      << cap.lines()[0];
  EXPECT_TRUE(cap.lines()[1].ends_with(
      "WARN vestrel: NDI output name used twice name=\"B Audio\" owners=destination \"B Audio\", amplifier \"B\""))
      << cap.lines()[1];

  // The destinations alone hold three different names, so nothing may be logged. A new capture
  // keeps the two lines from above out of the check.
  log::Capture clean;
  warn_names_used_twice(d, Amplifiers{}, Failovers{}, "local");
  EXPECT_TRUE(clean.lines().empty());
}

}  // namespace
}  // namespace vestrel
