// The nickname endpoints: read, set and delete operators' display names of sources, keyed by
// source id.
#pragma once
#include <string>

#include "api/http/messages.hpp"
#include "api/store_saves.hpp"
#include "app/state.hpp"
#include "util/json.hpp"

namespace vestrel::api {

// PUT /nicknames; an absent or blank nickname removes the id's one.
struct NicknameSetReq {
  std::string id;
  std::string nickname;
};
json::Status json_read(json::Reader& r, NicknameSetReq& out);

// DELETE /nicknames.
struct NicknameDelReq {
  std::string id;
};
json::Status json_read(json::Reader& r, NicknameDelReq& out);

// Saves the map when a path is configured (a failure is logged) and publishes
// nicknames_changed.
boost::asio::awaitable<Saved> persist_nicknames(const AppState& state);

Response list_nicknames(const AppState& state, const Request& req);
boost::asio::awaitable<Response> put_nickname(const AppState& state, const Request& req, NicknameSetReq body);
boost::asio::awaitable<Response> delete_nickname(const AppState& state, const Request& req, NicknameDelReq body);

}  // namespace vestrel::api
