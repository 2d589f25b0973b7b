// Helpers for end-to-end tests: start the built vestrel binary (or any program) with an
// environment of the test's own, collect its output lines as they come, wait for a line,
// signal it and wait for its exit; fresh temporary folders and free ports.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/files.hpp"

namespace vestrel::test {

using namespace std::chrono_literals;

// While it lives, writes that would make any file of this process larger than `bytes` fail
// with EFBIG (SIGXFSZ ignored): a way to make a save fail half-way through.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(unsigned long bytes);
  ~ScopedFileSizeLimit();
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  unsigned long old_soft_;
  void (*old_handler_)(int);
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound, then closed), below the range the
// kernel takes outgoing connections' ports from, handed out in turn by this process.
std::uint16_t free_port();

struct ExitStatus {
  int code = -1;   // the exit status, or -1 when ended by a signal
  int signal = 0;  // the signal that ended it, or 0
  bool operator==(const ExitStatus&) const = default;
  static ExitStatus exited(int c) { return {c, 0}; }
  static ExitStatus killed(int s) { return {-1, s}; }
};
std::string to_string(const ExitStatus& s);
// How test failures show an exit status.
void PrintTo(const ExitStatus& s, std::ostream* os);

struct ProcessOptions {
  std::filesystem::path program = VESTREL_BINARY;
  std::vector<std::string> args{};  // without the program itself
  // The whole environment: nothing is inherited but PATH (which an entry here replaces).
  std::map<std::string, std::string> env{};
  // The server runs on the simulated NDI network (VESTREL_NDI_RUNTIME=sim) unless `env` names
  // its runtime or this is false.
  bool simulated_ndi = true;
  std::optional<std::string> stdin_text{};      // written, then closed; absent: /dev/null
  std::filesystem::path cwd{};                  // empty: the test's own
  std::optional<unsigned long> max_open_files{};  // RLIMIT_NOFILE of the child
};

enum class Stream { Stdout, Stderr };

class Process {
 public:
  explicit Process(ProcessOptions opts);
  // Kills the process (SIGKILL) if it is still running, and reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // The first line (whole, without its line feed) that contains `needle`, waiting until it
  // comes, the stream ends or the time-out passes.
  std::optional<std::string> wait_for_line(std::string_view needle, std::chrono::milliseconds timeout = 10s,
                                           Stream stream = Stream::Stdout);
  // Every complete line so far (a last line without line feed counts once the stream ended).
  std::vector<std::string> lines(Stream stream = Stream::Stdout) const;
  std::string text(Stream stream = Stream::Stdout) const;

  void signal(int sig);
  void interrupt();  // SIGINT
  void terminate();  // SIGTERM

  // The exit status once the process has ended and both output streams are read to their
  // end; nothing when the time-out passes first.
  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout = 10s);

 private:
  struct Shared;
  void pump();
  void reap();

  pid_t pid_ = -1;
  std::shared_ptr<Shared> shared_;
  std::thread io_;
  std::thread reaper_;
};

struct RunResult {
  ExitStatus status;
  std::vector<std::string> out;
  std::vector<std::string> err;
};

// Starts the process and waits for its end (the test fails when it does not end in time).
RunResult run_to_end(ProcessOptions opts, std::chrono::milliseconds timeout = 30s);

// Removes ANSI escape sequences of the form ESC [ ... letter.
std::string strip_ansi(std::string_view text);

}  // namespace vestrel::test
