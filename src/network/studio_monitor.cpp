// The Studio Monitor client over Asio: plain HTTP/1.1 written and read by hand, so that the
// request bytes are exactly the ones the monitor's API expects and nothing else is sent.
#include "network/studio_monitor.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "util/utf8.hpp"

namespace vestrel::studio_monitor {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Each call builds a request text, sends it over its own socket and races it against a timer in
// bounded_exchange, which yields the response bytes or an SmError. checked then lets 2xx statuses
// through, and http_get separates the body from the head. The audio calls sit on top: fetch_audio
// turns two GETs into an SmAudio, and apply_audio posts what audio_change_body builds.
// nudge_receiver_advertiser uses post_exchange rather than http_post_json, because it must know
// whether a request went out even when its exchange failed.
std::string SmError::message() const {
  switch (kind) {
    case Kind::Unreachable: return fmt::format("studio monitor not reachable at {}: {}", addr, io);
    case Kind::HttpStatus: return fmt::format("studio monitor at {} returned HTTP {}", addr, status);
    case Kind::Malformed: return fmt::format("malformed response from studio monitor at {}", addr);
  }
  return {};
}

// get_request and post_request copy the host into the Host header as it is, where a CR or LF would
// end the line and start another. Bytes are compared as unsigned char, so those from 0x80 up pass
// and do not turn negative and count as control characters.
bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '/' || c == '@') return false;
  }
  return true;
}

namespace {

std::string address_text(std::string_view host, std::uint16_t port) { return fmt::format("{}:{}", host, port); }

// exchange clears ec both at a normal end of stream and on an oversized response, so bytes is a
// complete response only when ec is unset and too_large is false.
struct Outcome {
  std::string bytes;
  boost::system::error_code ec;
  bool too_large = false;
};

// Connect, write, read to the end. `written` is set once the whole request went out.
asio::awaitable<Outcome> exchange(const std::string& host, std::uint16_t port, const std::string& request, bool& written) {
  // Each step redirects its error into out.ec and does not throw, so bounded_exchange can put the
  // error's text into the SmError. The parameters are references: the caller's frame has to hold
  // them until the exchange is over.
  Outcome out;
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, out.ec));
  if (out.ec) co_return out;
  tcp::socket socket(ex);
  co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, out.ec));
  if (out.ec) co_return out;
  std::size_t n = co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, out.ec));
  if (out.ec) co_return out;
  if (n < request.size()) {
    out.ec = asio::error::make_error_code(asio::error::broken_pipe);
    co_return out;
  }
  // Kept in the caller's object and not in the Outcome: when the timer wins the race the Outcome
  // is lost, but this flag still tells that the request went out.
  written = true;
  char buf[16 * 1024];
  // The requests ask for "Connection: close", so the end of the stream ends the response and no
  // Content-Length is looked at.
  for (;;) {
    std::size_t got = co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, out.ec));
    out.bytes.append(buf, got);
    // Tested after each append, so the buffer exceeds the limit by at most one 16 KiB read.
    // Exactly 1048576 bytes still pass; one more is too large.
    if (out.bytes.size() > kMaxResponseBytes) {
      out.too_large = true;
      out.ec = {};
      co_return out;
    }
    // A close is the expected end and no error. A close before any byte also lands here; checked
    // then finds no status in the empty response and reports it as malformed.
    if (out.ec == asio::error::eof) {
      out.ec = {};
      co_return out;
    }
    if (out.ec) co_return out;
  }
}

// The error alone cannot tell whether the monitor may have acted: a refused connection and a reply
// that never came are both Unreachable, but only the second has `written` set.
struct Exchanged {
  SmResult<std::string> result;
  bool written = false;
};

asio::awaitable<Exchanged> bounded_exchange(std::string host, std::uint16_t port, std::string request,
                                            std::chrono::milliseconds bound) {
  const std::string addr = address_text(host, port);
  Exchanged done;
  if (!valid_host(host)) {
    done.result = std::unexpected(SmError::unreachable(addr, "invalid host"));
    co_return done;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  // The operator gives the result of whichever side finishes first and cancels the other: index 0
  // is the exchange, index 1 the timer. as_tuple makes a cancelled wait return its error code in
  // place of throwing.
  auto raced = co_await (exchange(host, port, request, done.written) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) {
    done.result = std::unexpected(SmError::unreachable(addr, "timed out"));
    co_return done;
  }
  Outcome& o = std::get<0>(raced);
  // Asked before ec, which is unset in this case; otherwise the cut-off bytes would pass as a
  // complete response.
  if (o.too_large) {
    done.result = std::unexpected(SmError::malformed(addr));
  } else if (o.ec) {
    done.result = std::unexpected(SmError::unreachable(addr, o.ec.message()));
  } else {
    done.result = std::move(o.bytes);
  }
  co_return done;
}

std::string get_request(std::string_view path, std::string_view host) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nAccept: application/json\r\nConnection: close\r\n\r\n", path, host);
}

std::string post_request(std::string_view path, std::string_view host, std::string_view body) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     path, host, body.size(), body);
}

// The status check shared by GET and POST: the response when its status is 2xx.
SmResult<std::string> checked(SmResult<std::string> response, std::string_view host, std::uint16_t port) {
  // An exchange error passes through unchanged. An unreadable status is Malformed, a readable one
  // outside 200 to 299 is HttpStatus: 204 passes, while 302 is an error and is not followed.
  if (!response) return response;
  auto status = parse_status(*response);
  if (!status) return std::unexpected(SmError::malformed(address_text(host, port)));
  if (*status < 200 || *status > 299) return std::unexpected(SmError::http_status(address_text(host, port), *status));
  return response;
}

// Takes references, so callers co_await it in the same expression that makes the arguments, which
// keeps a temporary path alive until the exchange is done. Only the result is replaced here;
// `written` stays as the exchange left it, even when the status is refused.
asio::awaitable<Exchanged> post_exchange(const std::string& host, std::uint16_t port, const std::string& path,
                                         std::string_view body, std::chrono::milliseconds bound) {
  auto done = co_await bounded_exchange(host, port, post_request(path, host, body), bound);
  done.result = checked(std::move(done.result), host, port);
  co_return done;
}

}  // namespace

asio::awaitable<SmResult<std::string>> round_trip(std::string host, std::uint16_t port, std::string request,
                                                  std::chrono::milliseconds bound) {
  auto done = co_await bounded_exchange(std::move(host), port, std::move(request), bound);
  co_return std::move(done.result);
}

std::optional<std::uint16_t> parse_status(std::string_view response) {
  std::size_t end = response.find_first_of("\r\n");
  // Without a line end the status may be cut short: "HTTP/1.1 20" gives nothing rather than 20.
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = response.substr(0, end);
  if (!util::is_valid_utf8(line)) return std::nullopt;
  // The second word of the line, words split at runs of Unicode white space.
  std::size_t pos = 0;
  int word = 0;
  std::string_view second;
  // In "HTTP/1.1 200 OK" the first word covers bytes 0 to 7 and pos moves to 8. The space there is
  // skipped, and the second word runs from 9 up to 12, giving "200".
  while (pos < line.size()) {
    std::size_t start = pos;
    auto cp = util::decode_utf8(line, pos);
    if (cp && util::is_unicode_whitespace(*cp)) continue;
    std::size_t stop = pos;
    while (stop < line.size()) {
      std::size_t next = stop;
      auto c = util::decode_utf8(line, next);
      if (c && util::is_unicode_whitespace(*c)) break;
      stop = next;
    }
    if (++word == 2) {
      second = line.substr(start, stop - start);
      break;
    }
    pos = stop;
  }
  if (word < 2) return std::nullopt;
  // One leading plus sign is accepted, so "+200" reads as 200, while a lone "+" is refused.
  if (!second.empty() && second.front() == '+') second.remove_prefix(1);
  if (second.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : second) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked at each digit: value is at most 65535 before a step, so it never exceeds 655359
    // after one and cannot overflow, however many digits follow.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

asio::awaitable<SmResult<std::string>> http_get(std::string host, std::uint16_t port, std::string path,
                                                std::chrono::milliseconds bound) {
  auto response = checked(co_await round_trip(host, port, get_request(path, host), bound), host, port);
  if (!response) co_return response;
  // The first blank line ends the head, so later ones stay in the body. A 2xx response without one
  // succeeds with an empty body, which fetch_audio then fails to parse as JSON.
  std::size_t head_end = response->find("\r\n\r\n");
  if (head_end == std::string::npos) co_return std::string{};
  co_return response->substr(head_end + 4);
}

asio::awaitable<SmResult<void>> http_post_json(std::string host, std::uint16_t port, std::string path, std::string body,
                                               std::chrono::milliseconds bound) {
  auto done = co_await post_exchange(host, port, path, body, bound);
  if (!done.result) co_return std::unexpected(std::move(done.result.error()));
  co_return SmResult<void>{};
}

// ---- audio and display settings -----------------------------------------------------------

namespace {

nlohmann::json text_or_null(const std::optional<std::string>& t) { return t ? nlohmann::json(*t) : nlohmann::json(nullptr); }
template <class T>
nlohmann::json value_or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// `doc[a][b]`, or nothing when a step is not an object or the key is missing.
const nlohmann::json* member(const nlohmann::json& doc, std::string_view a, std::string_view b = {}) {
  // Takes one key per call: for "window" and "display_device" it finds the first, then calls
  // itself with the second alone, whose empty `b` ends the walk. The pointer leads into `doc` and
  // is valid only as long as that document.
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(a);
  if (it == doc.end()) return nullptr;
  if (b.empty()) return &*it;
  return member(*it, b);
}

std::optional<nlohmann::json> parse_json(std::string_view text) {
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace

nlohmann::json audio_to_json(const SmAudio& a) {
  nlohmann::json o;
  o["audio_output"] = text_or_null(a.audio_output);
  o["fullscreen"] = value_or_null(a.fullscreen);
  o["gain"] = value_or_null(a.gain);
  o["mute"] = value_or_null(a.mute);
  o["ndi_source"] = text_or_null(a.ndi_source);
  o["outputs"] = a.outputs;
  o["reachable"] = a.reachable;
  return o;
}

SmAudio audio_from_documents(const nlohmann::json& cfg, const nlohmann::json* sources) {
  SmAudio a;
  // Having a configuration document means the monitor answered. From here on, a key that is
  // missing or of another type just leaves its field unset, so one odd value does not cost the
  // others.
  a.reachable = true;
  if (sources) {
    if (auto* devices = member(*sources, "audio_devices"); devices && devices->is_array()) {
      for (const auto& d : *devices)
        if (d.is_string()) a.outputs.push_back(d.get<std::string>());
    }
  }
  if (auto* v = member(cfg, "decorations", "mute_audio"); v && v->is_boolean()) a.mute = v->get<bool>();
  // Integers only: nlohmann keeps 1.5 as a float and 2^63 as an unsigned beyond the signed range.
  if (auto* v = member(cfg, "decorations", "audio_gain"); v) {
    // is_number_integer also holds for unsigned values, hence the second test. A parsed -3 is
    // signed and taken here; a parsed 5 is unsigned and taken by the next branch.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      a.gain = v->get<std::int64_t>();
    } else if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      a.gain = static_cast<std::int64_t>(v->get<std::uint64_t>());
    }
  }
  if (auto* v = member(cfg, "audio_output"); v && v->is_string()) a.audio_output = v->get<std::string>();
  // Any other text, even an empty one, gives false; a missing device leaves the field unset. The
  // text compared here is the one audio_change_body writes.
  if (auto* v = member(cfg, "window", "display_device"); v && v->is_string()) a.fullscreen = v->get<std::string>() == "Full Screen";
  if (auto* v = member(cfg, "NDI_source"); v && v->is_string() && !v->get<std::string>().empty())
    a.ndi_source = v->get<std::string>();
  return a;
}

// Fields not set in the change are left out, not sent as null. A change with only mute set to true
// gives {"decorations":{"mute_audio":true},"version":1}.
std::string audio_change_body(const AudioChange& c) {
  nlohmann::json o;  // sorted keys at every level
  o["version"] = 1;
  if (c.audio_output) o["audio_output"] = *c.audio_output;
  if (c.mute || c.gain) {
    nlohmann::json d = nlohmann::json::object();
    if (c.gain) d["audio_gain"] = *c.gain;
    if (c.mute) d["mute_audio"] = *c.mute;
    o["decorations"] = std::move(d);
  }
  if (c.fullscreen) o["window"] = {{"display_device", *c.fullscreen ? "Full Screen" : ""}};
  return o.dump();
}

asio::awaitable<SmAudio> fetch_audio(std::string host, std::uint16_t port) {
  auto cfg_body = co_await http_get(host, port, "/v1/configuration");
  // The configuration decides whether the monitor counts as reachable; without it the sources are
  // not asked for. Failing sources only leave the outputs list empty. Each GET has its own time
  // bound.
  if (!cfg_body) co_return SmAudio{};
  auto cfg = parse_json(*cfg_body);
  if (!cfg) co_return SmAudio{};
  auto src_body = co_await http_get(host, port, "/v1/sources");
  std::optional<nlohmann::json> sources;
  if (src_body) sources = parse_json(*src_body);
  co_return audio_from_documents(*cfg, sources ? &*sources : nullptr);
}

asio::awaitable<SmResult<void>> apply_audio(std::string host, std::uint16_t port, AudioChange change) {
  co_return co_await http_post_json(std::move(host), port, "/v1/configuration", audio_change_body(change));
}

// ---- re-registration ------------------------------------------------------------------------

asio::awaitable<SmResult<void>> nudge_receiver_advertiser(std::string host, std::uint16_t port,
                                                          std::chrono::milliseconds pause, std::chrono::milliseconds bound) {
  auto off = co_await post_exchange(host, port, "/v1/configuration", kAdvertiserOff, bound);
  // With `written` false the result holds an error, since response bytes can only follow a
  // complete write, so error() may be called.
  if (!off.written) co_return std::unexpected(std::move(off.result.error()));
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await timer.async_wait(asio::use_awaitable);
  auto on = co_await post_exchange(host, port, "/v1/configuration", kAdvertiserOn, bound);
  // The off error comes first: if the off request timed out after it was written, that is reported
  // even when the on request succeeded.
  if (!off.result) co_return std::unexpected(std::move(off.result.error()));
  if (!on.result) co_return std::unexpected(std::move(on.result.error()));
  co_return SmResult<void>{};
}

}  // namespace vestrel::studio_monitor
