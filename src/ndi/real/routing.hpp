// The routing output of one destination: its NDI routing sender and routing state (routed
// source, output mode, audio parameters) as one record, and its managed pump.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ndi/audio.hpp"
#include "ndi/backend.hpp"
#include "ndi/real/handles.hpp"

namespace vestrel::ndi::real {

class DaChannel;

// The turns of one output's changes. A change that may block (a pump built or stopped, a sender
// created or destroyed: the runtime's time-outs) takes it with `lock`; a quick one asks with
// `try_lock_quick`, which waits only while another quick change holds it and says no at once
// while one that may block holds it or waits for it. So a quick change never waits for the
// runtime, and one that may block is not kept waiting by a stream of quick ones.
class ChangeLock {
 public:
  void lock();
  void unlock();
  bool try_lock_quick();

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool held_ = false;
  bool held_quick_ = false;
  unsigned blocking_waiting_ = 0;
};

class RoutingInstance {
 public:
  RoutingInstance(const rt::Runtime& runtime, std::string name, RoutingSender handle);
  // The routing sender goes first, then the managed pump.
  ~RoutingInstance();
  RoutingInstance(const RoutingInstance&) = delete;
  RoutingInstance& operator=(const RoutingInstance&) = delete;

  const std::string& name() const { return name_; }

  // A routing sender carrying the destination's name.
  static NdiResult<RoutingSender> make_handle(const rt::Runtime& runtime, std::string_view dest);
  // Creates the routing sender when there is none.
  NdiResult<> activate();
  // Destroys the routing sender, if any.
  void deactivate();
  bool has_sender() const;

  // Switches the routing sender to the source and records it; without a sender it only
  // records the source.
  NdiResult<> change_to(std::string_view source, const std::optional<std::string>& url);
  // Switches the routing sender to nothing and forgets the routed source.
  NdiResult<> clear();

  // What a report shows of the destination, taken as one record so that it never mixes two
  // changes.
  struct State {
    std::optional<std::string> source;
    OutputMode output_mode = OutputMode::Follow;
    std::optional<std::string> audio_source;
    std::vector<ChannelPatch> audio_map;
    std::vector<MixInput> audio_extra;
  };
  State state() const;
  std::optional<std::string> source() const;
  void record_source(std::string source);
  OutputMode output_mode() const;

  void put_managed(std::unique_ptr<DaChannel> pump, OutputMode mode, std::optional<std::string> audio_source,
                   std::vector<ChannelPatch> audio_map, std::vector<MixInput> audio_extra);
  void clear_managed();
  // The pump stops before this returns.
  void drop_managed_channel();
  // The pump, taken out to be stopped by the caller.
  std::unique_ptr<DaChannel> take_managed_channel();
  bool has_managed() const;

  // The pump's last count when a managed pump runs, else the routing sender's, else 0.
  std::uint32_t connections() const;

  // Held across a whole change of the destination (route, clear, output mode), so that two
  // changes of one destination apply one after the other. Never held while waiting for
  // another destination's lock.
  ChangeLock& change_mutex() const { return change_; }

 private:
  const rt::Runtime& ndi_;
  const std::string name_;
  mutable ChangeLock change_;

  // Lock order: `handle_mutex_` before `state_mutex_`; `managed_mutex_` alone.
  mutable std::mutex handle_mutex_;
  RoutingSender handle_;
  mutable std::mutex managed_mutex_;
  std::unique_ptr<DaChannel> managed_;
  mutable std::mutex state_mutex_;
  State state_;
};

}  // namespace vestrel::ndi::real
