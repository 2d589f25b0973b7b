// Source failover end to end: a stored failover whose first input does not exist comes up
// at start-up with the stored timing and moves to its second input.
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/vestrel_server.hpp"

namespace vestrel {
namespace {

using namespace std::chrono_literals;
using test::ExitStatus;
using test::Process;
using test::TempDir;

TEST(Failover, AStoredFailoverComesUpAndLeavesItsMissingInput) {
  TempDir dir;
  test::write_file(dir / "vestrel-failover.json", R"([{"name": "Programme", "inputs": ["Gone", "Cam 1"]}])");
  test::write_file(dir / "vestrel-failover-config.json", R"({"dead_ms": 300, "debounce_ms": 100})");
  test::VestrelServer server(dir, {{"AUTH_MODE", "none"},
                                   {"VESTREL_SIM_SOURCES", "Cam 1=moving,Mic=tone"},
                                   {"VESTREL_DESTINATIONS", std::nullopt}});
  Process& proc = server.process();
  auto timing = proc.wait_for_line("failover timing applied", 20s);
  ASSERT_TRUE(timing) << proc.text();
  EXPECT_NE(timing->find("dead_ms=300 debounce_ms=100"), std::string::npos) << *timing;
  auto up = proc.wait_for_line("failover channel up");
  ASSERT_TRUE(up) << proc.text();
  EXPECT_NE(up->find("output=Programme inputs=2"), std::string::npos) << *up;
  auto switched = proc.wait_for_line("source failover: switched active input", 20s);
  ASSERT_TRUE(switched) << proc.text();
  EXPECT_NE(switched->find("from=Gone to=Cam 1"), std::string::npos) << *switched;
  proc.interrupt();
  auto st = proc.wait_exit(20s);
  ASSERT_TRUE(st) << proc.text();
  EXPECT_EQ(*st, ExitStatus::exited(0)) << proc.text();
}

}  // namespace
}  // namespace vestrel
