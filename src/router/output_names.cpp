// Which NDI names the outputs of this box publish, and which of them are taken twice.
#include "router/output_names.hpp"

#include <algorithm>
#include <unordered_map>

#include "util/log.hpp"
#include "util/quoted.hpp"
#include "util/text.hpp"

namespace vestrel {

namespace {

// Works out which NDI names the stores' entries publish and finds those claimed more than once.
// The `published_names` overloads turn one entry into its names, `add` gathers them into `names_`,
// and `clash` and `used_twice` search that list, so the stores must be added first. `of` gives the
// names of a single entry without adding them.
std::string_view kind_word(OutputKind kind) {
  switch (kind) {
    case OutputKind::Destination: return "destination";
    case OutputKind::Amplifier: return "amplifier";
    case OutputKind::Failover: return "failover";
  }
  return "output";
}

// The engine's test: only a "remux" amplifier with "split" streams sends its audio apart.
bool splits_audio(const AmpParams& p) { return p.kind == AmpKind::Remux && p.streams == StreamSel::Split; }

// A missing or empty `node` means the amplifier is not pinned and counts as publishing here.
bool pinned_elsewhere(const AmpParams& p, std::string_view node_id) {
  return p.node && !p.node->empty() && *p.node != node_id;
}

// `except` is matched against the entry's own name and skips everything that entry publishes:
// leaving out a splitting amplifier "Mix" leaves out "Mix Audio" as well. This lets an entry be
// checked without clashing with itself.
template <class Entries, class NamesOf>
void gather(std::vector<PublishedName>& out, const Entries& entries, std::optional<std::string_view> except,
            NamesOf&& names_of) {
  for (const auto& e : entries) {
    if (except && e.name == *except) continue;
    for (auto& n : names_of(e)) out.push_back(std::move(n));
  }
}

// An unknown name gives an empty list, the same answer as an entry that publishes nothing.
template <class Entries, class NamesOf>
std::vector<PublishedName> named(const Entries& entries, std::string_view name, NamesOf&& names_of) {
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
  return it == entries.end() ? std::vector<PublishedName>{} : names_of(*it);
}

}  // namespace

std::string PublishedName::owner_text() const { return std::string(kind_word(kind)) + " " + util::quoted(owner); }

std::string OutputNameError::message() const {
  return "NDI output name " + util::quoted(taken.name) + " is already published by " + taken.owner_text();
}

// A directed-connect destination publishes no name, so it cannot clash.
std::vector<PublishedName> published_names(const DestEntry& entry) {
  if (!entry.kind.is_ndi()) return {};
  return {{entry.name, OutputKind::Destination, entry.name}};
}

// A splitting amplifier "Mix" takes both "Mix" and "Mix Audio". The owner is "Mix" for both, so a
// message points to the entry and not to the derived name.
std::vector<PublishedName> published_names(const AmpEntry& entry, std::string_view node_id) {
  if (pinned_elsewhere(entry.params, node_id)) return {};
  std::vector<PublishedName> out{{entry.name, OutputKind::Amplifier, entry.name}};
  if (splits_audio(entry.params)) out.push_back({entry.name + " Audio", OutputKind::Amplifier, entry.name});
  return out;
}

std::vector<PublishedName> published_names(const FailoverEntry& entry) {
  return {{entry.name, OutputKind::Failover, entry.name}};
}

void OutputNames::add(const Destinations& store, std::optional<std::string_view> except) {
  gather(names_, store.entries, except, [](const DestEntry& e) { return published_names(e); });
}

void OutputNames::add(const Amplifiers& store, std::optional<std::string_view> except) {
  gather(names_, store.entries, except, [&](const AmpEntry& e) { return published_names(e, node_id_); });
}

void OutputNames::add(const Failovers& store, std::optional<std::string_view> except) {
  gather(names_, store.entries, except, [](const FailoverEntry& e) { return published_names(e); });
}

std::vector<PublishedName> OutputNames::of(const Destinations& store, std::string_view name) const {
  return named(store.entries, name, [](const DestEntry& e) { return published_names(e); });
}

std::vector<PublishedName> OutputNames::of(const Amplifiers& store, std::string_view name) const {
  return named(store.entries, name, [&](const AmpEntry& e) { return published_names(e, node_id_); });
}

std::vector<PublishedName> OutputNames::of(const Failovers& store, std::string_view name) const {
  return named(store.entries, name, [](const FailoverEntry& e) { return published_names(e); });
}

// Returns the first clash, going by the order of `wanted` and then the order of adding. The error
// carries the holder already gathered, and the wanted names are not compared with each other.
std::optional<OutputNameError> OutputNames::clash(const std::vector<PublishedName>& wanted) const {
  for (const auto& w : wanted) {
    for (const auto& n : names_)
      if (n.name == w.name) return OutputNameError{n};
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::vector<PublishedName>>> OutputNames::used_twice() const {
  std::vector<std::pair<std::string, std::vector<PublishedName>>> groups;
  // Keys are views into `names_`, which does not change here. The values are indices, since
  // growing `groups` would invalidate pointers into it.
  std::unordered_map<std::string_view, std::size_t> at;
  for (const auto& n : names_) {
    // `groups.size()` is the index a new group would get; for a known name `try_emplace` keeps the
    // index it has.
    auto [it, fresh] = at.try_emplace(n.name, groups.size());
    if (fresh) groups.push_back({n.name, {}});
    groups[it->second].second.push_back(n);
  }
  // Runs last because erasing shifts the indices held in `at`. For names A, B, A only the group A
  // with two owners remains.
  std::erase_if(groups, [](const auto& g) { return g.second.size() < 2; });
  return groups;
}

void warn_names_used_twice(const Destinations& destinations, const Amplifiers& amplifiers, const Failovers& failovers,
                           std::string_view node_id) {
  OutputNames names{std::string(node_id)};
  names.add(destinations);
  names.add(amplifiers);
  names.add(failovers);
  // Logs one warning per shared name with all its owners; the stores stay unchanged.
  for (const auto& [name, owners] : names.used_twice()) {
    std::vector<std::string> list;
    for (const auto& o : owners) list.push_back(o.owner_text());
    log::warn("vestrel", "NDI output name used twice", {{"name", util::quoted(name)}, {"owners", util::join(list, ", ")}});
  }
}

}  // namespace vestrel
