// Socket addresses: the listen and peer addresses every server and client shows and binds.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vestrel::util {

// An IP address and a port, shown as "0.0.0.0:8088" or "[::1]:8088".
struct SocketAddr {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
  std::string to_string() const;
  bool operator==(const SocketAddr&) const = default;

  static SocketAddr of(const boost::asio::ip::tcp::endpoint& ep) { return {ep.address(), ep.port()}; }
  // 127.0.0.1 and that port.
  static SocketAddr loopback(std::uint16_t port);
  boost::asio::ip::tcp::endpoint endpoint() const { return {ip, port}; }
};

// "host:port", the host in brackets when it is an IPv6 address ("[::1]:8088").
std::string host_port(std::string_view host, std::uint16_t port);
// The host as it stands in a URL's authority: in brackets when it is an IPv6 address.
std::string url_host(std::string_view host);

}  // namespace vestrel::util
