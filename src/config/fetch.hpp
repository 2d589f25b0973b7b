// Fetching the update manifest over HTTP or HTTPS: a fresh client per call, one deadline over
// the whole exchange, redirects, the proxy environment, and TLS verified against the root
// authorities built into the program (never the system's store).
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/update.hpp"

namespace vestrel::update {

struct FetchError {
  enum class Kind { Url, Proxy, Network, Tls, Timeout, Status, Redirects, TooLarge, Body };
  Kind kind = Kind::Network;
  std::string text;
  // "update fetch: " and the text.
  std::string message() const;
};

struct FetchOptions {
  // Over lookup, connection, TLS, every redirect and the whole body.
  std::chrono::milliseconds deadline{4000};
  // Trusted roots as PEM; the built-in bundle when empty.
  std::string roots_pem;
  // Environment lookup for the proxy variables; the process environment when unset.
  std::function<std::optional<std::string>(std::string_view)> env;
};

inline constexpr std::size_t kManifestLimit = 1024 * 1024;
inline constexpr int kMaxRedirects = 10;

// GET `url` (absolute http or https) and read the body as an `UpdateManifest`. Pass the options
// as a named value: g++ 12 destroys a defaulted or temporary class argument of a coroutine twice.
boost::asio::awaitable<std::expected<UpdateManifest, FetchError>> fetch(std::string url, FetchOptions opts);

// ---- pieces, public for their tests -------------------------------------------------------

struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets for IPv6
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"
  // "host:port" with brackets for IPv6, as Host and CONNECT take it.
  std::string authority() const;
};

// Absolute http(s) URLs with a host only; the fragment is dropped.
std::expected<Url, FetchError> parse_url(std::string_view text);
// A Location header against the URL it came from.
std::expected<Url, FetchError> resolve_location(const Url& base, std::string_view location);

// Whether NO_PROXY excludes `host`: "*", a host, a domain suffix (with or without a leading
// "."), an IP or a CIDR block, comma-separated, case ignored.
bool no_proxy_matches(std::string_view host, std::string_view no_proxy);

// The proxy for `url` from the environment (upper case before lower case; HTTP_PROXY ignored
// while REQUEST_METHOD is set; ALL_PROXY after the scheme's own), nothing when none or
// NO_PROXY excludes the host. A proxy URL without scheme is http; any scheme but http fails.
std::expected<std::optional<Url>, FetchError> proxy_for(
    const Url& url, const std::function<std::optional<std::string>(std::string_view)>& env);

// The Mozilla roots of Debian's ca-certificates, embedded at build time.
std::string_view builtin_roots();

}  // namespace vestrel::update
