// The obs-websocket session as a state machine over frames.
#include "tally/obs/codec.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <vector>

#include "util/json.hpp"
#include "util/log.hpp"

namespace vestrel::obs {

namespace {

constexpr const char* kTarget = "vestrel::obs";

std::string base64_sha256(std::string_view a, std::string_view b) {
  std::string joined;
  joined.reserve(a.size() + b.size());
  joined.append(a).append(b);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char out[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// "op" as an integer (2.0 is not 2).
std::optional<std::int64_t> op_of(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find("op");
  if (it == v.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

using json::compact;

}  // namespace

std::string obs_auth_response(std::string_view password, std::string_view salt, std::string_view challenge) {
  return base64_sha256(base64_sha256(password, salt), challenge);
}

std::optional<nlohmann::json> SessionCodec::parse(std::string_view text) {
  // The request reader's depth limit: deeper nesting is refused while it is read, before it
  // could cost more than the message's own size.
  auto v = json::parse<nlohmann::json>(text);
  if (v) return std::move(*v);
  if (v.error().too_deep()) {
    // It ends the session, so the line comes once per connection.
    log::warn(kTarget, "obs sent a message nested too deeply; reconnecting", {{"limit", json::kMaxDepth}});
    phase_ = Phase::Ended;
  }
  return std::nullopt;
}

SessionCodec::Out SessionCodec::on_frame(const Frame& frame) {
  switch (phase_) {
    case Phase::Hello: return on_hello(frame);
    case Phase::Identifying: return on_identifying(frame);
    case Phase::Awaiting: return on_awaiting(frame);
    case Phase::Ready:
    case Phase::Ended: break;
  }
  return {};
}

SessionCodec::Out SessionCodec::on_hello(const Frame& frame) {
  if (frame.kind == Frame::Kind::Binary) return {};
  auto hello = frame.kind == Frame::Kind::Text ? parse(frame.payload) : std::nullopt;
  if (!hello) {
    phase_ = Phase::Ended;
    return {};
  }
  nlohmann::json d = {{"eventSubscriptions", 0}, {"rpcVersion", 1}};
  const nlohmann::json* auth = nullptr;
  if (hello->is_object()) {
    auto hd = hello->find("d");
    if (hd != hello->end() && hd->is_object()) {
      auto a = hd->find("authentication");
      if (a != hd->end()) auth = &*a;
    }
  }
  if (auth) {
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
  auto v = parse(frame.payload);
  if (v && op_of(*v) == 2) {
    phase_ = Phase::Ready;
    identified_ = true;
  }
  return {};
}

std::string SessionCodec::request(std::string_view type, const std::optional<nlohmann::json>& data) {
  nlohmann::json d = {{"requestId", "r"}, {"requestType", std::string(type)}};
  if (data) d["requestData"] = *data;
  phase_ = Phase::Awaiting;
  return compact(nlohmann::json{{"d", std::move(d)}, {"op", 6}});
}

SessionCodec::Out SessionCodec::on_awaiting(const Frame& frame) {
  if (frame.kind == Frame::Kind::Binary) return {};
  if (frame.kind == Frame::Kind::Close) {
    phase_ = Phase::Ended;
    return {};
  }
  auto v = parse(frame.payload);
  if (!v) {
    phase_ = Phase::Ended;
    return {};
  }
  if (op_of(*v) != 7) return {};
  const auto d = v->find("d");
  if (d == v->end() || !d->is_object()) return {};
  const auto id = d->find("requestId");
  if (id == d->end() || !id->is_string() || id->get_ref<const std::string&>() != "r") return {};
  phase_ = Phase::Ready;
  const auto data = d->find("responseData");
  return {std::nullopt, data == d->end() ? nlohmann::json(nullptr) : *data};
}

std::optional<std::vector<std::string>> ndi_items(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const auto items = answer.find("sceneItems");
  if (items == answer.end() || !items->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    const auto kind = item.find("inputKind");
    const auto name = item.find("sourceName");
    if (kind == item.end() || !kind->is_string() || kind->get_ref<const std::string&>() != "ndi_source") continue;
    if (name == item.end() || !name->is_string()) continue;
    names.push_back(name->get<std::string>());
  }
  return names;
}

std::optional<std::string> ndi_source_name(const nlohmann::json& answer) {
  static const nlohmann::json::json_pointer kPath("/inputSettings/ndi_source_name");
  if (!answer.is_object() || !answer.contains(kPath)) return std::nullopt;
  const auto& v = answer.at(kPath);
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<std::string> text_member(const nlohmann::json& answer, std::string_view key) {
  if (!answer.is_object()) return std::nullopt;
  const auto it = answer.find(key);
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace vestrel::obs
