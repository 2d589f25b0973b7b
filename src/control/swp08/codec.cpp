// SW-P-08: the codec (deframer, framer, request decoding, answers, tally dump, pushed
// crosspoint messages), bytes in and bytes out.
#include "control/swp08/codec.hpp"

#include <algorithm>
#include <iterator>

namespace vestrel::swp08 {

namespace {

// Turns SW-P-08 bytes into requests and requests into reply bytes. Input::feed joins the reads and
// yields the bodies parse_frames finds; decode checks one body's count and checksum and extracts
// its numbers; answer builds the replies from that request and a routing table. Messages with a
// body are built by frame, while ack and nak are bare two-byte pairs. The only state kept between
// calls is the buffer in Input. The small readers below do not check bounds, so decode has to test
// the length before it uses them.
constexpr std::size_t kDumpBlock = 120;

// The cast keeps bytes from 0x80 up positive where plain char is signed; otherwise the extended
// commands would match no case in decode.
std::uint8_t at(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

// Normal-form numbers: three multiplier bits of 128 each, the number byte taken whole.
std::size_t normal_dest(std::string_view f) { return ((at(f, 2) >> 4) & 7) * 128 + at(f, 3); }
// With multiplier byte 0x12 and number bytes 5 and 7, the destination is 1 * 128 + 5 = 133 and the
// source 2 * 128 + 7 = 263.
std::size_t normal_source(std::string_view f) { return (at(f, 2) & 7) * 128 + at(f, 4); }
std::size_t word(std::string_view f, std::size_t i) { return at(f, i) * 256 + at(f, i + 1); }

std::uint8_t lo(std::size_t n) { return static_cast<std::uint8_t>(n & 0xFF); }
std::uint8_t hi(std::size_t n) { return static_cast<std::uint8_t>((n >> 8) & 0xFF); }

// Looks up by position, so entry d has to be the one of destination d. A destination past the end
// or without a source reads as 0, which a client cannot tell from slot 0.
std::size_t source_of(const Routing& routing, std::size_t d) {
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
    // A DLE as the last byte is kept, because its meaning depends on the byte after it.
    if (i + 1 == L) {
      out.consumed = i;
      return out;
    }
    const std::uint8_t next = at(b, i + 1);
    // Both bytes are skipped, so the second DLE of a doubled pair is not taken for the start of a
    // frame.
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
      // The test for a DLE in last place comes first, so reading the byte after a DLE below stays
      // in range.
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
        // DLE STX DLE ETX carries no command and is dropped without an answer.
        if (!payload.empty()) out.frames.push_back(std::move(payload));
        p = j + 2;
      } else {
        p = j;  // scanning resumes at this DLE, which may start a new frame
      }
      break;
    }
  }
}

std::vector<Bytes> Input::feed(std::string_view chunk) {
  buffer_.append(chunk);
  auto d = parse_frames(buffer_);
  // Dropping only the consumed bytes leaves an unfinished frame at the front, where the next read
  // completes it.
  buffer_.erase(0, d.consumed);
  return std::move(d.frames);
}

Bytes frame(std::uint8_t command, std::span<const std::uint8_t> data) {
  std::string body;
  body.reserve(data.size() + 3);
  body.push_back(static_cast<char>(command));
  for (auto d : data) body.push_back(static_cast<char>(d));
  // The count covers command and data before stuffing. Command 04 with data 00 00 05 07 has count
  // 5, a sum of 21 and so checksum 235, which brings the total to 256.
  body.push_back(static_cast<char>((data.size() + 1) & 0xFF));
  unsigned sum = 0;
  for (char c : body) sum += static_cast<std::uint8_t>(c);
  body.push_back(static_cast<char>((256 - sum % 256) % 256));

  Bytes out;
  out.reserve(body.size() * 2 + 4);
  out.push_back(static_cast<char>(DLE));
  out.push_back(static_cast<char>(STX));
  // Stuffing comes last, since the count or the checksum may itself be 0x10 and need doubling.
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
  // The shortest body is command, count and checksum; testing that first keeps N - 2 from
  // wrapping. The count stands last but one and equals its own index, so a six-byte body carries
  // 4.
  if (N < 3 || at(f, N - 2) != N - 2) return {};
  unsigned sum = 0;
  for (char c : f) sum += static_cast<std::uint8_t>(c);
  if (sum % 256 != 0) return {};
  using K = Request::Kind;
  // The minimum lengths include count and checksum: an extended connect reads up to index 6, so it
  // needs 9 bytes. A shorter one is acknowledged but ignored.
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
  // Three multiplier bits and a remainder below 128 reach 1023. Destination 300 and source 5 give
  // 00 20 2C 05, as 300 is 2 * 128 + 44.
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
  // The body runs at least once, so an empty table still gives one message, with a count of 0.
  do {
    // At 120 sources an extended message counts 1 + 5 + 240 = 246 bytes, which fits the single
    // count byte; 125 sources would not.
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

std::vector<Bytes> tally_dump(const Routing& routing, bool extended) {
  const std::size_t total = routing.size();
  std::vector<std::uint16_t> table(total, 0);
  for (const auto& [d, slot] : routing) {
    // Entries are placed by their own number, so their order does not matter; a number beyond the
    // table is dropped.
    if (d < total) table[d] = slot ? static_cast<std::uint16_t>(*slot & 0xFFFF) : 0;
  }
  return tally_dump_messages(table, extended);
}

// Has to agree with answer: a kind that reads the routing there but is not named here would be
// answered from an empty table.
bool reads_routing(const Request& req) {
  return req.kind == Request::Kind::Interrogate || req.kind == Request::Kind::TallyDump;
}

std::vector<Bytes> answer(const Request& req, const Routing& routing) {
  using K = Request::Kind;
  if (req.kind == K::Invalid) return {nak()};
  std::vector<Bytes> out{ack()};
  switch (req.kind) {
    case K::Interrogate: {
      const std::size_t s = source_of(routing, req.dest);
      if (req.extended) {
        out.push_back(frame(0x83, {0x00, 0x00, hi(req.dest), lo(req.dest), hi(s), lo(s)}));
      } else {
        // A number that does not fit the normal form is answered in the extended form, as the
        // pushed crosspoint messages are, rather than cut to 10 bits.
        out.push_back(crosspoint_message(0x03, req.dest, s));
      }
      break;
    }
    case K::TallyDump: {
      auto dump = tally_dump(routing, req.extended);
      std::move(dump.begin(), dump.end(), std::back_inserter(out));
      break;
    }
    default: break;
  }
  return out;
}

Bytes routing_state(const Routing& routing) {
  Bytes out;
  for (const auto& [d, slot] : routing) out += crosspoint_message(0x04, d, slot.value_or(0));
  return out;
}

}  // namespace vestrel::swp08
