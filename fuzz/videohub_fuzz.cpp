// Fuzzes the Videohub input side: blocks must not depend on how the input is split into reads,
// and parsing any block never fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <string>
#include <vector>

#include "control/videohub/codec.hpp"
#include "util/utf8.hpp"

namespace {

using namespace vestrel;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  videohub::Input one;
  const auto whole = one.feed(input);

  const std::size_t a = size ? data[0] % (size + 1) : 0;
  const std::size_t b = size ? a + (data[size - 1] % (size - a + 1)) : 0;
  videohub::Input split;
  std::vector<std::string> blocks;
  for (auto piece : {input.substr(0, a), input.substr(a, b - a), input.substr(b)}) {
    auto got = split.feed(piece);
    blocks.insert(blocks.end(), got.begin(), got.end());
  }
  check(blocks == whole);
  check(split.pending() == one.pending());

  for (const auto& block : whole) {
    check(util::is_valid_utf8(block));
    check(block.find("\n\n") == std::string::npos);
    const auto req = videohub::parse_block(block);
    // A routing request always names at least one route; one without lines asks for the status.
    if (req.kind == videohub::Request::Kind::Routing) check(!req.routes.empty() || block.find('\n') != std::string::npos);
    if (req.kind == videohub::Request::Kind::Status) check(!req.status.empty());
    const auto shown = videohub::label(block);
    check(shown.find('\n') == std::string::npos && shown.find('\r') == std::string::npos);
  }
  return 0;
}
