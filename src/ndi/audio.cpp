// The audio records' JSON forms and the placement kernel that mixes one input into a bus.
#include "ndi/audio.hpp"

namespace vestrel {

// Reads the audio routing records from JSON, writes them back in two forms, and adds one sample of
// one input into a planar bus. Both writers leave out an empty map and an unset downmix, and
// differ in key order. The kernel lets a non-empty map decide alone, then places channels in
// sequence if no downmix is set, and folds otherwise. It accumulates, so the bus must start at
// zero unless its old content belongs in the sum.
std::string_view downmix_name(Downmix d) { return kDownmixNames.name(d); }

json::Status json_read(json::Reader& r, ChannelPatch& p) {
  return r.record("ChannelPatch", p, json::field("in_ch", &ChannelPatch::in_ch),
                  json::field("out_ch", &ChannelPatch::out_ch));
}

namespace {

// Shared by the bare string and the object's key, so both forms accept the same names.
json::Status read_downmix_name(json::Reader& r, Downmix& d) {
  return r.enumeration(d, kDownmixNames);
}

}  // namespace

json::Status json_read(json::Reader& r, Downmix& d) {
  // The first character after white space picks the form: a quote for the bare name, a brace for
  // the object with one key.
  auto p = r.peek_ws();
  if (p && *p == '"') return read_downmix_name(r, d);
  if (!p || *p != '{') {
    if (!p) return std::unexpected(r.peek_error(json::Category::Eof, "EOF while parsing a value"));
    return std::unexpected(r.invalid_type("string or map"));
  }
  // {"name": null}: the object form of a unit variant.
  if (auto st = r.begin_container(); !st) return st;
  // From here on every exit calls `end_container`, failures included, to match the begin above.
  r.eat();
  auto q = r.peek_ws();
  if (q && *q == '}') {
    r.end_container();
    r.eat();
    return std::unexpected(r.data_error("invalid value: map, expected map with a single key"));
  }
  if (!q || *q != '"') {
    r.end_container();
    if (!q) return std::unexpected(r.peek_error(json::Category::Eof, "EOF while parsing an object"));
    return std::unexpected(r.peek_error(json::Category::Syntax, "key must be a string"));
  }
  if (auto st = read_downmix_name(r, d); !st) {
    r.end_container();
    return st;
  }
  if (auto st = r.object_colon(); !st) {
    r.end_container();
    return st;
  }
  auto n = r.null_here();
  // Ended before the result is tested, so the two error returns below need no call of their own.
  r.end_container();
  if (!n) return std::unexpected(n.error());
  if (!*n) return std::unexpected(r.invalid_type("unit variant"));
  // Only the closing brace may follow, so a second key is refused. `d` may already be changed by
  // then and means nothing after a failure.
  auto e = r.peek_ws();
  if (e && *e == '}') {
    r.eat();
    return {};
  }
  if (!e) return std::unexpected(r.peek_error(json::Category::Eof, "EOF while parsing an object"));
  return std::unexpected(r.data_error("invalid value: map, expected map with a single key"));
}

json::Status json_read(json::Reader& r, MixInput& m) {
  return r.record("MixInput", m, json::field("source", &MixInput::source),
                  json::defaulted("out_channel", &MixInput::out_channel), json::defaulted("map", &MixInput::map),
                  json::field("downmix", &MixInput::downmix));
}

nlohmann::ordered_json to_ordered_json(const ChannelPatch& p) {
  // An ordered object keeps insertion order, so these assignments fix the order of the keys in the
  // text.
  nlohmann::ordered_json o;
  o["in_ch"] = p.in_ch;
  o["out_ch"] = p.out_ch;
  return o;
}

nlohmann::ordered_json to_ordered_json(const MixInput& m) {
  nlohmann::ordered_json o;
  o["source"] = m.source;
  o["out_channel"] = m.out_channel;
  if (!m.map.empty()) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& p : m.map) arr.push_back(to_ordered_json(p));
    o["map"] = std::move(arr);
  }
  if (m.downmix) o["downmix"] = std::string(downmix_name(*m.downmix));
  return o;
}

}  // namespace vestrel

namespace vestrel::ndi {

nlohmann::json patches_to_value(const std::vector<ChannelPatch>& patches) {
  // Made an array up front, so an empty list yields [] and not null.
  auto arr = nlohmann::json::array();
  for (const auto& p : patches) arr.push_back({{"in_ch", p.in_ch}, {"out_ch", p.out_ch}});
  return arr;
}

nlohmann::json mix_inputs_to_value(const std::vector<MixInput>& inputs) {
  auto arr = nlohmann::json::array();
  for (const auto& m : inputs) {
    nlohmann::json o;
    o["source"] = m.source;
    o["out_channel"] = m.out_channel;
    if (!m.map.empty()) o["map"] = patches_to_value(m.map);
    if (m.downmix) o["downmix"] = std::string(downmix_name(*m.downmix));
    arr.push_back(std::move(o));
  }
  return arr;
}

void mix_place(float* bus, std::size_t bus_len, std::size_t stride, std::size_t sample, std::size_t channels,
               const float* x, std::size_t n, const MixInput& input) {
  auto add = [&](std::size_t ch, float v) {
    if (ch >= channels) return;
    // With stride 480, channel 2 and sample 5 land at 965. `sample` must stay below `stride`, or
    // the value falls into the next channel's plane.
    std::size_t pos = ch * stride + sample;
    if (pos < bus_len) bus[pos] += v;
  };
  // Patches name absolute bus channels, so `out_channel` and `downmix` are ignored here. Patches
  // that share an output add up.
  if (!input.map.empty()) {
    for (const auto& p : input.map) {
      if (p.in_ch < n && p.out_ch < channels) add(p.out_ch, x[p.in_ch]);
    }
    return;
  }
  // The folds below divide by the channel count, so no channels must end here.
  if (n == 0) return;
  const std::size_t b = input.out_channel;
  if (!input.downmix) {
    for (std::size_t i = 0; i < n; ++i) add(b + i, x[i]);
    return;
  }
  switch (*input.downmix) {
    case Downmix::Stereo: {
      // A single channel feeds both sides at full level; the split below would have no right
      // channel and divide by zero.
      if (n == 1) {
        add(b, x[0]);
        add(b + 1, x[0]);
        return;
      }
      float l = 0, r = 0;
      std::size_t nl = 0, nr = 0;
      // Even channels go left and odd ones right, each side averaged: 1, 5, 3 gives left 2 and
      // right 5.
      for (std::size_t i = 0; i < n; ++i) {
        if (i % 2 == 0) {
          l += x[i];
          ++nl;
        } else {
          r += x[i];
          ++nr;
        }
      }
      add(b, l / static_cast<float>(nl));
      add(b + 1, r / static_cast<float>(nr));
      return;
    }
    case Downmix::Mono: {
      float s = 0;
      for (std::size_t i = 0; i < n; ++i) s += x[i];
      // The average keeps the level: four channels at 0.5 give 0.5, not 2.
      add(b, s / static_cast<float>(n));
      return;
    }
    case Downmix::SwapLr:
      // Only the first two trade places: with b = 0, three channels land on 1, 0 and 2. A lone
      // channel goes to b + 1.
      for (std::size_t i = 0; i < n; ++i) add(i == 0 ? b + 1 : i == 1 ? b : b + i, x[i]);
      return;
  }
}

}  // namespace vestrel::ndi
