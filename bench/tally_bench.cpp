// Tally collection speed: the vMix correlation of a full mixer against a large network,
// reading a large vMix input list, and reading an OBS scene list of 100,000 items.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tally/obs/codec.hpp"
#include "tally/vmix/codec.hpp"

namespace vestrel {
namespace {

// 100 titled inputs (a third router outputs, a third sources, a third unknown), all active,
// against 1,000 sources and 256 destinations.
void BM_Correlate(benchmark::State& state) {
  std::vector<std::string> sources, dests;
  for (int i = 0; i < 1000; ++i) sources.push_back("STUDIO-" + std::to_string(i) + " (Camera " + std::to_string(i) + ")");
  for (int i = 0; i < 256; ++i) dests.push_back("Output " + std::to_string(i));
  tally::InputTitles titles;
  std::vector<std::uint8_t> states;
  for (int n = 1; n <= 100; ++n) {
    if (n % 3 == 0) titles[n] = "HOST (Output " + std::to_string(n * 2) + ")";
    else if (n % 3 == 1) titles[n] = "NDI studio-" + std::to_string(n * 9) + " (camera " + std::to_string(n * 9) + ")";
    else titles[n] = "Unknown input " + std::to_string(n);
    states.push_back(static_cast<std::uint8_t>(n % 2 + 1));
  }
  for (auto _ : state) benchmark::DoNotOptimize(tally::correlate(titles, states, sources, dests));
}
BENCHMARK(BM_Correlate)->Unit(benchmark::kMicrosecond);

// A 1 MiB document of 1,000 inputs (each padded with the overlays and lists vMix writes).
void BM_ParseInputTitles(benchmark::State& state) {
  std::string xml = "<vmix><version>26.0.0.40</version><inputs>";
  const std::string padding(1000, ' ');
  for (int n = 1; n <= 1000; ++n) {
    xml += "<input key=\"" + std::to_string(n * 7919) + "\" number=\"" + std::to_string(n) +
           "\" type=\"NDI\" title=\"CAM &amp; " + std::to_string(n) + "\" state=\"Running\" position=\"0\">CAM " +
           std::to_string(n) + "<list>" + padding + "</list></input>";
  }
  xml += "</inputs></vmix>";
  xml.resize(1 << 20, ' ');
  for (auto _ : state) benchmark::DoNotOptimize(tally::parse_input_titles(xml));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(xml.size()));
}
BENCHMARK(BM_ParseInputTitles)->Unit(benchmark::kMillisecond);

// The answer to GetSceneItemList for a scene of 100,000 NDI items, a 7.8 MB message, as OBS
// writes it: the time the collector's codec takes to read it.
void BM_ObsSceneList(benchmark::State& state) {
  std::string text = R"({"d":{"requestId":"r","requestStatus":{"code":100,"result":true},"requestType":"GetSceneItemList",)"
                     R"("responseData":{"sceneItems":[)";
  for (int i = 0; i < 100'000; ++i) {
    if (i) text += ',';
    text += R"({"inputKind":"ndi_source","sceneItemEnabled":true,"sourceName":"Source )" + std::to_string(i) + R"("})";
  }
  text += R"(]}},"op":7})";
  const obs::Frame frame{obs::Frame::Kind::Text, util::BigString(text), std::nullopt, {}};
  obs::SessionCodec codec("");
  codec.on_frame({obs::Frame::Kind::Text, R"({"op":0,"d":{}})", std::nullopt, {}});
  codec.on_frame({obs::Frame::Kind::Text, R"({"op":2,"d":{}})", std::nullopt, {}});
  for (auto _ : state) {
    codec.request(obs::kGetSceneItemList, std::nullopt);
    benchmark::DoNotOptimize(codec.on_frame(frame));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ObsSceneList)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vestrel
