// The NDI runtime library functions that the engine calls, with the records they take, in
// our own words, as one table the engine is handed when it is built. Two providers fill it:
// the simulated network (ndi/sim) and the runtime library installed on the machine (ndi/sdk).
#pragma once
#include <cstdint>
#include <limits>

namespace vestrel::ndi::rt {

using FourCC = std::uint32_t;

constexpr FourCC make_fourcc(char a, char b, char c, char d) {
  return static_cast<FourCC>(static_cast<unsigned char>(a)) | (static_cast<FourCC>(static_cast<unsigned char>(b)) << 8) |
         (static_cast<FourCC>(static_cast<unsigned char>(c)) << 16) |
         (static_cast<FourCC>(static_cast<unsigned char>(d)) << 24);
}

namespace fourcc {
inline constexpr FourCC UYVY = make_fourcc('U', 'Y', 'V', 'Y');
inline constexpr FourCC UYVA = make_fourcc('U', 'Y', 'V', 'A');  // UYVY plane, then an alpha plane
inline constexpr FourCC BGRA = make_fourcc('B', 'G', 'R', 'A');
inline constexpr FourCC BGRX = make_fourcc('B', 'G', 'R', 'X');
inline constexpr FourCC RGBA = make_fourcc('R', 'G', 'B', 'A');
inline constexpr FourCC RGBX = make_fourcc('R', 'G', 'B', 'X');
inline constexpr FourCC NV12 = make_fourcc('N', 'V', '1', '2');
inline constexpr FourCC I420 = make_fourcc('I', '4', '2', '0');
inline constexpr FourCC YV12 = make_fourcc('Y', 'V', '1', '2');
inline constexpr FourCC P216 = make_fourcc('P', '2', '1', '6');  // 16-bit luma plane, then 16-bit chroma
inline constexpr FourCC PA16 = make_fourcc('P', 'A', '1', '6');  // P216, then a 16-bit alpha plane
inline constexpr FourCC FLTp = make_fourcc('F', 'L', 'T', 'p');  // planar 32-bit float audio
}  // namespace fourcc

// Asks the runtime to make the timecode up itself.
inline constexpr std::int64_t kSynthesizeTimecode = std::numeric_limits<std::int64_t>::max();

// A source as the runtime names it: its NDI name and, when known, its URL address.
struct SourceRef {
  const char* ndi_name = nullptr;
  const char* url_address = nullptr;
};

struct FindSettings {
  bool show_local_sources = true;
  const char* groups = nullptr;     // comma-separated; null: the runtime's configuration
  const char* extra_ips = nullptr;  // comma-separated; null: none
};

struct RoutingSettings {
  const char* ndi_name = nullptr;
  const char* groups = nullptr;
};

struct SendSettings {
  const char* ndi_name = nullptr;
  const char* groups = nullptr;
  bool clock_video = false;
  bool clock_audio = false;
};

enum class ColorFormat : int { BgrxBgra = 0, UyvyBgra = 1, RgbxRgba = 2, UyvyRgba = 3, Fastest = 100, Best = 101 };
enum class Bandwidth : int { MetadataOnly = -10, AudioOnly = 10, Lowest = 0, Highest = 100 };

struct RecvSettings {
  SourceRef source;
  ColorFormat color_format = ColorFormat::BgrxBgra;
  Bandwidth bandwidth = Bandwidth::Highest;
  bool allow_video_fields = true;
  const char* receiver_name = nullptr;
};

// What a capture brought; anything but Video, Audio and Metadata brings no frame.
enum class FrameKind : int { None = 0, Video = 1, Audio = 2, Metadata = 3, Error = 4, StatusChange = 100, SourceChange = 101 };

enum class FrameFormat : int { Interleaved = 0, Progressive = 1, Field0 = 2, Field1 = 3 };

// `runtime_ref` belongs to the runtime: it names a captured frame so that the frame can be
// given back, and lets a captured frame be sent on without a copy. Frames the engine builds
// itself leave it 0.
struct VideoFrame {
  int width = 0;
  int height = 0;
  FourCC fourcc = fourcc::BGRX;
  int frame_rate_n = 30000;
  int frame_rate_d = 1001;
  float aspect_ratio = 0.0f;
  FrameFormat frame_format = FrameFormat::Progressive;
  std::int64_t timecode = kSynthesizeTimecode;
  const std::uint8_t* data = nullptr;
  int line_stride = 0;
  const char* metadata = nullptr;
  std::int64_t timestamp = 0;
  std::uint64_t runtime_ref = 0;
};

struct AudioFrame {
  int sample_rate = 48000;
  int channels = 2;
  int samples = 0;
  std::int64_t timecode = kSynthesizeTimecode;
  FourCC fourcc = fourcc::FLTp;
  const std::uint8_t* data = nullptr;
  int channel_stride = 0;  // bytes from one channel's plane to the next
  const char* metadata = nullptr;
  std::int64_t timestamp = 0;
  std::uint64_t runtime_ref = 0;
};

struct MetadataFrame {
  int length = 0;  // bytes, the terminating NUL included
  std::int64_t timecode = kSynthesizeTimecode;
  const char* data = nullptr;
  std::uint64_t runtime_ref = 0;
};

struct FrameTotals {
  std::int64_t video = 0;
  std::int64_t audio = 0;
  std::int64_t metadata = 0;
};

struct QueueDepths {
  int video = 0;
  int audio = 0;
  int metadata = 0;
};

// Opaque instances of the runtime; a null instance from a create call is its failure.
struct FindInstance;
struct RoutingInstance;
struct SendInstance;
struct RecvInstance;

// The runtime's functions, named as the library exports them. Every entry is set.
struct Runtime {
  bool (*NDIlib_is_supported_CPU)();
  bool (*NDIlib_initialize)();
  const char* (*NDIlib_version)();

  FindInstance* (*NDIlib_find_create_v2)(const FindSettings* settings);
  // True when the network's source list changed; returns early on a change.
  bool (*NDIlib_find_wait_for_sources)(FindInstance* finder, std::uint32_t timeout_ms);
  // Valid until the next call on this finder or its destruction.
  const SourceRef* (*NDIlib_find_get_current_sources)(FindInstance* finder, std::uint32_t* count);
  void (*NDIlib_find_destroy)(FindInstance* finder);

  RoutingInstance* (*NDIlib_routing_create)(const RoutingSettings* settings);
  bool (*NDIlib_routing_change)(RoutingInstance* router, const SourceRef* source);
  bool (*NDIlib_routing_clear)(RoutingInstance* router);
  int (*NDIlib_routing_get_no_connections)(RoutingInstance* router, std::uint32_t timeout_ms);
  void (*NDIlib_routing_destroy)(RoutingInstance* router);

  SendInstance* (*NDIlib_send_create)(const SendSettings* settings);
  void (*NDIlib_send_send_video_v2)(SendInstance* sender, const VideoFrame* frame);
  void (*NDIlib_send_send_audio_v3)(SendInstance* sender, const AudioFrame* frame);
  void (*NDIlib_send_send_metadata)(SendInstance* sender, const MetadataFrame* frame);
  int (*NDIlib_send_get_no_connections)(SendInstance* sender, std::uint32_t timeout_ms);
  // A null source clears the failover source.
  void (*NDIlib_send_set_failover)(SendInstance* sender, const SourceRef* source);
  void (*NDIlib_send_destroy)(SendInstance* sender);

  RecvInstance* (*NDIlib_recv_create_v3)(const RecvSettings* settings);
  // A null slot means that kind is not wanted.
  FrameKind (*NDIlib_recv_capture_v3)(RecvInstance* receiver, VideoFrame* video, AudioFrame* audio,
                                      MetadataFrame* metadata, std::uint32_t timeout_ms);
  void (*NDIlib_recv_free_video_v2)(RecvInstance* receiver, const VideoFrame* frame);
  void (*NDIlib_recv_free_audio_v3)(RecvInstance* receiver, const AudioFrame* frame);
  void (*NDIlib_recv_free_metadata)(RecvInstance* receiver, const MetadataFrame* frame);
  void (*NDIlib_recv_get_performance)(RecvInstance* receiver, FrameTotals* total, FrameTotals* dropped);
  void (*NDIlib_recv_get_queue)(RecvInstance* receiver, QueueDepths* queued);
  int (*NDIlib_recv_get_no_connections)(RecvInstance* receiver);
  void (*NDIlib_recv_destroy)(RecvInstance* receiver);
};

}  // namespace vestrel::ndi::rt

