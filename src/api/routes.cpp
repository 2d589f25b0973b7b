// The route table of the process: one row per method and path. A handler's row is added here
// when its handler lands.
#include "api/router.hpp"
#include "api/ws.hpp"

#include "api/login.hpp"

namespace vestrel::api {

std::vector<Route> routes(const AppOptions& opts) {
  const WsOptions ws{opts.ws_ping_interval, opts.event_texts};
  std::vector<Route> table = {
      // Public.
      {"POST", "/auth/login", Group::Public, with_json<LoginReq>(login)},

      // Signed-in.
      {"POST", "/auth/logout", Group::SignedIn, plain(logout)},
      {"GET", "/ws", Group::SignedIn, plain([ws](const AppState& s, Request& r) { return ws_handler(s, r, ws); })},
  };
  return table;
}

Router app(AppState state, AppOptions opts) {
  if (!opts.event_texts) opts.event_texts = std::make_shared<EventTexts>();
  auto table = routes(opts);
  return Router(std::move(state), std::move(table), std::move(opts));
}

}  // namespace vestrel::api
