// The NDI access endpoints (groups, external sources, the configuration view) and the
// discovery status, with their request records.
#pragma once
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "network/access.hpp"
#include "api/http/messages.hpp"
#include "api/store_saves.hpp"
#include "app/state.hpp"
#include "util/async_mutex.hpp"
#include "util/json.hpp"

namespace vestrel::api {

struct GroupsReq {
  std::vector<std::string> send;
  std::vector<std::string> recv;
};
json::Status json_read(json::Reader& r, GroupsReq& out);

struct ExternalAddReq {
  std::string name;
  std::string ip;
};
json::Status json_read(json::Reader& r, ExternalAddReq& out);

struct ExternalDelReq {
  std::string name;
};
json::Status json_read(json::Reader& r, ExternalDelReq& out);

// Held by every change of the access record from the change through `persist_and_apply`, so
// that the files and the engine end with the newest change.
util::AsyncMutex& access_changes();

// Writes the NDI configuration file and the store file (failures logged) on the caller's
// thread; reports what failed, the store file's error before the NDI file's (led by its name).
Saved write_access_files(const Config& config, const AccessConfig& copy);

// Writes both files on the offload pool, gives the engine the record and publishes
// access_changed. Reports the files' writes.
boost::asio::awaitable<Saved> persist_and_apply(const AppState& state, AccessConfig copy);

Response get_access_config(const AppState& state, const Request& req);
Response get_groups(const AppState& state, const Request& req);
boost::asio::awaitable<Response> put_groups(const AppState& state, const Request& req, GroupsReq body);
Response list_external_sources(const AppState& state, const Request& req);
boost::asio::awaitable<Response> add_external_source(const AppState& state, const Request& req, ExternalAddReq body);
boost::asio::awaitable<Response> remove_external_source(const AppState& state, const Request& req, ExternalDelReq body);

Response discovery_status(const AppState& state, const Request& req);

}  // namespace vestrel::api
