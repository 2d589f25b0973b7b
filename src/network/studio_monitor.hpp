// A minimal HTTP/1.1 client for the control API of NDI Studio Monitor: one fresh connection
// per request, a 3-second bound on the whole exchange, the response read whole (at most 1 MiB).
// Also the monitor's audio settings as the receiver endpoints report and change them, and the
// nudge that makes a monitor register again as a controllable receiver.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace vestrel::studio_monitor {

struct SmError {
  enum class Kind { Unreachable, HttpStatus, Malformed };
  Kind kind = Kind::Unreachable;
  std::string addr;    // "host:port"
  std::string io;      // Unreachable: the input/output error's text ("timed out" at the bound)
  std::uint16_t status = 0;  // HttpStatus

  static SmError unreachable(std::string addr, std::string io) { return {Kind::Unreachable, std::move(addr), std::move(io), 0}; }
  static SmError http_status(std::string addr, std::uint16_t s) { return {Kind::HttpStatus, std::move(addr), {}, s}; }
  static SmError malformed(std::string addr) { return {Kind::Malformed, std::move(addr), {}, 0}; }

  // "studio monitor not reachable at {addr}: {io}", "studio monitor at {addr} returned HTTP {status}",
  // "malformed response from studio monitor at {addr}".
  std::string message() const;
  bool operator==(const SmError&) const = default;
};

template <class T>
using SmResult = std::expected<T, SmError>;

inline constexpr std::size_t kMaxResponseBytes = 1024 * 1024;
inline constexpr std::chrono::milliseconds kExchangeBound{3000};

// A host that may be put into a request line and a Host header: not empty, and no CR, LF,
// space, '/', '@' or other control character.
bool valid_host(std::string_view host);

// One exchange: connect, write the request, read until the monitor closes. Every byte the
// monitor sent, or the error. An invalid host fails before any socket is made.
boost::asio::awaitable<SmResult<std::string>> round_trip(std::string host, std::uint16_t port, std::string request,
                                                         std::chrono::milliseconds bound = kExchangeBound);

// The status code of the response's first line.
std::optional<std::uint16_t> parse_status(std::string_view response);

// GET `path`: the body of a 2xx response.
boost::asio::awaitable<SmResult<std::string>> http_get(std::string host, std::uint16_t port, std::string path,
                                                       std::chrono::milliseconds bound = kExchangeBound);
// POST of a JSON body to `path`; a 2xx response is success, its body dropped.
boost::asio::awaitable<SmResult<void>> http_post_json(std::string host, std::uint16_t port, std::string path,
                                                      std::string body, std::chrono::milliseconds bound = kExchangeBound);

// ---- audio and display settings -----------------------------------------------------------

struct SmAudio {
  bool reachable = false;
  std::optional<bool> mute;
  std::optional<std::int64_t> gain;
  std::optional<std::string> audio_output;
  std::vector<std::string> outputs;
  std::optional<bool> fullscreen;
  std::optional<std::string> ndi_source;
};
// Generic value (sorted keys), absent values null.
nlohmann::json audio_to_json(const SmAudio& a);
// The fields read from the monitor's configuration and sources documents.
SmAudio audio_from_documents(const nlohmann::json& configuration, const nlohmann::json* sources);

struct AudioChange {
  std::optional<std::string> audio_output;
  std::optional<bool> mute;
  std::optional<std::int64_t> gain;
  std::optional<bool> fullscreen;
};
// The configuration body written to the monitor: compact, keys sorted.
std::string audio_change_body(const AudioChange& change);

// Never fails: a monitor that cannot be read is reported unreachable.
boost::asio::awaitable<SmAudio> fetch_audio(std::string host, std::uint16_t port);
boost::asio::awaitable<SmResult<void>> apply_audio(std::string host, std::uint16_t port, AudioChange change);

// ---- re-registration ------------------------------------------------------------------------

inline constexpr std::string_view kAdvertiserOff = R"({"version":1,"decorations":{"enable_receiver_advertiser_ctrl":false}})";
inline constexpr std::string_view kAdvertiserOn = R"({"version":1,"decorations":{"enable_receiver_advertiser_ctrl":true}})";

// Switches the monitor's receiver advertiser off and, after `pause`, on again. Once the off
// request was written the on request always follows, whatever the off exchange came to (a
// monitor that applied it must not stay uncontrollable); the first error is reported.
boost::asio::awaitable<SmResult<void>> nudge_receiver_advertiser(std::string host, std::uint16_t port,
                                                                 std::chrono::milliseconds pause = std::chrono::seconds(1),
                                                                 std::chrono::milliseconds bound = kExchangeBound);

}  // namespace vestrel::studio_monitor
