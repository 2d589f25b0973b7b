// The crosspoint operations over the engine and the destination list.
#include "router/routing.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "util/quoted.hpp"
#include "util/serial.hpp"

namespace vestrel::routing {

// The split is made at the last ":", and each later check can still reject it and return the text
// whole: "cam:5961" gives "cam", while "cam:" and "cam:x1" come back unchanged. The result is a
// view into the argument's storage, so it must not outlive that text.
std::string_view address_host(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return address;
  std::string_view port = address.substr(colon + 1);
  if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return address;
  }
  std::string_view host = address.substr(0, colon);
  // A colon left of the split means the digits may be the tail of an IPv6 literal: "a::1" would
  // otherwise lose its last group and give "a:".
  if (host.find(':') != std::string_view::npos) return address;
  return host;
}

std::optional<ndi::ReceiverInfo> resolve_receiver(const std::vector<ndi::ReceiverInfo>& receivers,
                                                  const DestTarget& target) {
  // The whole list is searched by name before any address is looked at, so an exact name at the
  // end of the list wins over an address match at its start.
  for (const auto& r : receivers) {
    if (r.name == target.name) return r;
  }
  std::string_view host = address_host(target.address);
  // Without this check a target with no address, or one such as ":5961", would match the first
  // receiver whose own host part is empty.
  if (host.empty()) return std::nullopt;
  for (const auto& r : receivers) {
    // Ports are ignored on both sides, so "cam:5961" still finds a receiver now listed as
    // "cam:5970".
    if (address_host(r.address) == host) return r;
  }
  return std::nullopt;
}

namespace {

// Records the outcome of a directed connect on the first entry of that name, if it is still
// there (it may have been removed or renamed while the engine was called).
void record_last_source(util::RwLocked<Destinations>& dests, std::string_view dest, std::string_view source) {
  dests.write([&](Destinations& d) {
    for (auto& e : d.entries) {
      if (e.name == dest) {
        // A clear is stored as no value, not as an empty string, so `current_sources` falls back
        // to "none" for this entry.
        if (source.empty()) {
          e.last_source.reset();
        } else {
          e.last_source = std::string(source);
        }
        return;
      }
    }
  });
}

ndi::NdiError unreachable(std::string_view dest, const DestKind& kind) {
  return ndi::NdiError::unavailable(fmt::format("directed-connect output {}: monitor {} not currently reachable",
                                                util::quoted(dest), util::quoted(kind.target.name)));
}

ndi::NdiResult<> apply(ndi::NdiBackend& engine, util::RwLocked<Destinations>& dests, std::string_view dest,
                       std::string_view source) {
  // The kind is held by value, so the engine calls below run without the list's lock; the entry
  // may change or go away in the meantime.
  std::optional<DestKind> kind = dests.read([&](const Destinations& d) { return d.kind(dest); });
  if (!kind || kind->is_ndi()) {
    if (source.empty()) return engine.clear(dest);
    return engine.route(dest, source);
  }
  auto receiver = resolve_receiver(engine.receivers(), kind->target);
  // A clear that reached no receiver changed nothing on the monitor: say so, and keep the last
  // source, which is still what the monitor shows as far as the router knows.
  if (!receiver) return std::unexpected(unreachable(dest, *kind));
  // The engine's error returns before anything is recorded, so `last_source` changes only after a
  // connect or clear that succeeded.
  if (auto st = engine.directed_connect(receiver->uuid, source); !st) return st;
  record_last_source(dests, dest, source);
  return {};
}

}  // namespace

ndi::NdiResult<> route_crosspoint(ndi::NdiBackend& engine, util::RwLocked<Destinations>& dests, std::string_view dest,
                                  std::string_view source, const std::function<void()>& applied) {
  auto st = apply(engine, dests, dest, source);
  // An empty callback is the declared default, and calling an empty `std::function` throws, hence
  // the second test.
  if (st && applied) applied();
  return st;
}

ndi::NdiResult<> route_crosspoint(const std::shared_ptr<ndi::NdiBackend>& engine, util::RwLocked<Destinations>& dests,
                                  std::string_view dest, std::string_view source, const std::function<void()>& applied) {
  return route_crosspoint(*engine, dests, dest, source, applied);
}

// There are two levels of result: no value means that nothing was tried to completion here and
// `applied` has not run, so the caller may still use `route_crosspoint`; a value holds the final
// success or error.
std::optional<ndi::NdiResult<>> route_crosspoint_now(ndi::NdiBackend& engine, util::RwLocked<Destinations>& dests,
                                                     std::string_view dest, std::string_view source,
                                                     const std::function<void()>& applied) {
  std::optional<DestKind> kind = dests.read([&](const Destinations& d) { return d.kind(dest); });
  // A directed connect goes out to the monitor's device: never at once.
  if (kind && !kind->is_ndi()) return std::nullopt;
  auto st = source.empty() ? engine.clear_now(dest) : engine.route_now(dest, source);
  // The first test asks whether the engine acted at once, the second whether it succeeded.
  if (st && *st && applied) applied();
  return st;
}

// The names and the callback are taken by value, so they live in the coroutine frame while it is
// suspended; both lambdas refer to them there.
boost::asio::awaitable<ndi::NdiResult<>> change_crosspoint(ndi::NdiBackend& engine, util::RwLocked<Destinations>& dests,
                                                           std::string dest, std::string source,
                                                           std::function<void()> applied) {
  co_return co_await util::engine_turns().run_now_or_in_turn(
      dest, [&] { return route_crosspoint_now(engine, dests, dest, source, applied); },
      [&] { return route_crosspoint(engine, dests, dest, source, applied); });
}

CurrentSources current_sources(ndi::NdiBackend& engine, const Destinations& dests) {
  std::unordered_map<std::string, std::optional<std::string>> routed;
  // Keyed by name so that each list entry below needs one lookup instead of a scan of the engine's
  // outputs.
  for (auto& d : engine.destinations()) routed[std::move(d.name)] = std::move(d.source);

  bool any_directed = std::any_of(dests.entries.begin(), dests.entries.end(),
                                  [](const DestEntry& e) { return e.kind.is_directed_connect(); });
  std::vector<ndi::ReceiverInfo> receivers;
  std::unordered_map<std::string, std::string> by_address;
  if (any_directed) {
    receivers = engine.receivers();
    for (auto& s : engine.list_sources()) by_address[std::move(s.address)] = std::move(s.name);
  }

  CurrentSources out;
  out.reserve(dests.entries.size());
  for (const auto& e : dests.entries) {
    std::optional<std::string> value;
    if (e.kind.is_ndi()) {
      // An entry the engine does not report keeps no value, the same as one with nothing routed.
      if (auto it = routed.find(e.name); it != routed.end()) value = it->second;
    } else {
      auto receiver = resolve_receiver(receivers, e.kind.target);
      if (receiver && receiver->current_source) {
        auto it = by_address.find(*receiver->current_source);
        // The receiver's report is looked up as an address: "cam:5961" listed under the name "CAM
        // 1" shows as "CAM 1", and an address not in the source list is shown as it stands.
        value = it != by_address.end() ? it->second : *receiver->current_source;
      } else {
        // Used both when no receiver matches and when the matched one reports no source, so the
        // last recorded switch is shown in either case.
        value = e.last_source;
      }
    }
    // An entry without a source still gets its key, so a caller can tell "nothing routed" from
    // "not in the list".
    out[e.name] = std::move(value);
  }
  return out;
}

CurrentSources current_sources(const std::shared_ptr<ndi::NdiBackend>& engine, const Destinations& dests) {
  return current_sources(*engine, dests);
}

}  // namespace vestrel::routing
