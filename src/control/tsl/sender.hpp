// The TSL UMD sender: sends the numbered sources' messages to one UDP target after every
// crosspoint or tally change, after missed events, and once a second without them.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/state.hpp"
#include "util/wait_clock.hpp"

namespace vestrel::ndi {
class NdiBackend;
}

namespace vestrel {
class SourceSlots;
struct TallyState;
}  // namespace vestrel

namespace vestrel::tsl {

struct Target {
  std::string host;  // an IPv6 address without its brackets
  std::uint16_t port = 0;
};

// The host and port of "host:port" ("[::1]:port" for an IPv6 address); none when the port is
// not a number from 1 to 65535, which the system's resolver would otherwise cut to 16 bits.
std::optional<Target> parse_target(std::string_view text);

// `target` is "host:port". Ends only when the target cannot be resolved or the socket opened
// (each logged once), or when the event channel closes.
boost::asio::awaitable<void> run_tsl_sender(std::string target, std::shared_ptr<ndi::NdiBackend> engine,
                                            Shared<SourceSlots> slots, Shared<TallyState> tally, EventReceiver events,
                                            std::shared_ptr<util::WaitClock> clock = util::steady_wait_clock());

}  // namespace vestrel::tsl
