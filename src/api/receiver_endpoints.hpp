// The receiver endpoints: the engine's receivers, directed connect, and the audio and display
// settings of the Studio Monitor behind a receiver, with their request records.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/http/messages.hpp"
#include "app/state.hpp"
#include "util/json.hpp"

namespace vestrel::api {

struct ConnectReq {
  std::string receiver_uuid;
  std::string source;
};
json::Status json_read(json::Reader& r, ConnectReq& out);

struct ReceiverAudioQuery {
  std::string receiver_uuid;
  std::optional<std::uint16_t> port;
};
std::expected<void, std::string> query_read(std::string_view query, ReceiverAudioQuery& out);

struct ReceiverAudioReq {
  std::string receiver_uuid;
  std::optional<bool> mute;
  std::optional<std::string> audio_output;
  std::optional<std::int64_t> gain;
  std::optional<bool> fullscreen;
  std::optional<std::uint16_t> port;
};
json::Status json_read(json::Reader& r, ReceiverAudioReq& out);

// The address of the first receiver of that uuid.
std::optional<std::string> receiver_address(const AppState& state, std::string_view uuid);

Response list_receivers(const AppState& state, const Request& req);
boost::asio::awaitable<Response> connect(const AppState& state, const Request& req, ConnectReq body);
boost::asio::awaitable<Response> get_receiver_audio(const AppState& state, const Request& req, ReceiverAudioQuery query);
boost::asio::awaitable<Response> set_receiver_audio(const AppState& state, const Request& req, ReceiverAudioReq body);

}  // namespace vestrel::api
