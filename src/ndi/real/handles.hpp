// Owning handles of the NDI runtime's instances, and the NUL-terminated texts they are given.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ndi/runtime.hpp"

namespace vestrel::ndi::real {

// Destroys its instance exactly once, when it is reset or goes away, through the runtime
// that created it; the handle keeps that runtime for the calls made on the instance.
template <class T, auto Destroy>
class Owned {
 public:
  Owned() = default;
  Owned(const rt::Runtime& runtime, T* instance) : rt_(&runtime), p_(instance) {}
  Owned(Owned&& o) noexcept : rt_(o.rt_), p_(std::exchange(o.p_, nullptr)) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      reset();
      rt_ = o.rt_;
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  void reset() {
    if (p_) (rt_->*Destroy)(std::exchange(p_, nullptr));
  }
  T* get() const { return p_; }
  // The runtime of the instance; only for a handle that was given one.
  const rt::Runtime& runtime() const { return *rt_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  const rt::Runtime* rt_ = nullptr;
  T* p_ = nullptr;
};

using FindHandle = Owned<rt::FindInstance, &rt::Runtime::NDIlib_find_destroy>;
using RoutingSender = Owned<rt::RoutingInstance, &rt::Runtime::NDIlib_routing_destroy>;
using SendHandle = Owned<rt::SendInstance, &rt::Runtime::NDIlib_send_destroy>;
using RecvHandle = Owned<rt::RecvInstance, &rt::Runtime::NDIlib_recv_destroy>;

// The text to hand to the runtime, or nothing when it holds a NUL byte.
inline std::optional<std::string> c_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

}  // namespace vestrel::ndi::real
