#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>
#include <utility>

#include "base/text.h"
#include "config/generation.h"
#include "daemon/listen_sockets.h"
#include "daemon/startup_state.h"
#include "policy/evaluate_message.h"
#include "sys/thread.h"

namespace tessvane {
namespace {

Status open_shutdown_pipe(DaemonRun& run) noexcept {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return fail(error_from_errno(errno));
  run.shutdown_read = UniqueFd(ends[0]);
  run.shutdown_write = UniqueFd(ends[1]);
  return {};
}

// Another descriptor for a listening socket that the first worker bound.
Result<UniqueFd> share_socket(const UniqueFd& socket) noexcept {
  const int copy = ::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(error_from_errno(errno));
  return UniqueFd(copy);
}

// One listening socket per configured listener, in configuration order. Each
// is bound once, by the first worker; the others listen on copies of that
// socket. Every worker waiting on it is woken by a new connection, and one
// that is busy (in an evaluation) leaves it to the others, which spreads the
// connections over the workers the same way on every platform. Binding per
// worker with port reuse would spread them by hash, even onto a busy worker,
// would let a second daemon join the port unnoticed, and does not spread TCP
// connections at all on FreeBSD without SO_REUSEPORT_LB. A UNIX-domain path
// can be bound only once anyway. A socket error is returned without a
// message of its own.
// Ports below this need privilege, which the drop to User gives up.
constexpr std::uint16_t kFirstUnprivilegedPort = 1024;

std::string_view section_of(const Settings& config, std::size_t index) noexcept {
  return index < config.listener_sections.size() ? config.listener_sections[index]
                                                 : std::string_view();
}

// What a failed bind says besides the listener, where a likely cause is known.
std::string_view bind_hint(ErrorCode error, const ListenerSpec& listener) noexcept {
  if (!listener.is_unix) {
    if (error == ErrorCode::AddressInUse) {
      return " (another program, or a running tessvane, serves it)";
    }
    if (error == ErrorCode::AccessDenied && listener.port < kFirstUnprivilegedPort) {
      return " (a port below 1024 needs the privilege that the drop to User gave up)";
    }
    return {};
  }
  if (error == ErrorCode::AccessDenied) return " (its directory must be writable by User)";
  if (error == ErrorCode::NameTooLong) return " (a UNIX-domain path is at most 103 bytes)";
  if (error == ErrorCode::FileNotFound) return " (its directory does not exist)";
  return {};
}

std::expected<std::vector<WorkerListener>, StartupFailure> open_listeners(
    const Settings& config, const std::vector<WorkerListener>* first) {
  std::vector<WorkerListener> listeners;
  listeners.reserve(config.listeners.size());
  for (std::size_t i = 0; i < config.listeners.size(); ++i) {
    const ListenerSpec& spec = config.listeners[i];
    UniqueFd fd;
    if (first != nullptr) {
      auto copy = share_socket((*first)[i].socket);
      if (!copy)
        return stop_on(copy.error(), cat("sharing ", listener_label(spec, section_of(config, i))));
      fd = std::move(*copy);
    } else {
      auto socket = open_listener(spec);
      if (!socket) {
        return stop_on(socket.error(), cat("binding ", listener_label(spec, section_of(config, i)),
                                           bind_hint(socket.error(), spec)));
      }
      fd = std::move(socket->fd);
    }
    listeners.push_back(WorkerListener{std::move(fd), spec.address, spec.port, spec.is_unix});
  }
  return listeners;
}

Result<std::unique_ptr<Worker>> build_worker(DaemonRun& run, std::size_t index,
                                             std::vector<WorkerListener> listeners,
                                             UniqueFd reload_read) {
  const Settings& config = run.config();
  WorkerSetup setup;
  setup.index = index;
  setup.listeners = std::move(listeners);
  setup.shutdown_fd = run.shutdown_read.get();
  setup.reload_fd = std::move(reload_read);
  setup.generation = &generation_record();
  setup.policy = message_evaluator_factory(index);
  setup.limits = HeaderLimits{config.max_headers, config.max_header_bytes};
  setup.negotiation = negotiation_masks(config.milter_one_round_trip);
  setup.max_connections = config.max_connections;
  return make_worker(std::move(setup));
}

void* worker_thread(void* argument) noexcept {
  worker_main(*static_cast<Worker*>(argument));
  return nullptr;
}

}  // namespace

StartupStatus start_workers(DaemonRun& run, std::size_t count) {
  if (auto opened = open_shutdown_pipe(run); !opened) {
    return stop_on(opened.error(), "creating the shutdown pipe");
  }
  try {
    auto reload_reads = generation_record().set_up_workers(count);
    if (!reload_reads) return stop_on(reload_reads.error(), "creating the reload pipes");
    std::vector<std::vector<WorkerListener>> listeners;
    listeners.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      auto opened = open_listeners(run.config(), i == 0 ? nullptr : &listeners[0]);
      if (!opened) return std::unexpected(std::move(opened.error()));
      listeners.push_back(std::move(*opened));
    }
    run.workers.reserve(count);
    run.threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      auto worker = build_worker(run, i, std::move(listeners[i]), std::move((*reload_reads)[i]));
      if (!worker) return stop_on(worker.error(), cat("setting up worker ", i));
      run.workers.push_back(std::move(*worker));
    }
  } catch (const std::bad_alloc&) {
    return stop_on(ErrorCode::OutOfMemory, "setting up the workers");
  }
  // Threads start only once every worker is built, so a fatal error above
  // never leaves one running; a creation failure below stops the started ones
  // through the release in DaemonRun.
  for (const auto& worker : run.workers) {
    auto thread = start_service_thread(worker_thread, worker.get());
    if (!thread) return stop_on(thread.error(), "starting a worker thread");
    run.threads.push_back(*thread);
  }
  return {};
}

}  // namespace tessvane
