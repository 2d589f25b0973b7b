// Fuzzes the read of a peer's reply as the sync task, promotion and registration use it: the
// split, the depth-limited body and the readers of a snapshot, a job list and a heartbeat.
// The first byte wraps the rest in up to 255,000 levels of arrays, so deep and long bodies are
// tried as often as short ones. Whatever is accepted stays within the reader's depth limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ha/peer/protocol.hpp"
#include "ha/snapshot.hpp"
#include "router/amplifiers.hpp"
#include "util/json.hpp"

namespace {

void read_reply(std::string_view bytes) {
  using namespace vestrel;
  auto split = peer::split_response(bytes);
  if (!split) return;
  auto value = peer::reply_value(split->body);
  if (!value) return;
  if (json::nested_deeper_than(*value, json::kMaxDepth)) std::abort();
  (void)json::compact(*value);
  (void)peer::snapshot_from_value(*value);
  if (value->is_object()) {
    if (auto it = value->find("jobs"); it != value->end()) (void)Amplifiers::from_value(*it);
    if (auto it = value->find("state"); it != value->end() && it->is_string()) (void)it->get<std::string>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  read_reply(bytes);
  if (size == 0) return 0;
  const std::size_t levels = static_cast<std::size_t>(data[0]) * 1000;
  std::string body = std::string(levels, '[') + std::string(bytes.substr(1)) + std::string(levels, ']');
  read_reply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  return 0;
}
