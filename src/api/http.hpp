// The HTTP request and response as handlers see them, independent of the server library.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth_mode.hpp"
#include "config.hpp"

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
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// The identity and effective role that the authentication middleware attaches.
struct Caller {
  std::optional<std::string> subject;
  auth::Role role = auth::Role::Viewer;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // the path part, not percent-decoded
  std::string query;   // after "?", empty when none
  Headers headers;
  std::string body;
  SocketAddr remote;
  std::optional<Caller> caller;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;

  // "application/json" with the compact form of the value.
  static Response json(unsigned status, const nlohmann::json& value);
  static Response json(unsigned status, const nlohmann::ordered_json& value);
  // "text/plain; charset=utf-8".
  static Response text(unsigned status, std::string body);
};

}  // namespace vestrel::api
