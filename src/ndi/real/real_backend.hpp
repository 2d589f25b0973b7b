// RealBackend: the NDI engine, the one implementation of NdiBackend, which owns every NDI
// object of the program and calls the NDI runtime exactly as the runtime's interface says.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ndi/backend.hpp"
#include "ndi/real/bank.hpp"
#include "ndi/real/failover.hpp"
#include "ndi/real/finder.hpp"
#include "ndi/real/preview.hpp"
#include "ndi/real/routing.hpp"
#include "util/locked.hpp"

namespace vestrel::ndi {

// What the engine is built from: the program's configuration reduced to what the engine uses.
struct EngineOptions {
  // One routing output each, in this order.
  std::vector<std::string> destinations;
  // The groups the finder receives from at start (empty: the runtime's default).
  std::vector<std::string> recv_groups;
  // The box's node id, which processing-node jobs are matched against.
  std::string node_id = "local";
  // False on a standby backup: routing outputs are made without senders.
  bool advertise = true;
  // The NDI runtime every call of the engine goes through; it outlives the engine.
  const rt::Runtime* runtime = nullptr;
};

}  // namespace vestrel::ndi

namespace vestrel::ndi::real {

class DaChannel;

// The ERROR line of a destination's output that the runtime refused (a pump's receiver or
// sender, a routing sender), which would otherwise reach only the caller's reply.
void log_output_refused(std::string_view dest, OutputMode mode, const NdiError& error);

class RealBackend final : public NdiBackend {
 public:
  // Initialises the runtime, creates one routing output per configured destination (with
  // its sender unless the box is a backup) and starts the finder.
  static std::expected<std::shared_ptr<RealBackend>, NdiError> create(const EngineOptions& options);
  ~RealBackend() override;

  std::vector<SourceInfo> list_sources() override;
  std::optional<std::string> source_name(std::string_view id) override;
  std::vector<DestInfo> destinations() override;
  NdiResult<> add_destination(std::string_view name) override;
  NdiResult<> remove_destination(std::string_view name) override;
  NdiResult<> route(std::string_view dest, std::string_view source) override;
  NdiResult<> clear(std::string_view dest) override;
  NdiResult<> set_output_mode(std::string_view dest, OutputMode mode, const std::optional<std::string>& audio_source,
                              const std::vector<ChannelPatch>& audio_map, const std::vector<MixInput>& extra) override;
  std::optional<NdiResult<>> route_now(std::string_view dest, std::string_view source) override;
  std::optional<NdiResult<>> clear_now(std::string_view dest) override;
  std::optional<NdiResult<>> follow_now(std::string_view dest) override;
  NdiResult<> preview_select(std::string_view source) override;
  void preview_stop() override;
  std::optional<std::string> preview_source() override;
  std::optional<std::vector<std::uint8_t>> preview_jpeg() override;
  std::optional<PreviewStats> preview_stats() override;
  util::Receiver<AudioChunk> preview_audio() override;
  std::optional<AudioFormat> preview_audio_format() override;
  NdiResult<> add_amplifier(const AmpEntry& entry) override;
  // add_amplifier without its log line.
  NdiResult<> start_amplifier(const AmpEntry& entry);
  NdiResult<> remove_amplifier(std::string_view name) override;
  std::vector<AmpInfo> amplifiers() override;
  NdiResult<> failover_create(std::string_view name, const std::vector<std::string>& inputs) override;
  NdiResult<> failover_set_inputs(std::string_view name, const std::vector<std::string>& inputs) override;
  NdiResult<> failover_remove(std::string_view name) override;
  std::vector<FoInfo> failovers() override;
  std::pair<std::uint64_t, std::uint64_t> failover_timing() override;
  void set_failover_timing(std::uint64_t dead_ms, std::uint64_t debounce_ms) override;
  void apply_access(const FinderAccess& access) override;
  void suspend_advertising() override;
  void resume_advertising() override;
  bool is_advertising() override;
  void shutdown() override;
  std::optional<std::string> finder_error() override;

  // The URL address of the first listed source of that name, when it has one.
  std::optional<std::string> source_address(std::string_view source) const;
  // The routing instance of that destination.
  std::shared_ptr<RoutingInstance> router(std::string_view dest) const;
  // The managed pump that serves a destination in a mode other than follow.
  NdiResult<std::unique_ptr<DaChannel>> make_managed_channel(std::string_view dest, std::string_view source,
                                                             OutputMode mode, std::string_view audio_source,
                                                             const std::vector<ChannelPatch>& audio_map,
                                                             const std::vector<MixInput>& audio_extra);
  const std::string& node_id() const { return node_id_; }
  // Each input with the URL the finder lists for it, in the given order.
  std::vector<FoInput> resolve_fo_inputs(const std::vector<std::string>& names) const;
  // Builds the channel of a definition (without senders when detached) and registers it.
  NdiResult<> spawn_da(const AmpEntry& entry, bool detached);
  DaBank& bank() { return da_; }

 private:
  using RoutingList = std::vector<std::shared_ptr<RoutingInstance>>;
  struct Private {};

 public:
  explicit RealBackend(Private);

 private:
  void stop_threads();
  // A change of the destination is quick now (see route_now); asked under its change lock.
  bool follows_at_once(const RoutingInstance& instance) const;
  // Puts back what a destination carried before a change that failed: its routing sender
  // switched to its source, or its pump; false (with an ERROR line) when that fails too.
  bool restore_output(RoutingInstance& instance, const RoutingInstance::State& before, const NdiError& why);
  // Creates a warm channel's senders again, when it has none.
  NdiResult<> attach_warm_senders(std::string_view name);
  NdiResult<std::unique_ptr<FoChannel>> make_fo_channel(std::string_view name, std::vector<FoInput> inputs);

  const rt::Runtime* ndi_ = nullptr;
  util::RwLocked<RoutingList> routers_;
  std::mutex list_change_;  // adds and removals of destinations take turns
  std::shared_ptr<FinderShared> finder_ = std::make_shared<FinderShared>();
  std::mutex finder_thread_mutex_;
  std::optional<std::jthread> finder_thread_;
  DaBank da_;
  std::string node_id_;
  std::atomic<bool> advertising_{true};
  std::atomic<bool> shut_down_{false};  // no pump is built once shutdown began
  std::mutex advertising_transition_;  // suspensions and resumptions take turns
  std::unique_ptr<PreviewHandle> preview_;
  FoBank fo_;
  std::shared_ptr<FoTiming> fo_timing_ = std::make_shared<FoTiming>();
  // The failover dead threshold, as the silence after which a receiver of ours reports its source.
  SilenceLimit silence_limit() const { return SilenceLimit(fo_timing_, &fo_timing_->dead_ms); }
  std::shared_ptr<ReceiverReaper> reaper_ = std::make_shared<ReceiverReaper>();
};

// The amplifier definition of a destination's managed pump in a mode other than follow.
AmpEntry managed_pump_entry(std::string_view dest, std::string_view source, OutputMode mode,
                            std::string_view audio_source, const std::vector<ChannelPatch>& audio_map,
                            const std::vector<MixInput>& audio_extra);

// The engine shared as the interface the rest of the program uses.
std::expected<std::shared_ptr<NdiBackend>, NdiError> build_backend(const EngineOptions& options);

}  // namespace vestrel::ndi::real
