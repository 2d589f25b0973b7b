// What reading a hostile OBS message costs in memory: every allocation of this test program
// is counted, and the most held at once while the codec reads an 8 MiB message of nested
// arrays (the largest message the collector takes) stays a small part of the message itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "tally/obs/codec.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
constexpr std::size_t kHead = alignof(std::max_align_t);

void* counted(std::size_t n) {
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHead));
  if (!p) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(p) = n;
  const std::size_t live = g_live.fetch_add(n) + n;
  for (std::size_t peak = g_peak.load(); live > peak && !g_peak.compare_exchange_weak(peak, live);) {
  }
  return p + kHead;
}

void released(void* q) noexcept {
  if (!q) return;
  auto* p = static_cast<unsigned char*>(q) - kHead;
  g_live.fetch_sub(*reinterpret_cast<std::size_t*>(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { released(p); }
void operator delete[](void* p) noexcept { released(p); }
void operator delete(void* p, std::size_t) noexcept { released(p); }
void operator delete[](void* p, std::size_t) noexcept { released(p); }

namespace vestrel::obs {
namespace {

TEST(ObsMemory, ADeeplyNestedHelloCostsLittleMoreThanItsText) {
  constexpr std::size_t kMessage = 8 * 1024 * 1024;
  for (const char* inside : {"", R"({"op":0,"d":)"}) {
    std::string hello = inside;
    hello.append(kMessage / 2, '[');
    hello.append(kMessage / 2, ']');
    if (*inside) hello += '}';
    SessionCodec codec("");
    const Frame frame{Frame::Kind::Text, util::BigString(hello), std::nullopt, {}};
    const std::size_t before = g_live.load();
    g_peak.store(before);
    codec.on_frame(frame);
    EXPECT_EQ(codec.phase(), SessionCodec::Phase::Ended);
    EXPECT_LT(g_peak.load() - before, 1024u * 1024u) << "peak " << g_peak.load() - before << " bytes";
    EXPECT_LT(g_live.load(), before + 64 * 1024);  // and what it held is given back
  }
}

}  // namespace
}  // namespace vestrel::obs
