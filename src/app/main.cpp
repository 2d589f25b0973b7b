// Process entry of the Vestrel server: builds the runtime, offers the hash-password
// sub-command, and otherwise installs the logger and runs the router.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "app/services.hpp"
#include "util/log.hpp"
#include "auth/password.hpp"
#include "util/atomic_file.hpp"
#include "util/exit.hpp"
#include "util/memory.hpp"
#include "util/utf8.hpp"

namespace asio = boost::asio;

namespace {

void write_all(int fd, std::string_view text) { (void)vestrel::util::write_all(fd, text); }

// The system's text for the error, as the rest of the program shows it.
std::string error_text(const std::exception& e) {
  if (const auto* be = dynamic_cast<const boost::system::system_error*>(&e)) {
    if (be->code().category() == boost::system::system_category()) {
      return vestrel::util::os_error_text(be->code().value());
    }
  }
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
    if (se->code().category() == std::system_category() || se->code().category() == std::generic_category()) {
      return vestrel::util::os_error_text(se->code().value());
    }
  }
  return e.what();
}

// Standard input to its end, as text.
std::expected<std::string, std::string> read_stdin() {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(vestrel::util::os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (!vestrel::util::is_valid_utf8(out)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return out;
}

int hash_password_command(const std::vector<std::string>& args) {
  std::string password;
  if (args.size() > 1) {
    password = args[1];
  } else {
    auto input = read_stdin();
    if (!input) {
      write_all(STDERR_FILENO, "read password from stdin: " + input.error() + "\n");
      return 101;
    }
    password = std::move(*input);
    while (!password.empty() && (password.back() == '\r' || password.back() == '\n')) password.pop_back();
  }
  // An empty password in the users file would let anyone in who knows a user's name.
  if (password.empty()) {
    write_all(STDERR_FILENO, "hash-password: the password is empty\n");
    return 1;
  }
  // A hash of a password that setup and the user endpoints would refuse.
  if (auto refused = vestrel::auth::password_refusal(password)) {
    write_all(STDERR_FILENO, "hash-password: " + *refused + "\n");
    return 1;
  }
  auto hash = vestrel::auth::hash_password(password, vestrel::auth::kBcryptCost);
  if (!hash) {
    write_all(STDERR_FILENO, "hash-password: " + hash.error() + "\n");
    return 1;
  }
  write_all(STDOUT_FILENO, *hash + "\n");
  return 0;
}

// The entry body; its result is the exit status.
asio::awaitable<int> main_body(std::vector<std::string> args) {
  if (!args.empty() && args[0] == "hash-password") co_return hash_password_command(args);
  vestrel::log::install_from_env();
  vestrel::util::keep_returning_freed_memory();
  auto result = co_await vestrel::run();
  if (!result) vestrel::fatal(result.error());
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);

  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::optional<asio::io_context> runtime;
  std::vector<std::thread> threads;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  try {
    runtime.emplace(static_cast<int>(workers));
    // Asio opens its event queue and timer driver with the first timer or socket; open them
    // now, so that a runtime that cannot have them fails here rather than half-way through
    // start-up.
    asio::steady_timer drivers(*runtime);
    // Keeps the workers in the runtime until the body is spawned.
    guard.emplace(runtime->get_executor());
    // The main thread is one of the workers.
    threads.reserve(workers - 1);
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&] { runtime->run(); });
  } catch (const std::exception& e) {
    write_all(STDERR_FILENO, "Failed building the Runtime: " + error_text(e) + "\n");
    guard.reset();
    if (runtime) runtime->stop();
    for (auto& t : threads) t.join();
    return 101;
  }

  int status = 0;
  asio::co_spawn(*runtime, main_body(std::move(args)), [&](std::exception_ptr e, int s) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        write_all(STDERR_FILENO, std::string("fatal: ") + ex.what() + "\n");
      } catch (...) {
        write_all(STDERR_FILENO, "fatal: unknown exception\n");
      }
      vestrel::util::exit_now(101);
    }
    status = s;
    // Whatever tasks are still alive end with the runtime.
    runtime->stop();
  });
  guard.reset();
  runtime->run();
  for (auto& t : threads) t.join();
  return status;
}
