// One constant table per enumeration, pairing each value with its text, so that naming,
// parsing and the JSON reader all read the same list.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace vestrel::util {

template <class E, std::size_t N>
struct NameTable {
  std::array<std::pair<std::string_view, E>, N> items;

  // The value's text; the first entry's text for a value outside the table.
  constexpr std::string_view name(E value) const {
    for (const auto& [text, v] : items)
      if (v == value) return text;
    return items[0].first;
  }
  // Exactly one of the texts, or nothing.
  constexpr std::optional<E> parse(std::string_view text) const {
    for (const auto& [t, v] : items)
      if (t == text) return v;
    return std::nullopt;
  }
  constexpr auto begin() const { return items.begin(); }
  constexpr auto end() const { return items.end(); }
  static constexpr std::size_t size() { return N; }
};

// `constexpr auto kNames = util::name_table<Mode>({{"a", Mode::A}, {"b", Mode::B}});`
template <class E, std::size_t N>
constexpr NameTable<E, N> name_table(const std::pair<std::string_view, E> (&items)[N]) {
  NameTable<E, N> t{};
  for (std::size_t i = 0; i < N; ++i) t.items[i] = items[i];
  return t;
}

}  // namespace vestrel::util
