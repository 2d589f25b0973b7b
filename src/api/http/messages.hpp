// The HTTP request and response as handlers see them, independent of the server library.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/mode.hpp"
#include "config/config.hpp"
#include "util/memory.hpp"

namespace vestrel::api {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };
  // The first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  void add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  void reserve(std::size_t n) { fields_.reserve(n); }
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// The identity and effective role that the authentication middleware attaches.
struct Caller {
  std::optional<std::string> subject;
  auth::Role role = auth::Role::Viewer;
};

class WebsocketPlaces;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // the path part, not percent-decoded
  std::string query;   // after "?", empty when none
  Headers headers;
  util::BigString body;  // up to megabytes: mapped on its own when large
  util::SocketAddr remote;
  std::optional<Caller> caller;
  // Set by the server for an HTTP/1.1 request on a connection that a websocket can take over.
  bool upgradable = false;
  // Set by the server beside `upgradable`; none: websockets are not counted.
  WebsocketPlaces* websocket_places = nullptr;
};

// A response body produced piece by piece: a file streamed from disk, or an endless stream
// (MJPEG) sent with chunked transfer coding.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The total length, sent as content-length; nothing for a chunked body of unknown length.
  virtual std::optional<std::uint64_t> size() const = 0;
  // The next piece, valid until the following call; nothing at the end. A piece that cannot
  // be produced ends the connection (the status is already sent).
  virtual boost::asio::awaitable<std::optional<std::string_view>> next() = 0;
  // Endless streams are closed by the server at shutdown instead of being drained.
  virtual bool endless() const { return !size(); }
};

class WebSocket;
// Runs a websocket after the 101 reply; the connection ends when it returns.
using UpgradeFn = std::function<boost::asio::awaitable<void>(WebSocket&)>;

struct Response {
  unsigned status = 200;
  Headers headers;
  util::BigString body;  // up to megabytes: mapped on its own when large
  // When set, the body comes from here instead of `body`.
  std::shared_ptr<BodySource> stream;
  // When set (status 101), the connection becomes a websocket served by this function.
  UpgradeFn upgrade;

  // "application/json" with the compact form of the value.
  static Response json(unsigned status, const nlohmann::json& value);
  static Response json(unsigned status, const nlohmann::ordered_json& value);
  // "text/plain; charset=utf-8".
  static Response text(unsigned status, std::string_view body);
  // A status with an empty body and no content type.
  static Response empty(unsigned status);
  // A body streamed from `source`, with that content type.
  static Response streamed(unsigned status, std::string content_type, std::shared_ptr<BodySource> source);
};

// The server's count of open websockets: it holds them to a number, in all and for each caller,
// so that they never take the places that plain requests need. A place is held until its
// connection ends.
class WebsocketPlaces {
 public:
  // A place for the websocket that `req` asks for; the refusal to send instead when none is left.
  virtual std::optional<Response> claim(const Request& req) = 0;

 protected:
  ~WebsocketPlaces() = default;
};

}  // namespace vestrel::api
