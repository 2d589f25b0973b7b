// The preview: one thread "ndi-preview" that receives the selected source, keeps the
// latest frame as a JPEG, turns its audio into 16-bit PCM chunks for listeners and keeps a
// statistics record; callers steer it with commands and read what it leaves in its slots.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "ndi/backend.hpp"
#include "ndi/real/capture.hpp"
#include "ndi/runtime.hpp"
#include "util/broadcast.hpp"
#include "util/mpsc.hpp"

namespace vestrel::ndi::real {

struct PreviewSelect {
  std::string name;
  // Told whether the receiver was created, when the caller waits to know.
  std::shared_ptr<std::promise<bool>> created;
};
struct PreviewStop {};
using PreviewCmd = std::variant<PreviewSelect, PreviewStop>;

inline constexpr int kPreviewMaxSide = 8192;
inline constexpr int kPreviewJpegQuality = 80;
inline constexpr int kPreviewMaxChannels = 64;
inline constexpr std::size_t kPreviewAudioChunks = 64;

// A value behind its own mutex, held only to copy, replace or empty it.
template <class T>
class Slot {
 public:
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::optional<T> v) {
    std::lock_guard lock(mutex_);
    value_ = std::move(v);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

// The latest JPEG. The thread swaps a finished image in, and gets the previous buffer back
// to fill next, so that steady encoding reuses two buffers and allocates nothing.
class JpegSlot {
 public:
  std::optional<std::vector<std::uint8_t>> get() const;
  // Swaps `image` in; `image` then holds the replaced buffer (its capacity kept).
  void put(std::vector<std::uint8_t>& image);
  void clear();

 private:
  mutable std::mutex mutex_;
  bool present_ = false;
  std::vector<std::uint8_t> image_;
};

// What the handle and the thread share.
struct PreviewShared {
  JpegSlot latest_jpeg;
  Slot<PreviewStats> stats;
  Slot<AudioFormat> audio_format;
  StopFlag stop;
  std::atomic<std::uint64_t> encoded{0};  // JPEGs made so far, for measuring the thread
};

// The FourCC as four characters, least significant byte first (non-printable bytes as
// "?"), or an em dash for 0.
std::string fourcc_text(rt::FourCC fourcc);

// Interleaves a planar float frame as signed 16-bit little-endian PCM into `out` (at most 64
// channels and 262 144 samples each) and returns its format; nothing for a frame that is not
// FLTp, has no channels, samples or data, or whose planes overlap.
std::optional<AudioFormat> pcm_from_fltp(const rt::AudioFrame& frame, std::vector<std::uint8_t>& out);

// One baseline JPEG encoder (quality 80, 4:2:0) that keeps its compressor and output buffer.
class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;
  // A BGRX or BGRA image of `pitch` bytes per row; the file stays valid until the next call.
  std::optional<std::pair<const std::uint8_t*, std::size_t>> encode(const std::uint8_t* pixels, int width,
                                                                    int height, int pitch, rt::FourCC fourcc);

 private:
  void* handle_ = nullptr;
  unsigned char* buffer_ = nullptr;
  unsigned long capacity_ = 0;
};

// The thread body; returns once `shared->stop` is set.
void preview_thread(const rt::Runtime& ndi, util::MpscReceiver<PreviewCmd> commands,
                    std::shared_ptr<PreviewShared> shared, util::Sender<AudioChunk> audio, SilenceLimit silence = {});

class PreviewHandle {
 public:
  // Starts the thread; the error is the system's text. `silence`: after how long without
  // frames its receiver reports the source silent.
  static std::expected<std::unique_ptr<PreviewHandle>, std::string> start(const rt::Runtime& ndi,
                                                                          SilenceLimit silence = {});
  ~PreviewHandle();

  // Selects the source and waits (a bounded time) for the thread to create its receiver:
  // false when the runtime refused it (the thread goes on trying).
  bool select(std::string_view source);
  void stop_preview();
  std::optional<std::string> source() const;
  std::optional<std::vector<std::uint8_t>> jpeg() const { return shared_->latest_jpeg.get(); }
  std::optional<PreviewStats> stats() const;
  util::Receiver<AudioChunk> audio() const { return audio_tx_.subscribe(); }
  std::optional<AudioFormat> audio_format() const { return shared_->audio_format.get(); }
  std::uint64_t encoded() const { return shared_->encoded.load(std::memory_order_relaxed); }
  // Sets stop, sends a stop and joins the thread; a second call finds nothing to do.
  void shutdown();

 private:
  PreviewHandle(util::MpscSender<PreviewCmd> tx, std::shared_ptr<PreviewShared> shared, util::Sender<AudioChunk> audio);
  util::MpscSender<PreviewCmd> cmd_tx_;
  std::shared_ptr<PreviewShared> shared_;
  util::Sender<AudioChunk> audio_tx_;
  Slot<std::string> selected_;
  std::mutex thread_mutex_;
  std::optional<std::jthread> thread_;
};

}  // namespace vestrel::ndi::real
