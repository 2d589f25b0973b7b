// The obs-websocket session as a state machine over frames.
#include "tally/obs/codec.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <vector>

#include "util/json.hpp"
#include "util/log.hpp"

namespace vestrel::obs {

namespace {

// Drives the dialogue as a phase machine: `on_frame` hands a frame to the handler of the current
// phase, and the handler moves the phase and returns at most a frame to send or a response.
// Handlers read through `parse`, which walks the text along a `Shape` and drops the other members
// while reading. `request` sets both the phase and the shape that `on_awaiting` will use, so the
// two have to stay in step. A finished answer goes to the free functions at the end, which look up
// single values in it.
constexpr const char* kTarget = "vestrel::obs";

std::string base64_sha256(std::string_view a, std::string_view b) {
  std::string joined;
  joined.reserve(a.size() + b.size());
  joined.append(a).append(b);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  // Base64 turns each 3 bytes begun into 4 characters: 32 digest bytes give 4 * 11 = 44, plus one
  // byte for the NUL that EVP_EncodeBlock appends. Its return value leaves the NUL out, so the
  // string is 44 characters long.
  unsigned char out[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// "op" as an integer (2.0 is not 2).
std::optional<std::int64_t> op_of(const nlohmann::json& v) {
  // A message without a usable "op" gives nothing, which compares unequal to every number; callers
  // can test the result against 2 or 7 directly.
  if (!v.is_object()) return std::nullopt;
  auto it = v.find("op");
  if (it == v.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

using json::compact;

// A scene item's kind and name, as an NDI source's.
bool is_ndi(const nlohmann::json& kind, const nlohmann::json& name) {
  // The type check has to come first: `get_ref` throws on a value that is not a string.
  return kind.is_string() && kind.get_ref<const std::string&>() == "ndi_source" && name.is_string();
}

bool is_ndi_item(const nlohmann::json& item) {
  if (!item.is_object()) return false;
  const auto kind = item.find("inputKind");
  const auto name = item.find("sourceName");
  return kind != item.end() && name != item.end() && is_ndi(*kind, *name);
}

}  // namespace

// A tree that says what to keep of a message. The pointers in `members` do not own their targets,
// and the names are views, so both must outlive the shape; here they are members of one static
// object and string literals.
struct SessionCodec::Shape {
  enum class Kind {
    Whole,     // the value as it is
    Scalar,    // a text, number, boolean or null as it is; an array or object as null
    Members,   // an object with only the members named, each in its own shape; anything else as null
    NdiItems,  // an array of scene items: only the NDI inputs, the first `kMaxSceneNdiItems`
  };
  Kind kind = Kind::Whole;
  std::vector<std::pair<std::string_view, const Shape*>> members;
};

namespace {

using Shape = SessionCodec::Shape;
using Kind = Shape::Kind;

// A RequestResponse of which `answer` is kept of "responseData".
struct ResponseShape {
  // `message` points at `d` and `d` at `scalar`, all inside this object; `answer` belongs to the
  // caller and must live as long.
  explicit ResponseShape(const Shape* answer)
      : d{Kind::Members, {{"requestId", &scalar}, {"responseData", answer}}},
        message{Kind::Members, {{"d", &d}, {"op", &scalar}}} {}
  // A copy would still point into the object it was made from.
  ResponseShape(const ResponseShape&) = delete;
  Shape scalar{Kind::Scalar, {}};
  Shape d;
  Shape message;
};

// Every shape the dialogue reads, made once; they point at each other.
struct Shapes {
  Shapes() = default;
  Shapes(const Shapes&) = delete;
  Shape whole{Kind::Whole, {}};
  Shape scalar{Kind::Scalar, {}};
  Shape authentication{Kind::Members, {{"salt", &scalar}, {"challenge", &scalar}}};
  Shape hello_d{Kind::Members, {{"authentication", &authentication}}};
  Shape hello{Kind::Members, {{"d", &hello_d}}};
  Shape identified{Kind::Members, {{"op", &scalar}}};
  Shape ndi_items{Kind::NdiItems, {}};
  Shape program_scene{Kind::Members, {{"currentProgramSceneName", &scalar}}};
  Shape studio_mode{Kind::Members, {{"studioModeEnabled", &scalar}}};
  Shape preview_scene{Kind::Members, {{"currentPreviewSceneName", &scalar}}};
  Shape scene_items{Kind::Members, {{"sceneItems", &ndi_items}}};
  Shape ndi_source_name{Kind::Members, {{"ndi_source_name", &scalar}}};
  Shape input_settings{Kind::Members, {{"inputSettings", &ndi_source_name}}};
  ResponseShape any_response{&whole};
  ResponseShape program_response{&program_scene};
  ResponseShape studio_response{&studio_mode};
  ResponseShape preview_response{&preview_scene};
  ResponseShape scene_items_response{&scene_items};
  ResponseShape input_settings_response{&input_settings};
};

// Built on first use and never changed after, so a pointer into it, such as `answer_`, stays valid
// between calls.
const Shapes& shapes() {
  static const Shapes s;
  return s;
}

// Reads the value at `r` into `out` as `shape` keeps it; `ndi_items` counts the NDI inputs of
// the last scene item list read.
json::Status read_as(json::Reader& r, const Shape& shape, nlohmann::json& out, std::size_t& ndi_items) {
  // The first character decides whether the value fits the shape, before any of it is read. A
  // `break` below leads to the common end, which skips the value.
  const auto next = r.peek_ws();
  const bool container = next && (*next == '{' || *next == '[');
  switch (shape.kind) {
    case Kind::Whole: return r.read(out);
    case Kind::Scalar:
      if (!container) return r.read(out);
      break;
    case Kind::Members:
      if (!next || *next != '{') break;
      out = nlohmann::json::object();
      return r.object("an object", [&](const std::string& key, json::Reader& member) -> json::Status {
        // Only members present in the text appear in `out`: {"op":2,"x":[1]} read as `identified`
        // gives {"op":2}. A member given twice is read into the same slot again.
        for (const auto& [name, inner] : shape.members)
          if (key == name) return read_as(member, *inner, out[key], ndi_items);
        return member.skip();
      });
    case Kind::NdiItems:
      // Reset for each list, so a repeated "sceneItems" does not add up its counts.
      ndi_items = 0;
      if (!next || *next != '[') break;
      out = nlohmann::json::array();
      return r.array("an array", [&](json::Reader& element) -> json::Status {
        // Its two members apart, so that an item is made only when it is kept.
        if (element.peek_ws() != '{') return element.skip();
        nlohmann::json kind, name;
        auto st = element.object("an object", [&](const std::string& key, json::Reader& member) -> json::Status {
          // An array or object here becomes null, so the item fails `is_ndi` and is dropped
          // without failing the message.
          if (key == "inputKind") return read_as(member, shapes().scalar, kind, ndi_items);
          if (key == "sourceName") return read_as(member, shapes().scalar, name, ndi_items);
          return member.skip();
        });
        if (!st) return st;
        if (!is_ndi(kind, name)) return {};
        // The count goes on past the limit while the list stops: 300 NDI inputs leave 256 in `out`
        // and 300 in `ndi_items`, which is how a caller can tell that some were left out.
        if (ndi_items++ < kMaxSceneNdiItems) out.push_back({{"inputKind", std::move(kind)}, {"sourceName", std::move(name)}});
        return {};
      });
  }
  // Of another kind than the shape keeps: its syntax checked, kept as null.
  out = nullptr;
  // Skipping still reports bad syntax or too deep nesting, so a value that is not kept can fail
  // the whole message.
  return r.skip();
}

}  // namespace

std::string obs_auth_response(std::string_view password, std::string_view salt, std::string_view challenge) {
  return base64_sha256(base64_sha256(password, salt), challenge);
}

// Bad JSON only gives nothing and leaves the phase to the caller: `on_hello` and `on_awaiting` end
// the session, `on_identifying` goes on waiting. `ndi_items` is written on success only.
std::optional<nlohmann::json> SessionCodec::parse(std::string_view text, const Shape& shape, std::size_t* ndi_items) {
  // The request reader's depth limit: deeper nesting is refused while it is read, before it
  // could cost more than the message's own size.
  json::Reader r(text);
  nlohmann::json v;
  std::size_t items = 0;
  auto st = read_as(r, shape, v, items);
  // Text after the value makes the message invalid.
  if (st) st = r.end();
  if (st) {
    if (ndi_items) *ndi_items = items;
    return v;
  }
  if (st.error().too_deep()) {
    // It ends the session, so the line comes once per connection.
    log::warn(kTarget, "obs sent a message nested too deeply; reconnecting", {{"limit", json::kMaxDepth}});
    fault();
  }
  return std::nullopt;
}

SessionCodec::Out SessionCodec::on_frame(const Frame& frame) {
  switch (phase_) {
    case Phase::Hello: return on_hello(frame);
    case Phase::Identifying: return on_identifying(frame);
    case Phase::Awaiting: return on_awaiting(frame);
    // Without an outstanding wait a frame has no meaning here and changes nothing.
    case Phase::Ready:
    case Phase::Ended: break;
  }
  return {};
}

SessionCodec::Out SessionCodec::on_hello(const Frame& frame) {
  if (frame.kind == Frame::Kind::Binary) return {};
  // A Close takes the same way out as text that is not JSON.
  auto hello = frame.kind == Frame::Kind::Text ? parse(frame.payload, shapes().hello) : std::nullopt;
  if (!hello) {
    phase_ = Phase::Ended;
    return {};
  }
  // With 0 event subscriptions OBS sends no events, so the connection carries little besides the
  // responses.
  nlohmann::json d = {{"eventSubscriptions", 0}, {"rpcVersion", 1}};
  // Points into `hello`, which must stay unchanged until the answer is computed. Null means that
  // OBS asks for no password, and Identify then goes out without "authentication".
  const nlohmann::json* auth = nullptr;
  if (hello->is_object()) {
    auto hd = hello->find("d");
    if (hd != hello->end() && hd->is_object()) {
      auto a = hd->find("authentication");
      if (a != hd->end()) auth = &*a;
    }
  }
  if (auth) {
    // The order matters: `[]` on a const object needs the key to exist, so `contains` comes before
    // it. An "authentication" that was no object arrives here as null and counts as malformed, not
    // as absent.
    const bool well_formed = auth->is_object() && !auth->empty() && auth->contains("salt") &&
                             (*auth)["salt"].is_string() && auth->contains("challenge") &&
                             (*auth)["challenge"].is_string();
    if (!well_formed) {
      log::warn(kTarget, "obs sent a malformed authentication challenge");
      phase_ = Phase::Ended;
      return {};
    }
    if (password_.empty()) {
      log::warn(kTarget, "obs requires a password but none is configured \u2014 set it in Settings");
      phase_ = Phase::Ended;
      return {};
    }
    d["authentication"] = obs_auth_response(password_, (*auth)["salt"].get_ref<const std::string&>(),
                                            (*auth)["challenge"].get_ref<const std::string&>());
  }
  phase_ = Phase::Identifying;
  return {compact(nlohmann::json{{"d", std::move(d)}, {"op", 1}}), std::nullopt};
}

SessionCodec::Out SessionCodec::on_identifying(const Frame& frame) {
  if (frame.kind == Frame::Kind::Binary) return {};
  if (frame.kind == Frame::Kind::Close) {
    phase_ = Phase::Ended;
    // A close without a code ends the session without a log line.
    if (!frame.code) return {};
    if (*frame.code == 4009) {
      log::warn(kTarget, "OBS authentication failed \u2014 check the obs-websocket password");
    } else if (*frame.code == 4010) {
      log::warn(kTarget, "OBS rpcVersion unsupported by this build");
    } else {
      log::warn(kTarget, "obs closed during identify", {{"code", *frame.code}, {"reason", frame.reason}});
    }
    return {};
  }
  // Anything but op 2 (Identified) is passed over and the phase stays, so the caller's time limit
  // has to bound this wait.
  auto v = parse(frame.payload, shapes().identified);
  if (v && op_of(*v) == 2) {
    phase_ = Phase::Ready;
    identified_ = true;
  }
  return {};
}

std::string SessionCodec::request(std::string_view type, const std::optional<nlohmann::json>& data) {
  // The fixed id is enough because only one request is outstanding at a time.
  nlohmann::json d = {{"requestId", "r"}, {"requestType", std::string(type)}};
  if (data) d["requestData"] = *data;
  const auto& known = shapes();
  // A type without a shape of its own keeps its whole answer. Reading a further member of one of
  // the answers below needs that member added to its shape, or it will look absent.
  const ResponseShape* answer = &known.any_response;
  if (type == kGetCurrentProgramScene) answer = &known.program_response;
  if (type == kGetStudioModeEnabled) answer = &known.studio_response;
  if (type == kGetCurrentPreviewScene) answer = &known.preview_response;
  if (type == kGetSceneItemList) answer = &known.scene_items_response;
  if (type == kGetInputSettings) answer = &known.input_settings_response;
  answer_ = &answer->message;
  phase_ = Phase::Awaiting;
  return compact(nlohmann::json{{"d", std::move(d)}, {"op", 6}});
}

SessionCodec::Out SessionCodec::on_awaiting(const Frame& frame) {
  if (frame.kind == Frame::Kind::Binary) return {};
  if (frame.kind == Frame::Kind::Close) {
    phase_ = Phase::Ended;
    return {};
  }
  std::size_t ndi_items = 0;
  auto v = parse(frame.payload, answer_ ? *answer_ : shapes().any_response.message, &ndi_items);
  // Unlike while identifying, unreadable text ends the session here.
  if (!v) {
    phase_ = Phase::Ended;
    return {};
  }
  // Other messages, and responses with another id, leave the request outstanding.
  if (op_of(*v) != 7) return {};
  const auto d = v->find("d");
  if (d == v->end() || !d->is_object()) return {};
  const auto id = d->find("requestId");
  if (id == d->end() || !id->is_string() || id->get_ref<const std::string&>() != "r") return {};
  phase_ = Phase::Ready;
  // Set by every response, so it drops to 0 after one without a scene item list; read it before
  // the next request is answered.
  scene_ndi_items_ = ndi_items;
  const auto data = d->find("responseData");
  // The request's status is not looked at: a refused request that carries no "responseData" reads
  // as null.
  return {std::nullopt, data == d->end() ? nlohmann::json(nullptr) : std::move(*data)};
}

// A scene without NDI inputs gives an empty list, which is not the same as nothing.
std::optional<std::vector<std::string>> ndi_items(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const auto items = answer.find("sceneItems");
  if (items == answer.end() || !items->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& item : *items)
    if (is_ndi_item(item)) names.push_back(item["sourceName"].get<std::string>());
  return names;
}

std::optional<std::string> ndi_source_name(const nlohmann::json& answer) {
  static const nlohmann::json::json_pointer kPath("/inputSettings/ndi_source_name");
  // `at` throws on a missing path, hence the check before it.
  if (!answer.is_object() || !answer.contains(kPath)) return std::nullopt;
  const auto& v = answer.at(kPath);
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) return std::nullopt;
  return v.get<std::string>();
}

// A value of another kind gives nothing, also one that its shape had turned into null. An empty
// text is returned as it is, unlike in `ndi_source_name`.
std::optional<std::string> text_member(const nlohmann::json& answer, std::string_view key) {
  if (!answer.is_object()) return std::nullopt;
  const auto it = answer.find(key);
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace vestrel::obs
