// Requests and responses.
#include "api/http/messages.hpp"

#include <strings.h>

#include "util/json.hpp"

namespace vestrel::api {

namespace {
// A view need not end in a null byte, so the equal sizes, checked first, are what keeps the
// comparison inside both.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

// The view points into the stored field: it must not be used after an `add`, `set` or `remove`,
// nor once the object is gone.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (same_name(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (same_name(f.name, name)) out.emplace_back(f.value);
  return out;
}

// A field already there under the same name stays, and `get` goes on finding that earlier one.
void Headers::add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }

void Headers::set(std::string name, std::string value) {
  // Removing first matters: after `add`, it would erase the new field as well. The replacement
  // therefore ends up last, not in the old field's position.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return same_name(f.name, name); });
}

Response Response::json(unsigned status, const nlohmann::json& value) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  vestrel::json::compact_into(r.body, value);
  return r;
}

// An overload of its own, because converting to `nlohmann::json` would sort the members by key and
// lose their insertion order.
Response Response::json(unsigned status, const nlohmann::ordered_json& value) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  vestrel::json::compact_into(r.body, value);
  return r;
}

Response Response::text(unsigned status, std::string_view body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body.assign(body);
  return r;
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::streamed(unsigned status, std::string content_type, std::shared_ptr<BodySource> source) {
  Response r;
  r.status = status;
  r.headers.set("content-type", std::move(content_type));
  r.stream = std::move(source);
  return r;
}

}  // namespace vestrel::api
