// The administration endpoints: the settings (GET and PUT /settings), the health summary
// (GET /healthz) and the update check (GET /update/check).
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/http/messages.hpp"
#include "config/settings.hpp"
#include "app/state.hpp"

namespace vestrel::api {

// The settings as replies show them: never the peer secret or the switcher password, only
// whether each is set ("peer_secret_set", "password_set"). Sorted keys.
nlohmann::json redacted_settings(const Settings& s);

Response get_settings(const AppState& state, const Request& req);
// One PUT at a time, in arrival order: the stored settings, the tally target, the discovery
// handle and the failover role always come from the same request.
boost::asio::awaitable<Response> put_settings(const AppState& state, const Request& req, Settings body);

Response healthz(const AppState& state, const Request& req);

boost::asio::awaitable<Response> update_check(const AppState& state, const Request& req);

}  // namespace vestrel::api
