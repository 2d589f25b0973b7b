// Forwarded crosspoints: the queue that coalesces them and their batched request.
#include "ha/forward.hpp"

#include <unordered_map>

#include "ha/peer/protocol.hpp"
#include "ndi/backend.hpp"

namespace vestrel::peer {

bool needs_full_push(Event::Kind k) {
  switch (k) {
    case Event::Kind::AccessChanged:
    case Event::Kind::NicknamesChanged:
    case Event::Kind::DestinationsChanged:
    case Event::Kind::AmplifiersChanged:
    case Event::Kind::SalvosChanged:
    case Event::Kind::SettingsChanged: return true;
    default: return false;
  }
}

void ForwardQueue::note(const Event& e) {
  if (e.kind == Event::Kind::Routed) {
    if (queued_.insert(e.dest).second) dests_.push_back(e.dest);
  } else if (needs_full_push(e.kind)) {
    full_ = true;
  }
}

std::vector<std::string> ForwardQueue::take_dests(std::size_t max) {
  std::vector<std::string> out;
  while (!dests_.empty() && out.size() < max) {
    queued_.erase(dests_.front());
    out.push_back(std::move(dests_.front()));
    dests_.pop_front();
  }
  return out;
}

void ForwardQueue::clear() {
  full_ = false;
  dests_.clear();
  queued_.clear();
}

nlohmann::json crosspoints_body(const std::vector<Crosspoint>& list) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& c : list) arr.push_back(crosspoint_to_json(c));
  return nlohmann::json{{"crosspoints", std::move(arr)}};
}

json::Status json_read(json::Reader& r, CrosspointBatch& b) {
  return r.record("CrosspointBatch", b, json::field("crosspoints", &CrosspointBatch::crosspoints));
}

std::vector<Crosspoint> crosspoints_for(const AppState& state, const std::vector<std::string>& dests) {
  auto reported = state.backend->destinations();
  std::unordered_map<std::string_view, ndi::DestInfo*> by_name;
  by_name.reserve(reported.size());
  for (auto& d : reported) by_name.emplace(d.name, &d);
  std::vector<Crosspoint> out;
  out.reserve(dests.size());
  for (const auto& name : dests) {
    if (auto it = by_name.find(name); it != by_name.end()) {
      out.push_back(Crosspoint::of(*it->second));
    } else {
      Crosspoint none;
      none.dest = name;
      out.push_back(std::move(none));
    }
  }
  return out;
}

boost::asio::awaitable<ForwardResult> forward_crosspoints(const AppState& state, KeptConnection& link,
                                                          const std::string& addr, const std::string& secret,
                                                          const std::vector<std::string>& dests) {
  auto r = co_await link.post(addr, "/peer/routes", secret, crosspoints_body(crosspoints_for(state, dests)));
  if (!r) co_return ForwardResult::Failed;
  if (r->status == 200) co_return ForwardResult::Taken;
  if (r->status == 409 && r->body.is_object() && r->body.value("error", std::string()) == kActiveConflict)
    co_return ForwardResult::Refused;
  co_return ForwardResult::Failed;
}

}  // namespace vestrel::peer
