// Owning handles of the NDI runtime's instances, and the NUL-terminated texts they are given.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ndi/runtime.hpp"

namespace vestrel::ndi::real {

// Destroys its instance exactly once, when it is reset or goes away.
template <class T, void (*Destroy)(T*)>
class Owned {
 public:
  Owned() = default;
  explicit Owned(T* instance) : p_(instance) {}
  Owned(Owned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  void reset() {
    if (p_) Destroy(std::exchange(p_, nullptr));
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

using FindHandle = Owned<rt::FindInstance, NDIlib_find_destroy>;
using RoutingSender = Owned<rt::RoutingInstance, NDIlib_routing_destroy>;
using SendHandle = Owned<rt::SendInstance, NDIlib_send_destroy>;
using RecvHandle = Owned<rt::RecvInstance, NDIlib_recv_destroy>;

// The text to hand to the runtime, or nothing when it holds a NUL byte.
inline std::optional<std::string> c_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

}  // namespace vestrel::ndi::real
