// The TSL UMD sender: sends the numbered sources' messages to one UDP target after every
// crosspoint or tally change, after missed events, and once a second without them.
#pragma once
#include <memory>
#include <string>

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

// `target` is "host:port". Ends only when the target cannot be resolved or the socket opened
// (each logged once), or when the event channel closes.
boost::asio::awaitable<void> run_tsl_sender(std::string target, std::shared_ptr<ndi::NdiBackend> engine,
                                            Shared<SourceSlots> slots, Shared<TallyState> tally, EventReceiver events,
                                            std::shared_ptr<util::WaitClock> clock = util::steady_wait_clock());

}  // namespace vestrel::tsl
