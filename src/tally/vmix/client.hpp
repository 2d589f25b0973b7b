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

// One connection from the subscribe to its end; the number of messages applied.
boost::asio::awaitable<std::size_t> run_session(boost::asio::ip::tcp::socket& socket, const std::string& addr,
                                                const CollectorHandles& handles);

// Recomputes the tally from the codec's titles and input states and stores it.
void apply(const CollectorHandles& handles, const InputTitles& titles, const std::vector<std::uint8_t>& states);

}  // namespace vestrel::tally
