// SW-P-08: the codec (deframer, framer, request decoding, answers, tally dump, pushed
// crosspoint messages) and its place in the control-protocol TCP frame.
#include "control/swp08/codec.hpp"

#include "control/frame.hpp"
#include "util/log.hpp"

namespace vestrel::swp08 {

namespace {

constexpr std::string_view kTarget = "vestrel::swp08";
constexpr std::size_t kDumpBlock = 120;

std::uint8_t at(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

// Normal-form numbers: three multiplier bits of 128 each, the number byte taken whole.
std::size_t normal_dest(std::string_view f) { return ((at(f, 2) >> 4) & 7) * 128 + at(f, 3); }
std::size_t normal_source(std::string_view f) { return (at(f, 2) & 7) * 128 + at(f, 4); }
std::size_t word(std::string_view f, std::size_t i) { return at(f, i) * 256 + at(f, i + 1); }

std::uint8_t lo(std::size_t n) { return static_cast<std::uint8_t>(n & 0xFF); }
std::uint8_t hi(std::size_t n) { return static_cast<std::uint8_t>((n >> 8) & 0xFF); }

std::size_t source_of(const std::vector<std::pair<std::size_t, std::optional<std::size_t>>>& routing, std::size_t d) {
  if (d >= routing.size() || !routing[d].second) return 0;
  return *routing[d].second;
}

}  // namespace

Deframed parse_frames(std::string_view b) {
  Deframed out;
  const std::size_t L = b.size();
  std::size_t p = 0;
  for (;;) {
    if (p >= L) {
      out.consumed = p;
      return out;
    }
    std::size_t i = b.find(static_cast<char>(DLE), p);
    if (i == std::string_view::npos) {
      out.consumed = L;
      return out;
    }
    if (i + 1 == L) {
      out.consumed = i;
      return out;
    }
    const std::uint8_t next = at(b, i + 1);
    if (next == ACK || next == NAK || next == DLE) {
      p = i + 2;
      continue;
    }
    if (next != STX) {
      p = i + 1;
      continue;
    }
    Bytes payload;
    std::size_t j = i + 2;
    for (;;) {
      if (j >= L || (at(b, j) == DLE && j + 1 == L)) {
        out.consumed = i;  // the unfinished frame waits for the next read from its DLE STX
        return out;
      }
      if (at(b, j) != DLE) {
        payload.push_back(b[j]);
        ++j;
        continue;
      }
      const std::uint8_t after = at(b, j + 1);
      if (after == DLE) {
        payload.push_back(static_cast<char>(DLE));
        j += 2;
        continue;
      }
      if (after == ETX) {
        if (!payload.empty()) out.frames.push_back(std::move(payload));
        p = j + 2;
      } else {
        p = j;  // scanning resumes at this DLE, which may start a new frame
      }
      break;
    }
  }
}

Bytes frame(std::uint8_t command, std::span<const std::uint8_t> data) {
  std::string body;
  body.reserve(data.size() + 3);
  body.push_back(static_cast<char>(command));
  for (auto d : data) body.push_back(static_cast<char>(d));
  body.push_back(static_cast<char>((data.size() + 1) & 0xFF));
  unsigned sum = 0;
  for (char c : body) sum += static_cast<std::uint8_t>(c);
  body.push_back(static_cast<char>((256 - sum % 256) % 256));

  Bytes out;
  out.reserve(body.size() * 2 + 4);
  out.push_back(static_cast<char>(DLE));
  out.push_back(static_cast<char>(STX));
  for (char c : body) {
    out.push_back(c);
    if (static_cast<std::uint8_t>(c) == DLE) out.push_back(c);
  }
  out.push_back(static_cast<char>(DLE));
  out.push_back(static_cast<char>(ETX));
  return out;
}

Bytes ack() { return Bytes{static_cast<char>(DLE), static_cast<char>(ACK)}; }
Bytes nak() { return Bytes{static_cast<char>(DLE), static_cast<char>(NAK)}; }

Request decode(std::string_view f) {
  const std::size_t N = f.size();
  if (N < 3 || at(f, N - 2) != N - 2) return {};
  unsigned sum = 0;
  for (char c : f) sum += static_cast<std::uint8_t>(c);
  if (sum % 256 != 0) return {};
  using K = Request::Kind;
  switch (at(f, 0)) {
    case 0x01:
      if (N >= 6) return {K::Interrogate, false, normal_dest(f), 0};
      break;
    case 0x02:
      if (N >= 7) return {K::Connect, false, normal_dest(f), normal_source(f)};
      break;
    case 0x15: return {K::TallyDump, false, 0, 0};
    case 0x81:
      if (N >= 7) return {K::Interrogate, true, word(f, 3), 0};
      break;
    case 0x82:
      if (N >= 9) return {K::Connect, true, word(f, 3), word(f, 5)};
      break;
    case 0x95: return {K::TallyDump, true, 0, 0};
    default: break;
  }
  return {K::Ignored, false, 0, 0};
}

Bytes crosspoint_message(std::uint8_t normal_command, std::size_t d, std::size_t s) {
  if (d < 1024 && s < 1024) {
    return frame(normal_command, {0x00, static_cast<std::uint8_t>(((d / 128) % 8) * 16 + (s / 128) % 8),
                                  static_cast<std::uint8_t>(d % 128), static_cast<std::uint8_t>(s % 128)});
  }
  return frame(normal_command | 0x80, {0x00, 0x00, hi(d), lo(d), hi(s), lo(s)});
}

std::vector<Bytes> tally_dump_messages(std::span<const std::uint16_t> sources, bool extended) {
  std::vector<Bytes> out;
  const std::size_t total = sources.size();
  std::size_t first = 0;
  do {
    const std::size_t k = std::min(kDumpBlock, total - first);
    std::vector<std::uint8_t> data;
    data.reserve(5 + 2 * k);
    data.push_back(0x00);
    if (extended) data.push_back(0x00);
    data.push_back(static_cast<std::uint8_t>(k));
    data.push_back(hi(first));
    data.push_back(lo(first));
    for (std::size_t i = first; i < first + k; ++i) {
      data.push_back(hi(sources[i]));
      data.push_back(lo(sources[i]));
    }
    out.push_back(frame(extended ? 0x97 : 0x17, data));
    first += k;
  } while (first < total);
  return out;
}

std::vector<Bytes> tally_dump(const ControlContext& ctx, bool extended) {
  const std::size_t total = ctx.dest_names().size();
  std::vector<std::uint16_t> table(total, 0);
  for (const auto& [d, slot] : ctx.routing()) {
    if (d < total) table[d] = slot ? static_cast<std::uint16_t>(*slot & 0xFFFF) : 0;
  }
  return tally_dump_messages(table, extended);
}

std::vector<Bytes> handle_frame(const ControlContext& ctx, std::string_view f) {
  const Request req = decode(f);
  using K = Request::Kind;
  if (req.kind == K::Invalid) return {nak()};
  std::vector<Bytes> out{ack()};
  switch (req.kind) {
    case K::Interrogate: {
      const std::size_t s = source_of(ctx.routing(), req.dest);
      if (req.extended) {
        out.push_back(frame(0x83, {0x00, 0x00, hi(req.dest), lo(req.dest), hi(s), lo(s)}));
      } else {
        // A number that does not fit the normal form is answered in the extended form, as the
        // pushed crosspoint messages are, rather than cut to 10 bits.
        out.push_back(crosspoint_message(0x03, req.dest, s));
      }
      break;
    }
    case K::Connect:
      if (auto r = ctx.apply_route(req.dest, req.source); !r) {
        log::debug(kTarget, req.extended ? "SW-P-08 ext connect not applied" : "SW-P-08 connect not applied",
                   {{"e", r.error().debug()}, {"dest", req.dest}, {"src", req.source}});
      }
      break;
    case K::TallyDump: {
      auto dump = tally_dump(ctx, req.extended);
      std::move(dump.begin(), dump.end(), std::back_inserter(out));
      break;
    }
    default: break;
  }
  return out;
}

std::optional<Bytes> routed_message(const ControlContext& ctx, std::string_view dest,
                                    const std::optional<std::string>& source) {
  auto d = ctx.dest_index(dest);
  if (!d) return std::nullopt;
  std::size_t s = 0;
  if (source) s = ctx.number_source(*source).value_or(0);
  return crosspoint_message(0x04, *d, s);
}

Bytes routing_state(const ControlContext& ctx) {
  Bytes out;
  for (const auto& [d, slot] : ctx.routing()) out += crosspoint_message(0x04, d, slot.value_or(0));
  return out;
}

namespace {

struct Protocol {
  static const control_server::Texts& texts() {
    static const control_server::Texts t{
        .target = kTarget,
        .listening = "SW-P-08 control server listening",
        .stopped = "SW-P-08 control server stopped",
        .connected = "SW-P-08 client connected",
        .accept_failed = "SW-P-08 accept failed; retrying",
        .over_cap = "SW-P-08 unframed buffer over cap; dropping client",
        .disconnected = "SW-P-08 client disconnected",
    };
    return t;
  }

  class Input {
   public:
    std::vector<Bytes> feed(std::string_view chunk) {
      buffer_.append(chunk);
      auto d = parse_frames(buffer_);
      buffer_.erase(0, d.consumed);
      return std::move(d.frames);
    }
    std::size_t pending() const { return buffer_.size(); }

   private:
    std::string buffer_;
  };

  static std::vector<Bytes> handle(const ControlContext& ctx, const Bytes& f) { return handle_frame(ctx, f); }
  static std::optional<std::string> greeting(const ControlContext&) { return std::nullopt; }
  static std::optional<std::string> convert(const ControlContext& ctx, const Event& e) {
    if (e.kind != Event::Kind::Routed) return std::nullopt;
    return routed_message(ctx, e.dest, e.source);
  }
  static std::string resync(const ControlContext& ctx) { return routing_state(ctx); }
  static constexpr bool kCapBeforeHandling = true;
  static constexpr bool kRefusalEndsRead = false;
};

}  // namespace

util::TaskHandle spawn(const boost::asio::any_io_executor& ex, ControlContext ctx, util::SocketAddr addr,
                       control_server::ServerOptions opts) {
  return control_server::spawn<Protocol>(ex, std::move(ctx), addr, std::move(opts));
}

}  // namespace vestrel::swp08
