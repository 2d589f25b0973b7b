// The NDI names this box publishes and the output that owns each: routing destinations,
// amplifier outputs and failover outputs share one namespace on the network ("MACHINE (name)"),
// so a name may be published by one of them only.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "router/amplifiers.hpp"
#include "router/destinations.hpp"
#include "router/source_failover.hpp"
#include "util/async_mutex.hpp"

namespace vestrel {

enum class OutputKind { Destination, Amplifier, Failover };

// One NDI name and the output that publishes it.
struct PublishedName {
  std::string name;
  OutputKind kind = OutputKind::Destination;
  std::string owner;  // the destination's, amplifier's or failover output's own name

  // destination "A", amplifier "A", failover "A"
  std::string owner_text() const;
  bool operator==(const PublishedName&) const = default;
};

// A new or renamed output would publish a name another output of this box already publishes.
struct OutputNameError {
  PublishedName taken;

  // NDI output name "A Audio" is already published by amplifier "A"
  std::string message() const;
  // 409.
  unsigned http_status() const { return 409; }
  bool operator==(const OutputNameError&) const = default;
};

// The names one output publishes: a routing destination its name (a directed-connect one
// none: it is a receiver elsewhere); an amplifier its name and, when it splits its streams,
// its name followed by " Audio" too (none when it is pinned to another node than `node_id`);
// a failover output its name.
std::vector<PublishedName> published_names(const DestEntry& entry);
std::vector<PublishedName> published_names(const AmpEntry& entry, std::string_view node_id);
std::vector<PublishedName> published_names(const FailoverEntry& entry);

// The names a set of outputs publishes, gathered store by store. `except` leaves out the
// output of that name, so that a changed output is checked against the others only.
class OutputNames {
 public:
  explicit OutputNames(std::string node_id) : node_id_(std::move(node_id)) {}

  void add(const Destinations& store, std::optional<std::string_view> except = std::nullopt);
  void add(const Amplifiers& store, std::optional<std::string_view> except = std::nullopt);
  void add(const Failovers& store, std::optional<std::string_view> except = std::nullopt);

  // What the output of that name in `store` publishes (nothing when there is none).
  std::vector<PublishedName> of(const Destinations& store, std::string_view name) const;
  std::vector<PublishedName> of(const Amplifiers& store, std::string_view name) const;
  std::vector<PublishedName> of(const Failovers& store, std::string_view name) const;

  // The first of `wanted` that a gathered output publishes already.
  std::optional<OutputNameError> clash(const std::vector<PublishedName>& wanted) const;

  // Every name published more than once, once each in the order first gathered, with all of
  // its owners in that order.
  std::vector<std::pair<std::string, std::vector<PublishedName>>> used_twice() const;

  const std::vector<PublishedName>& names() const { return names_; }

 private:
  std::string node_id_;
  std::vector<PublishedName> names_;
};

// The turn of the changes of one store's outputs that reach the engine (a creation, an input
// change, a removal): held from the store's change to the engine's answer, so that what the
// engine runs and what the store holds agree whatever the order in which requests for one
// name meet. A creation whose entry is stored but not yet running is never taken by a
// removal for an output the engine does not know. Waiting suspends the coroutine.
template <class Store>
util::AsyncMutex& output_changes() {
  static util::AsyncMutex turns;
  return turns;
}

// Logs WARN "NDI output name used twice" once per name that the stores publish more than
// once, with `name` and `owners`: files written by hand or by an older version may hold such
// a name, and they still load.
void warn_names_used_twice(const Destinations& destinations, const Amplifiers& amplifiers, const Failovers& failovers,
                           std::string_view node_id);

}  // namespace vestrel
