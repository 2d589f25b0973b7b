// A test engine for the amplifier and failover endpoints: it keeps outputs by name as the
// engine does (a refused amplifier stays in its list; a refused input change leaves no
// channel running), lists fixed sources, and refuses the calls a test tells it to.
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/stub_engine.hpp"
#include "util/quoted.hpp"
#include "util/uuid.hpp"

namespace vestrel::test {

class OutputEngine : public StubEngine {
 public:
  explicit OutputEngine(std::vector<std::string> sources = {"CAM 1", "CAM 2"}) {
    for (auto& name : sources) sources_.push_back({util::uuid_v5_dns(name), name, "", {}});
  }

  // The next call of that kind fails with `error`.
  std::optional<ndi::NdiError> refuse_add, refuse_remove, refuse_create, refuse_set_inputs, refuse_fo_remove;
  // Runs once, at the start of the next creation or input change, before the engine takes
  // its lock: a test lets another request meet the change there.
  std::function<void()> before_next_change;

  std::vector<ndi::SourceInfo> list_sources() override { return sources_; }

  ndi::NdiResult<> add_amplifier(const AmpEntry& entry) override {
    meet_change();
    std::lock_guard lock(mutex_);
    amps_[entry.name] = entry;
    return take(refuse_add);
  }
  ndi::NdiResult<> remove_amplifier(std::string_view name) override {
    std::lock_guard lock(mutex_);
    if (auto st = take(refuse_remove); !st) return st;
    if (amps_.erase(std::string(name)) == 0) return std::unexpected(ndi::NdiError::not_found("amplifier " + util::quoted(name)));
    return {};
  }
  std::vector<ndi::AmpInfo> amplifiers() override {
    std::lock_guard lock(mutex_);
    std::vector<ndi::AmpInfo> out;
    for (const auto& [name, e] : amps_)
      out.push_back({name, e.source, 0, std::string(amp_kind_name(e.params.kind)), e.summary(), 0});
    return out;
  }

  ndi::NdiResult<> failover_create(std::string_view name, const std::vector<std::string>& inputs) override {
    meet_change();
    std::lock_guard lock(mutex_);
    if (auto st = take(refuse_create); !st) return st;
    fos_.try_emplace(std::string(name), inputs);
    return {};
  }
  ndi::NdiResult<> failover_set_inputs(std::string_view name, const std::vector<std::string>& inputs) override {
    meet_change();
    std::lock_guard lock(mutex_);
    auto it = fos_.find(std::string(name));
    if (it == fos_.end()) return std::unexpected(ndi::NdiError::not_found("failover " + util::quoted(name)));
    fos_.erase(it);
    if (auto st = take(refuse_set_inputs); !st) return st;
    fos_.emplace(std::string(name), inputs);
    return {};
  }
  ndi::NdiResult<> failover_remove(std::string_view name) override {
    std::lock_guard lock(mutex_);
    if (auto st = take(refuse_fo_remove); !st) return st;
    if (fos_.erase(std::string(name)) == 0) return std::unexpected(ndi::NdiError::not_found("failover " + util::quoted(name)));
    return {};
  }
  std::vector<ndi::FoInfo> failovers() override {
    std::lock_guard lock(mutex_);
    std::vector<ndi::FoInfo> out;
    for (const auto& [name, inputs] : fos_) out.push_back({name, inputs, inputs.front(), 0, "starting", 0, 0});
    return out;
  }
  std::pair<std::uint64_t, std::uint64_t> failover_timing() override {
    std::lock_guard lock(mutex_);
    return timing_;
  }
  void set_failover_timing(std::uint64_t dead_ms, std::uint64_t debounce_ms) override {
    std::lock_guard lock(mutex_);
    timing_ = {dead_ms, debounce_ms};
  }

 private:
  void meet_change() {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = std::exchange(before_next_change, nullptr);
    }
    if (hook) hook();
  }
  static ndi::NdiResult<> take(std::optional<ndi::NdiError>& refusal) {
    if (!refusal) return {};
    auto e = std::move(*refusal);
    refusal.reset();
    return std::unexpected(std::move(e));
  }

  std::mutex mutex_;
  std::vector<ndi::SourceInfo> sources_;
  std::map<std::string, AmpEntry> amps_;
  std::map<std::string, std::vector<std::string>> fos_;
  std::pair<std::uint64_t, std::uint64_t> timing_{1200, 600};
};

}  // namespace vestrel::test
