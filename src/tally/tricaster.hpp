// The TriCaster collector: polls the switcher's HTTP dictionary API for its tally once a
// second, one connection per poll, and stores what its columns show on program and preview.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tally/collector.hpp"
#include "tally/vmix/codec.hpp"

namespace vestrel::tricaster {

// The tag attribute reader of the vMix input list serves the tally dictionary too.
using tally::attr;

// Everything read from one reply beyond this is a failed poll.
inline constexpr std::size_t kMaxReply = 1'048'576;

// The request of every poll; the Host header is the address up to its first ':'.
std::string tally_request(std::string_view addr);
// The body of a complete reply whose status is 2xx; nothing for any other.
std::optional<std::string> reply_body(std::string_view reply);
// One exchange on a new connection: 5 s to connect, 5 s to read to the end.
boost::asio::awaitable<std::optional<std::string>> fetch_tally(std::string addr, util::WaitClock& clock);

struct ColumnNames {
  std::vector<std::string> program;
  std::vector<std::string> preview;
};
// The names of the <column> elements whose "on_pgm" / "on_prev" are exactly "true".
ColumnNames parse_tricaster_tally(std::string_view body);

// Never returns by itself; ends when its task is aborted.
boost::asio::awaitable<void> run_tricaster_collector(std::string addr, tally::CollectorHandles handles);

}  // namespace vestrel::tricaster
