// The server on a simulated plant of a thousand test-pattern sources, as a new user starts one:
// it comes up, lists every source, and previews any one of them.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/vestrel_server.hpp"

namespace vestrel {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

TEST(SimNetworkE2e, AThousandSourcesAreListedAndAnyOneIsPreviewed) {
  static const char* kPatterns[] = {"moving", "bars", "black", "frozen", "tone", "silence"};
  std::string list;
  for (int i = 1; i <= 1000; ++i) list += fmt::format("{}Src {}={}", i > 1 ? "," : "", i, kPatterns[i % 6]);
  TempDir dir;
  test::VestrelServer box(dir, {{"VESTREL_SIM_SOURCES", list}});
  ASSERT_TRUE(box.ready()) << box.process().text();

  auto listed = nlohmann::json::parse(box.get("/sources").body);
  std::size_t simulated = 0;
  for (const auto& s : listed) simulated += s["name"].get<std::string>().starts_with("Src ");
  EXPECT_EQ(simulated, 1000u);

  // A bars source far down the list: its pictures come to the preview's receiver.
  ASSERT_EQ(box.call("POST", "/preview", R"({"source":"Src 997"})").status, 200u);
  nlohmann::json stats;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = box.get("/preview/stats");
    if (r.status == 200) {
      stats = nlohmann::json::parse(r.body);
      if (stats.value("frames_total", 0) >= 10) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(stats.value("frames_total", 0), 10) << stats.dump();
  EXPECT_EQ(stats.value("width", 0), 1280) << stats.dump();
}

}  // namespace
}  // namespace vestrel
