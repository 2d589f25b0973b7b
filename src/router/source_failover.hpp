// Source failover definitions: the configured channels (a name and its inputs in order of
// preference) with their file, and the two timing values every channel of the engine uses.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace vestrel {
namespace ndi {
struct FoInfo;
}

struct FailoverEntry {
  std::string name;
  std::vector<std::string> inputs;
  bool operator==(const FailoverEntry&) const = default;
};

struct FailoversError {
  enum class Kind { Io, Parse, Invalid, NotFound, NameInUse, TooMany };
  Kind kind = Kind::Io;
  std::string text;       // every variant but TooMany
  std::size_t limit = 0;  // TooMany

  static FailoversError io(std::string t) { return {Kind::Io, std::move(t), 0}; }
  static FailoversError parse(std::string t) { return {Kind::Parse, std::move(t), 0}; }
  static FailoversError invalid(std::string t) { return {Kind::Invalid, std::move(t), 0}; }
  static FailoversError not_found(std::string t) { return {Kind::NotFound, std::move(t), 0}; }
  static FailoversError name_in_use(std::string t) { return {Kind::NameInUse, std::move(t), 0}; }
  static FailoversError too_many(std::size_t max) { return {Kind::TooMany, {}, max}; }

  // "failover io error: ...", "failover parse error: ...", "invalid failover channel: ...",
  // "no such failover channel: ...", "output name already in use: ...",
  // "too many failover channels (max 64)".
  std::string message() const;
  // 500, 500, 400, 404, 409, 409.
  unsigned http_status() const;
  bool operator==(const FailoversError&) const = default;
};

// The configured failover channels in insertion order. Callers hold its lock, read the list
// and remove entries directly; additions and input changes go through the operations.
class Failovers {
 public:
  static constexpr std::size_t kMaxEntries = 64;
  static constexpr std::size_t kMaxInputs = 8;

  std::vector<FailoverEntry> entries;

  // Cleans the name and inputs and appends the channel; the store is unchanged on error.
  std::expected<FailoverEntry, FailoversError> add(std::string_view name, const std::vector<std::string>& inputs);
  // Replaces the inputs of the first channel named exactly `name`.
  std::expected<FailoverEntry, FailoversError> set_inputs(std::string_view name,
                                                          const std::vector<std::string>& inputs);
  // "FO 1" ... "FO 65": the first that no channel bears; "FO" when all are taken.
  std::string suggest_next_name() const;

  // A missing file is an empty store; refused elements of a readable file are dropped.
  // With `refused`, an entry holding a text over the length limit or one the API refuses (a
  // control character in its name or an input), and one the store cannot take (no usable
  // input, a name taken, past the limit), is noted there.
  static std::expected<Failovers, FailoversError> load(const std::filesystem::path& path,
                                                       std::vector<json::Refused>* refused = nullptr);
  // Saved atomically: the file holds the old or the new list, never part of one.
  std::expected<void, FailoversError> save(const std::filesystem::path& path) const;

  bool operator==(const Failovers&) const = default;
};

// The failover timing as persisted; the engine holds the live values.
struct FailoverConfig {
  static constexpr std::uint64_t kDeadMin = 300;
  static constexpr std::uint64_t kDeadMax = 10000;
  static constexpr std::uint64_t kDebounceMax = 5000;

  std::uint64_t dead_ms = 1200;
  std::uint64_t debounce_ms = 600;
  bool operator==(const FailoverConfig&) const = default;

  // The values brought inside their bounds (dead 300..=10000, debounce at most 5000).
  FailoverConfig bounded() const;

  // A missing file gives the defaults; the values read are bounded.
  static std::expected<FailoverConfig, FailoversError> load(const std::filesystem::path& path);
  // Writes the values as they are, atomically.
  std::expected<void, FailoversError> save(const std::filesystem::path& path) const;
};

json::Status json_read(json::Reader& r, FailoverEntry& e);
json::Status json_read(json::Reader& r, FailoverConfig& c);
// Records written directly, in declared order.
nlohmann::ordered_json to_ordered_json(const FailoverEntry& e);
nlohmann::ordered_json to_ordered_json(const Failovers& list);
nlohmann::ordered_json to_ordered_json(const FailoverConfig& c);

}  // namespace vestrel

namespace vestrel::source_failover {

// Each input cleaned to 256 characters; empty ones and repeats dropped; at most 8 kept.
std::vector<std::string> clean_inputs(const std::vector<std::string>& inputs);

// The engine's report on its running channels as a generic value (sorted keys).
nlohmann::json fo_infos_to_value(const std::vector<ndi::FoInfo>& infos);

}  // namespace vestrel::source_failover
