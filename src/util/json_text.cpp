// JSON strings written directly, byte for byte as nlohmann-json's writer gives them.
#include "util/json_text.hpp"

#include "util/json.hpp"
#include "util/utf8.hpp"

namespace vestrel::json {

void append_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  const std::size_t mark = out.size();
  bool beyond_ascii = false;
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      beyond_ascii = true;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(s.substr(run));
  out += '"';
  // Rare (JSON input is valid UTF-8): the value writer's replacement of invalid bytes is the
  // one to match.
  if (beyond_ascii && !util::is_valid_utf8(s)) {
    out.resize(mark);
    out += compact(nlohmann::ordered_json(std::string(s)));
  }
}

}  // namespace vestrel::json
