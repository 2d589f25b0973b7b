// Engine threads: a std::jthread whose body gets the stop token, under a name that the
// operating system shows ("ndi-finder", "ndi-da", ...).
#pragma once
#include <expected>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace vestrel::ndi::real {

// Names the calling thread (the system keeps the first 15 bytes).
void set_thread_name(const std::string& name);
// The operating system's text for a failure to start a thread.
std::string spawn_error_text(const std::system_error& e);

// Starts `body(stop_token)` on a new thread named `name`; the error is the system's text.
template <class F>
std::expected<std::jthread, std::string> spawn_named(std::string name, F&& body) {
  try {
    return std::jthread([name = std::move(name), body = std::forward<F>(body)](std::stop_token stop) mutable {
      set_thread_name(name);
      body(std::move(stop));
    });
  } catch (const std::system_error& e) {
    return std::unexpected(spawn_error_text(e));
  }
}

}  // namespace vestrel::ndi::real
