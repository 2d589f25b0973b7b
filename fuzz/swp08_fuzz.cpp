// Fuzzes the SW-P-08 deframer and request handling: frames must not depend on how the input is
// split into reads, every frame re-encodes to itself, and answering never fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <string>
#include <vector>

#include "control/swp08/codec.hpp"

namespace {

using namespace vestrel;

// Three destinations, one of them on no source.
const swp08::Routing kRouting = {{0, 1}, {1, std::nullopt}, {2, 0}};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto whole = swp08::parse_frames(input);
  check(whole.consumed <= input.size());

  // The same bytes in reads cut at two places.
  const std::size_t a = size ? data[0] % (size + 1) : 0;
  const std::size_t b = size ? a + (data[size - 1] % (size - a + 1)) : 0;
  std::vector<std::string> frames;
  std::string buffer;
  for (auto piece : {input.substr(0, a), input.substr(a, b - a), input.substr(b)}) {
    buffer += piece;
    auto d = swp08::parse_frames(buffer);
    frames.insert(frames.end(), d.frames.begin(), d.frames.end());
    buffer.erase(0, d.consumed);
  }
  check(frames == whole.frames);
  check(buffer == input.substr(whole.consumed));

  for (const auto& f : whole.frames) {
    check(!f.empty());
    const auto req = swp08::decode(f);
    if (req.kind != swp08::Request::Kind::Invalid) {
      std::vector<std::uint8_t> body(f.begin() + 1, f.end() - 2);
      auto wire = swp08::frame(static_cast<std::uint8_t>(f[0]), body);
      auto again = swp08::parse_frames(wire);
      check(again.frames.size() == 1 && again.frames[0] == f && again.consumed == wire.size());
    }
    auto replies = swp08::answer(req, kRouting);
    check(!replies.empty());
    check(replies[0] == (req.kind == swp08::Request::Kind::Invalid ? swp08::nak() : swp08::ack()));
    for (std::size_t i = 1; i < replies.size(); ++i) {
      auto d = swp08::parse_frames(replies[i]);
      check(d.frames.size() == 1 && d.consumed == replies[i].size());
      check(swp08::decode(d.frames[0]).kind != swp08::Request::Kind::Invalid);
    }
  }
  return 0;
}
