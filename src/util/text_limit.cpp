// The length and character rule of texts that name something.
#include "util/text_limit.hpp"

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vestrel::util {

std::optional<std::string> text_length_fault(std::string_view text) {
  if (text.size() <= kMaxTextBytes) return std::nullopt;
  return "longer than " + std::to_string(kMaxTextBytes) + " bytes";
}

std::optional<std::string> name_fault(std::string_view text, bool comma_free) {
  if (auto long_text = text_length_fault(text)) return long_text;
  // White space around a name (a tab or line feed among it) is the stores' to trim.
  if (is_valid_utf8(text)) text = trim(text);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    auto cp = decode_utf8(text, pos);
    if (!cp) {
      pos = start + 1;
      continue;
    }
    if (is_control(*cp)) return std::string("contains a control character");
    if (comma_free && *cp == ',') return std::string("contains a comma");
  }
  return std::nullopt;
}

std::optional<std::string> names_fault(std::initializer_list<NamedText> texts) {
  for (const auto& t : texts)
    if (auto fault = name_fault(t.value, t.comma_free)) return std::string(t.member) + ": " + *fault;
  return std::nullopt;
}

}  // namespace vestrel::util
