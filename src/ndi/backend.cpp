// The engine interface's provided operations, its error texts and the output modes.
#include "ndi/backend.hpp"

#include <fmt/format.h>

#include "util/quoted.hpp"
#include "util/text.hpp"

namespace vestrel::ndi {

// Gives each engine error its text, debug form and HTTP status, and supplies the operations an
// engine need not override. Some of these build on the required operations, as `route_audio` does
// on `set_output_mode`; the others report that there is nothing or no support.
std::string NdiError::message() const {
  switch (kind) {
    case Kind::Runtime: return "ndi runtime error: " + text;
    case Kind::NotFound: return "not found: " + text;
    case Kind::Rejected: return "rejected: " + text;
    case Kind::Unavailable: return "unavailable: " + text;
    case Kind::FeatureDisabled: return "ndi feature disabled in this build";
    case Kind::NotImplemented: return "not implemented: " + text;
  }
  return text;
}

std::string NdiError::debug() const {
  // Indexed by the enumerator's value, so the order here must match `Kind`, and a new kind needs
  // its name at the same position.
  static constexpr std::string_view names[] = {"Runtime", "NotFound", "Rejected", "Unavailable", "FeatureDisabled",
                                               "NotImplemented"};
  auto name = names[static_cast<int>(kind)];
  if (kind == Kind::FeatureDisabled) return std::string(name);
  return fmt::format("{}({})", name, util::quoted(text));
}

unsigned NdiError::http_status() const {
  switch (kind) {
    case Kind::Runtime: return 500;
    case Kind::NotFound: return 404;
    case Kind::Rejected: return 409;
    case Kind::Unavailable: return 503;
    // Shares 503 with `Unavailable`, so the status alone does not tell the two apart.
    case Kind::FeatureDisabled: return 503;
    case Kind::NotImplemented: return 501;
  }
  return 500;
}

std::string_view output_mode_name(OutputMode m) { return kOutputModeNames.name(m); }

json::Status json_read(json::Reader& r, OutputMode& m) { return r.enumeration(m, kOutputModeNames); }

NdiResult<> NdiBackend::route_audio(std::string_view dest, const std::optional<std::string>& audio_source,
                                    const std::vector<ChannelPatch>& audio_map) {
  // Only the presence of the optional is tested, not its content.
  if (audio_source) return set_output_mode(dest, OutputMode::Breakaway, audio_source, audio_map, {});
  return set_output_mode(dest, OutputMode::Follow, std::nullopt, {}, {});
}

// The limit applies before the prefix is added, so the result can reach 83 characters.
std::string amplifier_output_name(std::string_view source) { return "DA " + util::clean_name(source, 80); }

std::vector<ReceiverInfo> NdiBackend::receivers() { return {}; }

std::optional<std::string> NdiBackend::source_name(std::string_view id) {
  // The list is a temporary that lives until the loop ends, so the name can be moved out of it.
  // The first match wins.
  for (auto& s : list_sources())
    if (s.id == id) return std::move(s.name);
  return std::nullopt;
}

// The outer optional being empty means "not attempted", unlike an error inside it; the caller then
// has to use the full operation.
std::optional<NdiResult<>> NdiBackend::route_now(std::string_view, std::string_view) { return std::nullopt; }
std::optional<NdiResult<>> NdiBackend::clear_now(std::string_view) { return std::nullopt; }
std::optional<NdiResult<>> NdiBackend::follow_now(std::string_view) { return std::nullopt; }

// Goes with the refusal below: an engine that supports directed connect has to override both.
bool NdiBackend::directed_connect_available() { return false; }

NdiResult<> NdiBackend::directed_connect(std::string_view, std::string_view) {
  return std::unexpected(NdiError::unavailable("directed connect requires the NDI Advanced SDK build of the engine"));
}

}  // namespace vestrel::ndi
