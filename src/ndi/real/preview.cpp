// The preview thread and its handle: receiving the selected source, describing and
// encoding its video, converting its audio, and the statistics record.
#include "ndi/real/preview.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <turbojpeg.h>

#include "ndi/real/capture.hpp"
#include "ndi/real/da_channel.hpp"
#include "ndi/real/handles.hpp"
#include "ndi/real/log_target.hpp"
#include "ndi/real/real_backend.hpp"
#include "ndi/real/thread.hpp"
#include "util/backoff.hpp"
#include "util/log.hpp"
#include "util/quoted.hpp"

namespace vestrel::ndi::real {

namespace {

// Longest one capture call blocks. The thread looks at the stop flag and its commands only between
// captures, so this also bounds how late it notices them while a source is silent.
constexpr std::uint32_t kCaptureMs = 100;
constexpr auto kIdleSleep = std::chrono::milliseconds(50);
// A receiver the runtime refused is asked for again after 500 ms, doubling up to 4 s.
constexpr util::Backoff kRetry{std::chrono::milliseconds(500), std::chrono::seconds(4)};
// How long a selection waits for the thread to say whether the receiver came.
constexpr auto kSelectWait = std::chrono::seconds(2);

// Accepts 1 to 8192. The upper limit keeps 4 * width at or below 32768 and the JPEG size bound
// within the int that tjAlloc takes.
bool in_range(int side) { return side >= 1 && side <= kPreviewMaxSide; }

// NaN is caught first because clamp would let it through and converting it to an integer is
// undefined. The fraction is cut off: 0.5 gives 16383.5, stored as 16383. Both 1.0 and 2.0 give
// 32767, and -1.0 gives -32767, so -32768 is not produced.
std::int16_t to_pcm(float x) {
  if (std::isnan(x)) return 0;
  const double scaled = std::clamp(static_cast<double>(x), -1.0, 1.0) * 32767.0;
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

// The format of a usable planar float frame.
std::optional<AudioFormat> fltp_format(const rt::AudioFrame& f) {
  if (!planar_view(f)) return std::nullopt;
  // A negative rate becomes 0. Capping the channels at 64 also makes the narrowing to 16 bits
  // lossless.
  return AudioFormat{static_cast<std::uint32_t>(std::max(f.sample_rate, 0)),
                     static_cast<std::uint16_t>(std::min(f.channels, kPreviewMaxChannels))};
}

// Returns an empty handle both for a name that c_text rejects and for a refusal by the runtime;
// open_current tells the two apart afterwards.
RecvHandle open_preview_receiver(const rt::Runtime& ndi, const std::string& source) {
  auto name = c_text(source);
  if (!name) return {};
  rt::RecvSettings settings;
  // The settings hold a raw pointer into `name`, which must therefore live until the create call
  // has returned.
  settings.source.ndi_name = name->c_str();
  settings.source.url_address = nullptr;
  // Asks for four-byte pixels, the only layouts preview_thread passes on to the encoder.
  settings.color_format = rt::ColorFormat::BgrxBgra;
  settings.bandwidth = rt::Bandwidth::Highest;
  settings.allow_video_fields = false;
  settings.receiver_name = "vestrel-preview";
  return RecvHandle(ndi, ndi.NDIlib_recv_create_v3(&settings));
}

// What the last video frame of acceptable size looked like. It outlives captures that bring no
// video, so the statistics keep their picture data, and it is dropped at each command.
struct Described {
  int width = 0;
  int height = 0;
  double fps = 0.0;
  std::string format;
  bool progressive = false;
};

// Needs a live receiver, since the counters are read from it. The source name goes into the record
// so that PreviewHandle::stats can recognise one made for an earlier selection.
PreviewStats build_stats(const rt::Runtime& ndi, rt::RecvInstance* receiver, const std::optional<std::string>& source,
                         const std::optional<Described>& described, const std::optional<AudioFormat>& format) {
  rt::FrameTotals total{};
  rt::FrameTotals dropped{};
  rt::QueueDepths queued{};
  ndi.NDIlib_recv_get_performance(receiver, &total, &dropped);
  ndi.NDIlib_recv_get_queue(receiver, &queued);
  PreviewStats s;
  s.source = source;
  if (described) {
    s.width = described->width;
    s.height = described->height;
    s.fps = described->fps;
    s.format = described->format;
    s.progressive = described->progressive;
  }
  s.frames_total = total.video;
  s.frames_dropped = dropped.video;
  s.queue_depth = queued.video;
  s.audio_frames_total = total.audio;
  s.audio_frames_dropped = dropped.audio;
  s.audio_queue_depth = queued.audio;
  s.metadata_frames_total = total.metadata;
  s.metadata_frames_dropped = dropped.metadata;
  s.metadata_queue_depth = queued.metadata;
  s.connected = ndi.NDIlib_recv_get_no_connections(receiver) > 0;
  s.has_video = described.has_value();
  s.audio_channels = format ? format->channels : 0;
  s.audio_sample_rate = format ? format->sample_rate : 0;
  return s;
}

}  // namespace

// For example 0x41524742 yields the bytes 42, 47, 52, 41 and so the text "BGRA".
std::string fourcc_text(rt::FourCC fourcc) {
  if (fourcc == 0) return "\xE2\x80\x94";
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const auto byte = static_cast<unsigned char>((fourcc >> (8 * i)) & 0xFF);
    text.push_back(byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '?');
  }
  return text;
}

// On an unusable frame `out` is left untouched. Otherwise it is resized to the exact length: 480
// samples of 2 channels take 480 * 2 * 2 = 1920 bytes, ordered by sample first and channel second.
std::optional<AudioFormat> pcm_from_fltp(const rt::AudioFrame& f, std::vector<std::uint8_t>& out) {
  const auto view = planar_view(f);
  if (!view) return std::nullopt;
  out.resize(view->samples * view->channels * 2);
  std::uint8_t* dst = out.data();
  for (std::size_t s = 0; s < view->samples; ++s) {
    for (std::size_t c = 0; c < view->channels; ++c) {
      // Going through the unsigned type keeps the bit pattern for splitting: -32767 becomes 0x8001
      // and is written as 01, 80.
      const auto v = static_cast<std::uint16_t>(to_pcm(view->at(c, s)));
      *dst++ = static_cast<std::uint8_t>(v & 0xFF);
      *dst++ = static_cast<std::uint8_t>(v >> 8);
    }
  }
  return fltp_format(f);
}

// ---- JPEG ----

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
  if (buffer_) tjFree(buffer_);
  if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

// The result points into the encoder's own buffer, so the caller copies it before encoding again.
// Nothing is returned when the compressor could not be created, the size is rejected, memory runs
// out or the compression fails.
std::optional<std::pair<const std::uint8_t*, std::size_t>> JpegEncoder::encode(const std::uint8_t* pixels, int width,
                                                                               int height, int pitch,
                                                                               rt::FourCC fourcc) {
  if (!handle_) return std::nullopt;
  // The largest size a JPEG of these dimensions can take. Allocating it beforehand is what allows
  // compression with reallocation turned off.
  const unsigned long need = tjBufSize(width, height, TJSAMP_420);
  if (need == static_cast<unsigned long>(-1)) return std::nullopt;
  // The buffer only grows: a smaller picture after a large one reuses the larger buffer.
  if (need > capacity_) {
    if (buffer_) tjFree(buffer_);
    buffer_ = tjAlloc(static_cast<int>(need));
    // A failed allocation records capacity 0, so the next call tries to allocate again instead of
    // writing through a null pointer.
    capacity_ = buffer_ ? need : 0;
    if (!buffer_) return std::nullopt;
  }
  unsigned long size = capacity_;
  const int format = fourcc == rt::fourcc::BGRA ? TJPF_BGRA : TJPF_BGRX;
  // TJFLAG_NOREALLOC keeps the library from replacing `buffer_`, which would make `capacity_`
  // wrong. `size` goes in as the room available and comes out as the length of the file.
  if (tjCompress2(static_cast<tjhandle>(handle_), pixels, width, pitch, height, format, &buffer_, &size, TJSAMP_420,
                  kPreviewJpegQuality, TJFLAG_NOREALLOC) != 0)
    return std::nullopt;
  return std::pair<const std::uint8_t*, std::size_t>(buffer_, size);
}

// Hands out a copy, so a reader can keep its image while the thread swaps in the next one.
std::optional<std::vector<std::uint8_t>> JpegSlot::get() const {
  std::lock_guard lock(mutex_);
  if (!present_) return std::nullopt;
  return image_;
}

// Only the buffers change hands under the lock, so a reader is not held up by the copying or
// encoding of an image.
void JpegSlot::put(std::vector<std::uint8_t>& image) {
  std::lock_guard lock(mutex_);
  image_.swap(image);
  present_ = true;
}

// Lowers the flag but keeps the bytes, so their capacity serves later images.
void JpegSlot::clear() {
  std::lock_guard lock(mutex_);
  present_ = false;
}

// ---- the thread ----

void preview_thread(const rt::Runtime& ndi, util::MpscReceiver<PreviewCmd> commands,
                    std::shared_ptr<PreviewShared> shared, util::Sender<AudioChunk> audio, SilenceLimit silence) {
  // The state from here on belongs to this thread alone and needs no lock; other threads see only
  // what is put into `shared` and sent to `audio`.
  RecvHandle receiver;
  std::optional<std::string> current;
  std::optional<Described> described;
  JpegEncoder encoder;
  std::vector<std::uint8_t> spare;  // the buffer the next JPEG is copied into
  CaptureWatch watch("vestrel-preview", "preview", "", std::move(silence));
  // A refused receiver of the current source: when to ask again, and how long after that.
  // The refusal of a selection is its caller's to tell (it is told, and says what it did); the
  // thread speaks once it asks again itself.
  bool refused = false;
  // Limits the warning to one per selection, however often the retry fails.
  bool warned = false;
  util::Backoff retry = kRetry;
  auto retry_at = std::chrono::steady_clock::time_point{};
  // Call only with `current` set. On a selection's first attempt `refused` is still false, so
  // neither log line is written; on a retry it is true, and the outcome is logged.
  auto open_current = [&] {
    receiver = open_preview_receiver(ndi, *current);
    const bool made = static_cast<bool>(receiver);
    if (!made && refused && !warned) {
      log::warn(kTarget, "NDI preview receiver cannot be created; retrying", {{"source", *current}});
      warned = true;
    } else if (made && refused) {
      log::info(kTarget, "NDI preview receiver created", {{"source", *current}});
    }
    // Must follow the log decisions above, which read the outcome of the previous attempt.
    refused = !made && c_text(*current).has_value();  // a name with a NUL byte is not retried
    if (made) {
      retry.reset();
    } else {
      retry_at = std::chrono::steady_clock::now() + retry.next();
    }
    return made;
  };

  for (;;) {
    // Checked before the commands, so a selection still queued at the stop is not carried out;
    // select() copes with the missing answer.
    if (shared->stop.load()) return;

    // Takes all waiting commands before the next capture, so the last one decides what is
    // received.
    while (auto cmd = commands.try_recv()) {
      // The old receiver goes before a new one is made, and the slots are emptied with it, so that
      // the old picture, record and audio format do not pass for the new source's.
      receiver.reset();
      shared->latest_jpeg.clear();
      shared->stats.set(std::nullopt);
      shared->audio_format.set(std::nullopt);
      described.reset();
      refused = false;
      warned = false;
      retry.reset();
      if (auto* select = std::get_if<PreviewSelect>(&*cmd)) {
        current = select->name;
        watch.retarget(select->name);
        const bool made = open_current();
        // Answers only after the attempt, so the caller learns its real outcome. The promise is
        // optional.
        if (select->created) select->created->set_value(made);
      } else {
        current.reset();
      }
    }

    // `refused` is true only while a source is selected, since every command clears it first; that
    // makes the use of `current` in open_current valid.
    if (!receiver && refused && std::chrono::steady_clock::now() >= retry_at) open_current();
    if (!receiver) {
      std::this_thread::sleep_for(kIdleSleep);
      continue;
    }

    rt::VideoFrame video;
    rt::AudioFrame frame;
    // Yields at most one frame, which has to go back to this same receiver. Nothing between here
    // and the two free calls may leave the loop turn early.
    const auto kind = ndi.NDIlib_recv_capture_v3(receiver.get(), &video, &frame, nullptr, kCaptureMs);
    if (kind == rt::FrameKind::Video) {
      if (in_range(video.width) && in_range(video.height)) {
        // Recorded even when the pixels cannot be encoded, so the statistics still describe the
        // video. A rate of 30000/1001 gives about 29.97, and a zero denominator gives 0.
        described = Described{video.width, video.height,
                              video.frame_rate_d == 0 ? 0.0
                                                      : static_cast<double>(video.frame_rate_n) /
                                                            static_cast<double>(video.frame_rate_d),
                              fourcc_text(video.fourcc), video.frame_format == rt::FrameFormat::Progressive};
        const bool rgb = video.fourcc == rt::fourcc::BGRA || video.fourcc == rt::fourcc::BGRX;
        // A stride of 0 is taken as tightly packed rows. Otherwise a row must hold all its pixels:
        // 1920 wide needs at least 7680 bytes, and a negative stride is turned down.
        const bool stride_ok = video.line_stride == 0 ||
                               static_cast<std::int64_t>(video.line_stride) >= 4 * static_cast<std::int64_t>(video.width);
        if (rgb && stride_ok && video.data) {
          const int pitch = video.line_stride > 0 ? video.line_stride : 4 * video.width;
          if (auto jpeg = encoder.encode(video.data, video.width, video.height, pitch, video.fourcc)) {
            // Copied because the next encode overwrites the encoder's buffer. After the put,
            // `spare` holds the image it replaced.
            spare.assign(jpeg->first, jpeg->first + jpeg->second);
            shared->latest_jpeg.put(spare);
            shared->encoded.fetch_add(1, std::memory_order_relaxed);
          }
        }
      }
      ndi.NDIlib_recv_free_video_v2(receiver.get(), &video);
    } else if (kind == rt::FrameKind::Audio) {
      if (auto format = fltp_format(frame)) {
        shared->audio_format.set(format);
        // Without listeners the conversion is skipped, while the audio format above is still kept
        // current.
        if (audio.receiver_count() > 0) {
          // A new buffer for each chunk, since listeners may still hold earlier ones.
          auto chunk = std::make_shared<std::vector<std::uint8_t>>();
          pcm_from_fltp(frame, *chunk);
          audio.send(std::move(chunk));
        }
      }
      ndi.NDIlib_recv_free_audio_v3(receiver.get(), &frame);
    }

    // Runs after captures without a frame too, so the connection state and counters stay fresh
    // while the source is silent.
    shared->stats.set(build_stats(ndi, receiver.get(), current, described, shared->audio_format.get()));
    if (const auto wait = watch.after(kind); wait.count() > 0) pause_unless(shared->stop, wait);
  }
}

// ---- the handle ----

PreviewHandle::PreviewHandle(util::MpscSender<PreviewCmd> tx, std::shared_ptr<PreviewShared> shared,
                             util::Sender<AudioChunk> audio)
    : cmd_tx_(std::move(tx)), shared_(std::move(shared)), audio_tx_(std::move(audio)) {}

// `ndi` is captured by reference and must outlive the thread. If the thread cannot be started, the
// handle is destroyed with no thread to join.
std::expected<std::unique_ptr<PreviewHandle>, std::string> PreviewHandle::start(const rt::Runtime& ndi,
                                                                                SilenceLimit silence) {
  auto [tx, rx] = util::mpsc_channel<PreviewCmd>();
  auto shared = std::make_shared<PreviewShared>();
  util::Sender<AudioChunk> audio(kPreviewAudioChunks);
  std::unique_ptr<PreviewHandle> handle(new PreviewHandle(std::move(tx), shared, audio));
  // The stop token is ignored: the body ends only through `shared->stop`, which is why the
  // destructor calls shutdown() rather than leave it to the jthread.
  auto thread = spawn_named("ndi-preview", [&ndi, rx = std::move(rx), shared, audio, silence = std::move(silence)](
                                               std::stop_token) mutable {
    preview_thread(ndi, std::move(rx), std::move(shared), std::move(audio), std::move(silence));
  });
  if (!thread) return std::unexpected(thread.error());
  handle->thread_ = std::move(*thread);
  return handle;
}

PreviewHandle::~PreviewHandle() { shutdown(); }

// The selection is recorded before the command is sent, so source() names it at once, even if the
// receiver is then refused.
bool PreviewHandle::select(std::string_view source) {
  selected_.set(std::string(source));
  shared_->stats.set(std::nullopt);
  auto created = std::make_shared<std::promise<bool>>();
  auto told = created->get_future();
  // Moving the promise leaves the command as its only owner. If the command is destroyed
  // unhandled, the future becomes ready with a broken promise and the wait ends early.
  cmd_tx_.send(PreviewSelect{std::string(source), std::move(created)});
  // A thread that is gone or slow to answer is not a refusal.
  if (told.wait_for(kSelectWait) != std::future_status::ready) return true;
  try {
    return told.get();
  } catch (const std::future_error&) {
    return true;  // the thread ended without handling it
  }
}

// Does not wait. source() and stats() are empty at once, while the picture and the audio format go
// when the thread handles the command.
void PreviewHandle::stop_preview() {
  selected_.set(std::nullopt);
  shared_->stats.set(std::nullopt);
  cmd_tx_.send(PreviewStop{});
}

std::optional<std::string> PreviewHandle::source() const { return selected_.get(); }

std::optional<PreviewStats> PreviewHandle::stats() const {
  auto selected = source();
  if (!selected) return std::nullopt;
  // The thread may still write a record for the old source after select() emptied the slot, hence
  // the comparison of names.
  auto stats = shared_->stats.get();
  // A record the thread made for an earlier selection is not this source's.
  if (!stats || stats->source != selected) return std::nullopt;
  return stats;
}

// The flag is set before the join, which would otherwise not return. The thread object is taken
// out under the lock and joined outside it, so only one caller joins; another one at the same time
// returns without waiting.
void PreviewHandle::shutdown() {
  shared_->stop.store(true);
  cmd_tx_.send(PreviewStop{});
  std::optional<std::jthread> thread;
  {
    std::lock_guard lock(thread_mutex_);
    thread.swap(thread_);
  }
  if (thread && thread->joinable()) thread->join();
}

// ---- engine operations ----

NdiResult<> RealBackend::preview_select(std::string_view source) {
  // Even when this reports an error the selection stands, and the thread may still get its
  // receiver on a later retry.
  if (!preview_->select(source)) {
    return std::unexpected(NdiError::runtime("recv create failed for preview source " + util::quoted(source)));
  }
  return {};
}
// These calls use `preview_` unchecked: create() returns an engine only after the preview has
// started.
void RealBackend::preview_stop() { preview_->stop_preview(); }
std::optional<std::string> RealBackend::preview_source() { return preview_->source(); }
std::optional<std::vector<std::uint8_t>> RealBackend::preview_jpeg() { return preview_->jpeg(); }
std::optional<PreviewStats> RealBackend::preview_stats() { return preview_->stats(); }
util::Receiver<AudioChunk> RealBackend::preview_audio() { return preview_->audio(); }
std::optional<AudioFormat> RealBackend::preview_audio_format() { return preview_->audio_format(); }

}  // namespace vestrel::ndi::real
