// Child processes for end-to-end tests: fork and exec with pipes, one thread that pumps the
// pipes into lines, one that reaps the child.
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

namespace vestrel::test {

namespace fs = std::filesystem;

// --- files and ports ------------------------------------------------------------------

ScopedFileSizeLimit::ScopedFileSizeLimit(unsigned long bytes) {
  // The hard limit read here is passed back unchanged, since an unprivileged process could not
  // raise it again afterwards.
  rlimit lim{};
  ::getrlimit(RLIMIT_FSIZE, &lim);
  old_soft_ = lim.rlim_cur;
  // By default SIGXFSZ kills the process that writes past the limit; ignored, the write fails with
  // EFBIG and the code under test gets to handle it.
  old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
  lim.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ADD_FAILURE() << "setrlimit: " << std::strerror(errno);
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  // Read again so that the hard limit is kept as it is now and just the soft one goes back.
  rlimit lim{};
  ::getrlimit(RLIMIT_FSIZE, &lim);
  lim.rlim_cur = old_soft_;
  ::setrlimit(RLIMIT_FSIZE, &lim);
  ::signal(SIGXFSZ, old_handler_);
}

namespace {

// The first port of the range the kernel takes outgoing connections' local ports from (and
// port 0's): a port picked below it is never taken by a connection between the pick and the
// bind, which the tests that open thousands of connections at once would otherwise do.
unsigned first_ephemeral_port() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0, high = 0;
  // 32768 is the usual Linux lower bound, used if the file can't be read or parsed.
  if (!(range >> low >> high)) return 32768;
  return low;
}

// Tells whether the port is free on loopback at this moment; the probe socket is closed again, so
// nothing reserves the port for the caller.
bool bindable(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Through port 0: a port of the kernel's range.
std::uint16_t kernel_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return 0;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // Stays 0 if bind or getsockname fails, after the test has been marked as failed.
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  } else {
    ADD_FAILURE() << "bind: " << std::strerror(errno);
  }
  ::close(fd);
  return port;
}

}  // namespace

std::uint16_t free_port() {
  // Ports from 10000 up to the kernel's range, from a random place in it for each process (so
  // that test processes side by side seldom meet), each handed out once by this process.
  constexpr unsigned kFirst = 10000;
  static const unsigned end = first_ephemeral_port();
  // With fewer than 1000 ports below the kernel's range the pick is left to the kernel. The check
  // also keeps the subtraction below from wrapping: a range starting at 32768 leaves 22768 ports,
  // one starting at 1024 would go negative.
  if (end < kFirst + 1000) return kernel_port();
  static std::mutex mutex;
  static unsigned next = kFirst + static_cast<unsigned>(std::random_device{}() % (end - kFirst));
  std::lock_guard lock(mutex);
  // At most one pass over the range, wrapping from its last port to the first, so a fully occupied
  // range ends in the fallback instead of an endless loop.
  for (unsigned tries = 0; tries < end - kFirst; ++tries) {
    const auto port = static_cast<std::uint16_t>(next);
    next = next + 1 < end ? next + 1 : kFirst;
    if (bindable(port)) return port;
  }
  return kernel_port();
}

std::string to_string(const ExitStatus& s) {
  // A nonzero signal takes precedence; the code is then not shown.
  if (s.signal) return "killed by signal " + std::to_string(s.signal);
  return "exit status " + std::to_string(s.code);
}

// GoogleTest finds this by its name and argument type and uses it to print the status in failed
// assertions.
void PrintTo(const ExitStatus& s, std::ostream* os) { *os << to_string(s); }

std::string strip_ansi(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // Skips from ESC and the bracket to the first ASCII letter, so "\x1b[31mred\x1b[0m" becomes
      // "red". A sequence with no letter drops the rest of the text.
      std::size_t j = i + 2;
      while (j < text.size() && !((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) ++j;
      // Stops on the final letter; the loop's own increment steps over it.
      i = j;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// --- processes ------------------------------------------------------------------------

struct Process::Shared {
  // Guards the output, the status and the stop flag. The descriptors and stdin data are set before
  // the threads start, then belong to the pump thread until it is joined.
  std::mutex mutex;
  std::condition_variable cv;
  struct Out {
    // Bytes since the last newline, not yet visible in `lines`.
    std::string partial;
    std::vector<std::string> lines;
    std::string all;
    bool eof = false;
  } out[2];
  std::optional<ExitStatus> status;
  bool stop = false;

  int fds[2] = {-1, -1};  // our ends of stdout and stderr
  int in_fd = -1;         // our end of stdin
  std::string in_data;
  // A pipe whose one purpose is to get the pump out of `poll` when the process object is
  // destroyed.
  int wake[2] = {-1, -1};
};

namespace {

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The -1 marks the descriptor as closed, so a second call does nothing and the pump stops polling
// it.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Process::Process(ProcessOptions opts) : shared_(std::make_shared<Shared>()) {
  // A child that closes its stdin early must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> argv_s{opts.program.string()};
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  // The child's environment is built from nothing: what isn't copied here or given in the options
  // does not reach it.
  std::map<std::string, std::string> env;
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  // A sanitizer build's options (the suppressions of a known false report) hold for the
  // programs a test starts too.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env[name] = value;
  if (opts.simulated_ndi && opts.program == std::filesystem::path(VESTREL_BINARY)) env["VESTREL_NDI_RUNTIME"] = "sim";
  // Applied last, so a test's own values override those above.
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  // These point into the strings of `argv_s` and `env_s`, which must not change from here on. They
  // are built before the fork because allocating in the child could deadlock on a lock another
  // thread held.
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = opts.cwd.string();
  std::string program = opts.program.string();

  int out[2], err[2], in[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other children started meanwhile, where a stray write
  // end would delay end of file. The copies `dup2` makes in the child don't carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(shared_->wake, O_CLOEXEC) != 0 ||
      (opts.stdin_text && ::pipe2(in, O_CLOEXEC) != 0)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }

  pid_ = ::fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    struct sigaction dfl {};
    // Ignored signals stay ignored across exec, so the SIGPIPE setting above would otherwise pass
    // to the child; the signal mask is inherited too and is emptied below.
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::sigaction(SIGINT, &dfl, nullptr);
    ::sigaction(SIGTERM, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Without stdin text the child reads end of file at once instead of the test's own input.
    int in_fd = in[0] >= 0 ? in[0] : ::open("/dev/null", O_RDONLY);
    ::dup2(in_fd, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // Nothing else of the test or of its runner reaches the child.
    if (::close_range(3, ~0U, 0) != 0) {
      // Taken if the kernel lacks `close_range`; it covers descriptors up to 1023.
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (opts.max_open_files) {
      // Soft and hard limit alike, so an unprivileged child can't raise it again.
      rlimit lim{*opts.max_open_files, *opts.max_open_files};
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    // Reaches the test through the child's stderr pipe, with exit status 127; a failed chdir exits
    // with 126.
    static const char msg[] = "exec failed\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, msg, sizeof msg - 1);
    ::_exit(127);
  }

  ::close(out[1]);
  ::close(err[1]);
  // The parent's copies of the write ends are closed first; left open, they would keep the pipes
  // from ever reaching end of file.
  shared_->fds[0] = out[0];
  shared_->fds[1] = err[0];
  set_nonblocking(out[0]);
  set_nonblocking(err[0]);
  set_nonblocking(shared_->wake[0]);
  if (in[0] >= 0) {
    ::close(in[0]);
    shared_->in_fd = in[1];
    shared_->in_data = *opts.stdin_text;
    set_nonblocking(in[1]);
  }
  // Started last, since both threads use the pid and descriptors set above without a lock.
  io_ = std::thread([this] { pump(); });
  reaper_ = std::thread([this] { reap(); });
}

// The order matters: kill a child that still runs so the reaper's wait can end, then set the stop
// flag, wake the pump and join it, and close descriptors once no thread uses them. Waiting for end
// of file instead could hang, as a grandchild may still hold the pipes open.
Process::~Process() {
  if (pid_ > 0) {
    bool running;
    {
      std::lock_guard lock(shared_->mutex);
      running = !shared_->status;
    }
    if (running) ::kill(pid_, SIGKILL);
  }
  if (reaper_.joinable()) reaper_.join();
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  if (shared_->wake[1] >= 0) {
    [[maybe_unused]] auto n = ::write(shared_->wake[1], "x", 1);
  }
  if (io_.joinable()) io_.join();
  close_fd(shared_->fds[0]);
  close_fd(shared_->fds[1]);
  close_fd(shared_->in_fd);
  close_fd(shared_->wake[0]);
  close_fd(shared_->wake[1]);
}

void Process::reap() {
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  ExitStatus s;
  // If waitpid fails, the default status is stored all the same, so that waiters are released.
  if (r == pid_) s = WIFSIGNALED(st) ? ExitStatus::killed(WTERMSIG(st)) : ExitStatus::exited(WEXITSTATUS(st));
  std::lock_guard lock(shared_->mutex);
  shared_->status = s;
  shared_->cv.notify_all();
}

void Process::pump() {
  auto& sh = *shared_;
  std::size_t written = 0;
  char buf[8192];
  for (;;) {
    pollfd pfd[4];
    int n = 0;
    // Index of each stream in `pfd`, or -1 once it is closed; the poll set is rebuilt every round
    // because closed descriptors drop out.
    int stream_at[2] = {-1, -1};
    for (int s = 0; s < 2; ++s) {
      if (sh.fds[s] >= 0) {
        stream_at[s] = n;
        pfd[n++] = {sh.fds[s], POLLIN, 0};
      }
    }
    int in_at = -1;
    if (sh.in_fd >= 0) {
      in_at = n;
      pfd[n++] = {sh.in_fd, POLLOUT, 0};
    }
    int wake_at = n;
    pfd[n++] = {sh.wake[0], POLLIN, 0};
    // Both outputs have ended and stdin is done, so the thread finishes without being told to
    // stop.
    if (stream_at[0] < 0 && stream_at[1] < 0 && in_at < 0) return;
    if (::poll(pfd, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (pfd[wake_at].revents) {
      std::lock_guard lock(sh.mutex);
      if (sh.stop) return;
    }
    if (in_at >= 0 && pfd[in_at].revents) {
      if (written < sh.in_data.size()) {
        ssize_t w = ::write(sh.in_fd, sh.in_data.data() + written, sh.in_data.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // Any other error, such as EPIPE from a child that closed its stdin, gives up on the
        // remaining input.
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = sh.in_data.size();
      }
      // Closing the pipe is what gives the child end of file; with empty text this happens on the
      // first round.
      if (written >= sh.in_data.size()) close_fd(sh.in_fd);
    }
    for (int s = 0; s < 2; ++s) {
      // Tests for any event, not just POLLIN, because a closed pipe may report POLLHUP alone.
      if (stream_at[s] < 0 || !pfd[stream_at[s]].revents) continue;
      ssize_t r = ::read(sh.fds[s], buf, sizeof buf);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      std::lock_guard lock(sh.mutex);
      auto& o = sh.out[s];
      if (r <= 0) {
        close_fd(sh.fds[s]);
        // A last line without a newline still counts as a line.
        if (!o.partial.empty()) o.lines.push_back(std::move(o.partial));
        o.partial.clear();
        o.eof = true;
      } else {
        o.all.append(buf, static_cast<std::size_t>(r));
        for (ssize_t i = 0; i < r; ++i) {
          // Lines may span reads: "ab\ncd" followed by "e\n" yields "ab" and "cde".
          if (buf[i] == '\n') {
            o.lines.push_back(std::move(o.partial));
            o.partial.clear();
          } else {
            o.partial.push_back(buf[i]);
          }
        }
      }
      sh.cv.notify_all();
    }
  }
}

std::optional<std::string> Process::wait_for_line(std::string_view needle, std::chrono::milliseconds timeout,
                                                  Stream stream) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto& o = shared_->out[static_cast<int>(stream)];
  std::unique_lock lock(shared_->mutex);
  // Lines are scanned from the first one the child printed, so an earlier match returns at once;
  // the index keeps later rounds from scanning them again.
  std::size_t checked = 0;
  for (;;) {
    for (; checked < o.lines.size(); ++checked) {
      if (o.lines[checked].find(needle) != std::string::npos) return o.lines[checked];
    }
    if (o.eof) return std::nullopt;
    // On timeout, lines or an end of file that arrived meanwhile still get one more look before
    // giving up.
    if (shared_->cv.wait_until(lock, deadline) == std::cv_status::timeout && checked == o.lines.size() && !o.eof) {
      return std::nullopt;
    }
  }
}

std::vector<std::string> Process::lines(Stream stream) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->out[static_cast<int>(stream)].lines;
}

std::string Process::text(Stream stream) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->out[static_cast<int>(stream)].all;
}

void Process::signal(int sig) {
  if (pid_ <= 0) return;
  std::lock_guard lock(shared_->mutex);
  // Once a status is recorded the child has been reaped and its pid may be reused, so no signal is
  // sent.
  if (!shared_->status) ::kill(pid_, sig);
}

void Process::interrupt() { signal(SIGINT); }
void Process::terminate() { signal(SIGTERM); }

std::optional<ExitStatus> Process::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  std::unique_lock lock(shared_->mutex);
  bool done = shared_->cv.wait_for(lock, timeout, [&] {
    // The exit alone is not enough: output may still sit in the pipes. Waiting for both ends makes
    // `lines` and `text` complete afterwards, but a grandchild holding a pipe open can run this
    // into the timeout.
    return shared_->status && shared_->out[0].eof && shared_->out[1].eof;
  });
  if (!done) return std::nullopt;
  return shared_->status;
}

RunResult run_to_end(ProcessOptions opts, std::chrono::milliseconds timeout) {
  Process p(std::move(opts));
  auto st = p.wait_exit(timeout);
  if (!st) ADD_FAILURE() << "the process did not end within " << timeout.count() << " ms";
  // After a timeout this returns a default status and the output so far; the destructor then kills
  // the child.
  return {st.value_or(ExitStatus{}), p.lines(Stream::Stdout), p.lines(Stream::Stderr)};
}

}  // namespace vestrel::test
