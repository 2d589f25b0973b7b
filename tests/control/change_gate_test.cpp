// The change gate of the control ports: a panel's change is applied only with a ticket of the
// gate, held from before the engine call until after it (a step-down waits for it), and one
// the gate refuses is answered as on a standby.
#include <gtest/gtest.h>

#include "control/swp08/codec.hpp"
#include "control/swp08/server.hpp"
#include "control/videohub/server.hpp"
#include "support/await.hpp"
#include "support/control_fixture.hpp"

namespace vestrel {
namespace {

using test::hex;

// Records how many engine calls there were when each ticket was handed out and when it went.
struct Gate {
  explicit Gate(const test::Router& r) : router(r) {}
  void install(ControlContext& ctx) {
    ctx.gate_changes([this]() -> boost::asio::awaitable<std::optional<ControlContext::ChangeTicket>> {
      if (!open) co_return std::nullopt;
      taken.push_back(router.engine->calls().size());
      co_return ControlContext::ChangeTicket(new int(0), [this](int* p) {
        released.push_back(router.engine->calls().size());
        delete p;
      });
    });
  }
  const test::Router& router;
  bool open = true;
  std::vector<std::size_t> taken, released;
};

class ControlChangeGate : public ::testing::Test {
 protected:
  void SetUp() override {
    router.add_dests({"Out 0", "Out 1"});
    router.number_sources({"CAM 0", "CAM 1"});
  }
  test::Router router;
};

TEST_F(ControlChangeGate, VideohubBlocksHoldATicketWhileApplied) {
  ControlContext ctx = router.ctx();
  Gate gate(router);
  gate.install(ctx);
  EXPECT_EQ(test::await(videohub::handle_block(ctx, "VIDEO OUTPUT ROUTING:\n0 1\n1 0\n")), "ACK\n\n");
  // One ticket for the block, taken before both routes and given back after them.
  EXPECT_EQ(gate.taken, (std::vector<std::size_t>{0}));
  EXPECT_EQ(gate.released, (std::vector<std::size_t>{2}));
  // Reading takes none.
  EXPECT_TRUE(test::await(videohub::handle_block(ctx, "VIDEO OUTPUT ROUTING:\n")).starts_with("ACK\n\n"));
  EXPECT_EQ(gate.taken.size(), 1u);

  // Closed (a step-down under way): refused as on a standby, nothing applied.
  gate.open = false;
  auto events = router.events.subscribe();
  EXPECT_EQ(test::await(videohub::handle_block(ctx, "VIDEO OUTPUT ROUTING:\n0 0\n")), "NAK\n\n");
  EXPECT_EQ(router.engine->routed("Out 0"), "CAM 1");
  EXPECT_FALSE(events.try_recv());
}

TEST_F(ControlChangeGate, Swp08ConnectsHoldATicketWhileApplied) {
  ControlContext ctx = router.ctx();
  Gate gate(router);
  gate.install(ctx);
  auto connect = [&](const char* wire) {
    auto d = swp08::parse_frames(hex(wire));
    return test::await(swp08::handle_frame(ctx, d.frames.at(0)));
  };
  connect("10 02 02 00 00 01 01 05 F7 10 03");  // destination 1 to slot 1
  EXPECT_EQ(router.engine->routed("Out 1"), "CAM 1");
  EXPECT_EQ(gate.taken, (std::vector<std::size_t>{0}));
  EXPECT_EQ(gate.released, (std::vector<std::size_t>{1}));
  // An interrogate takes none.
  connect("10 02 01 00 00 01 04 FA 10 03");
  EXPECT_EQ(gate.taken.size(), 1u);

  // Closed: acknowledged (the protocol has no refusal) and not applied.
  gate.open = false;
  connect("10 02 02 00 00 01 00 05 F8 10 03");  // destination 1 to slot 0
  EXPECT_EQ(router.engine->routed("Out 1"), "CAM 1");
  EXPECT_EQ(router.engine->calls().size(), 1u);
}

}  // namespace
}  // namespace vestrel
