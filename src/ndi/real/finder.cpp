// The finder loop and the engine operations that read and steer it.
#include "ndi/real/finder.hpp"

#include <condition_variable>
#include <limits>

#include "ndi/real/handles.hpp"
#include "ndi/real/log_target.hpp"
#include "ndi/real/real_backend.hpp"
#include "util/backoff.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vestrel::ndi::real {

namespace {

constexpr std::uint32_t kFindWaitMs = 1000;
// A refused find instance is asked for again after this, doubling up to 8 s.
constexpr util::Backoff kRetry{std::chrono::milliseconds(500), std::chrono::seconds(8)};

void pause(const std::stop_token& stop, std::chrono::milliseconds span) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, span, [] { return false; });
}

}  // namespace

std::optional<std::string> join_list(const std::vector<std::string>& items) {
  if (items.empty()) return std::nullopt;
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

std::vector<SourceInfo> read_sources(const rt::SourceRef* refs, std::uint32_t count) {
  std::vector<SourceInfo> out;
  if (!refs) return out;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!refs[i].ndi_name) continue;
    auto name = util::lossy_utf8(refs[i].ndi_name);
    if (name.empty()) continue;
    SourceInfo info;
    info.id = util::uuid_v5_dns(name);
    info.address = refs[i].url_address ? util::lossy_utf8(refs[i].url_address) : std::string();
    info.name = std::move(name);
    out.push_back(std::move(info));
  }
  return out;
}

void finder_thread(std::stop_token stop, std::shared_ptr<FinderShared> shared) {
  const rt::Runtime& ndi = *shared->runtime;
  FindHandle finder;
  std::uint64_t built_for = std::numeric_limits<std::uint64_t>::max();
  // The texts the find instance was created with stay alive as long as it does.
  std::optional<std::string> groups;
  std::optional<std::string> extra_ips;
  util::Backoff retry = kRetry;
  while (!stop.stop_requested()) {
    const auto generation = shared->generation.load(std::memory_order_acquire);
    if (!finder || generation != built_for) {
      finder.reset();
      FinderConfig config;
      {
        std::lock_guard lock(shared->config_mutex);
        config = shared->config;
      }
      groups = config.groups ? c_text(*config.groups) : std::nullopt;
      extra_ips = config.extra_ips ? c_text(*config.extra_ips) : std::nullopt;
      rt::FindSettings settings;
      settings.show_local_sources = true;
      settings.groups = groups ? groups->c_str() : nullptr;
      settings.extra_ips = extra_ips ? extra_ips->c_str() : nullptr;
      finder = FindHandle(ndi, ndi.NDIlib_find_create_v2(&settings));
      if (!finder) {
        // Retried after a pause that grows while the refusals go on; the list keeps what the
        // last pass found. Reported once, and again when a find instance comes.
        if (!shared->failing.exchange(true))
          log::warn(kTarget, "NDI finder cannot be created; sources are not being found, retrying",
                    {{"groups", groups.value_or("")}, {"extra_ips", extra_ips.value_or("")}});
        pause(stop, retry.next());
        continue;
      }
      retry.reset();
      if (shared->failing.exchange(false)) log::info(kTarget, "NDI finder created; finding sources again");
      built_for = generation;
    }
    ndi.NDIlib_find_wait_for_sources(finder.get(), kFindWaitMs);
    std::uint32_t count = 0;
    const auto* refs = ndi.NDIlib_find_get_current_sources(finder.get(), &count);
    auto found = read_sources(refs, count);
    // Swapped in under the lock, the old list freed after it, to keep readers' waits short.
    shared->sources.write([&](std::vector<SourceInfo>& list) { list.swap(found); });
  }
}

// ---- engine operations ----

std::vector<SourceInfo> RealBackend::list_sources() { return finder_->sources.snapshot(); }

std::optional<std::string> RealBackend::finder_error() {
  if (!finder_->failing.load()) return std::nullopt;
  return std::string("NDI finder cannot be created");
}

void RealBackend::apply_access(const FinderAccess& access) {
  {
    std::lock_guard lock(finder_->config_mutex);
    finder_->config.groups = join_list(access.recv_groups);
    finder_->config.extra_ips = join_list(access.external_ips);
  }
  // Raised only after the settings are in place, so a finder that sees it sees them too.
  finder_->generation.fetch_add(1, std::memory_order_release);
}

std::optional<std::string> RealBackend::source_name(std::string_view id) {
  return finder_->sources.read([&](const std::vector<SourceInfo>& list) -> std::optional<std::string> {
    for (const auto& s : list)
      if (s.id == id) return s.name;
    return std::nullopt;
  });
}

std::optional<std::string> RealBackend::source_address(std::string_view source) const {
  return finder_->sources.read([&](const std::vector<SourceInfo>& list) -> std::optional<std::string> {
    for (const auto& s : list)
      if (s.name == source) return s.address.empty() ? std::nullopt : std::optional<std::string>(s.address);
    return std::nullopt;
  });
}

}  // namespace vestrel::ndi::real
