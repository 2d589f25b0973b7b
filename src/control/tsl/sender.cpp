// The TSL UMD sender over an Asio UDP socket.
#include "control/tsl/sender.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config/config.hpp"
#include "control/source_slots.hpp"
#include "control/tsl/codec.hpp"
#include "tally/model.hpp"
#include "util/log.hpp"

namespace vestrel::tsl {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

// Sends UMD batches to one UDP target for as long as the event channel stays open. run_tsl_sender
// resolves the target and opens the socket once, then alternates between sending a batch and
// waiting for an event or a timer. Events serve only as a signal: their content is not used,
// because each batch is rebuilt from engine, slots and tally. A failure during setup ends the
// task, a failed send does not.
constexpr const char* kTarget = "vestrel::tsl";

std::string endpoint_text(const udp::endpoint& ep) {
  // Brackets keep the colons of an IPv6 address apart from the one before the port.
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Whether a send is due: a crosspoint or tally change, missed events, or a second without either.
enum class Wake { Send, Other, Closed };

asio::awaitable<Wake> next_wake(EventReceiver& events) {
  auto got = co_await events.recv();
  if (std::holds_alternative<util::Closed>(got)) co_return Wake::Closed;
  // The lost events may have held a crosspoint or tally change, so a send is due.
  if (std::holds_alternative<util::Lagged>(got)) co_return Wake::Send;
  const auto kind = std::get<Event>(got).kind;
  co_return kind == Event::Kind::Routed || kind == Event::Kind::TallyChanged ? Wake::Send : Wake::Other;
}

}  // namespace

std::optional<Target> parse_target(std::string_view text) {
  // The last colon is the separator, so "[::1]:4000" splits into "[::1]" and 4000.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = config::parse_u16(text.substr(colon + 1));
  if (!port || *port == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  // The brackets belong to the text form only; they are removed when both are present.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return Target{std::string(host), *port};
}

asio::awaitable<void> run_tsl_sender(std::string target, std::shared_ptr<ndi::NdiBackend> engine,
                                     Shared<SourceSlots> slots, Shared<TallyState> tally, EventReceiver events,
                                     std::shared_ptr<util::WaitClock> clock) {
  auto ex = co_await asio::this_coro::executor;
  auto cannot_resolve = [&] {
    log::error(kTarget, "TSL: cannot resolve target; tally output disabled", {{"target", target}});
  };
  // A port that is not one fails here without asking the network.
  const auto parsed = parse_target(target);
  if (!parsed) {
    cannot_resolve();
    co_return;
  }
  // The resolver runs the system's lookup on a thread of its own.
  udp::resolver resolver(ex);
  // The port is passed as digits, so no service name is looked up. as_tuple hands the error back
  // as a value instead of throwing it.
  auto [rec, results] = co_await resolver.async_resolve(parsed->host, std::to_string(parsed->port),
                                                        udp::resolver::numeric_service, asio::as_tuple(asio::use_awaitable));
  if (rec || results.empty()) {
    cannot_resolve();
    co_return;
  }
  // The first result is used until the task ends; the name is not looked up again.
  const udp::endpoint dest = results.begin()->endpoint();
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  // Port 0 lets the system choose the local port. Binding only after a successful open keeps the
  // first error in ec for the log.
  if (!ec) socket.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) {
    log::error(kTarget, "TSL: cannot open UDP socket; tally output disabled", {{"error", ec.message()}});
    co_return;
  }
  const std::string dest_text = endpoint_text(dest);
  log::info(kTarget, "TSL UMD tally output enabled", {{"dest", dest_text}});
  for (;;) {
    // Receivers read one message per datagram, so each message goes out on its own.
    for (const auto& message : build_umd_batch(*engine, slots, tally)) {
      auto [sec, n] = co_await socket.async_send_to(asio::buffer(message), dest, asio::as_tuple(asio::use_awaitable));
      if (sec) {
        log::warn(kTarget, "TSL: send failed", {{"error", sec.message()}, {"dest", dest_text}});
        // The rest of this batch is given up, but the task goes on: the next wake builds a new
        // batch and tries again.
        break;
      }
    }
    for (;;) {
      // Whichever side finishes first cancels the other. Index 1 is the timer, index 0 the event.
      auto woke = co_await (next_wake(events) || clock->sleep(1s));
      if (woke.index() == 1) break;
      const Wake w = std::get<0>(woke);
      if (w == Wake::Closed) co_return;
      // Other events fall through and wait again without sending.
      if (w == Wake::Send) break;
    }
  }
}

}  // namespace vestrel::tsl
