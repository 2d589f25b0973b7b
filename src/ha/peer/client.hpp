// The peer HTTP client: one request per fresh TCP connection, the whole exchange bounded by
// one deadline on the given clock, the reply read to the end (at most 8 MiB) and split by the
// protocol codec.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "util/wait_clock.hpp"
#include "ha/peer/protocol.hpp"

namespace vestrel::peer {

inline constexpr std::chrono::seconds kExchangeLimit{4};

struct RawReply {
  std::uint16_t status = 0;
  std::string body;
};

struct JsonReply {
  std::uint16_t status = 0;
  nlohmann::json body;  // null when the body is empty or not JSON
};

// `addr` is "host:port" ("[v6]:port" too), also sent as the Host header.
boost::asio::awaitable<std::expected<RawReply, PeerError>> peer_request(const util::WaitClock& clock, std::string addr,
                                                                        std::string method, std::string path,
                                                                        std::string secret, std::string body);
boost::asio::awaitable<std::expected<JsonReply, PeerError>> peer_get(const util::WaitClock& clock, std::string addr,
                                                                     std::string path, std::string secret);
// A reply nested deeper than the request reader allows is a failed exchange (`reply_value`).
// The value goes out as compact JSON text.
boost::asio::awaitable<std::expected<JsonReply, PeerError>> peer_post(const util::WaitClock& clock, std::string addr,
                                                                      std::string path, std::string secret,
                                                                      nlohmann::json body);

}  // namespace vestrel::peer
