// The crosspoint operations against a small engine that records what it is asked to do.
#include <functional>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "support/stub_engine.hpp"

#include "router/routing.hpp"

namespace vestrel::routing {
namespace {

using ndi::NdiError;
using ndi::NdiResult;

// Serves routing outputs by name, reports receivers, and logs every switching call.
class TestEngine : public test::StubEngine {
 public:
  // Tests fill this before the call. route() and clear() change the source of the matching entry,
  // so destinations() afterwards reports the switched state.
  std::vector<ndi::DestInfo> dests;
  std::vector<ndi::ReceiverInfo> recvs;
  std::vector<ndi::SourceInfo> sources;
  std::vector<std::string> calls;
  // While this is set, directed_connect() returns a copy of it after logging the call, so a
  // refused switch still shows up in the call list. Resetting it lets later switches succeed.
  std::optional<NdiError> connect_error;
  // Runs inside directed_connect() before the result is decided, which lets a test change the
  // destination list while a switch is under way.
  std::function<void()> during_connect;
  // Counts look-ups, so a test can show that work without directed-connect entries asks the engine
  // for no receivers and no sources.
  int receiver_calls = 0;
  int source_calls = 0;

  std::vector<ndi::SourceInfo> list_sources() override {
    ++source_calls;
    return sources;
  }
  std::vector<ndi::DestInfo> destinations() override { return dests; }
  NdiResult<> route(std::string_view dest, std::string_view source) override {
    // Logged before the destination is looked up, so a call for an unknown name is recorded too.
    calls.push_back(fmt::format("route {} <- {}", dest, source));
    auto* d = find(dest);
    if (!d) return std::unexpected(NdiError::not_found(fmt::format("destination \"{}\"", dest)));
    d->source = std::string(source);
    return {};
  }
  NdiResult<> clear(std::string_view dest) override {
    calls.push_back(fmt::format("clear {}", dest));
    auto* d = find(dest);
    if (!d) return std::unexpected(NdiError::not_found(fmt::format("destination \"{}\"", dest)));
    // No source is an unset optional here, not empty text.
    d->source.reset();
    return {};
  }
  std::vector<ndi::ReceiverInfo> receivers() override {
    ++receiver_calls;
    return recvs;
  }
  bool directed_connect_available() override { return true; }
  NdiResult<> directed_connect(std::string_view uuid, std::string_view source) override {
    // A clear arrives as an empty source and is logged as "connect u-mon <- " with nothing after
    // the arrow.
    calls.push_back(fmt::format("connect {} <- {}", uuid, source));
    if (during_connect) during_connect();
    if (connect_error) return std::unexpected(*connect_error);
    return {};
  }

 private:
  // Returns a pointer into dests, so the callers can change the entry in place; it holds until
  // dests is changed. An unknown name gives nullptr, which they turn into a not-found error.
  ndi::DestInfo* find(std::string_view name) {
    for (auto& d : dests)
      if (d.name == name) return &d;
    return nullptr;
  }
};

// An engine as the plain build offers it: no receivers, no directed connect.
class PlainEngine : public TestEngine {
 public:
  // The call is qualified with the base class to get past the versions in TestEngine. Nothing is
  // counted or logged for these two calls, and the receivers and connect_error set in a test have
  // no effect.
  std::vector<ndi::ReceiverInfo> receivers() override { return NdiBackend::receivers(); }
  NdiResult<> directed_connect(std::string_view uuid, std::string_view source) override {
    return NdiBackend::directed_connect(uuid, source);
  }
};

ndi::DestInfo engine_dest(std::string name, std::optional<std::string> source = std::nullopt) {
  ndi::DestInfo d;
  d.name = std::move(name);
  d.source = std::move(source);
  return d;
}

// current is the address the receiver says it is showing, not a source name; left out, the
// receiver reports nothing.
ndi::ReceiverInfo receiver(std::string uuid, std::string name, std::string address,
                           std::optional<std::string> current = std::nullopt) {
  return {std::move(uuid), std::move(name), std::move(address), std::move(current), true};
}

DestEntry ndi_entry(std::string name) { return {std::move(name), DestKind::ndi(), std::nullopt}; }
// last is the source remembered from an earlier switch. It matters when the receiver itself
// reports nothing; left out, there is none to fall back on.
DestEntry dc_entry(std::string name, std::string target, std::string address,
                   std::optional<std::string> last = std::nullopt) {
  return {std::move(name), DestKind::directed_connect({std::move(target), std::move(address)}), std::move(last)};
}

// Copies the value out while the read lock is held. An unknown name and an entry without a last
// source both give nullopt, so a nullopt does not prove that the entry exists.
std::optional<std::string> last_source(util::RwLocked<Destinations>& dests, std::string_view name) {
  return dests.read([&](const Destinations& d) {
    for (const auto& e : d.entries)
      if (e.name == name) return e.last_source;
    return std::optional<std::string>{};
  });
}

// An empty source picks clear over route. "Nope" is in neither list, yet the call still reaches
// the engine, whose own not-found error is the one the caller gets.
TEST(RouteCrosspoint, RoutingDestinationsAndUnknownNamesGoToTheEngine) {
  struct Case {
    std::string_view dest, source;
    std::string call;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"Out 1", "CAM 1", "route Out 1 <- CAM 1", std::nullopt},
      {"Out 1", "", "clear Out 1", std::nullopt},
      {"Nope", "CAM 1", "route Nope <- CAM 1", "not found: destination \"Nope\""},
      {"Nope", "", "clear Nope", "not found: destination \"Nope\""},
  };
  for (const auto& c : cases) {
    // A new engine and list for each case, so the call list must hold exactly the one expected
    // call.
    TestEngine engine;
    engine.dests = {engine_dest("Out 1", "OLD")};
    util::RwLocked<Destinations> dests(Destinations{{ndi_entry("Out 1")}});
    auto r = route_crosspoint(engine, dests, c.dest, c.source);
    EXPECT_EQ(engine.calls, std::vector<std::string>{c.call});
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.call;
      EXPECT_EQ(r.error().message(), *c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << c.call;
    }
    // A routing destination has no receiver to find, so looking for one would be wasted work.
    EXPECT_EQ(engine.receiver_calls, 0);
  }
}

TEST(RouteCrosspoint, DirectedConnectPointsTheReceiverAndRecordsTheSource) {
  TestEngine engine;
  // The entry's address "ignored" fits no receiver, so the match has to come from the name
  // "Monitor 1". The wanted receiver stands second, which shows that the first one is not simply
  // taken.
  engine.recvs = {receiver("u-other", "Other", "10.0.0.9"), receiver("u-mon", "Monitor 1", "10.0.0.5:5961")};
  util::RwLocked<Destinations> dests(Destinations{{dc_entry("Mon", "Monitor 1", "ignored"), ndi_entry("Out")}});

  ASSERT_TRUE(route_crosspoint(engine, dests, "Mon", "CAM 1").has_value());
  EXPECT_EQ(last_source(dests, "Mon"), "CAM 1");

  // a refusal is returned unchanged and records nothing
  engine.connect_error = NdiError::rejected("busy");
  auto refused = route_crosspoint(engine, dests, "Mon", "CAM 2");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), NdiError::rejected("busy"));
  // "CAM 2" did reach the engine but was refused. Recording it would make the list claim a picture
  // the monitor never got.
  EXPECT_EQ(last_source(dests, "Mon"), "CAM 1");
  engine.connect_error.reset();

  // clearing passes the empty source to the receiver and forgets the last source
  ASSERT_TRUE(route_crosspoint(engine, dests, "Mon", "").has_value());
  EXPECT_EQ(last_source(dests, "Mon"), std::nullopt);
  // The refused switch to "CAM 2" is in the log as well, which shows that the refusal came from
  // the engine and not from a check ahead of it.
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"connect u-mon <- CAM 1", "connect u-mon <- CAM 2", "connect u-mon <- "}));
}

TEST(RouteCrosspoint, NoLockIsHeldAcrossTheEngineAndAVanishedEntryIsNotRecorded) {
  TestEngine engine;
  engine.recvs = {receiver("u-mon", "Monitor 1", "10.0.0.5")};
  util::RwLocked<Destinations> dests(Destinations{{dc_entry("Mon", "Monitor 1", "10.0.0.5")}});
  // Renamed by another request while the receiver is being switched (this needs the write lock).
  engine.during_connect = [&] { dests.write([](Destinations& d) { (void)d.rename("Mon", "Mon B"); }); };
  // The hook asks for the write lock on this same thread, in the middle of the switch. If
  // route_crosspoint held its own lock over the engine call, the rename could not get in and this
  // call would not complete.
  ASSERT_TRUE(route_crosspoint(engine, dests, "Mon", "CAM 1").has_value());
  // The receiver was switched, so the result is a success. The source is recorded under the old
  // name "Mon", which is gone by then: "Mon B" keeps no last source, and no entry "Mon" is added
  // back.
  EXPECT_EQ(dests.snapshot().entries, (std::vector<DestEntry>{dc_entry("Mon B", "Monitor 1", "10.0.0.5")}));
}

// The entry and its target are known, but the engine lists no receivers, so the target cannot be
// resolved to an id to switch.
TEST(RouteCrosspoint, UnreachableReceiverIsUnavailableForSwitchAndClear) {
  PlainEngine engine;
  util::RwLocked<Destinations> dests(Destinations{{dc_entry("Mon \"A\"", "Monitor 1", "10.0.0.5", "CAM 1")}});
  // Quotes inside the destination name are escaped in the message: Mon "A" becomes "Mon \"A\"".
  const std::string text = "directed-connect output \"Mon \\\"A\\\"\": monitor \"Monitor 1\" not currently reachable";
  // The empty source goes the same way as "CAM 2": a clear also needs a receiver to tell, so it
  // fails before the last source is forgotten.
  for (std::string_view source : {"CAM 2", ""}) {
    auto r = route_crosspoint(engine, dests, "Mon \"A\"", source);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), NdiError::unavailable(text));
    EXPECT_EQ(r.error().message(), "unavailable: " + text);
    // the monitor was told nothing: it still shows what it showed
    EXPECT_EQ(last_source(dests, "Mon \"A\""), "CAM 1");
  }
  // directed_connect() does not log in this engine, so what the empty list shows is that neither
  // route nor clear was tried as a substitute.
  EXPECT_TRUE(engine.calls.empty());
}

TEST(ResolveReceiver, NameFirstThenHostPart) {
  // "u2" and "u5" share the host 10.0.0.2. A look-up by address gives the first of them in list
  // order, "u2", while the name "By name" leads to "u5".
  const std::vector<ndi::ReceiverInfo> recvs = {
      receiver("u1", "Studio A", "10.0.0.1:5961"), receiver("u2", "Studio B", "10.0.0.2"),
      receiver("u3", "Gallery", "MON-3.local:80"), receiver("u4", "V6", "fe80::1"),
      receiver("u5", "By name", "10.0.0.2:9")};
  struct Case {
    DestTarget target;
    std::optional<std::string> uuid;
  };
  const Case cases[] = {
      {{"By name", "10.0.0.1"}, "u5"},       // the name wins over an earlier address match
      {{"x", "10.0.0.1:1234"}, "u1"},        // same host, another port
      {{"x", "10.0.0.1"}, "u1"},             // no port in the target
      {{"x", "10.0.0.2:5961"}, "u2"},        // receiver address without a port
      {{"x", "mon-3.local"}, std::nullopt},  // hosts compare case-sensitively
      {{"x", "MON-3.local"}, "u3"},
      {{"studio a", "10.9.9.9"}, std::nullopt},
      {{"x", ""}, std::nullopt},
      {{"x", ":5961"}, std::nullopt},        // an empty host matches nothing
      {{"x", "fe80::1"}, "u4"},              // two colons: the whole text is the host
      {{"x", "fe80::1:80"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = resolve_receiver(recvs, c.target);
    // No match becomes nullopt, so the same comparison serves the cases that find a receiver and
    // those that must not.
    EXPECT_EQ(r ? std::optional(r->uuid) : std::nullopt, c.uuid) << c.target.name << " " << c.target.address;
  }
  EXPECT_FALSE(resolve_receiver({}, {"x", "10.0.0.1"}).has_value());
}

// The port is cut off only where the text has a single colon with digits after it: "host:5961"
// gives "host". "host:" and "host:80a" stay whole because no number follows, "a:b:80" and
// "[::1]:80" because they hold more than one colon. ":80" leaves an empty host, which
// resolve_receiver matches to nothing.
TEST(AddressHost, Forms) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"host:5961", "host"}, {"host", "host"},       {"host:", "host:"}, {"host:80a", "host:80a"},
      {":80", ""},           {"a:b:80", "a:b:80"},   {"", ""},           {"10.0.0.1:0", "10.0.0.1"},
      {"[::1]:80", "[::1]:80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(address_host(in), out) << in;
}

// The list decides which names appear. "Engine only" is known to the engine but not listed, so it
// is left out; "Not served" is listed but unknown to the engine, so it appears without a source.
TEST(CurrentSources, BothKindsInOneList) {
  TestEngine engine;
  engine.dests = {engine_dest("Out 1", "CAM 1"), engine_dest("Out 2"), engine_dest("Engine only", "CAM 9")};
  engine.sources = {{"id1", "CAM 2 (old)", "10.0.0.20:5961", {}},
                    {"id2", "CAM 2", "10.0.0.20:5961", {}},  // the later source of one address wins
                    {"id3", "CAM 4", "10.0.0.40:5961", {}}};
  engine.recvs = {receiver("u1", "Mon 1", "10.0.0.5", "10.0.0.20:5961"), receiver("u2", "Mon 2", "10.0.0.6", "10.9.9.9:1"),
                  receiver("u4", "Mon 4", "10.0.0.8")};
  // Most directed-connect entries have an empty address, so they can find their receiver by name
  // alone. "DC 3" names a receiver that is not in the list.
  Destinations list{{ndi_entry("Out 1"), ndi_entry("Out 2"), ndi_entry("Not served"),
                     dc_entry("DC 1", "Mon 1", "", "stale"),         // the receiver's report wins
                     dc_entry("DC 2", "Mon 2", ""),                  // an address no source has
                     dc_entry("DC 3", "Mon 3", "10.0.0.7", "CAM 3"),  // receiver gone: last source
                     dc_entry("DC 4", "Mon 4", ""),                  // no report, no last source
                     dc_entry("DC 5", "Mon 4", "", "CAM 5")}};       // no report: last source
  CurrentSources expected = {{"Out 1", "CAM 1"},        {"Out 2", std::nullopt},  {"Not served", std::nullopt},
                             {"DC 1", "CAM 2"},         {"DC 2", "10.9.9.9:1"},   {"DC 3", "CAM 3"},
                             {"DC 4", std::nullopt},    {"DC 5", "CAM 5"}};
  EXPECT_EQ(current_sources(engine, list), expected);
}

TEST(CurrentSources, AsksForReceiversOnlyWithDirectedConnectEntries) {
  TestEngine engine;
  engine.dests = {engine_dest("A", "CAM 1")};
  // a name held twice has one key
  EXPECT_EQ(current_sources(engine, Destinations{{ndi_entry("A"), ndi_entry("A")}}), (CurrentSources{{"A", "CAM 1"}}));
  // With routing destinations alone, both queries are skipped: the sources serve only to turn a
  // receiver's address into a name.
  EXPECT_EQ(engine.receiver_calls, 0);
  EXPECT_EQ(engine.source_calls, 0);
  (void)current_sources(engine, Destinations{{ndi_entry("A"), dc_entry("M", "Mon", "h")}});
  // One directed-connect entry brings in one query of each kind.
  EXPECT_EQ(engine.receiver_calls, 1);
  EXPECT_EQ(engine.source_calls, 1);
}

TEST(CurrentSources, LastSourceCarriesUntilARestart) {
  TestEngine engine;
  engine.recvs = {receiver("u1", "Mon 1", "10.0.0.5")};
  util::RwLocked<Destinations> dests(Destinations{{dc_entry("DC", "Mon 1", "10.0.0.5")}});
  // This switch is what stores "CAM 1" as the last source; the list started without one.
  ASSERT_TRUE(route_crosspoint(engine, dests, "DC", "CAM 1").has_value());
  engine.recvs.clear();  // the receiver dropped off the network
  // current_sources takes a plain list, so the caller holds the read lock around it.
  auto now = dests.read([&](const Destinations& d) { return current_sources(engine, d); });
  EXPECT_EQ(now, (CurrentSources{{"DC", "CAM 1"}}));
  // a restart loads the list without last sources: nothing until the receiver reports
  auto reloaded = json::parse<Destinations>(destinations::file_text(dests.snapshot().entries)).value();
  // The file text carries the entry but not its last source, so the name is present with nothing
  // to show.
  EXPECT_EQ(current_sources(engine, reloaded), (CurrentSources{{"DC", std::nullopt}}));
  engine.recvs = {receiver("u1", "Mon 1", "10.0.0.5", "CAM 1 address")};
  // The engine has no sources here, so the reported address is passed through as it stands.
  EXPECT_EQ(current_sources(engine, reloaded), (CurrentSources{{"DC", "CAM 1 address"}}));
}

}  // namespace
}  // namespace vestrel::routing
