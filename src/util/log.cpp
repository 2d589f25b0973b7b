// The structured logger.
#include "util/log.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "util/atomic_file.hpp"
#include "util/quoted.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vestrel::log {

namespace {

// Turns log events into single lines and writes them to a file descriptor, standard output by
// default. One process-wide state, guarded by one mutex, holds the filter, colour choice,
// descriptor and current capture. An event goes first to the capture, if there is one, and then,
// once a filter is installed and lets it through, is formatted and written out. Filter text is
// parsed into directives beforehand, so deciding on an event is only a search for the longest
// matching target.
struct State {
  std::mutex mutex;
  bool installed = false;
  bool color = false;
  Filter filter = *Filter::parse(kDefaultFilter);
  Capture* capture = nullptr;
  int fd = STDOUT_FILENO;
};

State& state() {
  static State s;
  return s;
}

// The numbers are those of `Level`, with 0 below `Error` so that "off" lets nothing through. No
// value means the word is not a level, which lets `Filter::parse` try it as a target.
std::optional<std::uint8_t> parse_level(std::string_view s) {
  auto l = util::to_lower_ascii(s);
  if (l == "off") return 0;
  if (l == "error") return 1;
  if (l == "warn") return 2;
  if (l == "info") return 3;
  if (l == "debug") return 4;
  if (l == "trace") return 5;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Field values come from the network too (source names): control characters are escaped so
// that a value can neither break the line nor reach the terminal as an escape sequence.
void append_value(std::string& out, std::string_view v) {
  std::size_t pos = 0;
  while (pos < v.size()) {
    std::size_t start = pos;
    auto cp = util::decode_utf8(v, pos);
    if (!cp) {
      out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(v[start]));
      // Resumes one byte after the bad one, wherever the decoder stopped, so valid text following
      // it is kept. A lone 0xff byte comes out as \x{ff}.
      pos = start + 1;
    } else if (*cp == '\n') {
      out += "\\n";
    } else if (*cp == '\r') {
      out += "\\r";
    } else if (*cp == '\t') {
      out += "\\t";
    } else if (util::is_control(*cp)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*cp));
    } else {
      out.append(v.substr(start, pos - start));
    }
  }
}

std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t start = 0;
  // `<=` gives empty text and a trailing comma one last pass, which ends at the empty item. Empty
  // text therefore yields a filter without directives, which enables nothing.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = util::trim_ascii(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) {
      if (comma == text.size()) break;
      continue;
    }
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is tried as a level first, so a target called "debug" needs the form
      // "debug=trace". Any other bare target gets everything up to trace.
      if (auto lvl = parse_level(item)) {
        f.directives_.push_back({"", *lvl});
      } else if (valid_target(item)) {
        f.directives_.push_back({std::string(item), 5});
      } else {
        return std::nullopt;
      }
    } else {
      std::string_view target = item.substr(0, eq);
      auto lvl = parse_level(item.substr(eq + 1));
      if (!lvl || !valid_target(target)) return std::nullopt;
      f.directives_.push_back({std::string(target), *lvl});
    }
    if (comma == text.size()) break;
  }
  return f;
}

Filter Filter::from_env_value(const std::optional<std::string>& value) {
  if (value) {
    if (auto f = parse(*value)) return *f;
  }
  return *parse(kDefaultFilter);
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // A prefix counts only up to a "::" boundary: "vestrel" covers "vestrel::http" but not
    // "vestrelx".
    bool matches = d.target.empty() || target == d.target ||
                   (target.size() > d.target.size() && target.starts_with(d.target) &&
                    target.substr(d.target.size()).starts_with("::"));
    // The longest target wins, and `>=` lets the later of two equal ones win. With
    // "info,vestrel=debug", a debug event (4) passes for "vestrel" (4 <= 4) but not for "other" (4
    // <= 3 fails).
    if (matches && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return best && static_cast<std::uint8_t>(level) <= best->level;
}

void install(Filter filter, bool color) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.filter = std::move(filter);
  s.color = color;
  s.installed = true;
}

void install_from_env() {
  std::optional<std::string> value;
  if (const char* v = std::getenv(kFilterVariable)) value = v;
  const char* nc = std::getenv("NO_COLOR");
  // NO_COLOR set to an empty value leaves colour on.
  install(Filter::from_env_value(value), !(nc && *nc));
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // A capture takes events of every level, so callers that ask first must not skip any.
  if (s.capture) return true;
  return s.installed && s.filter.enabled(level, target);
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color) {
  // Both tables are indexed by the level's number, 1 to 5; entry 0 only fills the gap. Names are
  // padded to five characters to keep the columns aligned.
  static constexpr std::string_view names[] = {"", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
  static constexpr std::string_view colors[] = {"", "\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m", "\x1b[35m"};
  auto idx = static_cast<std::size_t>(level);
  std::string line;
  line.reserve(96 + message.size());
  if (color) {
    line += "\x1b[2m" + timestamp() + "\x1b[0m ";
    line += colors[idx];
    line += names[idx];
    line += "\x1b[0m \x1b[2m";
    line += target;
    line += ":\x1b[0m ";
  } else {
    line += timestamp();
    line += ' ';
    line += names[idx];
    line += ' ';
    line += target;
    line += ": ";
  }
  append_value(line, message);
  for (const auto& f : fields) {
    line += ' ';
    if (color) {
      line += "\x1b[3m";
      line += f.name;
      line += "\x1b[0m\x1b[2m=\x1b[0m";
    } else {
      line += f.name;
      line += '=';
    }
    append_value(line, f.value);
  }
  return line;
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto& s = state();
  bool color;
  {
    std::lock_guard lock(s.mutex);
    if (s.capture) {
      // Done under the lock, which the capture's destructor also takes, so the capture cannot go
      // away during the call.
      s.capture->add(format_line(level, target, message, fields, false));
      if (!s.installed) return;
    }
    if (!s.installed || !s.filter.enabled(level, target)) return;
    color = s.color;
  }
  // Formatted outside the lock so that threads do not wait for each other's formatting; lines may
  // thus land slightly out of timestamp order. The second lock keeps whole lines apart and guards
  // the descriptor.
  std::string line = format_line(level, target, message, fields, color);
  line.push_back('\n');
  std::lock_guard lock(s.mutex);
  // A line that cannot be written is lost: the logger has nowhere to report it.
  (void)util::write_all(s.fd, line);
}

void set_output_fd(int fd) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.fd = fd;
}

Capture::Capture() : mutex_(&state().mutex) {
  std::lock_guard lock(*mutex_);
  state().capture = this;
}

Capture::~Capture() {
  std::lock_guard lock(*mutex_);
  // A newer capture may have taken the place, and must stay registered. An earlier one that was
  // displaced is not put back.
  if (state().capture == this) state().capture = nullptr;
}

// The caller already holds the mutex, which is not recursive: locking it here would deadlock.
void Capture::add(std::string line) { lines_.push_back(std::move(line)); }

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(*mutex_);
  return lines_;
}

bool Capture::contains(std::string_view needle) const {
  std::lock_guard lock(*mutex_);
  for (const auto& l : lines_)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace vestrel::log
