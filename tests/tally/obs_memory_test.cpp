// What reading a large OBS message costs in memory: every allocation of this test program is
// counted, and the most held at once while the codec reads an 8 MiB message of nested arrays
// (the largest message the collector takes) or a scene of 100,000 items stays a small part of
// the message itself.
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

// A scene of 100,000 items, a 7.5 MB message: what the poll keeps of it (its first NDI items)
// is a small part of it, and nothing else of it is built.
TEST(ObsMemory, ASceneOfManyItemsCostsWhatThePollKeeps) {
  std::string text = R"({"d":{"requestId":"r","requestStatus":{"code":100,"result":true},"requestType":"GetSceneItemList",)"
                     R"("responseData":{"sceneItems":[)";
  for (int i = 0; i < 100'000; ++i) {
    if (i) text += ',';
    text += R"({"inputKind":"ndi_source","isGroup":null,"sceneItemEnabled":true,"sourceName":"S)" + std::to_string(i) + R"("})";
  }
  text += R"(]}},"op":7})";
  ASSERT_GT(text.size(), 7'000'000u);
  SessionCodec codec("");
  codec.on_frame({Frame::Kind::Text, R"({"op":0,"d":{}})", std::nullopt, {}});
  codec.on_frame({Frame::Kind::Text, R"({"op":2,"d":{}})", std::nullopt, {}});
  codec.request(kGetSceneItemList, std::nullopt);
  const Frame frame{Frame::Kind::Text, util::BigString(text), std::nullopt, {}};
  const std::size_t before = g_live.load();
  g_peak.store(before);
  auto out = codec.on_frame(frame);
  ASSERT_TRUE(out.response);
  EXPECT_EQ((*out.response)["sceneItems"].size(), kMaxSceneNdiItems);
  EXPECT_EQ(codec.scene_ndi_items(), 100'000u);
  EXPECT_LT(g_peak.load() - before, 512u * 1024u) << "peak " << g_peak.load() - before << " bytes";
}

}  // namespace
}  // namespace vestrel::obs
