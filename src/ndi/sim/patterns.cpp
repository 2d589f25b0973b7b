// Test patterns of the simulated sources (bars, moving, black, frozen pictures; tone and
// silence), and the sources and failures that VESTREL_SIM_SOURCES and VESTREL_SIM_FAIL ask for.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <unordered_set>

#include <fmt/format.h>

#include "util/log.hpp"
#include "ndi/sim/model.hpp"
#include "util/quoted.hpp"

namespace vestrel::ndi::sim {

namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

// BT.709, limited range.
std::uint8_t luma(Rgb c) {
  // The offset and weights map 0..255 onto 16..235: black gives 16, and full white 16 + 0.8588 *
  // 255, which rounds to 235.
  double y = 16.0 + (0.1826 * c.r + 0.6142 * c.g + 0.0620 * c.b);
  return static_cast<std::uint8_t>(std::lround(std::clamp(y, 0.0, 255.0)));
}
std::uint8_t chroma_u(Rgb c) {
  // The weights sum to zero, here and in chroma_v, so a grey lands on the neutral 128.
  double u = 128.0 + (-0.1006 * c.r - 0.3386 * c.g + 0.4392 * c.b);
  return static_cast<std::uint8_t>(std::lround(std::clamp(u, 0.0, 255.0)));
}
std::uint8_t chroma_v(Rgb c) {
  double v = 128.0 + (0.4392 * c.r - 0.3989 * c.g - 0.0403 * c.b);
  return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
}

// Lines are packed: 64 pixels take 256 bytes in BGRX, 128 in UYVY and 64 in NV12. An unknown
// format counts as 4 bytes per pixel, which is also how paint writes it.
int line_stride(rt::FourCC fourcc, int width) {
  int bpp = first_plane_bytes_per_pixel(fourcc);
  return width * (bpp == 0 ? 4 : bpp);
}

// Paints the rectangle [x0, x1) x [y0, y1) in one colour, in the frame's own layout.
void paint(Bytes& bytes, rt::FourCC fourcc, int width, int height, int x0, int y0, int x1, int y1, Rgb c) {
  using namespace rt::fourcc;
  // Clipping lets callers pass a rectangle that runs over the edge: a bar from 60 to 68 in a 64
  // pixel picture paints columns 60 to 63. x0 must not exceed x1, because the memset lengths below
  // are x1 - x0.
  x0 = std::clamp(x0, 0, width);
  x1 = std::clamp(x1, 0, width);
  y0 = std::clamp(y0, 0, height);
  y1 = std::clamp(y1, 0, height);
  const int stride = line_stride(fourcc, width);
  auto* d = bytes.data();
  if (fourcc == UYVY || fourcc == UYVA) {
    // Two neighbouring pixels share one U and one V, so painting works in whole pairs: a start of
    // 5 moves back to 4. The stride test in the loop stops a pair that would run past the end of
    // its line.
    x0 &= ~1;
    const std::uint8_t y = luma(c), u = chroma_u(c), v = chroma_v(c);
    for (int row = y0; row < y1; ++row) {
      auto* p = d + static_cast<std::size_t>(row) * stride;
      for (int x = x0; x < x1 && x * 2 + 3 < stride; x += 2) {
        p[x * 2] = u;
        p[x * 2 + 1] = y;
        p[x * 2 + 2] = v;
        p[x * 2 + 3] = y;
      }
    }
    if (fourcc == UYVA) {
      // The alpha plane follows the whole UYVY plane with one byte per pixel, so its rows are
      // `width` bytes apart, not `stride`.
      auto* alpha = d + static_cast<std::size_t>(stride) * height;
      for (int row = y0; row < y1; ++row) std::memset(alpha + static_cast<std::size_t>(row) * width + x0, 0xFF, x1 - x0);
    }
    return;
  }
  if (fourcc == NV12 || fourcc == I420) {
    const std::uint8_t y = luma(c);
    for (int row = y0; row < y1; ++row) std::memset(d + static_cast<std::size_t>(row) * stride + x0, y, x1 - x0);
    // Chroma planes stay neutral: the planar formats only need a plausible picture.
    return;
  }
  const bool rgb_order = fourcc == RGBA || fourcc == RGBX;
  for (int row = y0; row < y1; ++row) {
    auto* p = d + static_cast<std::size_t>(row) * stride;
    for (int x = x0; x < x1; ++x) {
      p[x * 4 + 0] = rgb_order ? c.r : c.b;
      p[x * 4 + 1] = c.g;
      p[x * 4 + 2] = rgb_order ? c.b : c.r;
      p[x * 4 + 3] = 0xFF;
    }
  }
}

Bytes blank(rt::FourCC fourcc, int width, int height) {
  Bytes b(video_size(fourcc, width, height, line_stride(fourcc, width)), 0);
  if (fourcc == rt::fourcc::NV12 || fourcc == rt::fourcc::I420) {
    // The stride of these formats equals the width, so the first width * height bytes are luma and
    // the rest is chroma, which would tint the picture if left at zero.
    std::size_t luma_bytes = static_cast<std::size_t>(width) * height;
    std::memset(b.data() + luma_bytes, 128, b.size() - luma_bytes);
  }
  return b;
}

Bytes solid(rt::FourCC fourcc, int width, int height, Rgb c) {
  Bytes b = blank(fourcc, width, height);
  paint(b, fourcc, width, height, 0, 0, width, height, c);
  return b;
}

Bytes bars(rt::FourCC fourcc, int width, int height) {
  static constexpr Rgb colours[] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                    {191, 0, 191},   {191, 0, 0},   {0, 0, 191}};
  Bytes b = blank(fourcc, width, height);
  // Each edge is computed from the full width, so neighbouring bars meet without a gap: width 64
  // gives 0, 9, 18, 27, 36, 45, 54, 64. In UYVY an odd edge falls inside a pixel pair, which goes
  // to the bar painted later, the right one.
  for (int i = 0; i < 7; ++i) paint(b, fourcc, width, height, width * i / 7, 0, width * (i + 1) / 7, height, colours[i]);
  paint(b, fourcc, width, height, 0, height * 7 / 8, width, height, Rgb{16, 16, 16});
  return b;
}

constexpr Rgb kGrey{96, 96, 96};
constexpr Rgb kWhite{235, 235, 235};

}  // namespace

Video solid_video(int width, int height, rt::FourCC fourcc, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  Video v;
  v.width = width;
  v.height = height;
  v.fourcc = fourcc;
  v.line_stride = line_stride(fourcc, width);
  v.data = std::make_shared<Bytes>(solid(fourcc, width, height, Rgb{r, g, b}));
  return v;
}

// Returns a private copy of `still` to draw on, so that frames already handed out do not change.
// next_video calls it with gen_mutex held and `still` built. It reuses a buffer that an earlier
// frame gave back, if one of the right size is on top of the list, which spares an allocation.
std::shared_ptr<Bytes> SourceState::copy_of_still() {
  constexpr std::size_t kKept = 4;
  std::unique_ptr<Bytes> b;
  {
    std::lock_guard lock(recycled->mutex);
    if (!recycled->free.empty()) {
      b = std::move(recycled->free.back());
      recycled->free.pop_back();
    }
  }
  if (b && b->size() == still->size()) {
    std::copy(still->begin(), still->end(), b->begin());
  } else {
    b = std::make_unique<Bytes>(*still);
  }
  // The deleter runs when the last holder lets go of the frame. It puts the buffer on the list
  // unless a pause has turned `keep` off or four are already there. `owned` is declared before the
  // lock, so a buffer that is not kept is freed after the lock is released.
  return std::shared_ptr<Bytes>(b.release(), [list = recycled](Bytes* gone) {
    std::unique_ptr<Bytes> owned(gone);
    std::lock_guard lock(list->mutex);
    if (list->keep && list->free.size() < kKept) list->free.push_back(std::move(owned));
  });
}

Video SourceState::next_video() {
  const auto& vs = spec.video;
  // Held to the end, because resume moves `video_index` and release_pictures takes `still` away
  // under the same mutex.
  std::lock_guard lock(gen_mutex);
  const std::uint64_t index = video_index++;
  Video v;
  v.width = vs.width;
  v.height = vs.height;
  v.fourcc = vs.fourcc;
  v.frame_rate_n = vs.frame_rate_n;
  v.frame_rate_d = vs.frame_rate_d;
  v.line_stride = line_stride(vs.fourcc, vs.width);
  // In units of 100 ns, computed from the index instead of by adding up periods, so that rounding
  // does not accumulate: at 30/1 frame 1 is 333333 and frame 3 exactly 1000000.
  if (vs.frame_rate_n > 0)
    v.timecode = static_cast<std::int64_t>(index) * 10'000'000LL * vs.frame_rate_d / vs.frame_rate_n;
  v.timestamp = v.timecode;
  const int w = vs.width, h = vs.height;
  switch (vs.pattern) {
    case VideoPattern::Black:
      // Built on first need, and again after release_pictures has taken it.
      if (!still) still = std::make_shared<Bytes>(solid(vs.fourcc, w, h, Rgb{0, 0, 0}));
      v.data = still;
      break;
    case VideoPattern::Frozen:
      if (!still) {
        Bytes b = solid(vs.fourcc, w, h, kGrey);
        paint(b, vs.fourcc, w, h, 0, 0, std::max(w / 8, 2), h, kWhite);
        still = std::make_shared<Bytes>(std::move(b));
      }
      v.data = still;
      break;
    case VideoPattern::Bars: {
      if (!still) still = std::make_shared<Bytes>(bars(vs.fourcc, w, h));
      // A box moving along the bottom strip, so that the picture is alive.
      auto b = copy_of_still();
      int box = std::max(h / 8, 2);
      // At 64x36 the box is 4 wide and x runs 0, 4, up to 56, then back to 0, so the box stays
      // inside the picture. The lower bound of 1 avoids a remainder by zero when the picture is no
      // wider than the box.
      int x = static_cast<int>((index * 4) % static_cast<std::uint64_t>(std::max(w - box, 1)));
      paint(*b, vs.fourcc, w, h, x, h - box, x + box, h, kWhite);
      v.data = std::move(b);
      break;
    }
    case VideoPattern::Moving:
    // tick skips video for None, but a direct call still gets the moving picture.
    case VideoPattern::None: {
      if (!still) still = std::make_shared<Bytes>(solid(vs.fourcc, w, h, kGrey));
      auto b = copy_of_still();
      int bar = std::max(w / 8, 2);
      // The bar wraps at the width, after 16 frames at 64 pixels, and paint clips it at the right
      // edge. The counter byte is written after the bar, which would overwrite it at x = 0.
      int x = static_cast<int>((index * 4) % static_cast<std::uint64_t>(std::max(w, 1)));
      paint(*b, vs.fourcc, w, h, x, 0, x + bar, h, kWhite);
      // The first byte counts frames, so that no two neighbouring frames look alike.
      if (!b->empty()) (*b)[0] = static_cast<std::uint8_t>(index & 0xFF);
      v.data = std::move(b);
      break;
    }
  }
  return v;
}

// At 48000 Hz a video rate of 30/1 gives 1600 samples, 30000/1001 gives 1602 (1601.6 rounded) and
// no video gives 960. The floor of 1 keeps pace_period above zero at sample rates below 50.
int SourceState::audio_samples_per_frame() const {
  const auto& as = spec.audio;
  if (as.samples_per_frame > 0) return as.samples_per_frame;
  const auto& vs = spec.video;
  if (vs.pattern != VideoPattern::None && vs.frame_rate_n > 0 && vs.frame_rate_d > 0)
    return static_cast<int>(std::lround(static_cast<double>(as.sample_rate) * vs.frame_rate_d / vs.frame_rate_n));
  return std::max(as.sample_rate / 50, 1);
}

Audio SourceState::next_audio() {
  const auto& as = spec.audio;
  const int n = audio_samples_per_frame();
  std::lock_guard lock(gen_mutex);
  // Counted in samples since the source began. Timecode and tone phase both come from it, so they
  // stay in step when resume moves it forward.
  const std::uint64_t start = audio_position;
  audio_position += static_cast<std::uint64_t>(n);
  Audio a;
  a.sample_rate = as.sample_rate;
  a.channels = as.channels;
  a.samples = n;
  a.channel_stride = n * 4;
  if (as.sample_rate > 0) a.timecode = static_cast<std::int64_t>(start * 10'000'000ULL / static_cast<std::uint64_t>(as.sample_rate));
  a.timestamp = a.timecode;
  // Zero bytes read as 0.0f, so silence needs no further work.
  auto bytes = std::make_shared<Bytes>(audio_size(as.channels, n, a.channel_stride), 0);
  if (as.pattern == AudioPattern::Tone && as.sample_rate > 0) {
    const double step = 2.0 * std::numbers::pi * as.frequency / as.sample_rate;
    for (int s = 0; s < n; ++s) {
      // The phase counts from `start`, not from the frame's own first sample, so the wave joins up
      // between frames. A 1000 Hz tone at 48000 Hz repeats every 48 samples.
      float x = static_cast<float>(as.level * std::sin(step * static_cast<double>(start + s)));
      for (int c = 0; c < as.channels; ++c)
        std::memcpy(bytes->data() + static_cast<std::size_t>(c) * a.channel_stride + s * 4, &x, 4);
    }
  }
  a.data = std::move(bytes);
  return a;
}

// ---- VESTREL_SIM_SOURCES ----

namespace {

std::string_view trim_blank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Blank items are skipped, so a trailing comma does no harm. The first invalid item discards the
// whole list, including the valid items before it.
std::expected<std::vector<SourceSpec>, std::string> parse_source_list(std::string_view text) {
  std::vector<SourceSpec> out;
  std::unordered_set<std::string_view> seen;  // the first item of a name counts
  std::string_view rest = text;
  while (true) {
    auto comma = rest.find(',');
    auto item = trim_blank(rest.substr(0, comma));
    if (!item.empty()) {
      // The last '=' divides, so a name may contain one: "A=B=tone" names "A=B". Without any '='
      // the name stays empty and the item is rejected below.
      auto eq = item.rfind('=');
      auto name = eq == std::string_view::npos ? std::string_view{} : trim_blank(item.substr(0, eq));
      std::string p = eq == std::string_view::npos ? std::string{} : lower_ascii(trim_blank(item.substr(eq + 1)));
      SourceSpec spec;
      spec.name = std::string(name);
      spec.video = VideoSpec{VideoPattern::None, rt::fourcc::BGRX, 1280, 720, 30, 1};
      // The default pattern is Tone, so bars, moving and frozen come with a tone.
      spec.audio = AudioSpec{};
      bool known = true;
      if (p == "bars") spec.video.pattern = VideoPattern::Bars;
      else if (p == "moving") spec.video.pattern = VideoPattern::Moving;
      else if (p == "frozen") spec.video.pattern = VideoPattern::Frozen;
      else if (p == "black") {
        spec.video.pattern = VideoPattern::Black;
        spec.audio.pattern = AudioPattern::Silence;
      } else if (p == "tone") {
        spec.audio.pattern = AudioPattern::Tone;
      } else if (p == "silence") {
        spec.audio.pattern = AudioPattern::Silence;
      } else {
        known = false;
      }
      if (name.empty() || !known)
        return std::unexpected(fmt::format("invalid item {}: expected NAME=bars|moving|black|frozen|tone|silence",
                                           util::quoted(item)));
      if (seen.insert(name).second) out.push_back(std::move(spec));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::expected<std::vector<FailSpec>, std::string> parse_fail_list(std::string_view text) {
  static constexpr std::pair<std::string_view, Fail> kCalls[] = {
      {"send_create", Fail::SendCreate},       {"recv_create", Fail::RecvCreate},
      {"routing_create", Fail::RoutingCreate}, {"routing_change", Fail::RoutingChange},
      {"routing_clear", Fail::RoutingClear},
  };
  std::vector<FailSpec> out;
  std::string_view rest = text;
  while (true) {
    auto comma = rest.find(',');
    auto item = trim_blank(rest.substr(0, comma));
    if (!item.empty()) {
      // The first '=' divides here, since no call name contains one; a later '=' belongs to the
      // name.
      auto eq = item.find('=');
      auto call = eq == std::string_view::npos ? item : trim_blank(item.substr(0, eq));
      auto name = eq == std::string_view::npos ? std::string_view{} : trim_blank(item.substr(eq + 1));
      auto known = std::find_if(std::begin(kCalls), std::end(kCalls), [&](const auto& c) { return c.first == call; });
      if (known == std::end(kCalls) || name.empty())
        return std::unexpected(fmt::format(
            "invalid item {}: expected CALL=NAME, CALL one of send_create, recv_create, routing_create, "
            "routing_change, routing_clear",
            util::quoted(item)));
      out.push_back({known->second, std::string(name)});
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

namespace {

void fail_from_env() {
  const char* value = std::getenv("VESTREL_SIM_FAIL");
  if (!value || !*value) return;
  auto specs = parse_fail_list(value);
  if (!specs) {
    log::warn("vestrel::ndi::sim", "VESTREL_SIM_FAIL ignored", {{"error", specs.error()}});
    return;
  }
  for (auto& spec : *specs) network().fail(spec.call, -1, spec.name);
  log::info("vestrel::ndi::sim", "simulated NDI calls set to fail", {{"items", value}});
}

}  // namespace

// Failures are set before any source is added, and an invalid list in one variable does not stop
// the other from taking effect.
void seed_from_env() {
  fail_from_env();
  const char* value = std::getenv("VESTREL_SIM_SOURCES");
  if (!value || !*value) return;
  auto specs = parse_source_list(value);
  if (!specs) {
    log::warn("vestrel::ndi::sim", "VESTREL_SIM_SOURCES ignored", {{"error", specs.error()}});
    return;
  }
  auto& net = network();
  for (auto& spec : *specs) {
    if (net.source(spec.name)) continue;
    // Copied because the spec is moved into add_source before the name is logged.
    auto name = spec.name;
    auto src = net.add_source(std::move(spec));
    src.start_pacing();
    log::info("vestrel::ndi::sim", "simulated NDI source started", {{"name", name}});
  }
}

}  // namespace vestrel::ndi::sim
