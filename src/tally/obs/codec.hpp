// The obs-websocket (version 5) dialogue of the OBS collector without sockets: Hello in,
// Identify out, Identified in, then one request "r" at a time and its response.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/memory.hpp"

namespace vestrel::obs {

// The obs-websocket 5 authentication string: Base64(SHA-256(Base64(SHA-256(password + salt))
// + challenge)).
std::string obs_auth_response(std::string_view password, std::string_view salt, std::string_view challenge);

// A websocket message as the collector sees it; pings and pongs never reach it.
struct Frame {
  enum class Kind { Text, Binary, Close };
  Kind kind = Kind::Text;
  util::BigString payload;            // Text, Binary: a message may be megabytes
  std::optional<std::uint16_t> code;  // Close: absent without a close code
  std::string reason;                 // Close
};

class SessionCodec {
 public:
  enum class Phase {
    Hello,        // waiting for the first text frame
    Identifying,  // Identify sent, waiting for Identified
    Ready,        // identified, no request outstanding
    Awaiting,     // a request is outstanding
    Ended,
  };
  struct Out {
    std::optional<std::string> send;          // a text frame to send now
    std::optional<nlohmann::json> response;   // the outstanding request's response data (null when OBS sent none)
  };

  explicit SessionCodec(std::string password) : password_(std::move(password)) {}

  // Hello, Identifying and Awaiting take frames; a frame that ends the phase badly ends the
  // session (with the log line of that case).
  Out on_frame(const Frame& frame);
  // The text of a Request; only in Ready. The answer to a request of the poll keeps only what
  // the poll reads of it (see `Shape`); any other request's answer is kept whole.
  std::string request(std::string_view type, const std::optional<nlohmann::json>& data);
  // A read error, the end of the connection or a wait that ran out.
  void fail() { phase_ = Phase::Ended; }
  // OBS sent what no well-behaved OBS sends (nesting deeper than the reader goes, a message over
  // the size limit): the session ended on OBS's fault, and the collector backs off as after a
  // failed connection.
  void fault() {
    faulted_ = true;
    phase_ = Phase::Ended;
  }

  Phase phase() const { return phase_; }
  bool identified() const { return identified_; }
  bool faulted() const { return faulted_; }
  // The NDI inputs the last scene item list held; its answer keeps the first
  // `kMaxSceneNdiItems` of them.
  std::size_t scene_ndi_items() const { return scene_ndi_items_; }

  // What is kept of a message: every message is read whole (it must be JSON), but only the
  // members the dialogue looks at are kept, so that a message costs what it says, not its size.
  struct Shape;

 private:
  Out on_hello(const Frame& frame);
  Out on_identifying(const Frame& frame);
  Out on_awaiting(const Frame& frame);
  // The frame's text as JSON, kept as `shape` asks; nothing when it is not JSON. Nesting deeper
  // than the request reader allows ends the session.
  std::optional<nlohmann::json> parse(std::string_view text, const Shape& shape, std::size_t* ndi_items = nullptr);

  std::string password_;
  Phase phase_ = Phase::Hello;
  bool identified_ = false;
  bool faulted_ = false;
  const Shape* answer_ = nullptr;  // what is kept of the outstanding request's answer
  std::size_t scene_ndi_items_ = 0;
};

// The requests of a poll by name.
inline constexpr std::string_view kGetCurrentProgramScene = "GetCurrentProgramScene";
inline constexpr std::string_view kGetStudioModeEnabled = "GetStudioModeEnabled";
inline constexpr std::string_view kGetCurrentPreviewScene = "GetCurrentPreviewScene";
inline constexpr std::string_view kGetSceneItemList = "GetSceneItemList";
inline constexpr std::string_view kGetInputSettings = "GetInputSettings";

// The NDI inputs of one scene that a poll asks about, one request each: a scene holding more is
// read up to here (with a WARN), so that the poll ends and tally comes from the first ones.
inline constexpr std::size_t kMaxSceneNdiItems = 256;

// The "sourceName" of every NDI input among a scene's items ("inputKind" "ndi_source"), in
// order; nothing when the answer holds no "sceneItems" array.
std::optional<std::vector<std::string>> ndi_items(const nlohmann::json& scene_items);
// A non-empty "/inputSettings/ndi_source_name" of a GetInputSettings answer.
std::optional<std::string> ndi_source_name(const nlohmann::json& input_settings);
// The text member `key` of an answer.
std::optional<std::string> text_member(const nlohmann::json& answer, std::string_view key);

}  // namespace vestrel::obs
