// Routing outputs: the routing instance of a destination and the engine operations on the
// routing list (destinations, add, remove, route, clear).
#include "ndi/real/routing.hpp"

#include <fmt/format.h>

#include "ndi/real/da_channel.hpp"
#include "ndi/real/real_backend.hpp"
#include "util/log.hpp"
#include "util/quoted.hpp"

namespace vestrel::ndi::real {

namespace {

NdiError no_destination(std::string_view dest) { return NdiError::not_found("destination " + util::quoted(dest)); }

}  // namespace

void ChangeLock::lock() {
  std::unique_lock lock(mutex_);
  ++blocking_waiting_;
  free_.wait(lock, [&] { return !held_; });
  --blocking_waiting_;
  held_ = true;
  held_quick_ = false;
}

void ChangeLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  free_.notify_all();
}

bool ChangeLock::try_lock_quick() {
  std::unique_lock lock(mutex_);
  free_.wait(lock, [&] { return !held_ || !held_quick_ || blocking_waiting_ > 0; });
  if (held_ || blocking_waiting_ > 0) return false;
  held_ = true;
  held_quick_ = true;
  return true;
}

RoutingInstance::RoutingInstance(const rt::Runtime& runtime, std::string name, RoutingSender handle)
    : ndi_(runtime), name_(std::move(name)), handle_(std::move(handle)) {}

RoutingInstance::~RoutingInstance() {
  handle_.reset();
  managed_.reset();
}

NdiResult<RoutingSender> RoutingInstance::make_handle(const rt::Runtime& ndi, std::string_view dest) {
  auto name = c_text(dest);
  if (!name) return std::unexpected(NdiError::runtime("dest name has NUL"));
  rt::RoutingSettings settings;
  settings.ndi_name = name->c_str();
  settings.groups = nullptr;  // the runtime's configured groups
  RoutingSender sender(ndi, ndi.NDIlib_routing_create(&settings));
  if (!sender) return std::unexpected(NdiError::runtime("routing_create failed for " + util::quoted(dest)));
  return sender;
}

NdiResult<> RoutingInstance::activate() {
  std::lock_guard lock(handle_mutex_);
  if (handle_) return {};
  auto sender = make_handle(ndi_, name_);
  if (!sender) return std::unexpected(sender.error());
  handle_ = std::move(*sender);
  return {};
}

void RoutingInstance::deactivate() {
  std::lock_guard lock(handle_mutex_);
  handle_.reset();
}

bool RoutingInstance::has_sender() const {
  std::lock_guard lock(handle_mutex_);
  return static_cast<bool>(handle_);
}

NdiResult<> RoutingInstance::change_to(std::string_view source, const std::optional<std::string>& url) {
  std::lock_guard lock(handle_mutex_);
  if (!handle_) {
    // Carried as soon as a sender is created and switched again.
    record_source(std::string(source));
    return {};
  }
  auto name = c_text(source);
  if (!name) return std::unexpected(NdiError::runtime("source name has NUL"));
  auto address = url ? c_text(*url) : std::nullopt;
  rt::SourceRef ref;
  ref.ndi_name = name->c_str();
  ref.url_address = address ? address->c_str() : nullptr;
  if (!ndi_.NDIlib_routing_change(handle_.get(), &ref))
    return std::unexpected(NdiError::runtime(fmt::format("routing_change failed: {} -> {}", name_, source)));
  record_source(std::string(source));
  return {};
}

NdiResult<> RoutingInstance::clear() {
  std::lock_guard lock(handle_mutex_);
  if (handle_ && !ndi_.NDIlib_routing_clear(handle_.get()))
    return std::unexpected(NdiError::runtime(fmt::format("routing_clear failed: {}", name_)));
  std::lock_guard state_lock(state_mutex_);
  state_.source.reset();
  return {};
}

RoutingInstance::State RoutingInstance::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

std::optional<std::string> RoutingInstance::source() const {
  std::lock_guard lock(state_mutex_);
  return state_.source;
}

void RoutingInstance::record_source(std::string source) {
  std::lock_guard lock(state_mutex_);
  state_.source = std::move(source);
}

OutputMode RoutingInstance::output_mode() const {
  std::lock_guard lock(state_mutex_);
  return state_.output_mode;
}

void RoutingInstance::put_managed(std::unique_ptr<DaChannel> pump, OutputMode mode,
                                  std::optional<std::string> audio_source, std::vector<ChannelPatch> audio_map,
                                  std::vector<MixInput> audio_extra) {
  {
    std::lock_guard lock(managed_mutex_);
    std::swap(managed_, pump);
  }
  // The replaced pump stops here, before this returns, but not under the lock that reports
  // read: changes of the destination take turns on its change lock, so no sender of its name
  // is created meanwhile.
  pump.reset();
  std::lock_guard lock(state_mutex_);
  state_.output_mode = mode;
  state_.audio_source = std::move(audio_source);
  state_.audio_map = std::move(audio_map);
  state_.audio_extra = std::move(audio_extra);
}

void RoutingInstance::clear_managed() { put_managed(nullptr, OutputMode::Follow, std::nullopt, {}, {}); }

void RoutingInstance::drop_managed_channel() {
  std::unique_ptr<DaChannel> pump;
  {
    std::lock_guard lock(managed_mutex_);
    pump = std::move(managed_);
  }
  pump.reset();  // outside the lock, as in put_managed
}

std::unique_ptr<DaChannel> RoutingInstance::take_managed_channel() {
  std::lock_guard lock(managed_mutex_);
  return std::move(managed_);
}

bool RoutingInstance::has_managed() const {
  std::lock_guard lock(managed_mutex_);
  return managed_ != nullptr;
}

std::uint32_t RoutingInstance::connections() const {
  {
    std::lock_guard lock(managed_mutex_);
    if (managed_) return managed_->connections();
  }
  std::lock_guard lock(handle_mutex_);
  if (!handle_) return 0;
  int n = ndi_.NDIlib_routing_get_no_connections(handle_.get(), 0);
  return n < 0 ? 0 : static_cast<std::uint32_t>(n);
}

// ---- engine operations ----

std::shared_ptr<RoutingInstance> RealBackend::router(std::string_view dest) const {
  return routers_.read([&](const RoutingList& list) -> std::shared_ptr<RoutingInstance> {
    for (const auto& r : list)
      if (r->name() == dest) return r;
    return nullptr;
  });
}

std::vector<DestInfo> RealBackend::destinations() {
  auto list = routers_.snapshot();
  std::vector<DestInfo> out;
  out.reserve(list.size());
  for (const auto& r : list) {
    auto st = r->state();
    DestInfo info;
    info.name = r->name();
    info.source = std::move(st.source);
    info.audio_source = std::move(st.audio_source);
    info.audio_map = std::move(st.audio_map);
    info.audio_extra = std::move(st.audio_extra);
    info.connections = r->connections();
    info.output_mode = st.output_mode;
    info.on_network = !advertising_.load() || r->has_sender() || r->has_managed();
    out.push_back(std::move(info));
  }
  return out;
}

NdiResult<> RealBackend::add_destination(std::string_view name) {
  // Adds and removals take turns, so that two adds of one name leave one instance and one
  // routing sender; switching never waits for this lock.
  std::lock_guard adding(list_change_);
  if (router(name)) return {};
  RoutingSender sender;
  if (advertising_.load()) {
    auto made = RoutingInstance::make_handle(*ndi_, name);
    if (!made) {
      // As at start-up, but the destination is not added: the caller takes it back.
      log::error("vestrel::ndi", "routing output cannot be created; the destination is not added",
                 {{"dest", name}, {"error", made.error().message()}});
      return std::unexpected(made.error());
    }
    sender = std::move(*made);
  }
  auto instance = std::make_shared<RoutingInstance>(*ndi_, std::string(name), std::move(sender));
  routers_.write([&](RoutingList& list) { list.push_back(std::move(instance)); });
  return {};
}

NdiResult<> RealBackend::remove_destination(std::string_view name) {
  RoutingList removed;
  {
    std::lock_guard removing(list_change_);
    routers_.write([&](RoutingList& list) {
      auto keep = std::stable_partition(list.begin(), list.end(), [&](const auto& r) { return r->name() != name; });
      removed.assign(std::make_move_iterator(keep), std::make_move_iterator(list.end()));
      list.erase(keep, list.end());
    });
  }
  if (removed.empty()) return std::unexpected(no_destination(name));
  // The removed instances go here, outside every lock, unless a running change still holds one.
  return {};
}

// Which changes are quick: a switch or clear of a destination that follows its source through a
// routing sender it already has (or, while not advertising, one that only records the source).
// That is one runtime call, NDIlib_routing_change or NDIlib_routing_clear, which only tells the
// routing sender what to point its receivers at: it connects to nothing and waits for no
// network, so it returns in microseconds. Everything else may block on the runtime for its
// time-outs and is not quick: creating a routing sender, building or stopping a managed pump
// (its receivers' captures are joined), and any change that has to wait behind one of those.
namespace {

class QuickChange {
 public:
  explicit QuickChange(ChangeLock& lock) : lock_(lock), held_(lock.try_lock_quick()) {}
  ~QuickChange() {
    if (held_) lock_.unlock();
  }
  QuickChange(const QuickChange&) = delete;
  QuickChange& operator=(const QuickChange&) = delete;
  explicit operator bool() const { return held_; }

 private:
  ChangeLock& lock_;
  const bool held_;
};

}  // namespace

bool RealBackend::follows_at_once(const RoutingInstance& instance) const {
  return instance.output_mode() == OutputMode::Follow && !instance.has_managed() &&
         (instance.has_sender() || !advertising_.load());
}

std::optional<NdiResult<>> RealBackend::route_now(std::string_view dest, std::string_view source) {
  auto instance = router(dest);
  if (!instance) return std::unexpected(no_destination(dest));
  QuickChange change(instance->change_mutex());
  if (!change || !follows_at_once(*instance)) return std::nullopt;
  return instance->change_to(source, source_address(source));
}

std::optional<NdiResult<>> RealBackend::clear_now(std::string_view dest) {
  auto instance = router(dest);
  if (!instance) return std::unexpected(no_destination(dest));
  QuickChange change(instance->change_mutex());
  if (!change || !follows_at_once(*instance)) return std::nullopt;
  return instance->clear();
}

std::optional<NdiResult<>> RealBackend::follow_now(std::string_view dest) {
  auto instance = router(dest);
  if (!instance) return std::unexpected(no_destination(dest));
  QuickChange change(instance->change_mutex());
  if (!change || !follows_at_once(*instance)) return std::nullopt;
  // Following already: the routed source is switched again, as a change to follow does.
  const auto routed = instance->source();
  if (!routed) return instance->clear();
  return instance->change_to(*routed, source_address(*routed));
}

NdiResult<> RealBackend::route(std::string_view dest, std::string_view source) {
  auto instance = router(dest);
  if (!instance) return std::unexpected(no_destination(dest));
  std::lock_guard change(instance->change_mutex());
  auto st = instance->state();
  const auto mode = st.output_mode;
  if (mode == OutputMode::Follow) {
    // A sender lost to an earlier failure is created again first, so that a route that
    // cannot be carried is reported rather than only recorded.
    if (advertising_.load())
      if (auto made = instance->activate(); !made) return made;
    return instance->change_to(source, source_address(source));
  }
  if (!advertising_.load()) {
    instance->record_source(std::string(source));
    return {};
  }
  // The old pump's sender carries the destination's name: it goes before the new one comes.
  const bool had_pump = instance->has_managed();
  instance->drop_managed_channel();
  auto pump = make_managed_channel(dest, source, mode, st.audio_source.value_or(""), st.audio_map, st.audio_extra);
  if (!pump) {
    log_output_refused(dest, mode, pump.error());
    // Nothing changes: the destination goes on carrying what it carried.
    if (had_pump && st.source) restore_output(*instance, st, pump.error());
    return std::unexpected(pump.error());
  }
  instance->record_source(std::string(source));
  instance->put_managed(std::move(*pump), mode, std::move(st.audio_source), std::move(st.audio_map),
                        std::move(st.audio_extra));
  return {};
}

NdiResult<> RealBackend::clear(std::string_view dest) {
  auto instance = router(dest);
  if (!instance) return std::unexpected(no_destination(dest));
  std::lock_guard change(instance->change_mutex());
  const auto mode = instance->output_mode();
  instance->clear_managed();
  if (mode != OutputMode::Follow && advertising_.load())
    if (auto made = instance->activate(); !made) return made;
  return instance->clear();
}

}  // namespace vestrel::ndi::real
