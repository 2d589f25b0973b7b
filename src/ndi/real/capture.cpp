// The back-off and the reports of a capturing loop.
#include "ndi/real/capture.hpp"

#include "ndi/real/log_target.hpp"
#include "util/log.hpp"

namespace vestrel::ndi::real {

namespace {

// `error` this many times in a row, with no frame between, is a lost source rather than a blip.
constexpr std::uint32_t kErrorsBeforeWarn = 3;

// The value comes from the runtime library and may be a number outside the enumerators; such a
// value matches no case and reaches the final return.
bool known(rt::FrameKind kind) {
  switch (kind) {
    case rt::FrameKind::None:
    case rt::FrameKind::Video:
    case rt::FrameKind::Audio:
    case rt::FrameKind::Metadata:
    case rt::FrameKind::Error:
    case rt::FrameKind::StatusChange:
    case rt::FrameKind::SourceChange: return true;
  }
  return false;
}

}  // namespace

CaptureWatch::CaptureWatch(std::string receiver, std::string output, std::string source, SilenceLimit silence)
    : receiver_(std::move(receiver)), output_(std::move(output)), source_(std::move(source)), silence_(std::move(silence)) {}

// The silence clock restarts, so the new source gets the full limit before it is reported.
// `warned_unknown_` is kept: an unknown result is logged once in the life of the watch.
void CaptureWatch::retarget(std::string source) {
  source_ = std::move(source);
  errors_ = 0;
  pause_.reset();
  warned_ = false;
  last_frame_ = Clock::now();
  silent_warned_ = false;
}

std::chrono::milliseconds CaptureWatch::after(rt::FrameKind kind, Clock::time_point now) {
  switch (kind) {
    case rt::FrameKind::Video:
    case rt::FrameKind::Audio:
    case rt::FrameKind::Metadata:
      // The return is logged only if the loss was, so short blips leave no lines.
      if (warned_)
        log::info(kTarget, "NDI receiver has its source again",
                  {{"receiver", receiver_}, {"output", output_}, {"source", source_}});
      if (silent_warned_)
        log::info(kTarget, "NDI receiver's source is sending again",
                  {{"receiver", receiver_}, {"output", output_}, {"source", source_}});
      errors_ = 0;
      pause_.reset();
      warned_ = false;
      silent_warned_ = false;
      last_frame_ = now;
      return std::chrono::milliseconds(0);
    case rt::FrameKind::None:
      // A source that stops sending without an error: its receiver only ever times out.
      if (silence_ && !silent_warned_ && !warned_) {
        // Read again at each time-out because the limit may change while the receiver runs. The
        // comparison is strict: with a limit of 500, a silence of 500 ms is not reported and one
        // of 501 ms is. A loss already reported suppresses this second warning.
        const auto limit = std::chrono::milliseconds(silence_->load(std::memory_order_relaxed));
        if (now - last_frame_ > limit) {
          silent_warned_ = true;
          log::warn(kTarget, "NDI receiver's source is silent",
                    {{"receiver", receiver_}, {"output", output_}, {"source", source_}, {"dead_ms", limit.count()}});
        }
      }
      // The capture waited its time-out already.
      pause_.reset();
      // The error count is not cleared here: errors with time-outs between them still add up, and
      // only a frame or a new source resets it.
      return std::chrono::milliseconds(0);
    default: break;
  }
  if (kind == rt::FrameKind::Error) {
    // Errors one and two only lengthen the wait, the third is logged, and the fourth is not, as
    // `warned_` is then set.
    if (++errors_ >= kErrorsBeforeWarn && !warned_) {
      warned_ = true;
      log::warn(kTarget, "NDI receiver lost its source",
                {{"receiver", receiver_}, {"output", output_}, {"source", source_}});
    }
  } else if (!known(kind) && !warned_unknown_) {
    warned_unknown_ = true;
    log::warn(kTarget, "NDI receiver returned an unknown capture result",
              {{"receiver", receiver_}, {"output", output_}, {"source", source_}, {"result", static_cast<int>(kind)}});
  }
  // Status and source changes reach this line without a log entry; they return at once too, so
  // they need the same wait.
  return pause_.next();
}

}  // namespace vestrel::ndi::real
