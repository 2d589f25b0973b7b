// The access endpoints. A change takes the access changes mutex, changes the record under its
// write lock, copies it and releases the lock, then persists and applies the copy before the
// mutex is let go: two changes at once reach the files and the engine in the order they made.
#include "api/access_endpoints.hpp"

#include "api/http/extract.hpp"
#include "api/pair_endpoints.hpp"
#include "api/log_target.hpp"
#include "api/state_room.hpp"
#include "config/config.hpp"
#include "util/serial.hpp"
#include "util/log.hpp"
#include "ndi/backend.hpp"
#include "network/discovery.hpp"
#include "network/ndi_config.hpp"

namespace vestrel::api {

namespace {

// Used by both get_groups and put_groups, so a client reads the same shape back after a change as
// it does from a plain read.
nlohmann::json groups_reply(const AccessConfig& a) {
  nlohmann::json o;
  o["recv"] = a.recv_groups;
  o["send"] = a.send_groups;
  return o;
}

// The change under the write lock, the copy persisted and applied, all under the mutex.
template <class Change>
boost::asio::awaitable<std::pair<AccessConfig, Saved>> change_access(const AppState& state, Change change) {
  // The guard lives in the coroutine frame, so it stays held while this coroutine is suspended in
  // persist_and_apply and goes only when the coroutine ends.
  auto guard = co_await access_changes().lock();
  AccessConfig copy = state.access->write([&](AccessConfig& a) {
    change(a);
    // The lambda's return type is deduced as a plain AccessConfig, not a reference, so the copy is
    // made while the write lock is still held.
    return a;
  });
  Saved saved = co_await persist_and_apply(state, copy);
  // A failed write does not undo the change: the caller gets the changed record together with the
  // error.
  co_return std::pair{std::move(copy), std::move(saved)};
}

}  // namespace

json::Status json_read(json::Reader& r, GroupsReq& out) {
  return r.record("GroupsReq", out, json::defaulted("send", &GroupsReq::send), json::defaulted("recv", &GroupsReq::recv));
}

json::Status json_read(json::Reader& r, ExternalAddReq& out) {
  return r.record("ExternalAddReq", out, json::field("name", &ExternalAddReq::name), json::field("ip", &ExternalAddReq::ip));
}

json::Status json_read(json::Reader& r, ExternalDelReq& out) {
  return r.record("ExternalDelReq", out, json::field("name", &ExternalDelReq::name));
}

// One mutex for the whole process, made on the first call. persist_and_apply does not take it, so
// its caller must already hold it, as change_access does; apply_discovery in the settings
// endpoints locks the same one.
util::AsyncMutex& access_changes() {
  static util::AsyncMutex m;
  return m;
}

Saved write_access_files(const Config& config, const AccessConfig& copy) {
  Saved saved;
  // Each path is optional, and with neither set nothing is written and the result is a success. A
  // failure here does not skip the store file below.
  if (config.config_dir) {
    if (auto st = write_ndi_config(copy, *config.config_dir); !st) {
      log::error(kTarget, "failed to write ndi-config.v1.json", {{"error", st.error().message()}, {"dir", *config.config_dir}});
      saved = std::unexpected("ndi-config.v1.json: " + st.error().message());
    }
  }
  if (config.access_state_path) {
    if (auto st = copy.save(*config.access_state_path); !st) {
      log_save_failure("failed to persist access state", st.error().message(), *config.access_state_path);
      saved = std::unexpected(st.error().message());
    }
  }
  return saved;
}

boost::asio::awaitable<Saved> persist_and_apply(const AppState& state, AccessConfig copy) {
  // Capturing by reference works because the co_await keeps this frame, and the copy in it, alive
  // until the write has ended.
  Saved saved = co_await util::offload([&] { return write_access_files(*state.config, copy); });
  // The finder is made again with the new groups: away from the I/O threads.
  co_await util::engine_turns().run("access", [&] { state.backend->apply_access(copy.finder_access()); });
  // Sent after the engine has the record, and also when a file write failed, since the change is
  // in force either way.
  state.events.send(Event::of(Event::Kind::AccessChanged));
  co_return saved;
}

Response get_access_config(const AppState& state, const Request&) {
  // Both views are built in one read, so they describe the same state of the record.
  return Response::json(200, state.access->read([](const AccessConfig& a) {
    nlohmann::json o;
    o["access"] = access::config_to_json(a);
    o["ndi_config"] = ndi_config_value(a);
    return o;
  }));
}

Response get_groups(const AppState& state, const Request&) {
  return Response::json(200, state.access->read([](const AccessConfig& a) { return groups_reply(a); }));
}

boost::asio::awaitable<Response> put_groups(const AppState& state, const Request& req, GroupsReq body) {
  // Groups end up in comma-separated lists of ndi-config.v1.json: a comma would add a group.
  if (auto bad = refuse_name_list("send", body.send, true)) co_return std::move(*bad);
  if (auto bad = refuse_name_list("recv", body.recv, true)) co_return std::move(*bad);
  // The checks all come before change_access, so a refused request leaves the record, the files
  // and the engine untouched.
  if (auto full = refuse_growth(state, growth_of(req))) co_return std::move(*full);
  auto [copy, saved] = co_await change_access(state, [&](AccessConfig& a) { a.set_groups(body.send, body.recv); });
  count_as_change(state, vestrel::peer::ChangeRecorder::Entry::Access);
  // The reply is built from the copy, not from a new read, so it shows what this request made even
  // if another change has followed since the mutex was let go.
  co_return saved_reply(saved, Response::json(200, groups_reply(copy)));
}

Response list_external_sources(const AppState& state, const Request&) {
  return Response::json(200, state.access->read([](const AccessConfig& a) { return access::external_sources_to_json(a.external_sources); }));
}

boost::asio::awaitable<Response> add_external_source(const AppState& state, const Request& req, ExternalAddReq body) {
  // The address carries the same flag as the group names and discovery servers, whose values go
  // into comma-separated lists; the name does not.
  if (auto bad = refuse_names({{"name", body.name}, {"ip", body.ip, true}})) co_return std::move(*bad);
  if (auto full = refuse_growth(state, growth_of(req))) co_return std::move(*full);
  auto [copy, saved] = co_await change_access(state, [&](AccessConfig& a) { a.add_external_source(body.name, body.ip); });
  count_as_change(state, vestrel::peer::ChangeRecorder::Entry::Access);
  co_return saved_reply(saved, Response::json(200, access::external_sources_to_json(copy.external_sources)));
}

boost::asio::awaitable<Response> remove_external_source(const AppState& state, const Request&, ExternalDelReq body) {
  // Unlike add_external_source, this does not call refuse_growth, so a removal still goes through
  // when growth is refused.
  if (auto bad = refuse_names({{"name", body.name}})) co_return std::move(*bad);
  // Whether the name was listed is not checked here: the files are written, the event is sent and
  // the change is counted in either case.
  auto [copy, saved] = co_await change_access(state, [&](AccessConfig& a) { a.remove_external_source(body.name); });
  count_as_change(state, vestrel::peer::ChangeRecorder::Entry::Access);
  co_return saved_reply(saved, Response::json(200, access::external_sources_to_json(copy.external_sources)));
}

Response discovery_status(const AppState& state, const Request&) {
  ndi::NdiBackend& engine = *state.backend;
  nlohmann::json o;
  o["directed_connect"] = engine.directed_connect_available();
  o["registered_receivers"] = engine.receivers().size();
  o["registered_sources"] = engine.list_sources().size();
  // Without a discovery object the default status is shown, so the key is present in every reply.
  o["server"] = state.discovery ? discovery::status_to_json(state.discovery->status())
                                : discovery::status_to_json(DiscoveryStatus{});
  return Response::json(200, o);
}

}  // namespace vestrel::api
