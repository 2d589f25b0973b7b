// The preview endpoints: select, stop and read the previewed source, its receiver statistics,
// its latest picture as JPEG and as an endless MJPEG stream, and its audio over a websocket.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/http/messages.hpp"
#include "api/http/websocket.hpp"
#include "ndi/backend.hpp"
#include "app/state.hpp"
#include "util/json.hpp"

namespace vestrel::api {

struct PreviewReq {
  std::string source;  // a source id or an NDI name
};
json::Status json_read(json::Reader& r, PreviewReq& out);

// The 19 statistics members, sorted; a frame rate that is not finite is null.
nlohmann::json preview_stats_json(const ndi::PreviewStats& s);

Response get_preview(const AppState& state, const Request& req);
boost::asio::awaitable<Response> set_preview(const AppState& state, const Request& req, PreviewReq body);
boost::asio::awaitable<Response> clear_preview(const AppState& state, const Request& req);
Response preview_stats(const AppState& state, const Request& req);
Response preview_jpg(const AppState& state, const Request& req);
Response preview_mjpg(const AppState& state, const Request& req);
Response preview_audio_ws(const AppState& state, Request& req);

namespace preview_mjpg_detail {
inline constexpr std::chrono::milliseconds kLookInterval{66};
inline constexpr std::string_view kContentType = "multipart/x-mixed-replace; boundary=ndiframe";
// One part: boundary, headers, the JPEG and a closing CR LF, in one buffer.
std::string next_part(const std::vector<std::uint8_t>& jpeg);
}  // namespace preview_mjpg_detail

// Audio out as binary messages, a format message first whenever the format is new to this
// client; the client's messages are read and dropped; a close ends it.
boost::asio::awaitable<void> preview_audio_loop(WebSocket& ws, AppState state, util::Receiver<ndi::AudioChunk> audio);

}  // namespace vestrel::api
