// The NDI runtime library's own records, enums and function signatures on Linux x86-64, as
// the library's binary interface lays them out; every size and offset is checked here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>

namespace vestrel::ndi::sdk {

// The fixed 32-bit base lets this hold a value the library returns that is not listed here, so
// code that switches on it has to cope with unlisted numbers. The numbers are those of
// rt::FrameKind, apart from `max`, which has no counterpart there.
enum class NDIlib_frame_type_e : std::int32_t {
  none = 0,
  video = 1,
  audio = 2,
  metadata = 3,
  error = 4,
  status_change = 100,
  source_change = 101,
  max = 0x7FFFFFFF
};
// Numbered as rt::FrameFormat, so a value converts by number alone; renumbering either enum would
// break that match without a compile error.
enum class NDIlib_frame_format_type_e : std::int32_t {
  interleaved = 0,
  progressive = 1,
  field_0 = 2,
  field_1 = 3,
  max = 0x7FFFFFFF
};
// The numbers do not rank by how much is received: audio_only (10) is above lowest (0), so compare
// for equality and not with < or >. metadata_only is negative, which needs the signed base type.
enum class NDIlib_recv_bandwidth_e : std::int32_t {
  metadata_only = -10,
  lowest = 0,
  audio_only = 10,
  highest = 100,
  max = 0x7FFFFFFF
};
// Same numbers as rt::ColorFormat. They are not contiguous: after 3 comes 100, so they cannot
// serve as an array index.
enum class NDIlib_recv_color_format_e : std::int32_t {
  BGRX_BGRA = 0,
  UYVY_BGRA = 1,
  RGBX_RGBA = 2,
  UYVY_RGBA = 3,
  fastest = 100,
  best = 101,
  max = 0x7FFFFFFF
};
// Four ASCII bytes in memory order; every value the runtime defines is below 2^31.
enum class NDIlib_FourCC_video_type_e : std::int32_t { max = 0x7FFFFFFF };
// On this little-endian platform 0x70544C46 lies in memory as 46 4C 54 70, the characters F, L, T,
// p. That equals rt::fourcc::FLTp; the last letter is lower case although the enumerator is
// written in capitals.
enum class NDIlib_FourCC_audio_type_e : std::int32_t { FLTP = 0x70544C46, max = 0x7FFFFFFF };

// Header-only constants of the runtime: a send timecode it makes up itself, and the receive
// timestamp of a sender that gave none.
inline constexpr std::int64_t NDIlib_send_timecode_synthesize = std::numeric_limits<std::int64_t>::max();
// The same number as NDIlib_send_timecode_synthesize, so only the field it stands in tells the two
// meanings apart. Test for it before doing arithmetic on a timestamp: adding even 1 overflows a
// signed 64-bit value.
inline constexpr std::int64_t NDIlib_recv_timestamp_undefined = std::numeric_limits<std::int64_t>::max();

// Holds bare pointers, so whoever fills it keeps the strings alive while they are in use. It is
// also embedded by value in NDIlib_recv_create_v3_t, where a change of its size would move every
// later field.
struct NDIlib_source_t {
  const char* p_ndi_name;
  const char* p_url_address;
};

// Unlike rt::FindSettings, the records here have no default member values: `{}` gives
// show_local_sources false, not true, and without an initializer the fields are indeterminate. Set
// each field explicitly.
struct NDIlib_find_create_t {
  bool show_local_sources;
  const char* p_groups;
  const char* p_extra_ips;
};

struct NDIlib_routing_create_t {
  const char* p_ndi_name;
  const char* p_groups;
};

struct NDIlib_send_create_t {
  const char* p_ndi_name;
  const char* p_groups;
  bool clock_video;
  bool clock_audio;
};

struct NDIlib_recv_create_v3_t {
  NDIlib_source_t source_to_connect_to;
  NDIlib_recv_color_format_e color_format;
  NDIlib_recv_bandwidth_e bandwidth;
  bool allow_video_fields;
  const char* p_ndi_recv_name;
};

// Has no place for the runtime_ref of rt::VideoFrame, so that link to a captured frame has to be
// kept outside this record.
struct NDIlib_video_frame_v2_t {
  int xres;
  int yres;
  NDIlib_FourCC_video_type_e FourCC;
  int frame_rate_N;
  int frame_rate_D;
  float picture_aspect_ratio;
  NDIlib_frame_format_type_e frame_format_type;
  std::int64_t timecode;
  // Not const here, while rt::VideoFrame::data is, so filling this from an engine frame needs a
  // const_cast.
  std::uint8_t* p_data;
  int line_stride_in_bytes;  // shares its place with data_size_in_bytes
  const char* p_metadata;
  std::int64_t timestamp;
};

// FourCC comes after timecode here but before it in the video record, so the two cannot share
// field-copying code that relies on position.
struct NDIlib_audio_frame_v3_t {
  int sample_rate;
  int no_channels;
  int no_samples;
  std::int64_t timecode;
  NDIlib_FourCC_audio_type_e FourCC;
  std::uint8_t* p_data;
  int channel_stride_in_bytes;  // shares its place with data_size_in_bytes
  const char* p_metadata;
  std::int64_t timestamp;
};

struct NDIlib_metadata_frame_t {
  int length;
  std::int64_t timecode;
  char* p_data;
};

// NDIlib_recv_get_performance fills two of these, one with totals and one with drops.
struct NDIlib_recv_performance_t {
  std::int64_t video_frames;
  std::int64_t audio_frames;
  std::int64_t metadata_frames;
};

struct NDIlib_recv_queue_t {
  int video_frames;
  int audio_frames;
  int metadata_frames;
};

// Instances are opaque pointers of the runtime.
using NDIlib_find_instance_t = void*;
using NDIlib_routing_instance_t = void*;
using NDIlib_send_instance_t = void*;
using NDIlib_recv_instance_t = void*;

// The exported functions, by their signatures.
struct Functions {
  // The entries have the names and order of rt::Runtime but take this header's records, so a call
  // from the engine's table needs its arguments converted first.
  bool (*NDIlib_is_supported_CPU)();
  bool (*NDIlib_initialize)();
  const char* (*NDIlib_version)();
  // All instance types are aliases of void*, so the compiler accepts a finder where a receiver is
  // expected; rt's separate opaque structs do catch that mix-up.
  NDIlib_find_instance_t (*NDIlib_find_create_v2)(const NDIlib_find_create_t*);
  bool (*NDIlib_find_wait_for_sources)(NDIlib_find_instance_t, std::uint32_t);
  // The count comes back through the second argument, and the array stays valid only until the
  // next call on this finder or its destruction. Copy the names before then.
  const NDIlib_source_t* (*NDIlib_find_get_current_sources)(NDIlib_find_instance_t, std::uint32_t*);
  void (*NDIlib_find_destroy)(NDIlib_find_instance_t);
  NDIlib_routing_instance_t (*NDIlib_routing_create)(const NDIlib_routing_create_t*);
  bool (*NDIlib_routing_change)(NDIlib_routing_instance_t, const NDIlib_source_t*);
  bool (*NDIlib_routing_clear)(NDIlib_routing_instance_t);
  int (*NDIlib_routing_get_no_connections)(NDIlib_routing_instance_t, std::uint32_t);
  void (*NDIlib_routing_destroy)(NDIlib_routing_instance_t);
  NDIlib_send_instance_t (*NDIlib_send_create)(const NDIlib_send_create_t*);
  void (*NDIlib_send_send_video_v2)(NDIlib_send_instance_t, const NDIlib_video_frame_v2_t*);
  void (*NDIlib_send_send_audio_v3)(NDIlib_send_instance_t, const NDIlib_audio_frame_v3_t*);
  void (*NDIlib_send_send_metadata)(NDIlib_send_instance_t, const NDIlib_metadata_frame_t*);
  int (*NDIlib_send_get_no_connections)(NDIlib_send_instance_t, std::uint32_t);
  // A null source clears the failover.
  void (*NDIlib_send_set_failover)(NDIlib_send_instance_t, const NDIlib_source_t*);
  void (*NDIlib_send_destroy)(NDIlib_send_instance_t);
  NDIlib_recv_instance_t (*NDIlib_recv_create_v3)(const NDIlib_recv_create_v3_t*);
  // The returned kind tells which of the three records was filled, and a null record pointer means
  // that kind is not wanted. A captured frame goes back through the free function of its own kind,
  // on the same receiver.
  NDIlib_frame_type_e (*NDIlib_recv_capture_v3)(NDIlib_recv_instance_t, NDIlib_video_frame_v2_t*,
                                                NDIlib_audio_frame_v3_t*, NDIlib_metadata_frame_t*, std::uint32_t);
  void (*NDIlib_recv_free_video_v2)(NDIlib_recv_instance_t, const NDIlib_video_frame_v2_t*);
  void (*NDIlib_recv_free_audio_v3)(NDIlib_recv_instance_t, const NDIlib_audio_frame_v3_t*);
  void (*NDIlib_recv_free_metadata)(NDIlib_recv_instance_t, const NDIlib_metadata_frame_t*);
  // Totals first, then dropped: both have the same type, so swapped arguments still compile.
  void (*NDIlib_recv_get_performance)(NDIlib_recv_instance_t, NDIlib_recv_performance_t*, NDIlib_recv_performance_t*);
  void (*NDIlib_recv_get_queue)(NDIlib_recv_instance_t, NDIlib_recv_queue_t*);
  int (*NDIlib_recv_get_no_connections)(NDIlib_recv_instance_t);
  void (*NDIlib_recv_destroy)(NDIlib_recv_instance_t);
};

// ---- the layout the library was built with ----

static_assert(sizeof(bool) == 1 && sizeof(int) == 4 && sizeof(float) == 4 && sizeof(void*) == 8);
static_assert(sizeof(NDIlib_frame_type_e) == 4 && sizeof(NDIlib_frame_format_type_e) == 4 &&
              sizeof(NDIlib_recv_bandwidth_e) == 4 && sizeof(NDIlib_recv_color_format_e) == 4 &&
              sizeof(NDIlib_FourCC_video_type_e) == 4 && sizeof(NDIlib_FourCC_audio_type_e) == 4);

static_assert(sizeof(NDIlib_source_t) == 16 && alignof(NDIlib_source_t) == 8);
// Size alone would not notice two pointers changing places, as the record would still be 16 bytes;
// the offsets do.
static_assert(offsetof(NDIlib_source_t, p_ndi_name) == 0 && offsetof(NDIlib_source_t, p_url_address) == 8);

static_assert(sizeof(NDIlib_find_create_t) == 24 && alignof(NDIlib_find_create_t) == 8);
static_assert(offsetof(NDIlib_find_create_t, show_local_sources) == 0 && offsetof(NDIlib_find_create_t, p_groups) == 8 &&
              offsetof(NDIlib_find_create_t, p_extra_ips) == 16);

static_assert(sizeof(NDIlib_routing_create_t) == 16 && alignof(NDIlib_routing_create_t) == 8);
static_assert(offsetof(NDIlib_routing_create_t, p_ndi_name) == 0 && offsetof(NDIlib_routing_create_t, p_groups) == 8);

// Two pointers take 16 bytes and the two bools bytes 16 and 17; alignment to 8 rounds the 18 up to
// 24.
static_assert(sizeof(NDIlib_send_create_t) == 24 && alignof(NDIlib_send_create_t) == 8);
static_assert(offsetof(NDIlib_send_create_t, p_ndi_name) == 0 && offsetof(NDIlib_send_create_t, p_groups) == 8 &&
              offsetof(NDIlib_send_create_t, clock_video) == 16 && offsetof(NDIlib_send_create_t, clock_audio) == 17);

static_assert(sizeof(NDIlib_recv_create_v3_t) == 40 && alignof(NDIlib_recv_create_v3_t) == 8);
// The embedded source fills bytes 0 to 15 and the two enums reach 24. The bool there is followed
// by 7 bytes of padding, which puts the name at 32.
static_assert(offsetof(NDIlib_recv_create_v3_t, source_to_connect_to) == 0 &&
              offsetof(NDIlib_recv_create_v3_t, color_format) == 16 && offsetof(NDIlib_recv_create_v3_t, bandwidth) == 20 &&
              offsetof(NDIlib_recv_create_v3_t, allow_video_fields) == 24 &&
              offsetof(NDIlib_recv_create_v3_t, p_ndi_recv_name) == 32);

static_assert(sizeof(NDIlib_video_frame_v2_t) == 72 && alignof(NDIlib_video_frame_v2_t) == 8);
// Seven 4-byte fields end at 28, so 4 bytes of padding bring timecode to 32. The stride at 48 is
// likewise padded, so that p_metadata starts at 56.
static_assert(offsetof(NDIlib_video_frame_v2_t, xres) == 0 && offsetof(NDIlib_video_frame_v2_t, yres) == 4 &&
              offsetof(NDIlib_video_frame_v2_t, FourCC) == 8 && offsetof(NDIlib_video_frame_v2_t, frame_rate_N) == 12 &&
              offsetof(NDIlib_video_frame_v2_t, frame_rate_D) == 16 &&
              offsetof(NDIlib_video_frame_v2_t, picture_aspect_ratio) == 20 &&
              offsetof(NDIlib_video_frame_v2_t, frame_format_type) == 24 &&
              offsetof(NDIlib_video_frame_v2_t, timecode) == 32 && offsetof(NDIlib_video_frame_v2_t, p_data) == 40 &&
              offsetof(NDIlib_video_frame_v2_t, line_stride_in_bytes) == 48 &&
              offsetof(NDIlib_video_frame_v2_t, p_metadata) == 56 && offsetof(NDIlib_video_frame_v2_t, timestamp) == 64);

static_assert(sizeof(NDIlib_audio_frame_v3_t) == 64 && alignof(NDIlib_audio_frame_v3_t) == 8);
// Three ints end at 12 and timecode moves up to 16. FourCC and the stride are each followed by 4
// bytes of padding as well.
static_assert(offsetof(NDIlib_audio_frame_v3_t, sample_rate) == 0 && offsetof(NDIlib_audio_frame_v3_t, no_channels) == 4 &&
              offsetof(NDIlib_audio_frame_v3_t, no_samples) == 8 && offsetof(NDIlib_audio_frame_v3_t, timecode) == 16 &&
              offsetof(NDIlib_audio_frame_v3_t, FourCC) == 24 && offsetof(NDIlib_audio_frame_v3_t, p_data) == 32 &&
              offsetof(NDIlib_audio_frame_v3_t, channel_stride_in_bytes) == 40 &&
              offsetof(NDIlib_audio_frame_v3_t, p_metadata) == 48 && offsetof(NDIlib_audio_frame_v3_t, timestamp) == 56);

static_assert(sizeof(NDIlib_metadata_frame_t) == 24 && alignof(NDIlib_metadata_frame_t) == 8);
static_assert(offsetof(NDIlib_metadata_frame_t, length) == 0 && offsetof(NDIlib_metadata_frame_t, timecode) == 8 &&
              offsetof(NDIlib_metadata_frame_t, p_data) == 16);

static_assert(sizeof(NDIlib_recv_performance_t) == 24 && alignof(NDIlib_recv_performance_t) == 8);
static_assert(offsetof(NDIlib_recv_performance_t, video_frames) == 0 &&
              offsetof(NDIlib_recv_performance_t, audio_frames) == 8 &&
              offsetof(NDIlib_recv_performance_t, metadata_frames) == 16);

// Made of ints alone, so it aligns to 4 and its 12 bytes are not rounded up to 16.
static_assert(sizeof(NDIlib_recv_queue_t) == 12 && alignof(NDIlib_recv_queue_t) == 4);
static_assert(offsetof(NDIlib_recv_queue_t, video_frames) == 0 && offsetof(NDIlib_recv_queue_t, audio_frames) == 4 &&
              offsetof(NDIlib_recv_queue_t, metadata_frames) == 8);

// One 8-byte slot per function, none missing.
static_assert(sizeof(Functions) == 28 * sizeof(void*));

}  // namespace vestrel::ndi::sdk
