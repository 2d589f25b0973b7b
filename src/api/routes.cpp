// The route table of the process: one row per method and path. A handler's row is added here
// when its handler lands.
#include "api/router.hpp"
#include "api/ws.hpp"

#include "api/access_endpoints.hpp"
#include "api/admin_endpoints.hpp"
#include "api/login.hpp"
#include "api/preview_endpoints.hpp"
#include "api/receiver_endpoints.hpp"
#include "api/routing_endpoints.hpp"

namespace vestrel::api {

std::vector<Route> routes(const AppOptions& opts) {
  const WsOptions ws{opts.ws_ping_interval, opts.event_texts};
  std::vector<Route> table = {
      // Public.
      {"GET", "/healthz", Group::Public, plain(healthz)},
      {"POST", "/auth/login", Group::Public, with_json<LoginReq>(login)},

      // Signed-in.
      {"POST", "/auth/logout", Group::SignedIn, plain(logout)},
      {"GET", "/ws", Group::SignedIn, plain([ws](const AppState& s, Request& r) { return ws_handler(s, r, ws); })},
      {"GET", "/sources", Group::SignedIn, plain(list_sources)},
      {"GET", "/destinations", Group::SignedIn, plain(list_destinations)},
      {"GET", "/settings", Group::SignedIn, plain(get_settings)},
      {"GET", "/preview", Group::SignedIn, plain(get_preview)},
      {"GET", "/preview/stats", Group::SignedIn, plain(preview_stats)},
      {"GET", "/preview.jpg", Group::SignedIn, plain(preview_jpg)},
      {"GET", "/preview.mjpg", Group::SignedIn, plain(preview_mjpg)},
      {"GET", "/preview.audio", Group::SignedIn, plain(preview_audio_ws)},
      {"GET", "/update/check", Group::SignedIn, plain(update_check)},
      {"GET", "/access/config", Group::SignedIn, plain(get_access_config)},
      {"GET", "/access/groups", Group::SignedIn, plain(get_groups)},
      {"GET", "/access/external-sources", Group::SignedIn, plain(list_external_sources)},
      {"GET", "/discovery/status", Group::SignedIn, plain(discovery_status)},
      {"GET", "/receivers", Group::SignedIn, plain(list_receivers)},
      {"GET", "/receivers/audio", Group::SignedIn, with_query<ReceiverAudioQuery>(get_receiver_audio)},

      // Operator.
      {"POST", "/route", Group::Operator, with_json<RouteReq>(route)},
      {"POST", "/route/clear", Group::Operator, with_json<DestReq>(route_clear)},
      {"POST", "/route/audio", Group::Operator, with_json<RouteReq>(route_audio)},
      {"POST", "/route/mode", Group::Operator, with_json<ModeReq>(route_mode)},
      {"POST", "/destinations", Group::Operator, with_json<DestAddReq>(add_destination)},
      {"PATCH", "/destinations", Group::Operator, with_json<DestPatchReq>(patch_destination)},
      {"DELETE", "/destinations", Group::Operator, with_json<DestReq>(remove_destination)},
      {"POST", "/preview", Group::Operator, with_json<PreviewReq>(set_preview)},
      {"DELETE", "/preview", Group::Operator, plain(clear_preview)},
      {"POST", "/connect", Group::Operator, with_json<ConnectReq>(connect)},
      {"POST", "/receivers/audio", Group::Operator, with_json<ReceiverAudioReq>(set_receiver_audio)},

      // Admin.
      {"PUT", "/settings", Group::Admin, with_json<Settings>(put_settings)},
      {"PUT", "/access/groups", Group::Admin, with_json<GroupsReq>(put_groups)},
      {"POST", "/access/external-sources", Group::Admin, with_json<ExternalAddReq>(add_external_source)},
      {"DELETE", "/access/external-sources", Group::Admin, with_json<ExternalDelReq>(remove_external_source)},
  };
  return table;
}

Router app(AppState state, AppOptions opts) {
  if (!opts.event_texts) opts.event_texts = std::make_shared<EventTexts>();
  auto table = routes(opts);
  return Router(std::move(state), std::move(table), std::move(opts));
}

}  // namespace vestrel::api
