// The vMix collector: one TCP connection at a time to the vMix API, the codec of vmix/codec
// fed from it, the tally recomputed after every message, reconnecting with a back-off.
#pragma once
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tally/collector.hpp"
#include "tally/vmix/codec.hpp"

namespace vestrel::tally {

// Never returns by itself; ends when its task is aborted.
boost::asio::awaitable<void> run_vmix_collector(std::string addr, CollectorHandles handles);

// How one connection went: the messages applied, and whether it ended on a message past a
// limit (the collector then backs off whatever came before).
struct VmixSession {
  std::size_t applied = 0;
  bool faulted = false;
};

// One connection from the subscribe to its end.
boost::asio::awaitable<VmixSession> run_session(boost::asio::ip::tcp::socket& socket, const std::string& addr,
                                                const CollectorHandles& handles);

// Recomputes the tally from the codec's titles and input states and stores it.
void apply(const CollectorHandles& handles, const InputTitles& titles, const std::vector<std::uint8_t>& states);

}  // namespace vestrel::tally
