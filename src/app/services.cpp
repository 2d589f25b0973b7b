// The orchestrator: opens every store, builds the engine, starts the services in a fixed
// order, serves the HTTP API until Ctrl+C, and stops the services the other way round.
#include "app/services.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "network/access.hpp"
#include "network/ndi_config.hpp"
#include "api/http/router.hpp"
#include "api/http/server.hpp"
#include "config/config.hpp"
#include "control/view.hpp"
#include "util/log.hpp"
#include "ha/failover_manager.hpp"
#include "ha/pair_state.hpp"
#include "network/discovery.hpp"
#include "network/monitor_reconcile.hpp"
#include "ndi/real/real_backend.hpp"
#include "config/settings.hpp"
#include "control/source_slots.hpp"
#include "app/ndi_runtime.hpp"
#include "app/startup.hpp"
#include "app/state.hpp"
#include "app/stores.hpp"
#include "router/output_names.hpp"
#include "control/swp08/server.hpp"
#include "control/videohub/server.hpp"
#include "control/tsl/sender.hpp"
#include "tally/manager.hpp"
#include "tally/model.hpp"
#include "util/task.hpp"
#include "util/descriptors.hpp"
#include "util/temp_files.hpp"
#include "util/exit.hpp"

namespace vestrel {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "vestrel";
// A control port of 0 in the settings file is no port: treated as unset, so that the
// environment may fill it.
void drop_zero_port(std::optional<std::uint16_t>& port, std::string_view protocol) {
  if (port && *port == 0) {
    log::error(kTarget, "control port 0 in the settings is invalid; treated as unset", {{"protocol", protocol}});
    port.reset();
  }
}

// Registers for SIGINT and SIGTERM; the registration is in force when this returns.
std::shared_ptr<asio::signal_set> register_shutdown_signals(const asio::any_io_executor& ex, bool& registered) {
  auto signals = std::make_shared<asio::signal_set>(ex);
  boost::system::error_code ec;
  signals->add(SIGINT, ec);
  if (!ec) signals->add(SIGTERM, ec);
  registered = !ec;
  return signals;
}

// Waits for the first signal, logs it and fires the shutdown. The handlers are then given back
// to the system, so a second signal ends the process at once. Without a registration the wait
// ends at once.
asio::awaitable<void> shutdown_signal(std::shared_ptr<asio::signal_set> signals, bool registered,
                                      api::ShutdownSignal shutdown) {
  if (registered) co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  log::info(kTarget, "shutdown signal received");
  boost::system::error_code ec;
  signals->clear(ec);
  shutdown.fire();
}

// The control ports that can start: one equal to the HTTP port or to the other control port
// would fail to bind or take the wrong traffic, so it is logged and left off.
void drop_colliding_ports(Settings& settings, std::uint16_t http_port) {
  auto collides_with_http = [&](std::optional<std::uint16_t>& port, std::string_view protocol) {
    if (port && *port == http_port) {
      log::error(kTarget, "control port collides with the HTTP port; not started", {{"protocol", protocol}, {"port", *port}});
      port.reset();
    }
  };
  collides_with_http(settings.swp08_port, "SW-P-08");
  collides_with_http(settings.videohub_port, "Videohub");
  if (settings.swp08_port && settings.videohub_port && *settings.swp08_port == *settings.videohub_port) {
    log::error(kTarget, "SW-P-08 and Videohub ports are the same; Videohub not started", {{"port", *settings.videohub_port}});
    settings.videohub_port.reset();
  }
}

// Every client connection is a descriptor: the server may have as many as it is allowed.
// Returns the limit in force, when it could be read.
std::optional<unsigned long long> raise_open_file_limit() {
  const auto files = util::raise_open_file_limit();
  if (files.error.empty()) {
    log::debug(kTarget, "open-file soft limit set to the hard limit",
               {{"soft", files.in_force.value_or(files.soft)}, {"hard", files.hard}, {"was", files.soft}});
  } else {
    log::debug(kTarget, "open-file soft limit not raised", {{"soft", files.soft}, {"hard", files.hard}, {"error", files.error}});
  }
  return files.in_force;
}

// The open-file limit shared out between the process, the HTTP server and the control ports
// that start (none: the limit is unknown, nothing is capped), said once at start-up: at DEBUG,
// or as a WARN when the limit is too low for the full caps.
std::optional<util::DescriptorBudget> share_open_files(std::optional<unsigned long long> open_files, const Settings& ports) {
  if (!open_files) return std::nullopt;
  const std::size_t count = (ports.swp08_port ? 1 : 0) + (ports.videohub_port ? 1 : 0);
  const auto budget = util::budget_descriptors(*open_files, count);
  const auto ws = api::websocket_limits(budget.http);
  log::write(budget.lowered ? log::Level::Warn : log::Level::Debug, kTarget,
             budget.lowered ? "open-file limit low; connections capped" : "open-file limit shared out",
             {{"limit", *open_files}, {"reserve", budget.reserve}, {"http", budget.http}, {"websockets", ws.total},
              {"websockets_per_caller", ws.per_caller}, {"control_ports", count}, {"control_each", budget.control}});
  return budget;
}

// Saves that a killed process left half-way are removed before any store is read.
void remove_stale_temp_files(const Config& config) {
  std::vector<std::filesystem::path> targets;
  for (const auto& p : {config.settings_path, config.access_state_path, config.nicknames_path, config.salvos_path,
                        config.source_slots_path, config.destinations_path, config.amplifiers_path, config.failovers_path,
                        config.failover_config_path, config.users_file})
    if (p) targets.push_back(*p);
  if (config.config_dir) targets.push_back(*config.config_dir / "ndi-config.v1.json");
  for (const auto& removed : util::remove_stale_temp_files(targets))
    log::info(kTarget, "removed a stale temporary file", {{"path", removed}});
}

asio::awaitable<void> run_now(std::function<void()> stop) {
  stop();
  co_return;
}

asio::awaitable<void> stop_discovery(std::shared_ptr<DiscoveryManager> discovery) { co_await discovery->shutdown(); }

}  // namespace

void Services::start_task(const std::function<util::TaskHandle()>& start) {
  util::TaskHandle task = start();
  stops_.push_back(stop_now([task] { task.abort(); }));
}

asio::awaitable<void> Services::stop_all() {
  for (auto it = stops_.rbegin(); it != stops_.rend(); ++it) {
    auto stopping = (*it)();
    co_await std::move(stopping);
  }
}

Services::Stop stop_now(std::function<void()> stop) {
  return [stop = std::move(stop)] { return run_now(stop); };
}

void fatal(std::initializer_list<log::Field> fields) {
  log::error(kTarget, "fatal", fields);
  util::exit_now(1);
}

void fatal(std::string_view error) { fatal({{"error", error}}); }

asio::awaitable<std::expected<void, std::string>> run() {
  // 1. configuration
  auto loaded_config = Config::from_env();
  if (!loaded_config) co_return std::unexpected("config: " + loaded_config.error().message());
  Config config = std::move(*loaded_config);
  const auto open_files = raise_open_file_limit();
  // A second process on the same stores would rewrite them under the first one's feet.
  if (auto locked = lock_store_folders(config); !locked) {
    fatal({{"error", locked.error().error}, {"dir", locked.error().folder}});
  }
  remove_stale_temp_files(config);

  // 2-4. destinations; their names replace the seed list
  auto destinations =
      open_store(load_or_seed_destinations(config), config.destinations_path, "failed to persist destinations");
  config.destinations = destinations->read([](const Destinations& d) { return d.names(); });

  // 5. authentication
  auto auth = build_auth(config);
  if (!auth) co_return std::unexpected(auth.error());

  // 6-8. settings, with the environment filling the control ports and the TSL target
  const MachineNdiSeed machine_ndi = machine_ndi_seed(config);
  auto settings_lock =
      open_store(load_or_seed_settings(config, machine_ndi), config.settings_path, "failed to persist settings", [&](Settings& s) {
        drop_zero_port(s.swp08_port, "SW-P-08");
        drop_zero_port(s.videohub_port, "Videohub");
        if (!s.swp08_port) s.swp08_port = config.swp08;
        if (!s.videohub_port) s.videohub_port = config.videohub;
        if (!s.tsl_addr) s.tsl_addr = config.tsl;
      });
  const Settings settings = settings_lock->snapshot();

  // 9-13. access configuration and the NDI SDK's configuration file
  auto access = open_store(load_or_seed_access(config, machine_ndi), config.access_state_path,
                           "failed to persist access state", [&](AccessConfig& a) {
                             a.discovery_server = settings.discovery.server_addr;
                             a.discovery_server_backup = settings.discovery.server_addr_backup;
                           });

  auto shared_config = std::make_shared<const Config>(config);

  // The box's role, and for a pair member with a peer the state its record kept: the engine
  // starts advertising only on a box that starts active.
  auto failover =
      FailoverManager::create(settings.failover.role, settings.failover.peer_addr, settings.failover.peer_secret);
  {
    std::optional<std::filesystem::path> record;
    if (config.settings_path) {
      record = config.settings_path->parent_path() / peer::kPairStateFile;
    } else if (config.config_dir) {
      record = *config.config_dir / peer::kPairStateFile;
    }
    failover->open_record(std::move(record));
  }
  const bool starts_standby = failover->runtime_state();

  // 14-15. the engine, advertising unless this box starts as the standby
  const ndi::rt::Runtime& ndi_runtime = open_ndi_runtime(config);
  // The runtime reads its configuration file when the engine initialises it; written only once
  // the runtime is there, so that a start that cannot have one leaves the machine's file alone.
  if (config.config_dir) {
    if (auto st = write_ndi_config(access->snapshot(), *config.config_dir); !st) {
      log::error(kTarget, "failed to write ndi-config.v1.json",
                 {{"error", st.error().message()}, {"dir", *config.config_dir}});
    }
  }
  ndi::EngineOptions engine_options{{}, config.groups_recv, config.node_id, !starts_standby, &ndi_runtime};
  // A directed-connect destination is a receiver elsewhere: it gets no routing output of ours.
  engine_options.destinations = destinations->read([](const Destinations& d) {
    std::vector<std::string> names;
    for (const auto& e : d.entries)
      if (e.kind.is_ndi()) names.push_back(e.name);
    return names;
  });
  auto engine = ndi::real::RealBackend::create(engine_options);
  if (!engine) co_return std::unexpected(engine.error().message());
  std::shared_ptr<ndi::NdiBackend> backend = *engine;
  access->read([&](const AccessConfig& a) { backend->apply_access(a.finder_access()); });
  Services services;
  services.started(stop_now([backend] { backend->shutdown(); }));

  // 16. the discovery server, run here or only recorded
  auto ex = co_await asio::this_coro::executor;
  auto discovery_handle = settings.discovery.manage && config.discovery_server_bin
                              ? DiscoveryHandle::spawn(ex, *config.discovery_server_bin, settings.discovery.server_addr)
                              : DiscoveryHandle::unmanaged(settings.discovery.server_addr);
  auto discovery = std::make_shared<DiscoveryManager>(ex, config.discovery_server_bin, discovery_handle);

  // 17-20. the box's role
  const FailoverRole role = settings.failover.role;
  if (role == FailoverRole::Primary || role == FailoverRole::Backup) {
    log::info(kTarget, "failover: redundant-pair role active", {{"role", role_display(role)}, {"peer", settings.failover.peer_addr}});
  }
  if (starts_standby) {
    backend->suspend_advertising();
    log::info(kTarget, "failover: booting as dormant standby (routing advertising suspended)");
  }
  if (role == FailoverRole::Processor) {
    log::info(kTarget, "failover: booting as processing node (worker)",
              {{"node_id", config.node_id}, {"controller", settings.failover.peer_addr}});
  }

  // 21-22. nicknames and salvos
  auto nicknames = open_store(load_nicknames(config), config.nicknames_path, "failed to persist nicknames");
  auto salvos = open_store(load_salvos(config), config.salvos_path, "failed to persist salvos");

  // 24-26. amplifiers, one engine channel each
  auto amplifiers =
      open_store(load_or_seed_amplifiers(config), config.amplifiers_path, "failed to persist amplifiers");
  for (const auto& entry : amplifiers->snapshot().entries) {
    // The engine logs what the runtime refuses.
    if (auto st = backend->add_amplifier(entry); st) {
      log::info(kTarget, "amplifier channel up",
                {{"source", entry.source}, {"output", entry.name}, {"kind", amp_kind_name(entry.params.kind)}});
    } else if (st.error().kind != ndi::NdiError::Kind::Runtime) {
      log::error(kTarget, "failed to start amplifier channel",
                 {{"source", entry.source}, {"output", entry.name}, {"error", st.error().message()}});
    }
  }

  // 27. failover timing
  if (auto timing = load_failover_timing(config)) {
    backend->set_failover_timing(timing->dead_ms, timing->debounce_ms);
    log::info(kTarget, "failover timing applied", {{"dead_ms", timing->dead_ms}, {"debounce_ms", timing->debounce_ms}});
  }

  // 28-30. source failovers, one engine channel each
  auto failovers = open_store(load_or_seed_failovers(config), config.failovers_path, "failed to persist failovers");
  warn_names_used_twice(destinations->snapshot(), amplifiers->snapshot(), failovers->snapshot(), config.node_id);
  for (const auto& entry : failovers->snapshot().entries) {
    // The engine logs what the runtime refuses.
    if (auto st = backend->failover_create(entry.name, entry.inputs); st) {
      log::info(kTarget, "failover channel up", {{"output", entry.name}, {"inputs", entry.inputs.size()}});
    } else if (st.error().kind != ndi::NdiError::Kind::Runtime) {
      log::error(kTarget, "failed to start failover channel", {{"output", entry.name}, {"error", st.error().message()}});
    }
  }

  // 32. the permanent source numbering (not written back at start-up)
  auto source_slots = std::make_shared<util::RwLocked<SourceSlots>>(load_source_slots(config));

  // 31. the tally state
  auto tally = std::make_shared<util::RwLocked<TallyState>>();

  // 33. the event channel
  EventSender events(kEventCapacity, kEventWatchWindow);

  // 34. the tally collector of the stored target
  auto tally_manager = TallyManager::create(backend, tally, events);
  co_await tally_manager->set_target(settings.tally);
  services.started(stop_now([tally_manager] { tally_manager->shutdown(); }));

  // 35-39. the router-control servers
  ControlContext control(backend, destinations, source_slots, config.source_slots_path, events);
  // A panel's change is held, as on a standby, until the start-up meeting with the peer decided.
  control.follow_standby([failover] { return failover->starting() || failover->runtime_state(); });
  // A panel's change takes the same ticket as an HTTP change: a step-down waits for it.
  // A change that meets a merge of the peer's changes waits for it and lands after it.
  control.gate_changes([failover]() -> asio::awaitable<std::optional<ControlContext::ChangeTicket>> {
    auto [admission, ticket] = co_await failover->admit_change_after_merge();
    if (admission != FailoverManager::Admission::Admitted) co_return std::nullopt;
    co_return std::make_shared<FailoverManager::ChangeTicket>(std::move(*ticket));
  });
  Settings control_ports = settings;  // the settings keep what the operator wrote
  drop_colliding_ports(control_ports, config.bind.port);
  if (control_ports.swp08_port || control_ports.videohub_port) {
    log::warn(kTarget,
              "inbound router-control (SW-P-08 / Videohub) is UNAUTHENTICATED by protocol; restrict the ports to a "
              "trusted control LAN");
  }
  const auto budget = share_open_files(open_files, control_ports);
  control_server::ServerOptions control_opts;
  if (budget) control_opts.max_clients = budget->control;
  if (auto port = control_ports.swp08_port) {
    services.start_task([&] { return swp08::spawn(ex, control, util::SocketAddr{config.bind.ip, *port}, control_opts); });
  }
  if (auto port = control_ports.videohub_port) {
    services.start_task(
        [&] { return videohub::spawn(ex, control, util::SocketAddr{config.bind.ip, *port}, control_opts); });
  }

  // 40. the TSL UMD sender, on its own subscription
  if (settings.tsl_addr) {
    services.start_task([&] {
      return util::spawn_task(ex, tsl::run_tsl_sender(*settings.tsl_addr, backend, source_slots, tally, events.subscribe()));
    });
  }

  // 41. the monitor reconcile loop
  services.start_task([&] { return monitor_reconcile::spawn(ex, backend, destinations); });

  // 43. the shared state
  AppState state;
  state.config = shared_config;
  state.backend = backend;
  state.numbering_frozen = [failover] { return failover->runtime_state(); };
  state.auth = *auth;
  state.access = access;
  state.nicknames = nicknames;
  state.salvos = salvos;
  state.destinations = destinations;
  state.amplifiers = amplifiers;
  state.failovers = failovers;
  state.tally = tally;
  state.source_slots = source_slots;
  state.settings = settings_lock;
  state.tally_manager = tally_manager;
  state.discovery = discovery;
  state.failover = failover;
  state.events = events;
  state.started_at = std::chrono::steady_clock::now();

  // 44. the peer sync task
  services.start([&] {
    failover->set_executor(ex);
    failover->respawn_sync(state);
    return stop_now([failover] { failover->stop_sync(); });
  });
  // The discovery server runs from step 16, but it is the one stop that waits (for its child to
  // end), and it goes before every other: so it comes last in the list.
  services.started([discovery] { return stop_discovery(discovery); });

  // 45-48. the HTTP API
  auto router = api::app(state);
  auto server = api::Server::listen(ex, config.bind);
  if (!server) {
    // The discovery child must not outlive a start that failed; nothing else is stopped.
    co_await discovery->shutdown();
    fatal(server.error());
  }
  api::ShutdownSignal shutdown;
  bool registered = false;
  auto signals = register_shutdown_signals(ex, registered);
  log::info(kTarget, "vestrel listening", {{"addr", config.bind.to_string()}});
  asio::co_spawn(ex, shutdown_signal(signals, registered, shutdown), asio::detached);
  api::ServeOptions serve_opts;
  if (budget) serve_opts.max_connections = budget->http;
  auto served = co_await server->serve(router, shutdown, serve_opts);

  // shutdown, the last started first
  log::info(kTarget, "draining");
  co_await services.stop_all();
  if (!served) co_return std::unexpected(served.error());
  log::info(kTarget, "vestrel stopped");
  util::exit_now(0);
}

}  // namespace vestrel
