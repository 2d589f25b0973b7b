// The discovery-server supervisor. Children are forked by one thread that lives as long as the
// process: the kernel's parent-death signal follows the thread that forked, so a child forked
// by a pool thread that later ends would be killed with it, and one forked by a thread that
// outlives us would not be. The child's end is watched through a pidfd on the I/O threads.
#include "network/discovery.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "log.hpp"

extern char** environ;

namespace vestrel::discovery {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "vestrel::discovery";

struct Spawned {
  pid_t pid = -1;
  int pidfd = -1;
  std::string error;  // empty on success
};

std::string errno_text(int e) { return std::strerror(e); }

// Runs on the spawner thread only. Everything the child needs is prepared before the fork, so
// that the child calls only async-signal-safe functions.
Spawned fork_exec(const fs::path& bin) {
  if (!bin.is_absolute()) return {-1, -1, "executable path is not absolute"};
  const std::string path = bin.string();
  std::vector<std::string> env_copy;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "VESTREL_", 8) != 0) env_copy.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};

  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return {-1, -1, errno_text(errno)};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(devnull);
    return {-1, -1, errno_text(e)};
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    int err = 0;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigset_t none;
    sigemptyset(&none);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
    // The parent may have died before the death signal was armed.
    if (!err && ::getppid() != parent) ::_exit(127);
    if (!err && (::dup2(devnull, 0) < 0 || ::dup2(devnull, 1) < 0 || ::dup2(devnull, 2) < 0)) err = errno;
    // Every other descriptor closes at exec; the report pipe stays open until then.
    if (!err && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) err = errno;
    if (!err) {
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::sigaction(SIGPIPE, &dfl, nullptr);
      ::execve(path.c_str(), argv, envp.data());
      err = errno;
    }
    ssize_t ignored = ::write(report[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::close(report[1]);
  ::close(devnull);
  if (pid < 0) {
    ::close(report[0]);
    return {-1, -1, errno_text(fork_errno)};
  }
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    ::waitpid(pid, nullptr, 0);
    return {-1, -1, errno_text(child_err)};
  }
  // Through syscall(): the C++ declaration of the libc wrapper lacks C linkage here.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return {-1, -1, errno_text(e)};
  }
  return {pid, pidfd, {}};
}

// The thread that forks. Started on first use, never ended.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner();  // never destroyed: the thread runs until the process ends
    return *s;
  }
  void submit(std::move_only_function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  Spawner() {
    std::thread t([this] { loop(); });
    pthread_setname_np(t.native_handle(), "ds-spawner");
    t.detach();
  }
  void loop() {
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
};

asio::awaitable<Spawned> spawn_child(fs::path bin) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Spawned)>(
      [bin = std::move(bin)](auto handler) mutable {
        Spawner::instance().submit([bin = std::move(bin), handler = std::move(handler)]() mutable {
          Spawned result = fork_exec(bin);
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable);
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return fmt::format("signal: {} (SIG{})", WTERMSIG(status), name ? name : "?");
  }
  return fmt::format("wait status: {}", status);
}

// A started child. Let go of without being reaped (a task ended by an exception), it is killed
// and reaped here, so that no child outlives its supervisor.
class Child {
 public:
  Child(const asio::any_io_executor& ex, Spawned s) : pid_(s.pid), pidfd_(ex, s.pidfd) {}
  ~Child() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Completes when the child has ended (not yet reaped).
  asio::awaitable<boost::system::error_code> ended() {
    auto [ec] = co_await pidfd_.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  // Reaps an ended child: its status in words.
  std::string reap() {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
    if (r < 0) return errno_text(errno);
    return describe_status(status);
  }

 private:
  pid_t pid_;
  asio::posix::stream_descriptor pidfd_;
  bool reaped_ = false;
};

// SIGTERM, then SIGKILL once the grace has passed, and the reaping.
asio::awaitable<void> stop_child(Child& child, std::chrono::milliseconds grace) {
  ::kill(child.pid(), SIGTERM);
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  auto first = co_await (child.ended() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) {
    ::kill(child.pid(), SIGKILL);
    co_await child.ended();
  }
  child.reap();
}

}  // namespace

nlohmann::json status_to_json(const DiscoveryStatus& s) {
  nlohmann::json o;
  o["addr"] = s.addr;
  o["managed"] = s.managed;
  o["running"] = s.running;
  return o;
}

asio::awaitable<void> supervise(fs::path bin, std::string addr, std::shared_ptr<std::atomic<bool>> running,
                                util::OneShot cancel, SuperviseOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (cancel.fired()) break;
    log::info(kTarget, "starting ndi-discovery-server", {{"bin", bin}, {"addr", addr}});
    Spawned spawned = co_await spawn_child(bin);
    if (!spawned.error.empty()) {
      running->store(false);
      log::error(kTarget, "failed to spawn ndi-discovery-server", {{"error", spawned.error}});
    } else {
      Child child(ex, spawned);
      running->store(true);
      auto first = co_await (child.ended() || cancel.wait());
      if (first.index() == 1) {
        co_await stop_child(child, opts.stop_grace);
        running->store(false);
        break;
      }
      std::string status = child.reap();
      running->store(false);
      log::warn(kTarget, "ndi-discovery-server exited; restarting", {{"status", status}});
    }
    asio::steady_timer pause(ex, opts.restart_pause);
    auto waited = co_await (pause.async_wait(asio::as_tuple(asio::use_awaitable)) || cancel.wait());
    if (waited.index() == 1) break;
  }
  log::info(kTarget, "discovery-server supervisor stopped");
}

// ---- handle and manager -------------------------------------------------------------------

DiscoveryHandle::DiscoveryHandle(std::string a, bool m)
    : addr(std::move(a)), running(std::make_shared<std::atomic<bool>>(false)), managed(m) {}

std::shared_ptr<DiscoveryHandle> DiscoveryHandle::spawn(const asio::any_io_executor& ex, fs::path bin, std::string addr,
                                                        SuperviseOptions opts) {
  auto h = std::make_shared<DiscoveryHandle>(addr, true);
  h->task_ = util::spawn_task(ex, supervise(std::move(bin), std::move(addr), h->running, h->cancel, opts));
  return h;
}

std::shared_ptr<DiscoveryHandle> DiscoveryHandle::unmanaged(std::string addr) {
  return std::make_shared<DiscoveryHandle>(std::move(addr), false);
}

std::optional<util::TaskHandle> DiscoveryHandle::take_task() {
  std::lock_guard lock(task_mutex_);
  return std::exchange(task_, std::nullopt);
}

DiscoveryManager::DiscoveryManager(asio::any_io_executor ex, std::optional<fs::path> bin,
                                   std::shared_ptr<DiscoveryHandle> first, SuperviseOptions opts)
    : ex_(std::move(ex)), bin_(std::move(bin)), opts_(opts), current_(std::move(first)) {}

DiscoveryStatus DiscoveryManager::status() const {
  std::shared_ptr<DiscoveryHandle> h;
  {
    std::lock_guard lock(current_mutex_);
    h = current_;
  }
  return {h->managed, h->running->load(), h->addr};
}

asio::awaitable<void> DiscoveryManager::stop_current() {
  std::shared_ptr<DiscoveryHandle> old;
  {
    std::lock_guard lock(current_mutex_);
    old = current_;
  }
  old->cancel.fire();
  if (auto task = old->take_task()) co_await task->join();
}

asio::awaitable<void> DiscoveryManager::set_managed(bool manage, std::string addr) {
  auto guard = co_await changes_.lock();
  if (shut_down_) co_return;
  co_await stop_current();
  std::shared_ptr<DiscoveryHandle> next;
  if (manage && bin_) {
    next = DiscoveryHandle::spawn(ex_, *bin_, std::move(addr), opts_);
  } else {
    if (manage) log::warn(kTarget, "discovery manage requested but no server binary configured");
    next = DiscoveryHandle::unmanaged(std::move(addr));
  }
  std::lock_guard lock(current_mutex_);
  current_ = std::move(next);
}

asio::awaitable<void> DiscoveryManager::shutdown() {
  auto guard = co_await changes_.lock();
  shut_down_ = true;
  co_await stop_current();
}

}  // namespace vestrel::discovery
