// One running amplifier channel, managed pump or mix: its receivers, senders, pump threads
// and counters. The routing outputs hold one as the managed pump of a destination.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

namespace vestrel::ndi::real {

class DaChannel {
 public:
  // Receivers connected to the channel's main sender, as its pump last measured.
  std::uint32_t connections() const { return connections_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<std::uint32_t>> connections_ = std::make_shared<std::atomic<std::uint32_t>>(0);
};

}  // namespace vestrel::ndi::real
