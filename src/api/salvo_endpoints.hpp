// The salvo endpoints: list, save, capture, delete and recall stored sets of crosspoints.
#pragma once
#include <string>
#include <vector>

#include "api/http/messages.hpp"
#include "api/store_saves.hpp"
#include "app/state.hpp"
#include "util/json.hpp"

namespace vestrel::api {

// One route of PUT /salvos; an absent source clears the destination on recall.
struct SalvoRouteReq {
  std::string dest;
  std::string source;  // a source reference, kept as sent
};
json::Status json_read(json::Reader& r, SalvoRouteReq& out);

// PUT /salvos.
struct SalvoPutReq {
  std::string name;
  std::vector<SalvoRouteReq> routes;
};
json::Status json_read(json::Reader& r, SalvoPutReq& out);

// DELETE /salvos, POST /salvos/recall, POST /salvos/store.
struct SalvoNameReq {
  std::string name;
};
json::Status json_read(json::Reader& r, SalvoNameReq& out);

// Saves the salvo list when a path is configured; a failure is logged. Salvo changes
// announce nothing.
boost::asio::awaitable<Saved> persist_salvos(const AppState& state);

Response list_salvos(const AppState& state, const Request& req);
boost::asio::awaitable<Response> put_salvo(const AppState& state, const Request& req, SalvoPutReq body);
boost::asio::awaitable<Response> delete_salvo(const AppState& state, const Request& req, SalvoNameReq body);
boost::asio::awaitable<Response> recall_salvo(const AppState& state, const Request& req, SalvoNameReq body);
boost::asio::awaitable<Response> store_salvo(const AppState& state, const Request& req, SalvoNameReq body);

}  // namespace vestrel::api
