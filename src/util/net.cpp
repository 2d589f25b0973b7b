// Socket addresses and their text forms.
#include "util/net.hpp"

namespace vestrel::util {

// A host holding a colon is taken as IPv6 and bracketed, so that the ":port" added by host_port
// stays unambiguous; the host must come without brackets of its own.
std::string url_host(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]";
  return std::string(host);
}

std::string host_port(std::string_view host, std::uint16_t port) { return url_host(host) + ":" + std::to_string(port); }

std::string SocketAddr::to_string() const { return host_port(ip.to_string(), port); }

SocketAddr SocketAddr::loopback(std::uint16_t port) { return {boost::asio::ip::address_v4::loopback(), port}; }

}  // namespace vestrel::util
