// The SW-P-08 server: requests decoded by the codec, answered and applied through the router's
// numbered view, on the control-protocol TCP frame.
#include "control/swp08/server.hpp"

#include "util/log.hpp"

namespace vestrel::swp08 {

namespace {

constexpr std::string_view kTarget = "vestrel::swp08";

}  // namespace

boost::asio::awaitable<std::vector<Bytes>> handle_frame(const ControlContext& ctx, std::string_view f) {
  const Request req = decode(f);
  // The ticket is held while the connect is applied: a step-down waits for it.
  std::optional<ControlContext::ChangeTicket> ticket;
  if (req.kind == Request::Kind::Connect) ticket = co_await ctx.admit_change();
  if (req.kind == Request::Kind::Connect && !ticket) {
    // The protocol has no refusal: the connect is acknowledged and the tally shows the
    // crosspoint as it stays.
    if (auto n = ctx.count_standby_refusal())
      log::warn(kTarget, "SW-P-08 connect on a standby not applied: make changes on the active box",
                {{"count", *n}, {"dest", req.dest}, {"src", req.source}});
  } else if (req.kind == Request::Kind::Connect) {
    const auto r = co_await ctx.apply_route_in_turn(req.dest, req.source);
    if (!r) {
      log::debug(kTarget, req.extended ? "SW-P-08 ext connect not applied" : "SW-P-08 connect not applied",
                 {{"e", r.error().debug()}, {"dest", req.dest}, {"src", req.source}});
    }
  }
  // Only the requests that need it read the routing: reading it may number new sources.
  co_return answer(req, reads_routing(req) ? ctx.routing() : Routing{});
}

std::optional<Bytes> routed_message(const ControlContext& ctx, std::string_view dest,
                                    const std::optional<std::string>& source) {
  auto d = ctx.dest_index(dest);
  if (!d) return std::nullopt;
  std::size_t s = 0;
  if (source) s = ctx.number_source(*source).value_or(0);
  return crosspoint_message(0x04, *d, s);
}

namespace {

struct Protocol {
  static const control_server::Texts& texts() {
    static const control_server::Texts t{
        .target = kTarget,
        .listening = "SW-P-08 control server listening",
        .stopped = "SW-P-08 control server stopped",
        .connected = "SW-P-08 client connected",
        .accept_failed = "SW-P-08 accept failed; retrying",
        .over_cap = "SW-P-08 unframed buffer over cap; dropping client",
        .disconnected = "SW-P-08 client disconnected",
    };
    return t;
  }

  using Input = swp08::Input;

  static boost::asio::awaitable<std::vector<Bytes>> handle(const ControlContext& ctx, const Bytes& f) {
    return handle_frame(ctx, f);
  }
  static std::optional<std::string> greeting(const ControlContext&) { return std::nullopt; }
  static std::optional<std::string> convert(const ControlContext& ctx, const Event& e) {
    if (e.kind != Event::Kind::Routed) return std::nullopt;
    return routed_message(ctx, e.dest, e.source);
  }
  static std::string resync(const ControlContext& ctx) { return routing_state(ctx.routing()); }
  static constexpr bool kCapBeforeHandling = true;
};

}  // namespace

util::TaskHandle spawn(const boost::asio::any_io_executor& ex, ControlContext ctx, util::SocketAddr addr,
                       control_server::ServerOptions opts) {
  return control_server::spawn<Protocol>(ex, std::move(ctx), addr, std::move(opts));
}

}  // namespace vestrel::swp08
