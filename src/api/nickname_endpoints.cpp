// The nickname endpoints. Only a change of the map is saved and announced: a repeated PUT or
// a DELETE of an id without nickname answers the map and does nothing else (but what the pair
// remembers as this box's change of that id).
#include "api/nickname_endpoints.hpp"

#include "api/http/extract.hpp"
#include "api/pair_endpoints.hpp"
#include "api/state_room.hpp"
#include "api/routing_endpoints.hpp"
#include "config/config.hpp"
#include "router/nicknames.hpp"
#include "util/text.hpp"

namespace vestrel::api {

namespace asio = boost::asio;

namespace {

Response nickname_map(const AppState& state) {
  return Response::json(200, state.nicknames->read([](const Nicknames& n) { return nicknames::to_value(n); }));
}

}  // namespace

json::Status json_read(json::Reader& r, NicknameSetReq& out) {
  return r.record("NicknameSetReq", out, json::field("id", &NicknameSetReq::id),
                  json::defaulted("nickname", &NicknameSetReq::nickname));
}

json::Status json_read(json::Reader& r, NicknameDelReq& out) {
  return r.record("NicknameDelReq", out, json::field("id", &NicknameDelReq::id));
}

asio::awaitable<Saved> persist_nicknames(const AppState& state) {
  auto saved = co_await save_store(*state.nicknames, state.config->nicknames_path, "failed to persist nicknames");
  state.events.send(Event::of(Event::Kind::NicknamesChanged));
  co_return saved;
}

Response list_nicknames(const AppState& state, const Request&) { return nickname_map(state); }

asio::awaitable<Response> put_nickname(const AppState& state, const Request& req, NicknameSetReq body) {
  if (auto bad = refuse_names({{"id", body.id}, {"nickname", body.nickname}})) co_return std::move(*bad);
  if (auto full = refuse_growth(state, growth_of(req))) co_return std::move(*full);
  Saved saved;
  if (state.nicknames->write([&](Nicknames& n) { return n.set(body.id, body.nickname); }))
    saved = co_await persist_nicknames(state);
  count_as_change(state, vestrel::peer::ChangeRecorder::Entry::Nickname, util::trim(body.id));
  co_return saved_reply(saved, nickname_map(state));
}

asio::awaitable<Response> delete_nickname(const AppState& state, const Request&, NicknameDelReq body) {
  if (auto bad = refuse_names({{"id", body.id}})) co_return std::move(*bad);
  const std::string id(util::trim(body.id));
  Saved saved;
  if (state.nicknames->write([&](Nicknames& n) { return n.entries.erase(id) > 0; }))
    saved = co_await persist_nicknames(state);
  count_as_change(state, vestrel::peer::ChangeRecorder::Entry::Nickname, id);
  co_return saved_reply(saved, nickname_map(state));
}

}  // namespace vestrel::api
