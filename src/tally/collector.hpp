// What every tally collector is given and shares: the handles it writes through, the engine's
// name lists it matches against, and the back-off between failed attempts.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/state.hpp"
#include "tally/model.hpp"
#include "util/backoff.hpp"
#include "util/wait_clock.hpp"

namespace vestrel::ndi {
class NdiBackend;
}

namespace vestrel::tally {

// The engine's destination names, then its source names, each in the engine's order.
struct EngineNames {
  std::vector<std::string> destinations;
  std::vector<std::string> sources;
};
EngineNames engine_names(ndi::NdiBackend& engine);

struct CollectorHandles {
  std::shared_ptr<ndi::NdiBackend> backend;
  Shared<TallyState> tally;
  EventSender events;
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<util::WaitClock> clock;

  EngineNames engine_names() const { return tally::engine_names(*backend); }
  // `connected` true, then the state stored by the replace rule.
  void store(TallyState next) const;
  // As `tally::clear_tally`.
  void clear() const;
};

// 1 s, 2 s, 4 s ... up to 30 s over consecutive failures; 1 s again after a success.
class Backoff : public util::Backoff {
 public:
  Backoff() : util::Backoff(std::chrono::seconds(1), std::chrono::seconds(30)) {}
};

// A TCP connection to "host:port" (a bracketed IPv6 host allowed), the name looked up and
// every address tried in turn, all within `limit`.
struct ConnectTimedOut {};
using Connected = std::variant<boost::asio::ip::tcp::socket, std::string /* error */, ConnectTimedOut>;
boost::asio::awaitable<Connected> connect_tcp(std::string addr, util::WaitClock& clock, util::WaitClock::duration limit);

// True once the task running this coroutine has been asked to stop.
boost::asio::awaitable<bool> cancelled();

}  // namespace vestrel::tally
