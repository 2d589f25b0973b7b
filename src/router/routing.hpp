// The crosspoint operations: switch or clear a destination of either kind (an NDI routing
// output or a directed-connect receiver) and read back what every destination carries.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "router/destinations.hpp"
#include "ndi/backend.hpp"
#include "util/locked.hpp"

namespace vestrel::routing {

// Destination name to the source it carries (none when nothing is routed).
using CurrentSources = std::unordered_map<std::string, std::optional<std::string>>;

// Switches `dest` to `source`, or clears it when `source` is empty. Routing destinations and
// names the list does not hold go to the engine; a directed-connect destination points its
// receiver at the source and records it as the entry's last source. Takes the list's read
// lock only to read the kind and its write lock only to record, never across an engine call.
// An unreachable receiver is Unavailable, for a switch and for a clear alike. It may block:
// callers make it in the output's engine turn (as `change_crosspoint` does).
//
// `applied` runs after a successful change, still in the output's turn: the `routed` event
// published there follows the order in which the changes of one destination were applied, so
// no subscriber is left showing the switch that lost a race.
ndi::NdiResult<> route_crosspoint(ndi::NdiBackend& engine, util::RwLocked<Destinations>& dests, std::string_view dest,
                                  std::string_view source, const std::function<void()>& applied = {});
ndi::NdiResult<> route_crosspoint(const std::shared_ptr<ndi::NdiBackend>& engine, util::RwLocked<Destinations>& dests,
                                  std::string_view dest, std::string_view source,
                                  const std::function<void()>& applied = {});

// The same when it is quick now (an NDI destination that follows its source through its routing
// sender); nothing, with nothing changed, when it could block.
std::optional<ndi::NdiResult<>> route_crosspoint_now(ndi::NdiBackend& engine, util::RwLocked<Destinations>& dests,
                                                     std::string_view dest, std::string_view source,
                                                     const std::function<void()>& applied = {});

// The change of a request: at once on the caller's thread when it is quick and the output has no
// engine turn in flight, else in the output's turn behind what is in flight (never behind
// another output's). The engine and the list must outlive the call.
boost::asio::awaitable<ndi::NdiResult<>> change_crosspoint(ndi::NdiBackend& engine, util::RwLocked<Destinations>& dests,
                                                           std::string dest, std::string source,
                                                           std::function<void()> applied);

// The receiver a target means: the first of that exact name, else the first whose address has
// the target address's host part (an empty host matches nothing).
std::optional<ndi::ReceiverInfo> resolve_receiver(const std::vector<ndi::ReceiverInfo>& receivers,
                                                  const DestTarget& target);

// The current source of every destination of the list; the caller holds the list's read lock.
// Receivers and sources are asked for only when the list holds a directed-connect entry.
CurrentSources current_sources(ndi::NdiBackend& engine, const Destinations& dests);
CurrentSources current_sources(const std::shared_ptr<ndi::NdiBackend>& engine, const Destinations& dests);

// The host part of "host:port" (the port all ASCII digits, no other ":" before it); any
// other text (no port, an empty or non-numeric port, an IPv6 literal) whole.
std::string_view address_host(std::string_view address);

}  // namespace vestrel::routing
