// The route table of the process: one row per method and path. A handler's row is added here
// when its handler lands. The changes to what a redundant pair mirrors go through
// `on_active_box`: a standby refuses them, and a box still meeting its peer at start-up holds
// them. Source failovers and their timing are each box's own.
#include "api/http/router.hpp"
#include "api/ws_endpoints.hpp"

#include "api/access_endpoints.hpp"
#include "api/admin_endpoints.hpp"
#include "api/amplifier_endpoints.hpp"
#include "api/auth_endpoints.hpp"
#include "api/companion_endpoints.hpp"
#include "api/failover_endpoints.hpp"
#include "api/nickname_endpoints.hpp"
#include "api/pair_endpoints.hpp"
#include "api/peer_endpoints.hpp"
#include "api/preview_endpoints.hpp"
#include "api/receiver_endpoints.hpp"
#include "api/routing_endpoints.hpp"
#include "api/salvo_endpoints.hpp"
#include "api/tally_endpoints.hpp"
#include "api/user_endpoints.hpp"

namespace vestrel::api {

// Builds the table that ties a method and path to a handler, and the Router that serves it. Each
// row names an access group and wraps its handler in an adapter: plain passes the request alone,
// while with_json and with_query add a typed record. One path may stand in several rows with
// different groups: GET /settings needs a sign-in, PUT /settings the Admin group. Two Peer rows
// carry a body limit of their own as a fifth value. app completes the options first, builds the
// table from them, and then hands state, table and options to the Router.
std::vector<Route> routes(const AppOptions& opts) {
  // The lambda in the /ws row captures ws by value, because the table outlives this function and a
  // reference to the local would dangle by the time a client connects. The row keeps the options
  // as they are at this moment: a later change to opts does not reach it.
  const WsOptions ws{opts.ws_ping_interval, opts.event_texts};
  // Group and on_active_box are separate choices for a new row. POST /route is an Operator row
  // with the wrapper, while POST /preview and POST /connect are Operator rows without it. Among
  // the Admin rows, the access groups and external sources are wrapped; users, settings, token
  // rotation, promote and demote are not. No GET row and no Peer row is wrapped. POST /peer/merge
  // allows a body twice as large as POST /peer/state does.
  std::vector<Route> table = {
      // Public.
      {"GET", "/healthz", Group::Public, plain(healthz)},
      {"POST", "/auth/login", Group::Public, with_json<LoginReq>(login)},
      {"GET", "/auth/setup/status", Group::Public, plain(setup_status)},
      {"POST", "/auth/setup", Group::Public, with_json<SetupReq>(setup_first_user)},

      // Signed-in.
      {"POST", "/auth/logout", Group::SignedIn, plain(logout)},
      {"GET", "/ws", Group::SignedIn, plain([ws](const AppState& s, Request& r) { return ws_handler(s, r, ws); })},
      {"GET", "/sources", Group::SignedIn, plain(list_sources)},
      {"GET", "/destinations", Group::SignedIn, plain(list_destinations)},
      {"GET", "/auth/admin/state", Group::SignedIn, plain(auth_admin_state)},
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
      {"GET", "/amplifiers", Group::SignedIn, plain(list_amplifiers)},
      {"GET", "/failovers", Group::SignedIn, plain(list_failovers)},
      {"GET", "/failovers/config", Group::SignedIn, plain(get_failover_config)},
      {"GET", "/nicknames", Group::SignedIn, plain(list_nicknames)},
      {"GET", "/salvos", Group::SignedIn, plain(list_salvos)},
      {"GET", "/tally", Group::SignedIn, plain(get_tally)},
      {"GET", "/companion/state", Group::SignedIn, plain(companion_state)},
      {"GET", "/failover/nodes", Group::SignedIn, plain(failover_nodes)},

      // Operator.
      {"POST", "/route", Group::Operator, on_active_box(with_json<RouteReq>(route))},
      {"POST", "/route/clear", Group::Operator, on_active_box(with_json<DestReq>(route_clear))},
      {"POST", "/route/audio", Group::Operator, on_active_box(with_json<RouteReq>(route_audio))},
      {"POST", "/route/mode", Group::Operator, on_active_box(with_json<ModeReq>(route_mode))},
      {"POST", "/destinations", Group::Operator, on_active_box(with_json<DestAddReq>(add_destination))},
      {"PATCH", "/destinations", Group::Operator, on_active_box(with_json<DestPatchReq>(patch_destination))},
      {"DELETE", "/destinations", Group::Operator, on_active_box(with_json<DestReq>(remove_destination))},
      {"POST", "/preview", Group::Operator, with_json<PreviewReq>(set_preview)},
      {"DELETE", "/preview", Group::Operator, plain(clear_preview)},
      {"POST", "/connect", Group::Operator, with_json<ConnectReq>(connect)},
      {"POST", "/receivers/audio", Group::Operator, with_json<ReceiverAudioReq>(set_receiver_audio)},
      {"POST", "/amplifiers", Group::Operator, on_active_box(with_json<AmpAddReq>(add_amplifier))},
      {"DELETE", "/amplifiers", Group::Operator, on_active_box(with_json<AmpNameReq>(remove_amplifier))},
      {"POST", "/failovers", Group::Operator, with_json<FoAddReq>(add_failover)},
      {"PATCH", "/failovers", Group::Operator, with_json<FoSetReq>(patch_failover)},
      {"DELETE", "/failovers", Group::Operator, with_json<FoNameReq>(remove_failover)},
      {"PUT", "/failovers/config", Group::Operator, with_json<FoConfigReq>(put_failover_config)},
      {"PUT", "/nicknames", Group::Operator, on_active_box(with_json<NicknameSetReq>(put_nickname))},
      {"DELETE", "/nicknames", Group::Operator, on_active_box(with_json<NicknameDelReq>(delete_nickname))},
      {"PUT", "/salvos", Group::Operator, on_active_box(with_json<SalvoPutReq>(put_salvo))},
      {"DELETE", "/salvos", Group::Operator, on_active_box(with_json<SalvoNameReq>(delete_salvo))},
      {"POST", "/salvos/recall", Group::Operator, on_active_box(with_json<SalvoNameReq>(recall_salvo))},
      {"POST", "/salvos/store", Group::Operator, on_active_box(with_json<SalvoNameReq>(store_salvo))},

      // Admin.
      {"POST", "/auth/admin/users", Group::Admin, with_json<UserUpsertReq>(auth_admin_upsert_user)},
      {"DELETE", "/auth/admin/users", Group::Admin, with_json<UserDelReq>(auth_admin_delete_user)},
      {"POST", "/auth/admin/token/rotate", Group::Admin, plain(rotate_api_token)},
      {"PUT", "/settings", Group::Admin, with_json<Settings>(put_settings)},
      {"PUT", "/access/groups", Group::Admin, on_active_box(with_json<GroupsReq>(put_groups))},
      {"POST", "/access/external-sources", Group::Admin, on_active_box(with_json<ExternalAddReq>(add_external_source))},
      {"DELETE", "/access/external-sources", Group::Admin, on_active_box(with_json<ExternalDelReq>(remove_external_source))},
      {"POST", "/failover/promote", Group::Admin, plain(failover_promote)},
      {"POST", "/failover/demote", Group::Admin, plain(failover_demote)},

      // Peer: the shared secret instead of a login.
      {"GET", "/peer/state", Group::Peer, plain(peer::peer_state_get)},
      {"POST", "/peer/state", Group::Peer, with_json<vestrel::peer::StateSnapshot>(peer::peer_state_post),
       kPeerStateBodyLimit},
      {"POST", "/peer/route", Group::Peer, with_json<vestrel::peer::Crosspoint>(peer::peer_route)},
      {"POST", "/peer/routes", Group::Peer, with_json<vestrel::peer::CrosspointBatch>(peer::peer_routes)},
      {"GET", "/peer/heartbeat", Group::Peer, plain(peer::peer_heartbeat)},
      {"POST", "/peer/demote", Group::Peer, plain(peer::peer_demote)},
      {"POST", "/peer/merge", Group::Peer, with_json<vestrel::peer::MergeSide>(peer::peer_merge),
       2 * kPeerStateBodyLimit},
      {"POST", "/peer/register", Group::Peer, with_json<vestrel::peer::RegisterReq>(peer::peer_register)},
      {"POST", "/peer/jobs", Group::Peer, with_json<vestrel::peer::JobsReq>(peer::peer_jobs)},
  };
  return table;
}

// Both arguments are taken by value, so the options can be completed here and both moved on
// without changing what the caller holds.
Router app(AppState state, AppOptions opts) {
  // This has to come before routes: the /ws row takes event_texts while the table is built, and
  // the Router gets the same options afterwards, so both refer to one EventTexts. Filled in after
  // the table, it would leave the row with an empty pointer. An object supplied by the caller is
  // kept.
  if (!opts.event_texts) opts.event_texts = std::make_shared<EventTexts>();
  auto table = routes(opts);
  // opts is given away only here, after routes has read it through a const reference. routes needs
  // no state, since a handler receives it with each request.
  return Router(std::move(state), std::move(table), std::move(opts));
}

}  // namespace vestrel::api
