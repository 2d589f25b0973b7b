// Registration records, job lists and their apply on a processing node.
#include "ha/nodes.hpp"

#include <mutex>

#include "config/config.hpp"
#include "ha/failover_manager.hpp"
#include "ha/mirror.hpp"
#include "ndi/backend.hpp"

namespace vestrel::peer {

json::Status json_read(json::Reader& r, RegisterReq& req) {
  return r.record("RegisterReq", req, json::field("node_id", &RegisterReq::node_id),
                  json::defaulted("addr", &RegisterReq::addr), json::defaulted("role", &RegisterReq::role),
                  json::defaulted("capacity", &RegisterReq::capacity));
}

json::Status json_read(json::Reader& r, JobsReq& req) {
  // The start index is taken before the list is read, so that the same stretch of text can be
  // parsed a second time to count its entries.
  auto jobs = [&req](json::Reader& rr, std::vector<AmpEntry>& out) -> json::Status {
    const std::size_t start = rr.index();
    auto list = Amplifiers::deserialize(rr);
    if (!list) return std::unexpected(list.error());
    out = std::move(list->entries);
    // The list has been read: its text is a JSON array.
    auto text = rr.text().substr(start, rr.index() - start);
    // Parsed without exceptions: text that fails gives a value that is no array, and the count
    // falls back to the accepted entries. With three entries in the body, one of them dropped by
    // the list reader, `received` is 3 while `jobs` holds 2.
    auto v = nlohmann::json::parse(text, nullptr, false);
    req.received = v.is_array() ? v.size() : out.size();
    return {};
  };
  return r.record("JobsReq", req, json::field_with("jobs", &JobsReq::jobs, true, jobs));
}

std::vector<AmpEntry> jobs_for(const AppState& state, std::string_view node_id) {
  return state.amplifiers->read([&](const Amplifiers& a) {
    std::vector<AmpEntry> out;
    for (const auto& e : a.entries)
      if (e.params.node && *e.params.node == node_id) out.push_back(e);
    return out;
  });
}

void apply_jobs(const AppState& state, std::vector<AmpEntry> jobs) {
  // Held to the end, so that two applies cannot interleave between reading the old list, writing
  // the new one and reconciling the channels.
  std::lock_guard lock(state.failover->mirror_mutex());
  {
    // A job may not publish a name that one of the node's own outputs (or an earlier job) does.
    NameClaims claims;
    state.destinations->read([&](const Destinations& d) {
      for (const auto& e : d.entries) claims.own(published_names(e));
    });
    state.failovers->read([&](const Failovers& f) {
      for (const auto& e : f.entries) claims.own(published_names(e));
    });
    std::erase_if(jobs, [&](const AmpEntry& e) { return !claims.claim(published_names(e, state.config->node_id)); });
  }
  // Copied before the write, because the reconcile below compares the old list with the new one.
  std::vector<AmpEntry> old = state.amplifiers->read([](const Amplifiers& a) { return a.entries; });
  // Compared after the clashing jobs are gone, so a repeated push of the same list ends here with
  // no file written and no event sent. A changed order counts as a difference.
  if (old == jobs) return;
  state.amplifiers->write([&](Amplifiers& a) { a.entries = jobs; });
  if (const auto& path = state.config->amplifiers_path)
    state.amplifiers->read([&](const Amplifiers& a) { (void)a.save(*path); });
  reconcile_amplifiers(*state.backend, old, jobs, "apply jobs: add_amplifier failed");
  state.events.send(Event::of(Event::Kind::AmplifiersChanged));
}

}  // namespace vestrel::peer
