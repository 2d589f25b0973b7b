// Stored amplifiers against the built server: one channel each at start-up, their outputs on
// the network, nothing published by a backup box, and an orderly stop.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/vestrel_server.hpp"

namespace vestrel {
namespace {

using namespace std::chrono_literals;
using test::ExitStatus;
using test::HttpClient;
using test::Process;
using test::TempDir;

// Covers a bare source name as the short form and three objects. The first three entries give four
// outputs, since "split" makes the remux publish "Cam" and "Cam Audio"; the last one names another
// node and must not start here.
constexpr const char* kAmplifiers = R"([
  "Cam 1",
  {"source": "Cam 1", "name": "Cam", "kind": "remux", "streams": "split"},
  {"source": "", "name": "Mixdown", "kind": "mix", "out_channels": 2,
   "mix_inputs": [{"source": "Mic", "out_channel": 0}]},
  {"source": "Cam 1", "name": "Pinned", "node": "other"}
])";

struct AmpServer : test::VestrelServer {
  AmpServer(const TempDir& dir, const std::map<std::string, std::string>& extra) : VestrelServer(dir, env(dir, extra)) {}

  // Runs while the base constructor's arguments are built, so the amplifiers file exists before
  // the server starts.
  static test::Env env(const TempDir& dir, const std::map<std::string, std::string>& extra) {
    // The temporary stream closes at the end of this statement, which flushes the file before the
    // server can read it.
    std::ofstream(dir / "vestrel-amplifiers.json") << kAmplifiers;
    test::Env env = {{"AUTH_MODE", "none"}, {"VESTREL_SIM_SOURCES", "Cam 1=bars,Mic=tone"}, {"VESTREL_DESTINATIONS", std::nullopt}};
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }

  // The source names listed once "Cam 1" and any of `wanted` (matched at the end of a name)
  // are there, or after 10 s.
  std::vector<std::string> sources_once(const std::vector<std::string>& wanted) {
    HttpClient client(port());
    std::vector<std::string> names;
    // Each pass starts from an empty list, so the result comes from one reply and never mixes two.
    // After a timeout it is the last list seen, which the callers check themselves.
    for (int i = 0; i < 500; ++i) {
      names.clear();
      auto reply = client.get("/sources");
      for (auto& s : nlohmann::json::parse(reply.body, nullptr, false)) names.push_back(s.value("name", ""));
      auto has = [&](std::string_view end) {
        return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.ends_with(end); });
      };
      // All of the wanted endings must be in the same reply. "Cam 1" is required as well, so an
      // empty list still waits for a source.
      if (has("Cam 1") && std::all_of(wanted.begin(), wanted.end(), has)) break;
      std::this_thread::sleep_for(20ms);
    }
    return names;
  }
};

bool ends_with_any(const std::vector<std::string>& names, std::string_view end) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.ends_with(end); });
}

TEST(Amplifiers, StartOneChannelEachAndPublishTheirOutputs) {
  TempDir dir;
  AmpServer s(dir, {});
  ASSERT_TRUE(s.listening());
  // One line each, with `source`, `output` and `kind`.
  for (const char* fields : {"source=Cam 1 output=DA Cam 1 kind=amplifier", "source=Cam 1 output=Cam kind=remux",
                             "source= output=Mixdown kind=mix"}) {
    // Finds the line by its fields first; the message is checked apart, so a failure shows the
    // line that did match.
    auto line = s.process().wait_for_line(fields, 1s);
    ASSERT_TRUE(line) << fields << "\n" << s.process().text();
    EXPECT_NE(line->find("amplifier channel up"), std::string::npos) << *line;
  }
  // No wait is needed: the three channels have already logged their start.
  EXPECT_FALSE(s.process().wait_for_line("failed to start amplifier channel", 0ms));

  // The space and brackets keep the endings apart: " (Cam)" matches neither "Cam 1" nor " (Cam
  // Audio)".
  const std::vector<std::string> outputs = {" (DA Cam 1)", " (Cam)", " (Cam Audio)", " (Mixdown)"};
  auto names = s.sources_once(outputs);
  for (const auto& o : outputs) EXPECT_TRUE(ends_with_any(names, o)) << o;
  // Looked at only after the other outputs are listed, so its absence is not just a matter of
  // being early.
  EXPECT_FALSE(ends_with_any(names, " (Pinned)"));

  s.process().interrupt();
  auto st = s.process().wait_exit(20s);
  ASSERT_TRUE(st) << s.process().text();
  EXPECT_EQ(*st, ExitStatus::exited(0)) << s.process().text();
  EXPECT_TRUE(s.process().wait_for_line("vestrel stopped", 1s)) << s.process().text();
}

TEST(Amplifiers, ABackupBoxPublishesNone) {
  TempDir dir;
  // A backup role comes with a peer and a secret. The peer address is a port that was free when
  // picked.
  AmpServer s(dir, {{"VESTREL_ROLE", "backup"},
                 {"VESTREL_PEER", "127.0.0.1:" + std::to_string(test::free_port())},
                 {"VESTREL_PEER_SECRET", "e2e-secret"}});
  ASSERT_TRUE(s.listening());
  // The result is dropped; this only makes sure that the sources are listed before the extra wait
  // begins.
  s.sources_once({"Mic"});
  // A finder pass later, whatever the box publishes would be listed too.
  std::this_thread::sleep_for(1500ms);
  auto names = s.sources_once({"Mic"});
  // Shows that the list does work, so the missing outputs below are not the effect of an empty
  // one.
  EXPECT_TRUE(ends_with_any(names, "Cam 1"));
  for (const char* o : {" (DA Cam 1)", " (Cam)", " (Cam Audio)", " (Mixdown)"}) EXPECT_FALSE(ends_with_any(names, o)) << o;
  s.process().interrupt();
  auto st = s.process().wait_exit(20s);
  ASSERT_TRUE(st) << s.process().text();
  EXPECT_EQ(*st, ExitStatus::exited(0)) << s.process().text();
}

}  // namespace
}  // namespace vestrel
