// The NDI engine as the rest of the program sees it: one interface of 32 operations, its
// error type, the output modes and the report records.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ndi/amplifier.hpp"
#include "ndi/audio.hpp"
#include "util/broadcast.hpp"
#include "util/json.hpp"
#include "util/names.hpp"

namespace vestrel::ndi {

struct NdiError {
  enum class Kind { Runtime, NotFound, Rejected, Unavailable, FeatureDisabled, NotImplemented };
  Kind kind = Kind::Runtime;
  std::string text;

  static NdiError runtime(std::string t) { return {Kind::Runtime, std::move(t)}; }
  static NdiError not_found(std::string t) { return {Kind::NotFound, std::move(t)}; }
  static NdiError rejected(std::string t) { return {Kind::Rejected, std::move(t)}; }
  static NdiError unavailable(std::string t) { return {Kind::Unavailable, std::move(t)}; }
  static NdiError feature_disabled() { return {Kind::FeatureDisabled, {}}; }
  static NdiError not_implemented(std::string t) { return {Kind::NotImplemented, std::move(t)}; }

  // "ndi runtime error: ...", "not found: ...", "rejected: ...", "unavailable: ...",
  // "ndi feature disabled in this build", "not implemented: ...".
  std::string message() const;
  // Variant name and text: NotFound("destination \"X\"").
  std::string debug() const;
  // 500, 404, 409, 503, 503, 501.
  unsigned http_status() const;
  bool operator==(const NdiError&) const = default;
};

template <class T = void>
using NdiResult = std::expected<T, NdiError>;

enum class OutputMode { Follow, Breakaway, AudioOnly, VideoOnly };

inline constexpr auto kOutputModeNames = util::name_table<OutputMode>({{"follow", OutputMode::Follow},
                                                                        {"breakaway", OutputMode::Breakaway},
                                                                        {"audio_only", OutputMode::AudioOnly},
                                                                        {"video_only", OutputMode::VideoOnly}});

// "follow", "breakaway", "audio_only", "video_only".
std::string_view output_mode_name(OutputMode m);
json::Status json_read(json::Reader& r, OutputMode& m);

struct SourceInfo {
  std::string id;  // UUID v5 of the NDI name in the DNS namespace
  std::string name;
  std::string address;
  std::vector<std::string> groups;
  bool operator==(const SourceInfo&) const = default;
};

struct DestInfo {
  std::string name;
  std::optional<std::string> source;
  std::optional<std::string> audio_source;
  std::vector<ChannelPatch> audio_map;
  std::vector<MixInput> audio_extra;
  std::uint32_t connections = 0;
  OutputMode output_mode = OutputMode::Follow;
  // False while the engine advertises and the destination has neither its routing output nor
  // its managed pump: the runtime refused it, and the name is not on the network. A box that
  // does not advertise (a standby) withdrew every output on purpose and reports true.
  bool on_network = true;
  bool operator==(const DestInfo&) const = default;
};

struct AmpInfo {
  std::string name;
  std::string source;
  std::uint32_t connections = 0;
  std::string kind;
  std::string detail;
  std::uint64_t dropped = 0;
  bool operator==(const AmpInfo&) const = default;
};

struct FoInfo {
  std::string name;
  std::vector<std::string> inputs;
  std::optional<std::string> active_input;
  std::uint64_t active_index = 0;
  std::string health;
  std::uint32_t connections = 0;
  std::uint64_t switches = 0;
  bool operator==(const FoInfo&) const = default;
};

struct PreviewStats {
  std::optional<std::string> source;
  std::int32_t width = 0;
  std::int32_t height = 0;
  double fps = 0;
  std::string format;
  bool progressive = false;
  std::int64_t frames_total = 0;
  std::int64_t frames_dropped = 0;
  std::int32_t queue_depth = 0;
  std::int64_t audio_frames_total = 0;
  std::int64_t audio_frames_dropped = 0;
  std::int32_t audio_queue_depth = 0;
  std::int64_t metadata_frames_total = 0;
  std::int64_t metadata_frames_dropped = 0;
  std::int32_t metadata_queue_depth = 0;
  bool connected = false;
  bool has_video = false;
  std::uint16_t audio_channels = 0;
  std::uint32_t audio_sample_rate = 0;
};

struct ReceiverInfo {
  std::string uuid;
  std::string name;
  std::string address;
  std::optional<std::string> current_source;
  bool can_connect = false;
};

struct AudioFormat {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  bool operator==(const AudioFormat&) const = default;
};

// What the finder takes from the NDI access configuration: the groups it receives from and
// the addresses of external sources. Both empty: no restriction at all.
struct FinderAccess {
  std::vector<std::string> recv_groups;
  std::vector<std::string> external_ips;
  bool operator==(const FinderAccess&) const = default;
};

// The default output name of an amplifier of that source: "DA " and the source trimmed,
// without control characters, cut to 80 characters.
std::string amplifier_output_name(std::string_view source);

// One chunk of preview audio as it is sent to listeners.
using AudioChunk = std::shared_ptr<const std::vector<std::uint8_t>>;

// The engine. Every operation is synchronous, safe to call from any thread at once, and
// never throws. The order of the operations is their slot order.
class NdiBackend {
 public:
  virtual ~NdiBackend() = default;

  virtual std::vector<SourceInfo> list_sources() = 0;                                 // 0
  virtual std::vector<DestInfo> destinations() = 0;                                   // 1
  virtual NdiResult<> add_destination(std::string_view name) = 0;                     // 2
  virtual NdiResult<> remove_destination(std::string_view name) = 0;                  // 3
  virtual NdiResult<> route(std::string_view dest, std::string_view source) = 0;      // 4
  virtual NdiResult<> clear(std::string_view dest) = 0;                               // 5
  virtual NdiResult<> set_output_mode(std::string_view dest, OutputMode mode,          // 6
                                      const std::optional<std::string>& audio_source,
                                      const std::vector<ChannelPatch>& audio_map,
                                      const std::vector<MixInput>& extra) = 0;
  // 7: breakaway with the audio source and map, or follow (the map dropped) without one.
  virtual NdiResult<> route_audio(std::string_view dest, const std::optional<std::string>& audio_source,
                                  const std::vector<ChannelPatch>& audio_map);
  virtual NdiResult<> preview_select(std::string_view source) = 0;                    // 8
  virtual void preview_stop() = 0;                                                    // 9
  virtual std::optional<std::string> preview_source() = 0;                            // 10
  virtual std::optional<std::vector<std::uint8_t>> preview_jpeg() = 0;                // 11
  virtual std::optional<PreviewStats> preview_stats() = 0;                            // 12
  virtual util::Receiver<AudioChunk> preview_audio() = 0;                             // 13
  virtual std::optional<AudioFormat> preview_audio_format() = 0;                      // 14
  virtual std::vector<ReceiverInfo> receivers();                                      // 15
  virtual NdiResult<> add_amplifier(const AmpEntry& entry) = 0;                       // 16
  virtual NdiResult<> remove_amplifier(std::string_view name) = 0;                    // 17
  virtual std::vector<AmpInfo> amplifiers() = 0;                                      // 18
  virtual NdiResult<> failover_create(std::string_view name,                          // 19
                                      const std::vector<std::string>& inputs) = 0;
  virtual NdiResult<> failover_set_inputs(std::string_view name,                      // 20
                                          const std::vector<std::string>& inputs) = 0;
  virtual NdiResult<> failover_remove(std::string_view name) = 0;                     // 21
  virtual std::vector<FoInfo> failovers() = 0;                                        // 22
  virtual std::pair<std::uint64_t, std::uint64_t> failover_timing() = 0;              // 23
  virtual void set_failover_timing(std::uint64_t dead_ms, std::uint64_t debounce_ms) = 0;  // 24
  virtual bool directed_connect_available();                                          // 25
  virtual NdiResult<> directed_connect(std::string_view receiver_uuid,                // 26
                                       std::string_view source);
  virtual void apply_access(const FinderAccess& access) = 0;                          // 27
  virtual void suspend_advertising() = 0;                                             // 28
  virtual void resume_advertising() = 0;                                              // 29
  virtual bool is_advertising() = 0;                                                  // 30
  virtual void shutdown() = 0;                                                        // 31

  // Quick forms of `route`, `clear` and `set_output_mode` to follow, for callers that must not
  // block (an I/O thread): the change is made at once when it is quick now, and the result is
  // nothing when it could block (it would rebuild a pump, create a sender, or wait behind a
  // change that may block), to be made with the full operation where blocking is allowed. An
  // engine that cannot tell says nothing.
  virtual std::optional<NdiResult<>> route_now(std::string_view dest, std::string_view source);
  virtual std::optional<NdiResult<>> clear_now(std::string_view dest);
  virtual std::optional<NdiResult<>> follow_now(std::string_view dest);

  // The name of the listed source of that id, if any: list_sources() searched, or the list read
  // in place where the engine can (one crosspoint request resolves one id).
  virtual std::optional<std::string> source_name(std::string_view id);
  // Why the engine is not finding sources, while it cannot: nothing when it can.
  virtual std::optional<std::string> finder_error() { return std::nullopt; }
};

}  // namespace vestrel::ndi
