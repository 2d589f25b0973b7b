// The Videohub server: blocks parsed by the codec, answered and applied through the router's
// numbered view, on the control-protocol TCP frame.
#include "control/videohub/server.hpp"

namespace vestrel::videohub {

namespace {

// Answers Videohub blocks from the router's numbered view and turns router events into outgoing
// blocks. The frame drives it through Protocol: an incoming block goes from handle to
// handle_block, which parses it, obtains a change ticket if routes are asked for, and applies them
// before it answers. In the other direction greeting and resync give the whole dump, while convert
// picks a single notice, a dump or nothing for an event. No router state is kept here between
// calls.
constexpr std::string_view kTarget = "vestrel::videohub";

}  // namespace

std::string device_dump(const ControlContext& ctx) {
  Status status;
  status.outputs = ctx.dest_names();
  // Taken before the routing: source_map numbers newly discovered sources, so the routing read
  // next finds their slots unless the numbering is frozen.
  status.inputs = ctx.source_map().slot_names;
  status.routing = ctx.routing();
  return device_dump(status);
}

std::string routing_state(const ControlContext& ctx) {
  return routing_block(ctx.dest_names().size(), ctx.routing());
}

std::string status_block(const ControlContext& ctx, std::string_view header) {
  if (header == "INPUT LABELS") return input_labels_block(ctx.source_map().slot_names);
  if (header == "OUTPUT LABELS") return output_labels_block(ctx.dest_names());
  if (header == "VIDEO OUTPUT LOCKS") return locks_block(ctx.dest_names().size());
  // Any header not matched above gets the routing block, so a new status kind in the parser needs
  // its own line here.
  return routing_state(ctx);
}

boost::asio::awaitable<std::string> handle_block(const ControlContext& ctx, std::string_view block) {
  const Request req = parse_block(block);
  switch (req.kind) {
    case Request::Kind::Ping:
    case Request::Kind::Ignored: co_return ack();
    case Request::Kind::Unknown:
    case Request::Kind::Refused: co_return nak();
    case Request::Kind::Status: co_return ack() + status_block(ctx, req.status);
    case Request::Kind::Routing: break;
  }
  // A standby changes nothing: the active box's next mirror would undo it. The ticket is held
  // while the block is applied: a step-down waits for it.
  if (req.routes.empty()) co_return nak();
  const auto ticket = co_await ctx.admit_change();
  // This tests the optional, not the pointer in it: without a gate the ticket is an empty
  // shared_ptr, which still means admitted.
  if (!ticket) co_return nak();
  bool all = true;
  // A failed route neither stops the loop nor undoes earlier ones. With routes (0,1), (1,99),
  // (2,3) and no source in slot 99, outputs 0 and 2 are switched and the answer is still NAK.
  for (const auto& [output, input] : req.routes) {
    const auto applied =
        co_await ctx.apply_route_in_turn(static_cast<std::size_t>(output), static_cast<std::size_t>(input));
    if (!applied) all = false;
  }
  co_return all ? ack() : nak();
}

namespace {

struct Protocol {
  static const control_server::Texts& texts() {
    static const control_server::Texts t{
        .target = kTarget,
        .listening = "Blackmagic Videohub control server listening",
        .stopped = "Videohub control server stopped",
        .connected = "Videohub client connected",
        .accept_failed = "Videohub accept failed; retrying",
        .over_cap = "Videohub unterminated block over cap; dropping client",
        .disconnected = "Videohub client disconnected",
    };
    return t;
  }

  using Input = videohub::Input;

  static boost::asio::awaitable<std::vector<std::string>> handle(const ControlContext& ctx, const std::string& block) {
    auto answer = co_await handle_block(ctx, block);
    co_return std::vector<std::string>{std::move(answer)};
  }
  static std::optional<std::string> greeting(const ControlContext& ctx) { return device_dump(ctx); }
  static std::optional<std::string> convert(const ControlContext& ctx, const Event& e) {
    // Output numbers are list positions, so a changed list can renumber outputs and their labels,
    // which a single notice cannot express.
    if (e.kind == Event::Kind::DestinationsChanged) return device_dump(ctx);
    if (e.kind != Event::Kind::Routed) return std::nullopt;
    auto output = ctx.dest_index(e.dest);
    if (!output) return std::nullopt;
    // The notice needs a number: an event without a source, or with one that gets no slot, is sent
    // as input 0.
    const std::size_t input = e.source ? ctx.number_source(*e.source).value_or(0) : 0;
    return change_notice(*output, input);
  }
  // The whole dump: the labels may have changed too while the client lost messages.
  static std::string resync(const ControlContext& ctx) { return device_dump(ctx); }
  static constexpr bool kCapBeforeHandling = false;
};

}  // namespace

util::TaskHandle spawn(const boost::asio::any_io_executor& ex, ControlContext ctx, util::SocketAddr addr,
                       control_server::ServerOptions opts) {
  return control_server::spawn<Protocol>(ex, std::move(ctx), addr, std::move(opts));
}

}  // namespace vestrel::videohub
