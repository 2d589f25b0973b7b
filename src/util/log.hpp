// The structured logger: one line per event on standard output, with a level, a target,
// a message and named fields, filtered by directives such as "info,vestrel=debug".
#pragma once
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace vestrel::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kDefaultFilter = "info,vestrel=debug";
inline constexpr const char* kFilterVariable = "VESTREL_LOG";

// A field's value in display form: texts stand as they are, numbers and booleans as written.
struct Field {
  std::string_view name;
  std::string value;

  template <class T>
  Field(std::string_view n, const T& v) : name(n), value(display(v)) {}

 private:
  template <class T>
  static std::string display(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return v ? "true" : "false";
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string(std::string_view(v));
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
      return v.string();
    } else {
      return fmt::format("{}", v);
    }
  }
};

// A parsed filter: directives of a target prefix (empty for all) and a level (0 = off).
class Filter {
 public:
  // Parses comma-separated directives; nothing when any directive is invalid.
  static std::optional<Filter> parse(std::string_view directives);
  // The filter from the variable's value, or the default when unset or invalid.
  static Filter from_env_value(const std::optional<std::string>& value);
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    std::uint8_t level;
  };
  std::vector<Directive> directives_;
};

// Installs the logger for the server: filter and colour. Until then events are discarded
// unless a capture is active.
void install(Filter filter, bool color);
// Installs from the environment: the filter variable and NO_COLOR.
void install_from_env();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Formats one line without a trailing line feed (exposed for tests).
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color);

inline void error(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  write(Level::Error, target, msg, f);
}
inline void warn(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  write(Level::Warn, target, msg, f);
}
inline void info(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  write(Level::Info, target, msg, f);
}
inline void debug(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  write(Level::Debug, target, msg, f);
}

// Collects every line written while it lives, without colour and unfiltered (for tests).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> lines() const;
  bool contains(std::string_view needle) const;

 private:
  friend void write(Level, std::string_view, std::string_view, std::initializer_list<Field>);
  void add(std::string line);
  mutable std::mutex* mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vestrel::log
