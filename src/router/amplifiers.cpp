// Audio patch and mix records, their JSON forms and the placement kernel; the amplifier
// store with its validation, list form and file.
#include "router/amplifiers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ndi/backend.hpp"
#include "util/atomic_file.hpp"
#include "util/quoted.hpp"
#include "util/utf8.hpp"

namespace vestrel {

std::string_view downmix_name(Downmix d) {
  switch (d) {
    case Downmix::Stereo: return "stereo";
    case Downmix::Mono: return "mono";
    case Downmix::SwapLr: return "swap_lr";
  }
  return "stereo";
}

json::Status json_read(json::Reader& r, ChannelPatch& p) {
  return r.record("ChannelPatch", p, json::field("in_ch", &ChannelPatch::in_ch),
                  json::field("out_ch", &ChannelPatch::out_ch));
}

namespace {

json::Status read_downmix_name(json::Reader& r, Downmix& d) {
  return r.enumeration(d, {{"stereo", Downmix::Stereo}, {"mono", Downmix::Mono}, {"swap_lr", Downmix::SwapLr}});
}

}  // namespace

json::Status json_read(json::Reader& r, Downmix& d) {
  auto p = r.peek_ws();
  if (p && *p == '"') return read_downmix_name(r, d);
  if (!p || *p != '{') {
    if (!p) return std::unexpected(r.peek_error(json::Category::Eof, "EOF while parsing a value"));
    return std::unexpected(r.invalid_type("string or map"));
  }
  // {"name": null}: the object form of a unit variant.
  if (auto st = r.begin_container(); !st) return st;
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
  r.end_container();
  if (!n) return std::unexpected(n.error());
  if (!*n) return std::unexpected(r.invalid_type("unit variant"));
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

namespace vestrel {

namespace fs = std::filesystem;

std::string_view amp_kind_name(AmpKind k) {
  switch (k) {
    case AmpKind::Amplifier: return "amplifier";
    case AmpKind::AudioMux: return "audio_mux";
    case AmpKind::Mix: return "mix";
    case AmpKind::Remux: return "remux";
  }
  return "amplifier";
}

std::string_view audio_op_name(AudioOp a) {
  switch (a) {
    case AudioOp::Passthrough: return "passthrough";
    case AudioOp::Embed: return "embed";
    case AudioOp::Remap: return "remap";
    case AudioOp::Strip: return "strip";
  }
  return "passthrough";
}

std::string_view stream_sel_name(StreamSel s) {
  switch (s) {
    case StreamSel::Both: return "both";
    case StreamSel::VideoOnly: return "video_only";
    case StreamSel::AudioOnly: return "audio_only";
    case StreamSel::Split: return "split";
  }
  return "both";
}

json::Status json_read(json::Reader& r, AmpKind& k) {
  return r.enumeration(k, {{"amplifier", AmpKind::Amplifier},
                           {"audio_mux", AmpKind::AudioMux},
                           {"mix", AmpKind::Mix},
                           {"remux", AmpKind::Remux}});
}

json::Status json_read(json::Reader& r, AudioOp& a) {
  return r.enumeration(a, {{"passthrough", AudioOp::Passthrough},
                           {"embed", AudioOp::Embed},
                           {"remap", AudioOp::Remap},
                           {"strip", AudioOp::Strip}});
}

json::Status json_read(json::Reader& r, StreamSel& s) {
  return r.enumeration(s, {{"both", StreamSel::Both},
                           {"video_only", StreamSel::VideoOnly},
                           {"audio_only", StreamSel::AudioOnly},
                           {"split", StreamSel::Split}});
}

std::string AmpEntry::summary() const {
  const auto& p = params;
  switch (p.kind) {
    case AmpKind::Amplifier: return "passthrough";
    case AmpKind::AudioMux:
      switch (p.audio) {
        case AudioOp::Passthrough: break;
        case AudioOp::Embed:
          if (p.embed_map.empty()) return "embed audio from " + p.aux_source;
          return fmt::format("embed audio from {} ({} ch routed)", p.aux_source, p.embed_map.size());
        case AudioOp::Remap:
          switch (p.downmix) {
            case Downmix::Stereo: return "downmix \u2192 stereo";
            case Downmix::Mono: return "downmix \u2192 mono";
            case Downmix::SwapLr: return "swap L/R";
          }
          // Anything that is not a known fold leaves the audio as it is.
          break;
        case AudioOp::Strip: return "strip audio";
      }
      return "audio passthrough";
    case AmpKind::Mix: {
      auto n = p.mix_inputs.size();
      return fmt::format("mix {} input{} \u2192 {} ch", n, n == 1 ? "" : "s", p.out_channels);
    }
    case AmpKind::Remux: {
      std::string_view streams;
      switch (p.streams) {
        case StreamSel::Both: streams = "video + audio"; break;
        case StreamSel::VideoOnly: streams = "video only"; break;
        case StreamSel::AudioOnly: streams = "audio only"; break;
        case StreamSel::Split: streams = "split V/A"; break;
      }
      if (p.groups.empty()) return std::string(streams);
      return fmt::format("{} \u00b7 groups: {}", streams, p.groups);
    }
  }
  return "passthrough";
}

std::string AmplifiersError::message() const {
  switch (kind) {
    case Kind::Io: return "amplifiers io error: " + text;
    case Kind::Parse: return "amplifiers parse error: " + text;
    case Kind::Invalid: return "invalid amplifier: " + text;
    case Kind::NameInUse: return "output name already in use: " + text;
    case Kind::TooMany: return fmt::format("too many amplifiers (max {})", limit);
  }
  return text;
}

unsigned AmplifiersError::http_status() const {
  switch (kind) {
    case Kind::Io:
    case Kind::Parse: return 500;
    case Kind::Invalid: return 400;
    case Kind::NameInUse:
    case Kind::TooMany: return 409;
  }
  return 500;
}

namespace {

}  // namespace

std::expected<AmpEntry, AmplifiersError> Amplifiers::add_with(std::string_view source,
                                                              std::optional<std::string_view> name, AmpParams p) {
  std::string src = amplifiers::clean(source, 256);
  if (src.empty() && p.kind != AmpKind::Mix) return std::unexpected(AmplifiersError::invalid("source is empty"));
  std::string out_name;
  if (name) out_name = amplifiers::clean(*name, 100);
  if (out_name.empty()) {
    if (src.empty()) return std::unexpected(AmplifiersError::invalid("an audio-only mix needs an output name"));
    out_name = amplifiers::clean(ndi::amplifier_output_name(src), 100);
  }
  // A taken name is reported even when the store is full.
  for (const auto& e : entries) {
    if (e.name == out_name) return std::unexpected(AmplifiersError::name_in_use(out_name));
  }
  if (entries.size() >= kMaxEntries) return std::unexpected(AmplifiersError::too_many(kMaxEntries));
  p.aux_source = amplifiers::clean(p.aux_source, 256);
  p.groups = amplifiers::clean(p.groups, 100);

  if (p.kind == AmpKind::AudioMux && p.audio == AudioOp::Embed) {
    if (p.aux_source.empty()) return std::unexpected(AmplifiersError::invalid("embed audio requires an aux source"));
    if (p.aux_source == src) {
      return std::unexpected(AmplifiersError::invalid("embed aux source must differ from the video source"));
    }
    if (!p.embed_map.empty()) {
      std::size_t widest = 0;
      for (const auto& patch : p.embed_map) widest = std::max<std::size_t>(widest, patch.out_ch);
      if (widest + 1 > kMaxChannels) {
        return std::unexpected(
            AmplifiersError::invalid(fmt::format("embed channel map output channels must be 1..={}", kMaxChannels)));
      }
    }
  }

  if (p.kind == AmpKind::Mix) {
    std::vector<MixInput> kept;
    kept.reserve(p.mix_inputs.size());
    for (auto& in : p.mix_inputs) {
      in.source = amplifiers::clean(in.source, 256);
      if (!in.source.empty()) kept.push_back(std::move(in));
    }
    p.mix_inputs = std::move(kept);
    if (p.mix_inputs.empty()) return std::unexpected(AmplifiersError::invalid("a mix needs at least one audio input"));
    if (p.mix_inputs.size() > kMaxMixInputs) {
      return std::unexpected(AmplifiersError::invalid(fmt::format("too many mix inputs (max {})", kMaxMixInputs)));
    }
    if (p.out_channels < 1 || p.out_channels > kMaxChannels) {
      return std::unexpected(AmplifiersError::invalid(fmt::format("mix output channels must be 1..={}", kMaxChannels)));
    }
    for (const auto& in : p.mix_inputs) {
      if (in.map.empty() && in.out_channel >= p.out_channels) {
        return std::unexpected(AmplifiersError::invalid(
            fmt::format("mix input {} placed at channel {} is outside the {}-channel bus", util::quoted(in.source),
                        in.out_channel, p.out_channels)));
      }
    }
    for (const auto& in : p.mix_inputs) {
      for (const auto& patch : in.map) {
        if (patch.out_ch >= p.out_channels) {
          return std::unexpected(AmplifiersError::invalid(
              fmt::format("mix input {} maps channel {} to output {} outside the {}-channel bus",
                          util::quoted(in.source), patch.in_ch, patch.out_ch, p.out_channels)));
        }
      }
    }
  }

  entries.push_back(AmpEntry{std::move(src), std::move(out_name), std::move(p)});
  return entries.back();
}

namespace {

// One element of the list form before validation: a bare source name or an entry object.
struct PendingEntry {
  AmpEntry entry;
  bool bare = false;
};

json::Status read_entry_object(json::Reader& r, AmpEntry& e) {
  // An entry that is not an object is not this alternative of the list form.
  auto p = r.peek_ws();
  if (!p || *p != '{') return std::unexpected(r.data_error("expected an entry object"));
  return read_flat_params(r, "AmpEntry", e, &AmpEntry::params, json::field("source", &AmpEntry::source),
                          json::defaulted("name", &AmpEntry::name));
}

json::Status read_pending(json::Reader& r, PendingEntry& out) {
  return r.untagged(
      out, "Repr",
      [](json::Reader& rr, PendingEntry& pe) -> bool {
        pe.bare = true;
        return rr.read(pe.entry.source).has_value();
      },
      [](json::Reader& rr, PendingEntry& pe) -> bool { return read_entry_object(rr, pe.entry).has_value(); });
}

}  // namespace

json::Status json_read(json::Reader& r, Amplifiers& out) {
  auto list = Amplifiers::deserialize(r);
  if (!list) return std::unexpected(list.error());
  out = std::move(*list);
  return {};
}

json::Result<Amplifiers> Amplifiers::deserialize(json::Reader& r) {
  std::vector<PendingEntry> pending;
  auto st = r.array("a sequence", [&](json::Reader& rr) -> json::Status {
    PendingEntry pe;
    auto s = read_pending(rr, pe);
    if (s) pending.push_back(std::move(pe));
    return s;
  });
  if (!st) return std::unexpected(st.error());
  Amplifiers built;
  for (auto& pe : pending) {
    if (pe.bare) {
      (void)built.add_with(pe.entry.source, std::nullopt, AmpParams{});
      continue;
    }
    std::optional<std::string_view> name;
    if (!util::trim(pe.entry.name).empty()) name = pe.entry.name;
    (void)built.add_with(pe.entry.source, name, std::move(pe.entry.params));
  }
  return built;
}

json::Result<Amplifiers> Amplifiers::from_text(std::string_view text) { return json::parse<Amplifiers>(text); }

json::Result<Amplifiers> Amplifiers::from_value(const nlohmann::json& value) {
  return json::from_value<Amplifiers>(value);
}

std::expected<Amplifiers, AmplifiersError> Amplifiers::load(const fs::path& path) {
  auto text = util::read_text_file(path);
  if (!text) return std::unexpected(AmplifiersError::io(text.error()));
  if (!*text) return Amplifiers{};
  auto parsed = from_text(**text);
  if (!parsed) return std::unexpected(AmplifiersError::parse(parsed.error().to_string()));
  return std::move(*parsed);
}

std::expected<void, AmplifiersError> Amplifiers::save(const fs::path& path) const {
  auto st = util::atomic_write(path, json::pretty(to_ordered_json(*this)));
  if (!st) return std::unexpected(AmplifiersError::io(st.error()));
  return {};
}

nlohmann::ordered_json to_ordered_json(const AmpEntry& e) {
  const auto& p = e.params;
  nlohmann::ordered_json o;
  o["source"] = e.source;
  o["name"] = e.name;
  if (p.kind != AmpKind::Amplifier) o["kind"] = std::string(amp_kind_name(p.kind));
  if (p.audio != AudioOp::Passthrough) o["audio"] = std::string(audio_op_name(p.audio));
  if (p.downmix != Downmix::Stereo) o["downmix"] = std::string(downmix_name(p.downmix));
  if (!p.aux_source.empty()) o["aux_source"] = p.aux_source;
  if (!p.mix_inputs.empty()) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& m : p.mix_inputs) arr.push_back(to_ordered_json(m));
    o["mix_inputs"] = std::move(arr);
  }
  if (p.out_channels != 0) o["out_channels"] = p.out_channels;
  if (!p.embed_map.empty()) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& c : p.embed_map) arr.push_back(to_ordered_json(c));
    o["embed_map"] = std::move(arr);
  }
  if (p.streams != StreamSel::Both) o["streams"] = std::string(stream_sel_name(p.streams));
  if (!p.groups.empty()) o["groups"] = p.groups;
  if (p.forward_metadata) o["forward_metadata"] = true;
  if (p.node) o["node"] = *p.node;
  if (p.warm) o["warm"] = true;
  return o;
}

nlohmann::ordered_json to_ordered_json(const Amplifiers& list) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& e : list.entries) arr.push_back(to_ordered_json(e));
  return arr;
}

}  // namespace vestrel

namespace vestrel::amplifiers {

std::string clean(std::string_view text, std::size_t max) {
  std::string owned;
  if (!util::is_valid_utf8(text)) {
    owned = util::lossy_utf8(text);
    text = owned;
  }
  std::string_view t = util::trim(text);
  std::string out;
  out.reserve(t.size());
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (pos < t.size() && kept < max) {
    std::size_t start = pos;
    auto cp = util::decode_utf8(t, pos);
    if (!cp) {
      pos = start + 1;
      continue;
    }
    if (util::is_control(*cp)) continue;
    out.append(t.substr(start, pos - start));
    ++kept;
  }
  return out;
}

nlohmann::json list_to_json(const std::vector<AmpEntry>& entries) {
  auto arr = nlohmann::json::array();
  for (const auto& e : entries) arr.push_back(nlohmann::json(to_ordered_json(e)));
  return arr;
}

nlohmann::json amp_infos_to_value(const std::vector<ndi::AmpInfo>& infos) {
  auto arr = nlohmann::json::array();
  for (const auto& i : infos) {
    arr.push_back({{"connections", i.connections},
                   {"detail", i.detail},
                   {"dropped", i.dropped},
                   {"kind", i.kind},
                   {"name", i.name},
                   {"source", i.source}});
  }
  return arr;
}

nlohmann::json patches_to_value(const std::vector<ChannelPatch>& patches) {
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
    std::size_t pos = ch * stride + sample;
    if (pos < bus_len) bus[pos] += v;
  };
  if (!input.map.empty()) {
    for (const auto& p : input.map) {
      if (p.in_ch < n && p.out_ch < channels) add(p.out_ch, x[p.in_ch]);
    }
    return;
  }
  if (n == 0) return;
  const std::size_t b = input.out_channel;
  if (!input.downmix) {
    for (std::size_t i = 0; i < n; ++i) add(b + i, x[i]);
    return;
  }
  switch (*input.downmix) {
    case Downmix::Stereo: {
      if (n == 1) {
        add(b, x[0]);
        add(b + 1, x[0]);
        return;
      }
      float l = 0, r = 0;
      std::size_t nl = 0, nr = 0;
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
      add(b, s / static_cast<float>(n));
      return;
    }
    case Downmix::SwapLr:
      for (std::size_t i = 0; i < n; ++i) add(i == 0 ? b + 1 : i == 1 ? b : b + i, x[i]);
      return;
  }
}

}  // namespace vestrel::amplifiers
