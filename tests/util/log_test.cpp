// The logger: line format with and without colour, the filter rules, escaped field values.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "util/log.hpp"

namespace vestrel::log {
namespace {

// 2025-01-31T08:15:02.123456Z
bool is_stamp(std::string_view s) {
  // A 'd' here accepts one digit and any other character must match itself. The size check comes
  // first so that the loop never indexes past either string. Only the form is checked: a month of
  // 99 would pass.
  const std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != shape[i]) return false;
  }
  return true;
}

TEST(LogFormat, PlainLine) {
  std::filesystem::path p = "/var/x.json";
  auto line = format_line(Level::Info, "vestrel::api", "loaded persisted settings",
                          {{"path", p}, {"count", 3}, {"ok", true}, {"role", "Backup"}}, false);
  // The time differs from run to run, so its 27 characters are checked for form alone and the rest
  // of the line is compared literally.
  EXPECT_TRUE(is_stamp(line.substr(0, 27))) << line;
  // Of the two spaces before INFO, one separates the stamp and the other pads the level to five
  // characters.
  EXPECT_EQ(line.substr(27), "  INFO vestrel::api: loaded persisted settings path=/var/x.json count=3 ok=true role=Backup");

  struct Case {
    Level level;
    std::string_view shown;
  };
  for (const auto& [level, shown] : {Case{Level::Error, "ERROR"}, Case{Level::Warn, " WARN"},
                                     Case{Level::Info, " INFO"}, Case{Level::Debug, "DEBUG"},
                                     Case{Level::Trace, "TRACE"}}) {
    auto l = format_line(level, "vestrel", "m", {}, false);
    // Starting at 28 skips the stamp and its separator, which leaves the level's own padding in
    // the comparison.
    EXPECT_EQ(l.substr(28), std::string(shown) + " vestrel: m") << l;
  }
}

TEST(LogFormat, ColouredLine) {
  auto line = format_line(Level::Warn, "vestrel", "fatal", {{"error", "x"}}, true);
  ASSERT_TRUE(line.starts_with("\x1b[2m")) << line;
  // The dim code takes 4 bytes, so the stamp fills 4 to 30 and the reset that ends it starts at
  // 31.
  EXPECT_TRUE(is_stamp(line.substr(4, 27))) << line;
  EXPECT_EQ(line.substr(31), "\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mvestrel:\x1b[0m fatal \x1b[3merror\x1b[0m\x1b[2m=\x1b[0mx");
  struct Case {
    Level level;
    std::string_view colour;
  };
  for (const auto& [level, colour] : {Case{Level::Error, "\x1b[31m"}, Case{Level::Info, "\x1b[32m"},
                                      Case{Level::Debug, "\x1b[34m"}, Case{Level::Trace, "\x1b[35m"}}) {
    // Warn is left out because the full comparison above already pins its colour.
    EXPECT_NE(format_line(level, "t", "m", {}, true).find(colour), std::string::npos);
  }
  EXPECT_EQ(format_line(Level::Error, "t", "m", {{"a", 1}}, false).find('\x1b'), std::string::npos);
}

TEST(LogFormat, ControlCharactersInValuesAreEscaped) {
  // The value tries to start a second, stamped line. \xC2\x9b is the UTF-8 form of the control
  // character U+009B, while \xff can't occur in valid UTF-8.
  auto line = format_line(Level::Info, "vestrel", "m",
                          {{"name", "Cam\r\n2025-01-01T00:00:00.000000Z ERROR forged\x1b[2J\t\x7f\xC2\x9b\xff ok é"}},
                          false);
  EXPECT_EQ(line.substr(line.find("name=")),
            "name=Cam\\r\\n2025-01-01T00:00:00.000000Z ERROR forged\\u{1b}[2J\\t\\u{7f}\\u{9b}\\x{ff} ok é");
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(LogFilter, Rules) {
  struct Case {
    // nullopt is an unset variable and gets the default rules; an empty string is a value of its
    // own and silences everything.
    std::optional<std::string> value;
    Level level;
    std::string_view target;
    bool passes;
  };
  const Case cases[] = {
      // unset: "info,vestrel=debug"
      {std::nullopt, Level::Debug, "vestrel", true},
      {std::nullopt, Level::Debug, "vestrel::api", true},
      {std::nullopt, Level::Trace, "vestrel::api", false},
      {std::nullopt, Level::Debug, "hyper", false},
      {std::nullopt, Level::Info, "hyper", true},
      {std::nullopt, Level::Debug, "vestrelx", false},  // not below vestrel in the module path
      {"warn", Level::Info, "vestrel", false},
      {"warn", Level::Debug, "vestrel::api", false},
      {"warn", Level::Warn, "vestrel::api", true},
      {"warn", Level::Error, "other", true},
      // one invalid directive: the default as a whole
      {"warn,vestrel=loud", Level::Debug, "vestrel", true},
      {"warn,vestrel=loud", Level::Debug, "other", false},
      {"w@rn", Level::Info, "x", true},
      // empty: no directive lets anything through
      {"", Level::Error, "vestrel", false},
      {"", Level::Error, "other", false},
      // the most specific directive wins, whatever the order
      {"vestrel::api=error,vestrel=debug", Level::Warn, "vestrel::api::auth", false},
      {"vestrel::api=error,vestrel=debug", Level::Debug, "vestrel::ndi", true},
      {"vestrel=debug,vestrel::api=error", Level::Warn, "vestrel::api", false},
      {"vestrel=off", Level::Error, "vestrel", false},
      {"vestrel=off", Level::Error, "other", false},
      {"error,vestrel", Level::Trace, "vestrel::x", true},  // a bare target means every level
      {"INFO", Level::Info, "x", true},
      {" debug , ", Level::Debug, "x", true},
  };
  for (const auto& c : cases) {
    auto f = Filter::from_env_value(c.value);
    EXPECT_EQ(f.enabled(c.level, c.target), c.passes)
        << (c.value ? '"' + *c.value + '"' : std::string("unset")) << " " << c.target << " "
        << static_cast<int>(c.level);
  }
  // parse reports the bad directive to its caller, whereas from_env_value turns the same failure
  // into the default filter.
  EXPECT_FALSE(Filter::parse("vestrel=loud"));
  EXPECT_TRUE(Filter::parse(""));
}

TEST(LogCapture, CollectsUnfilteredLines) {
  Capture cap;
  log::debug("vestrel::x", "one", {{"k", "v"}});
  log::error("vestrel", "two");
  auto lines = cap.lines();
  // An ASSERT, since lines[0] below would be out of range if nothing had been collected.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("DEBUG vestrel::x: one k=v")) << lines[0];
  EXPECT_TRUE(cap.contains("ERROR vestrel: two"));
}

// A long line into a pipe that a slow reader empties, while signals keep interrupting the
// blocked write: every byte arrives, once, in order.
TEST(LogOutput, InterruptedAndPartialWritesNeverCutALine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  struct sigaction sa{};
  // The handler does nothing but has to exist: SIGUSR1 would end the process by default, and an
  // ignored signal wouldn't interrupt the write.
  sa.sa_handler = [](int) {};
  sa.sa_flags = 0;  // no restart: the write sees EINTR
  struct sigaction old{};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  install(*Filter::parse("info"), false);
  set_output_fd(fds[1]);
  // About 49 times the 4096 bytes asked for the pipe, so the line can't go out in one piece.
  const std::string message(200'000, 'x');
  std::atomic<bool> done{false};
  std::thread writer([&] {
    log::info("vestrel", message, {{"end", "here"}});
    done = true;
  });
  std::string got;
  char buf[1000];
  while (!done) {
    ::pthread_kill(writer.native_handle(), SIGUSR1);
    // Gives the writer time to fill the pipe and block again before the next round.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  writer.join();
  // The logger has to let go of the pipe before its write end is closed, or later lines would go
  // to a closed descriptor.
  set_output_fd(STDOUT_FILENO);
  ::close(fds[1]);
  // Fetches what was still in the pipe when the loop above ended. With the write end closed, read
  // returns 0 after the last byte instead of blocking.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(got.ends_with(message + " end=here\n")) << got.size();
  // The ending alone wouldn't show bytes repeated or lost ahead of the message; the length does:
  // 43 + 200,000 + 10 = 200,053.
  EXPECT_EQ(got.size(), std::string("2025-01-31T08:15:02.123456Z  INFO vestrel: ").size() + message.size() +
                            std::string(" end=here\n").size());
}

}  // namespace
}  // namespace vestrel::log
