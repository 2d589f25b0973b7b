// The peer HTTP client: one request per fresh TCP connection, the whole exchange bounded by
// one deadline on the given clock, the reply read to the end (at most 8 MiB) and split by the
// protocol codec; and a connection kept open for a stream of small requests to one peer.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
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

// One connection kept open between requests to one peer (HTTP keep-alive), for requests that
// follow each other closely: the crosspoints an active box forwards. One request at a time.
// A connection the peer closed while idle, or one to another address, is opened afresh within
// the request's own deadline; a request that failed on a reused connection before any reply
// came is sent once more on a new one. Any failure closes the connection. Every request runs
// on the executor of the first one (the socket lives on it).
class KeptConnection {
 public:
  explicit KeptConnection(const util::WaitClock& clock);
  ~KeptConnection();
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  boost::asio::awaitable<std::expected<RawReply, PeerError>> request(std::string addr, std::string method,
                                                                     std::string path, std::string secret,
                                                                     std::string body);
  boost::asio::awaitable<std::expected<JsonReply, PeerError>> post(std::string addr, std::string path,
                                                                   std::string secret, nlohmann::json body);
  // Connections opened so far (the first one included).
  std::size_t opened() const;
  void close();

  // Unused this long, a connection is not trusted to be open any more.
  static constexpr std::chrono::seconds kIdleLimit{20};

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vestrel::peer
