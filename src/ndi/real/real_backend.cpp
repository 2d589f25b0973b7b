// Engine construction and shutdown.
#include "ndi/real/real_backend.hpp"

#include "ndi/real/da_channel.hpp"
#include "ndi/real/log_target.hpp"
#include "ndi/real/thread.hpp"
#include "util/log.hpp"

namespace vestrel::ndi::real {

namespace {

}  // namespace

RealBackend::RealBackend(Private) {}

RealBackend::~RealBackend() { stop_threads(); }

std::expected<std::shared_ptr<RealBackend>, NdiError> RealBackend::create(const EngineOptions& options) {
  if (!options.runtime) return std::unexpected(NdiError::runtime("no NDI runtime given"));
  const rt::Runtime& ndi = *options.runtime;
  if (!ndi.NDIlib_is_supported_CPU())
    return std::unexpected(NdiError::runtime("this CPU is not supported by NDI (needs SSE4.2+)"));
  if (!ndi.NDIlib_initialize()) return std::unexpected(NdiError::runtime("NDIlib_initialize() failed"));

  auto engine = std::make_shared<RealBackend>(Private{});
  engine->ndi_ = &ndi;
  engine->advertising_ = options.advertise;
  engine->node_id_ = options.node_id;

  RoutingList list;
  for (const auto& name : options.destinations) {
    RoutingSender sender;
    if (engine->advertising_) {
      // One destination the runtime refuses does not keep the box from starting: it stays
      // without an output, and the next route to it tries again.
      auto made = RoutingInstance::make_handle(ndi, name);
      if (made) {
        sender = std::move(*made);
      } else {
        log::error(kTarget, "routing output cannot be created; the destination stays without one until a route to it",
                   {{"dest", name}, {"error", made.error().message()}});
      }
    }
    list.push_back(std::make_shared<RoutingInstance>(ndi, name, std::move(sender)));
  }
  engine->routers_.replace(std::move(list));

  engine->finder_->runtime = &ndi;
  engine->finder_->config.groups = join_list(options.recv_groups);
  auto finder = spawn_named("ndi-finder", [shared = engine->finder_](std::stop_token stop) {
    finder_thread(std::move(stop), std::move(shared));
  });
  if (!finder) return std::unexpected(NdiError::runtime("spawn finder: " + finder.error()));
  engine->finder_thread_ = std::move(*finder);

  auto preview = PreviewHandle::start(ndi, engine->silence_limit());
  if (!preview) return std::unexpected(NdiError::runtime("spawn preview: " + preview.error()));
  engine->preview_ = std::move(*preview);
  return engine;
}

std::expected<std::shared_ptr<NdiBackend>, NdiError> build_backend(const EngineOptions& options) {
  auto engine = RealBackend::create(options);
  if (!engine) return std::unexpected(engine.error());
  return std::shared_ptr<NdiBackend>(std::move(*engine));
}

void RealBackend::stop_threads() {
  // Channels first, then the preview, then the finder.
  fo_.clear();
  reaper_->wait_idle();
  if (preview_) preview_->shutdown();
  std::optional<std::jthread> finder;
  {
    std::lock_guard lock(finder_thread_mutex_);
    finder.swap(finder_thread_);
  }
  if (finder) {
    finder->request_stop();
    finder->join();
  }
}

void RealBackend::shutdown() {
  shut_down_.store(true);
  da_.clear();
  // The managed pumps of destinations are channels too: every stop flag first, then the
  // joins, which destroy their receivers and senders. The routing list itself stays: routing
  // senders go only with the engine.
  std::vector<std::unique_ptr<DaChannel>> pumps;
  for (const auto& r : routers_.snapshot()) {
    std::lock_guard change(r->change_mutex());
    if (auto pump = r->take_managed_channel()) pumps.push_back(std::move(pump));
  }
  for (auto& pump : pumps) pump->request_stop();
  pumps.clear();
  stop_threads();
}


}  // namespace vestrel::ndi::real
