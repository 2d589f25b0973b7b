// Writers and readers of the crosspoint and snapshot records.
#include "ha/snapshot.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include "util/json_text.hpp"

namespace vestrel::peer {

// Writes a state snapshot as JSON text and reads snapshots and crosspoints back from text or from
// a parsed value. A Layout names a record's members, a Text appends them to one string, and a
// write overload for each record supplies the values by declared index. snapshot_text sizes the
// string first, then walks the snapshot from the top, and the order asked for changes nothing but
// the sequence of members. Members at their default or without a value are mostly left out, so
// writers and readers must agree on which may be absent.
Crosspoint Crosspoint::of(const ndi::DestInfo& d) {
  return {d.name, d.source, d.audio_source, d.audio_map, d.audio_extra, d.output_mode};
}

// For a caller done with its DestInfo: the strings and lists are moved out, so only output_mode
// can still be relied on in d afterwards.
Crosspoint Crosspoint::of(ndi::DestInfo&& d) {
  return {std::move(d.name),      std::move(d.source),      std::move(d.audio_source),
          std::move(d.audio_map), std::move(d.audio_extra), d.output_mode};
}

// The same crosspoint as a tree of values. It leaves out the same members as the text writer for
// Crosspoint further down, so a change to one belongs in the other as well.
nlohmann::json crosspoint_to_json(const Crosspoint& c) {
  nlohmann::json o = nlohmann::json::object();
  o["dest"] = c.dest;
  if (c.source) o["source"] = *c.source;
  if (c.audio_source) o["audio_source"] = *c.audio_source;
  if (!c.audio_map.empty()) o["audio_map"] = ndi::patches_to_value(c.audio_map);
  if (!c.audio_extra.empty()) o["audio_extra"] = ndi::mix_inputs_to_value(c.audio_extra);
  if (c.output_mode != ndi::OutputMode::Follow) o["output_mode"] = std::string(ndi::output_mode_name(c.output_mode));
  return o;
}

namespace {

// The two texts of a snapshot differ only in the order of each object's members: declared, or
// sorted by name as a generic value keeps them. Both are written straight into one string: a
// full snapshot is megabytes of text, which a tree of values would first allocate piece by piece.
enum class Order { Declared, Sorted };

// A record's member names in declared order and the same members sorted by name.
template <std::size_t N>
struct Layout {
  std::array<std::string_view, N> names;
  // Maps a place in the sorted text to a declared index. For kCrosspoint it is 4, 3, 2, 0, 5, 1:
  // audio_extra, audio_map, audio_source, dest, output_mode, source.
  std::array<std::size_t, N> by_name{};
  // Runs at compile time, so the sorted order costs nothing while a snapshot is written.
  consteval explicit Layout(std::array<std::string_view, N> n) : names(n) {
    for (std::size_t i = 0; i < N; ++i) by_name[i] = i;
    std::sort(by_name.begin(), by_name.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  }
};

// Appends JSON to one string. The order is held here and applied in object() alone, so each write
// overload serves both texts unchanged. The callers keep the nesting right; nothing checks it.
class Text {
 public:
  Text(Order order, std::size_t reserve) : order_(order) { out_.reserve(reserve); }

  void string(std::string_view s) { json::append_string(out_, s); }
  void number(std::uint64_t v) {
    // The largest 64-bit number has 20 digits, so to_chars always has room and its error needs no
    // check.
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  void boolean(bool b) { out_ += b ? "true" : "false"; }

  // `member(i)` writes the value of the layout's i-th member, or returns false for an absent
  // one, whose name is then taken back.
  template <std::size_t N, class F>
  void object(const Layout<N>& layout, F&& member) {
    out_ += '{';
    bool first = true;
    for (std::size_t k = 0; k < N; ++k) {
      // The callback gets the declared index i, never the place k. The cases of a write overload
      // therefore follow the order of its layout's names, and moving a name means moving its case.
      const std::size_t i = order_ == Order::Sorted ? layout.by_name[k] : k;
      // Taken before the comma, so that dropping an absent member drops its comma too. After
      // {"dest":"A" an absent source has added ,"source": and the resize cuts back to the text
      // before it.
      const std::size_t mark = out_.size();
      if (!first) out_ += ',';
      out_ += '"';
      // Names go in without escaping, so a layout may hold only names that need none.
      out_ += layout.names[i];
      out_ += "\":";
      if (member(i)) {
        // Cleared only once a member stays, so an object whose leading members are absent does not
        // begin with a comma.
        first = false;
      } else {
        out_.resize(mark);
      }
    }
    out_ += '}';
  }

  // Unlike a member, an element cannot be taken back: its comma is already written, so the
  // callback must write exactly one value.
  template <class List, class F>
  void array(const List& items, F&& element) {
    out_ += '[';
    bool first = true;
    for (const auto& item : items) {
      if (!first) out_ += ',';
      first = false;
      element(item);
    }
    out_ += ']';
  }
  void strings(const std::vector<std::string>& items) {
    array(items, [&](const std::string& s) { string(s); });
  }
  // A map of texts, in the map's order.
  void map(const std::map<std::string, std::string>& entries) {
    out_ += '{';
    bool first = true;
    for (const auto& [key, value] : entries) {
      if (!first) out_ += ',';
      first = false;
      string(key);
      out_ += ':';
      string(value);
    }
    out_ += '}';
  }

  // Callable only on an expiring Text, since it moves the string out and leaves nothing useful
  // behind.
  std::string take() && { return std::move(out_); }

 private:
  Order order_;
  std::string out_;
};

constexpr Layout<2> kPatch({"in_ch", "out_ch"});
void write(Text& t, const ChannelPatch& p) {
  t.object(kPatch, [&](std::size_t i) {
    t.number(i == 0 ? p.in_ch : p.out_ch);
    return true;
  });
}
void write(Text& t, const std::vector<ChannelPatch>& map) {
  t.array(map, [&](const ChannelPatch& p) { write(t, p); });
}

constexpr Layout<4> kMixInput({"source", "out_channel", "map", "downmix"});
void write(Text& t, const std::vector<MixInput>& inputs) {
  t.array(inputs, [&](const MixInput& m) {
    t.object(kMixInput, [&](std::size_t i) {
      switch (i) {
        case 0: t.string(m.source); return true;
        case 1: t.number(m.out_channel); return true;
        case 2: if (m.map.empty()) return false; write(t, m.map); return true;
        // Left out only when unset: a downmix that is set is written whatever its value, while an
        // amplifier's own is left out when it is Stereo.
        default: if (!m.downmix) return false; t.string(downmix_name(*m.downmix)); return true;
      }
    });
  });
}

constexpr Layout<6> kCrosspoint({"dest", "source", "audio_source", "audio_map", "audio_extra", "output_mode"});
void write(Text& t, const Crosspoint& c) {
  t.object(kCrosspoint, [&](std::size_t i) {
    switch (i) {
      case 0: t.string(c.dest); return true;
      case 1: if (!c.source) return false; t.string(*c.source); return true;
      case 2: if (!c.audio_source) return false; t.string(*c.audio_source); return true;
      case 3: if (c.audio_map.empty()) return false; write(t, c.audio_map); return true;
      case 4: if (c.audio_extra.empty()) return false; write(t, c.audio_extra); return true;
      default:
        // Follow is the mode that absence stands for, which is why the reader below takes
        // output_mode as defaulted.
        if (c.output_mode == ndi::OutputMode::Follow) return false;
        t.string(ndi::output_mode_name(c.output_mode));
        return true;
    }
  });
}

constexpr Layout<3> kDirected({"name", "kind", "target"});
constexpr Layout<2> kTarget({"name", "address"});
// Two shapes for one list: an NDI destination is a bare string, any other an object with name,
// kind and target. A reader tells them apart by the JSON type.
void write(Text& t, const DestEntry& e) {
  if (e.kind.is_ndi()) return t.string(e.name);
  t.object(kDirected, [&](std::size_t i) {
    switch (i) {
      case 0: t.string(e.name); return true;
      case 1: t.string("directed_connect"); return true;
      default:
        t.object(kTarget, [&](std::size_t j) {
          t.string(j == 0 ? e.kind.target.name : e.kind.target.address);
          return true;
        });
        return true;
    }
  });
}

constexpr Layout<2> kSalvo({"name", "routes"});
constexpr Layout<2> kRoute({"dest", "source"});
// Both members are always present; a salvo without routes has an empty array.
void write(Text& t, const Salvo& s) {
  t.object(kSalvo, [&](std::size_t i) {
    if (i == 0) {
      t.string(s.name);
    } else {
      t.array(s.routes, [&](const SalvoRoute& r) {
        t.object(kRoute, [&](std::size_t j) {
          t.string(j == 0 ? r.dest : r.source);
          return true;
        });
      });
    }
    return true;
  });
}

constexpr Layout<5> kAccess({"send_groups", "recv_groups", "external_sources", "discovery_server", "discovery_server_backup"});
constexpr Layout<2> kExternal({"name", "ip"});
// The three lists are written even when empty, the two discovery servers only when set.
void write(Text& t, const AccessConfig& a) {
  t.object(kAccess, [&](std::size_t i) {
    switch (i) {
      case 0: t.strings(a.send_groups); return true;
      case 1: t.strings(a.recv_groups); return true;
      case 2:
        t.array(a.external_sources, [&](const ExternalSource& e) {
          t.object(kExternal, [&](std::size_t j) {
            t.string(j == 0 ? e.name : e.ip);
            return true;
          });
        });
        return true;
      case 3: if (!a.discovery_server) return false; t.string(*a.discovery_server); return true;
      default: if (!a.discovery_server_backup) return false; t.string(*a.discovery_server_backup); return true;
    }
  });
}

constexpr Layout<14> kAmp({"source", "name", "kind", "audio", "downmix", "aux_source", "mix_inputs", "out_channels",
                           "embed_map", "streams", "groups", "forward_metadata", "node", "warm"});
// The parameters sit flat beside source and name rather than in an object of their own. Only those
// two are always written; an entry with every parameter at its default is just
// {"source":...,"name":...}.
void write(Text& t, const AmpEntry& e) {
  const AmpParams& p = e.params;
  t.object(kAmp, [&](std::size_t i) {
    switch (i) {
      case 0: t.string(e.source); return true;
      case 1: t.string(e.name); return true;
      case 2: if (p.kind == AmpKind::Amplifier) return false; t.string(amp_kind_name(p.kind)); return true;
      case 3: if (p.audio == AudioOp::Passthrough) return false; t.string(audio_op_name(p.audio)); return true;
      case 4: if (p.downmix == Downmix::Stereo) return false; t.string(downmix_name(p.downmix)); return true;
      case 5: if (p.aux_source.empty()) return false; t.string(p.aux_source); return true;
      case 6: if (p.mix_inputs.empty()) return false; write(t, p.mix_inputs); return true;
      // Zero channels means no number was set, so it is left out rather than written as 0.
      case 7: if (p.out_channels == 0) return false; t.number(p.out_channels); return true;
      case 8: if (p.embed_map.empty()) return false; write(t, p.embed_map); return true;
      case 9: if (p.streams == StreamSel::Both) return false; t.string(stream_sel_name(p.streams)); return true;
      case 10: if (p.groups.empty()) return false; t.string(p.groups); return true;
      case 11: if (!p.forward_metadata) return false; t.boolean(true); return true;
      case 12: if (!p.node) return false; t.string(*p.node); return true;
      default: if (!p.warm) return false; t.boolean(true); return true;
    }
  });
}

constexpr Layout<1> kSlots({"ids"});
constexpr Layout<9> kSnapshot({"generation", "epoch", "destinations", "crosspoints", "salvos", "access", "nicknames",
                               "source_slots", "amplifiers"});
// An upper bound of the text's length short of escapes: the text is then written into one
// allocation. Growing a string of megabytes by doubling copied it a dozen times into fresh pages,
// and the page faults cost more than the writing; capacity that is never touched costs nothing.
std::size_t size_bound(const StateSnapshot& s) {
  // Byte allowances per item, hiding the layouts of the same name inside this function.
  constexpr std::size_t kPatch = 24, kMix = 64, kAmp = 320;
  std::size_t n = 512 + s.epoch.size();
  auto text = [](const std::optional<std::string>& o) { return o ? o->size() : 0; };
  for (const auto& c : s.crosspoints) {
    n += 96 + c.dest.size() + text(c.source) + text(c.audio_source) + kPatch * c.audio_map.size();
    for (const auto& m : c.audio_extra) n += kMix + m.source.size() + kPatch * m.map.size();
  }
  for (const auto& e : s.destinations) n += 64 + e.name.size() + e.kind.target.name.size() + e.kind.target.address.size();
  for (const auto& salvo : s.salvos) {
    n += 32 + salvo.name.size();
    // The fixed text {"dest":"","source":""} is 23 bytes, 24 with its comma, so 26 leaves a little
    // over.
    for (const auto& r : salvo.routes) n += 26 + r.dest.size() + r.source.size();
  }
  // Three bytes are the two quotes and the comma.
  for (const auto& g : s.access.send_groups) n += 3 + g.size();
  for (const auto& g : s.access.recv_groups) n += 3 + g.size();
  for (const auto& e : s.access.external_sources) n += 24 + e.name.size() + e.ip.size();
  n += text(s.access.discovery_server) + text(s.access.discovery_server_backup);
  // Six bytes are four quotes, the colon and the comma.
  for (const auto& [id, name] : s.nicknames.entries) n += 6 + id.size() + name.size();
  for (const auto& id : s.source_slots.ids()) n += 3 + id.size();
  for (const auto& e : s.amplifiers.entries) {
    const AmpParams& p = e.params;
    n += kAmp + e.source.size() + e.name.size() + p.aux_source.size() + p.groups.size() + text(p.node) +
         kPatch * p.embed_map.size();
    for (const auto& m : p.mix_inputs) n += kMix + m.source.size() + kPatch * m.map.size();
  }
  return n;
}

// Both public texts come from here, so they cannot differ in content. The switch follows
// kSnapshot, and all its cases end in the one return true: a snapshot's own members are never left
// out, even when empty.
std::string snapshot_text(const StateSnapshot& s, Order order) {
  Text t(order, size_bound(s));
  // The element type picks the write overload, so a new kind of list needs only its own overload.
  auto each = [&](const auto& list) {
    t.array(list, [&](const auto& item) { write(t, item); });
  };
  t.object(kSnapshot, [&](std::size_t i) {
    switch (i) {
      case 0: t.number(s.generation); break;
      case 1: t.string(s.epoch); break;
      case 2: each(s.destinations); break;
      case 3: each(s.crosspoints); break;
      case 4: each(s.salvos); break;
      case 5: write(t, s.access); break;
      // Ordered by id, which is also the order of sorted keys.
      case 6: t.map(s.nicknames.entries); break;
      case 7:
        // The slots are wrapped as {"ids":[...]}, not written as a bare array.
        t.object(kSlots, [&](std::size_t) {
          t.strings(s.source_slots.ids());
          return true;
        });
        break;
      default: each(s.amplifiers.entries); break;
    }
    return true;
  });
  return std::move(t).take();
}

}  // namespace

// Begins with "access", as the same snapshot held in a generic value would when dumped.
std::string snapshot_to_text(const StateSnapshot& s) { return snapshot_text(s, Order::Sorted); }
// Begins with "generation", then the members as kSnapshot lists them.
std::string snapshot_to_ordered_text(const StateSnapshot& s) { return snapshot_text(s, Order::Declared); }

// The defaulted members are the ones the writers drop when a list is empty or the mode is Follow.
// Making one of them a plain field would risk refusing texts written above.
json::Status json_read(json::Reader& r, Crosspoint& c) {
  return r.record("Crosspoint", c, json::field("dest", &Crosspoint::dest), json::field("source", &Crosspoint::source),
                  json::field("audio_source", &Crosspoint::audio_source),
                  json::defaulted("audio_map", &Crosspoint::audio_map),
                  json::defaulted("audio_extra", &Crosspoint::audio_extra),
                  json::defaulted("output_mode", &Crosspoint::output_mode));
}

// The epoch and the amplifiers are defaulted although the writer above always gives them, so a
// snapshot that lacks either can still be read.
json::Status json_read(json::Reader& r, StateSnapshot& s) {
  return r.record("StateSnapshot", s, json::field("generation", &StateSnapshot::generation),
                  json::defaulted("epoch", &StateSnapshot::epoch),
                  json::field("destinations", &StateSnapshot::destinations),
                  json::field("crosspoints", &StateSnapshot::crosspoints), json::field("salvos", &StateSnapshot::salvos),
                  json::field("access", &StateSnapshot::access), json::field("nicknames", &StateSnapshot::nicknames),
                  json::field("source_slots", &StateSnapshot::source_slots),
                  json::defaulted("amplifiers", &StateSnapshot::amplifiers));
}

// Text after the snapshot's closing brace does not fail the read, so a caller that needs the whole
// input consumed must check that itself.
json::Result<StateSnapshot> snapshot_from_json_tracked(std::string_view text) {
  return json::parse<StateSnapshot>(text, {.track_path = true, .allow_trailing = true});
}

json::Result<std::vector<Crosspoint>> crosspoints_from_value(const nlohmann::json& value) {
  return json::from_value<std::vector<Crosspoint>>(value);
}

json::Result<StateSnapshot> snapshot_from_value(const nlohmann::json& value) {
  return json::from_value<StateSnapshot>(value);
}

}  // namespace vestrel::peer
