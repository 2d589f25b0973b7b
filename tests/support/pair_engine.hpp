// An engine for the redundant-pair code: it keeps its destinations' crosspoints and its
// amplifiers as the engine reports them, logs every call that changes anything, and refuses
// routes to the sources a test names.
#pragma once
#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "stub_engine.hpp"
#include "util/uuid.hpp"

namespace vestrel::test {

// Stands in for the engine with plain vectors: destinations and their crosspoints, sources, and a
// log of calls as text lines. One mutex guards them, so requests served on several threads and the
// test's own look at the state don't collide. A changing call is logged before its outcome is
// decided, so refused and failed calls appear in the log too. Crosspoint changes look up the
// destination and fail with not_found if it is missing.
class PairEngine : public StubEngine {
 public:
  explicit PairEngine(std::vector<std::string> dests = {}, std::vector<std::string> sources = {"CAM 1", "CAM 2"}) {
    for (auto& d : dests) dests_.push_back({d});
    for (auto& s : sources) sources_.push_back({util::uuid_v5_dns(s), s, "", {}});
  }

  // Read by `route` under the lock but filled by the test without it, so set it while no request
  // is running.
  std::set<std::string> refused_sources;

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void forget_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  void add_source(std::string name) {
    std::lock_guard lock(mutex_);
    // The braces evaluate left to right, so the id is computed from the name before the name is
    // moved away.
    sources_.push_back({util::uuid_v5_dns(name), std::move(name), "", {}});
  }

  std::vector<ndi::SourceInfo> list_sources() override {
    std::lock_guard lock(mutex_);
    return sources_;
  }
  std::vector<ndi::DestInfo> destinations() override {
    std::lock_guard lock(mutex_);
    return dests_;
  }
  ndi::NdiResult<> add_destination(std::string_view name) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("add_destination {}", name));
    // Duplicates are not checked: a name added twice is listed twice, and `find` then returns the
    // first.
    dests_.push_back({std::string(name)});
    return {};
  }
  ndi::NdiResult<> remove_destination(std::string_view name) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("remove_destination {}", name));
    // An unknown name erases nothing and still succeeds.
    std::erase_if(dests_, [&](const ndi::DestInfo& d) { return d.name == name; });
    return {};
  }
  ndi::NdiResult<> route(std::string_view dest, std::string_view source) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("route {} {}", dest, source));
    // Tested before the destination, so a refused source reports "source" even if the destination
    // is missing too; the old crosspoint stays.
    if (refused_sources.contains(std::string(source))) return std::unexpected(ndi::NdiError::not_found("source"));
    auto* d = find(dest);
    if (!d) return std::unexpected(ndi::NdiError::not_found("destination"));
    d->source = std::string(source);
    return {};
  }
  ndi::NdiResult<> clear(std::string_view dest) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("clear {}", dest));
    auto* d = find(dest);
    if (!d) return std::unexpected(ndi::NdiError::not_found("destination"));
    d->source.reset();
    return {};
  }
  ndi::NdiResult<> set_output_mode(std::string_view dest, ndi::OutputMode mode, const std::optional<std::string>& audio,
                                   const std::vector<ChannelPatch>& map, const std::vector<MixInput>& extra) override {
    std::lock_guard lock(mutex_);
    // The log line holds the destination and the mode name; audio source, map and extra inputs
    // must be checked through `destinations`.
    calls_.push_back(fmt::format("mode {} {}", dest, ndi::output_mode_name(mode)));
    auto* d = find(dest);
    if (!d) return std::unexpected(ndi::NdiError::not_found("destination"));
    d->output_mode = mode;
    d->audio_source = audio;
    d->audio_map = map;
    d->audio_extra = extra;
    return {};
  }
  ndi::NdiResult<> add_amplifier(const AmpEntry& e) override {
    std::lock_guard lock(mutex_);
    // Amplifier calls leave just this log line and succeed; the entry itself is not stored here.
    calls_.push_back("add_amplifier " + e.name);
    return {};
  }
  ndi::NdiResult<> remove_amplifier(std::string_view name) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("remove_amplifier {}", name));
    return {};
  }
  void apply_access(const ndi::FinderAccess&) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("apply_access");
  }
  void suspend_advertising() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("suspend_advertising");
    advertising_ = false;
  }
  void resume_advertising() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("resume_advertising");
    advertising_ = true;
  }
  bool is_advertising() override {
    std::lock_guard lock(mutex_);
    return advertising_;
  }

 private:
  // Call with the mutex held, and drop the pointer before releasing it: adding or removing a
  // destination can move the elements.
  ndi::DestInfo* find(std::string_view name) {
    for (auto& d : dests_)
      if (d.name == name) return &d;
    return nullptr;
  }
  std::mutex mutex_;
  std::vector<ndi::DestInfo> dests_;
  std::vector<ndi::SourceInfo> sources_;
  std::vector<std::string> calls_;
  bool advertising_ = true;
};

}  // namespace vestrel::test
