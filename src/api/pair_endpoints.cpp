// Promotion, demotion and the node list over HTTP.
#include "api/pair_endpoints.hpp"

#include <type_traits>

#include "api/http/errors.hpp"
#include "api/peer_endpoints.hpp"
#include "ha/failover_manager.hpp"
#include "ha/promotion.hpp"
#include "util/offload.hpp"

namespace vestrel::api {

namespace {

Response status_reply(const AppState& state) {
  return Response::json(200, nlohmann::json{{"failover_status", failover::status_to_json(state.failover->status())},
                                            {"ok", true}});
}

Response unavailable() { return error_reply(503, "failover state unavailable"); }

}  // namespace

boost::asio::awaitable<Response> failover_promote(const AppState& state, Request&) {
  if (!state.failover) co_return unavailable();
  if (const FailoverRole role = state.failover->role(); !peer::is_pair_role(role)) co_return peer::not_a_pair(role);
  co_await vestrel::peer::promote(state);
  co_return status_reply(state);
}

boost::asio::awaitable<Response> failover_demote(const AppState& state, Request&) {
  if (!state.failover) co_return unavailable();
  if (const FailoverRole role = state.failover->role(); !peer::is_pair_role(role)) co_return peer::not_a_pair(role);
  // An active box with a peer gives way: what it holds is merged into the peer's state, not
  // replaced by it.
  if (!state.failover->runtime_state() && !state.failover->status().peer_addr.empty()) {
    co_await vestrel::peer::give_way(state);
  } else {
    co_await vestrel::peer::demote(state);
  }
  co_return status_reply(state);
}

Response failover_nodes(const AppState& state, Request&) {
  nlohmann::json out = nlohmann::json::array();
  if (state.failover) {
    for (const auto& [id, info] : state.failover->nodes())
      out.push_back({{"addr", info.addr}, {"capacity", info.capacity}, {"id", id}, {"role", info.role}});
  }
  return Response::json(200, out);
}

void count_as_change(const AppState& state, vestrel::peer::ChangeRecorder::Entry entry, std::string_view key) {
  if (state.failover) state.failover->changes().touch(entry, key);
}

Response standby_refusal() { return error_reply(409, "standby: make changes on the active box"); }

Handler on_active_box(Handler h) {
  using Admission = FailoverManager::Admission;
  // Nothing at all without a failover manager; otherwise the admission, whose ticket lives as
  // long as the change runs. A change that meets a merge of the peer's changes waits for its
  // end and is applied after it: answered only once it is final.
  using Admitted = std::pair<std::optional<Response>, std::optional<FailoverManager::ChangeTicket>>;
  auto answer = [](std::pair<Admission, std::optional<FailoverManager::ChangeTicket>> a) -> Admitted {
    switch (a.first) {
      case Admission::Starting: return {error_reply(503, "starting: waiting for the peer"), std::nullopt};
      case Admission::Standby: return {standby_refusal(), std::nullopt};
      case Admission::Merging: return {error_reply(503, "merging the peer's changes: try again"), std::nullopt};
      case Admission::Admitted: break;
    }
    return {std::nullopt, std::move(a.second)};
  };
  // Nothing when a merge runs: only then does the change wait (the usual one is admitted
  // without a suspension of its own).
  auto admit = [answer](const AppState& s) -> std::optional<Admitted> {
    if (!s.failover) return Admitted{std::nullopt, std::nullopt};
    auto a = s.failover->admit_change();
    if (a.first == Admission::Merging) return std::nullopt;
    return answer(std::move(a));
  };
  auto admit_after_merge = [answer](const AppState& s) -> boost::asio::awaitable<Admitted> {
    co_return answer(co_await s.failover->admit_change_after_merge());
  };
  // A change admitted is read into the box's change records before it is answered, its stored
  // part on disk: what the box acknowledged is known to be its own after a split or a restart.
  auto settle = [](const AppState& s) -> boost::asio::awaitable<void> {
    if (!s.failover || !s.failover->changes().drain(s)) co_return;
    co_await util::offload([&] { s.failover->persist_record(); });
  };
  // The handler, sync or async, behind the admission and before the settling.
  auto gated = [admit, admit_after_merge, settle](auto f) {
    return [admit, admit_after_merge, settle, f = std::move(f)](const AppState& s, Request& r) -> boost::asio::awaitable<Response> {
      auto admitted = admit(s);
      if (!admitted) admitted = co_await admit_after_merge(s);
      auto& [refused, ticket] = *admitted;
      if (refused) co_return std::move(*refused);
      Response out;
      if constexpr (std::is_same_v<decltype(f(s, r)), Response>) {
        out = f(s, r);
      } else {
        out = co_await f(s, r);
      }
      co_await settle(s);
      co_return out;
    };
  };
  if (h.sync) {
    h.async = gated(std::move(h.sync));
    h.sync = nullptr;
  } else {
    h.async = gated(std::move(h.async));
  }
  return h;
}

}  // namespace vestrel::api
