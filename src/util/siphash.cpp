// SipHash with one compression round and three finalisation rounds.
#include "util/siphash.hpp"

#include <bit>
#include <cstring>

namespace vestrel::util {

namespace {

// Computes a keyed 64-bit hash. Key and data are read as little-endian words, so the result does
// not depend on the host's byte order; each data word is mixed into the four state words, which
// are folded into one at the end.
std::uint64_t load_le(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t siphash13(const std::array<std::uint8_t, 16>& key, std::string_view data) {
  const std::uint64_t k0 = load_le(key.data()), k1 = load_le(key.data() + 8);
  State s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0, 0x7465646279746573ULL ^ k1};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t blocks = data.size() / 8;
  for (std::size_t i = 0; i < blocks; ++i) s.compress(load_le(p + 8 * i));
  // The last word carries the length modulo 256 in its top byte and the 0 to 7 leftover bytes
  // below it, so it is compressed even when nothing is left over: 11 bytes make one full block,
  // then a word with 0x0B on top and three bytes at the bottom.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xff) << 56;
  for (std::size_t i = 0; i < data.size() % 8; ++i) last |= static_cast<std::uint64_t>(p[8 * blocks + i]) << (8 * i);
  s.compress(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace vestrel::util
