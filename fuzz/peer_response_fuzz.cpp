// Fuzzes the split of a peer's reply: any bytes give a status and a body that is a suffix of
// the input, or nothing; a split reply's head holds the blank line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ha/peer/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto r = vestrel::peer::split_response(bytes);
  if (!r) return 0;
  if (r->body.size() + 4 > bytes.size()) std::abort();
  if (bytes.substr(bytes.size() - r->body.size()) != r->body) std::abort();
  if (bytes.substr(bytes.size() - r->body.size() - 4, 4) != "\r\n\r\n") std::abort();
  return 0;
}
