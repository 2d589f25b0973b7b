// An engine for tests of the code above the engine: every operation succeeds and reports
// nothing; a test engine overrides the operations its tests watch.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "router/amplifiers.hpp"
#include "ndi/backend.hpp"

namespace vestrel::test {

// Implements ndi::NdiBackend with fixed answers, so a derived engine needs to override just the
// calls its tests care about. No call changes what a later one returns: a name given to
// add_destination does not turn up in destinations(), and is_advertising() stays true after
// suspend_advertising(). The audio sender is the single member, there to give preview_audio()
// something to subscribe to.
class StubEngine : public ndi::NdiBackend {
 public:
  std::vector<ndi::SourceInfo> list_sources() override { return {}; }
  std::vector<ndi::DestInfo> destinations() override { return {}; }
  ndi::NdiResult<> add_destination(std::string_view) override { return {}; }
  ndi::NdiResult<> remove_destination(std::string_view) override { return {}; }
  ndi::NdiResult<> route(std::string_view, std::string_view) override { return {}; }
  ndi::NdiResult<> clear(std::string_view) override { return {}; }
  // The mode, patches and mix inputs are dropped; a test that checks them has to override this.
  ndi::NdiResult<> set_output_mode(std::string_view, ndi::OutputMode, const std::optional<std::string>&,
                                   const std::vector<ChannelPatch>&, const std::vector<MixInput>&) override {
    return {};
  }
  ndi::NdiResult<> preview_select(std::string_view) override { return {}; }
  void preview_stop() override {}
  std::optional<std::string> preview_source() override { return std::nullopt; }
  // No value at all, as opposed to a present but empty picture.
  std::optional<std::vector<std::uint8_t>> preview_jpeg() override { return std::nullopt; }
  std::optional<ndi::PreviewStats> preview_stats() override { return std::nullopt; }
  // Each call makes a new subscription to the one sender, and nothing in this class sends on it.
  util::Receiver<ndi::AudioChunk> preview_audio() override { return audio_.subscribe(); }
  std::optional<ndi::AudioFormat> preview_audio_format() override { return std::nullopt; }
  ndi::NdiResult<> add_amplifier(const AmpEntry&) override { return {}; }
  ndi::NdiResult<> remove_amplifier(std::string_view) override { return {}; }
  std::vector<ndi::AmpInfo> amplifiers() override { return {}; }
  ndi::NdiResult<> failover_create(std::string_view, const std::vector<std::string>&) override { return {}; }
  ndi::NdiResult<> failover_set_inputs(std::string_view, const std::vector<std::string>&) override { return {}; }
  ndi::NdiResult<> failover_remove(std::string_view) override { return {}; }
  std::vector<ndi::FoInfo> failovers() override { return {}; }
  // Stays {0, 0} whatever set_failover_timing was given.
  std::pair<std::uint64_t, std::uint64_t> failover_timing() override { return {0, 0}; }
  void set_failover_timing(std::uint64_t, std::uint64_t) override {}
  void apply_access(const ndi::FinderAccess&) override {}
  void suspend_advertising() override {}
  void resume_advertising() override {}
  bool is_advertising() override { return true; }
  void shutdown() override {}

 private:
  // Private, so a derived engine cannot send through it and must override preview_audio() to
  // deliver chunks.
  util::Sender<ndi::AudioChunk> audio_{4};
};

}  // namespace vestrel::test
