// The amplifier store with its validation, list form and file.
#include "router/amplifiers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ndi/backend.hpp"
#include "util/atomic_file.hpp"
#include "util/quoted.hpp"
#include "util/store_faults.hpp"
#include "util/text_limit.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vestrel {

namespace fs = std::filesystem;

// Holds a list of amplifier entries and moves it between memory, JSON and a file. add_with is the
// gate: it cleans and checks an entry, then appends it. Reading takes two steps: the JSON first
// becomes a PendingList, then build hands its items to add_with in order, so loaded entries meet
// the same rules as new ones. from_text and load also apply the API's text rule and note what was
// refused, while deserialize leaves refused entries out without a note. Writing goes through
// to_ordered_json, which omits values that equal their defaults.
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

// A broken store file is the server's fault (500) and a bad entry the caller's (400). A taken name
// and a full store are conflicts with the present list (409), where the same entry could pass once
// another is removed.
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

// The checks work on local copies and the entry is appended last, so a refusal leaves `entries`
// unchanged. The caller gets a copy of the stored entry, with its cleaned texts and final name.
std::expected<AmpEntry, AmplifiersError> Amplifiers::add_with(std::string_view source,
                                                              std::optional<std::string_view> name, AmpParams p) {
  std::string src = util::clean_name(source, 256);
  // Only a mix may go without a source. It then has nothing to derive a name from, so it needs an
  // explicit one below.
  if (src.empty() && p.kind != AmpKind::Mix) return std::unexpected(AmplifiersError::invalid("source is empty"));
  std::string out_name;
  if (name) out_name = util::clean_name(*name, 100);
  // A name that is empty after cleaning counts as not given, and the name is derived from the
  // source. The derived name meets the same duplicate check, so adding one source twice without
  // names is refused the second time.
  if (out_name.empty()) {
    if (src.empty()) return std::unexpected(AmplifiersError::invalid("an audio-only mix needs an output name"));
    out_name = util::clean_name(ndi::amplifier_output_name(src), 100);
  }
  // A taken name is reported even when the store is full.
  for (const auto& e : entries) {
    if (e.name == out_name) return std::unexpected(AmplifiersError::name_in_use(out_name));
  }
  if (entries.size() >= kMaxEntries) return std::unexpected(AmplifiersError::too_many(kMaxEntries));
  p.aux_source = util::clean_name(p.aux_source, 256);
  p.groups = util::clean_name(p.groups, 100);

  if (p.kind == AmpKind::AudioMux && p.audio == AudioOp::Embed) {
    if (p.aux_source.empty()) return std::unexpected(AmplifiersError::invalid("embed audio requires an aux source"));
    // Both sides have been cleaned by now, so two spellings that clean to the same text count as
    // equal.
    if (p.aux_source == src) {
      return std::unexpected(AmplifiersError::invalid("embed aux source must differ from the video source"));
    }
    if (!p.embed_map.empty()) {
      std::size_t widest = 0;
      // out_ch counts from 0, so the highest one plus 1 is the number of channels needed: patches
      // to 0 and 5 need 6. The highest out_ch allowed is kMaxChannels - 1.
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
      in.source = util::clean_name(in.source, 256);
      // Inputs whose source cleans to nothing are dropped before the counts below, so they neither
      // satisfy the need for one input nor use up kMaxMixInputs. The others keep their order.
      if (!in.source.empty()) kept.push_back(std::move(in));
    }
    p.mix_inputs = std::move(kept);
    if (p.mix_inputs.empty()) return std::unexpected(AmplifiersError::invalid("a mix needs at least one audio input"));
    if (p.mix_inputs.size() > kMaxMixInputs) {
      return std::unexpected(AmplifiersError::invalid(fmt::format("too many mix inputs (max {})", kMaxMixInputs)));
    }
    // Has to come before the placement checks, which measure against out_channels.
    if (p.out_channels < 1 || p.out_channels > kMaxChannels) {
      return std::unexpected(AmplifiersError::invalid(fmt::format("mix output channels must be 1..={}", kMaxChannels)));
    }
    for (const auto& in : p.mix_inputs) {
      // out_channel is tested only for an input without a map; one with a map is checked patch by
      // patch in the next loop. Channels count from 0, so an 8-channel bus takes 0 to 7.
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

  // `src` and `out_name` are moved from here on, so the result is copied from the list and not
  // built from them.
  entries.push_back(AmpEntry{std::move(src), std::move(out_name), std::move(p)});
  return entries.back();
}

namespace {

// One element of the list form before validation: a bare source name or an entry object.
struct PendingEntry {
  // A bare name fills only entry.source; `bare` makes build ignore the other fields and use
  // default parameters with a derived name.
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
      out, "a source name or an amplifier object",
      [](json::Reader& rr, PendingEntry& pe) -> json::Status {
        pe.bare = true;
        return rr.read(pe.entry.source);
      },
      [](json::Reader& rr, PendingEntry& pe) -> json::Status { return read_entry_object(rr, pe.entry); });
}

}  // namespace

json::Status json_read(json::Reader& r, Amplifiers& out) {
  auto list = Amplifiers::deserialize(r);
  if (!list) return std::unexpected(list.error());
  // Assigned only after the whole list was read, so `out` keeps its old content on an error.
  out = std::move(*list);
  return {};
}

namespace {

// The list form as read, each entry with its position (the reader may leave some out).
struct PendingList {
  // Parallel vectors: at[k] is the position in the JSON array of items[k], and both grow together.
  std::vector<PendingEntry> items;
  std::vector<std::size_t> at;
};

json::Status json_read(json::Reader& r, PendingList& out) {
  std::size_t i = 0;
  return r.array("a sequence", [&](json::Reader& rr) -> json::Status {
    PendingEntry pe;
    auto taken = rr.entry([&](json::Reader& e) { return read_pending(e, pe); });
    if (!taken) return std::unexpected(taken.error());
    if (*taken) {
      out.items.push_back(std::move(pe));
      out.at.push_back(i);
    }
    // Counts the elements left out as well. If the middle one of three is not taken, `at` holds 0
    // and 2, so later messages still point at the right place in the file.
    ++i;
    return {};
  });
}

// The API's rule over an entry's texts, as POST /amplifiers applies it.
std::optional<std::string> text_fault(const AmpEntry& e) {
  // Only the first fault is returned; the loop over the mix inputs stops as soon as one is set and
  // names the input by its index, as in "mix_inputs[2].source". A missing node is tested as an
  // empty text.
  auto fault = util::names_fault({{"source", e.source},
                                  {"name", e.name},
                                  {"aux_source", e.params.aux_source},
                                  {"groups", e.params.groups},
                                  {"node", e.params.node.value_or("")}});
  for (std::size_t i = 0; !fault && i < e.params.mix_inputs.size(); ++i)
    fault = util::names_fault({{"mix_inputs[" + std::to_string(i) + "].source", e.params.mix_inputs[i].source}});
  return fault;
}

// The store of the entries it takes. A store file's (`from_file`) entry that the API would
// refuse or the store cannot take is noted in `refused`.
Amplifiers build(PendingList list, bool from_file, std::vector<json::Refused>* refused) {
  // Items are added in list order, each checked against those already taken, so of two entries
  // with the same name the first stays.
  Amplifiers built;
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    auto& pe = list.items[i];
    std::optional<std::string> fault = from_file ? text_fault(pe.entry) : std::nullopt;
    if (!fault) {
      std::optional<std::string_view> name;
      // A blank name is passed as absent, so add_with derives one from the source.
      if (!pe.bare && !util::trim(pe.entry.name).empty()) name = pe.entry.name;
      // Only the params are moved out; source and name stay intact because the refusal below still
      // needs them.
      auto added = built.add_with(pe.entry.source, name, pe.bare ? AmpParams{} : std::move(pe.entry.params));
      if (!added) fault = added.error().message();
    }
    // Reached with a fault for lists that are no store file too, which then drop the entry without
    // a note. That is why deserialize can pass a null `refused`.
    if (fault && from_file) {
      const std::string at = fmt::format("[{}]", list.at[i]);
      // The entry is named by its source when it is bare or has no name of its own.
      util::refuse_entry(refused, at, pe.bare || pe.entry.name.empty() ? pe.entry.source : pe.entry.name, *fault);
    }
  }
  return built;
}

}  // namespace

json::Result<Amplifiers> Amplifiers::deserialize(json::Reader& r) {
  PendingList list;
  if (auto st = json_read(r, list); !st) return std::unexpected(st.error());
  return build(std::move(list), false, nullptr);
}

json::Result<Amplifiers> Amplifiers::from_text(std::string_view text, std::vector<json::Refused>* refused) {
  // The parser and build get the same `refused` list, so one list covers both steps. Only a list
  // that cannot be read as a whole is an error; single refused entries are not.
  auto list = json::parse<PendingList>(text, {.refused = refused});
  if (!list) return std::unexpected(list.error());
  return build(std::move(*list), true, refused);
}

json::Result<Amplifiers> Amplifiers::from_value(const nlohmann::json& value) {
  return json::from_value<Amplifiers>(value);
}

std::expected<Amplifiers, AmplifiersError> Amplifiers::load(const fs::path& path, std::vector<json::Refused>* refused) {
  auto text = util::read_text_file(path);
  if (!text) return std::unexpected(AmplifiersError::io(text.error()));
  // A successful read without a text gives an empty store. An empty text is a different case and
  // goes on to the parser.
  if (!*text) return Amplifiers{};
  auto parsed = from_text(**text, refused);
  if (!parsed) return std::unexpected(AmplifiersError::parse(parsed.error().to_string()));
  return std::move(*parsed);
}

std::expected<void, AmplifiersError> Amplifiers::save(const fs::path& path) const {
  auto st = util::atomic_write(path, json::pretty(to_ordered_json(*this)));
  if (!st) return std::unexpected(AmplifiersError::io(st.error()));
  return {};
}

// ordered_json keeps insertion order, so the order of these statements is the key order in the
// file. Source and name are always written, other keys only when they differ from the value
// compared here. Reading has to give a left-out key that same value, so a default changed in
// AmpParams must change here too.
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
  // Tests for presence, not content: a node that is set but empty is still written.
  if (p.node) o["node"] = *p.node;
  if (p.warm) o["warm"] = true;
  return o;
}

// Each entry is written as an object, also one that was read as a bare source name. Its derived
// name is thus stored and no longer derived at the next load.
nlohmann::ordered_json to_ordered_json(const Amplifiers& list) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& e : list.entries) arr.push_back(to_ordered_json(e));
  return arr;
}

}  // namespace vestrel

namespace vestrel::amplifiers {

nlohmann::json list_to_json(const std::vector<AmpEntry>& entries) {
  auto arr = nlohmann::json::array();
  // Converting to plain json sorts the keys, unlike the file form, while the rules for left-out
  // keys stay the same.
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



}  // namespace vestrel::amplifiers
