// The worker's event loop: one wait per pass, then every event of the pass;
// draining with its deadline; leaving the loop.

#include "milter/worker.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "log/logger.h"
#include "milter/codec.h"
#include "milter/framer.h"
#include "sys/platform.h"

namespace tessvane {

namespace {

// The reload pipe is emptied in reads of this size.
constexpr std::size_t kReloadReadChunk = 64;

void log_kevent_error(ErrorCode error) {
  if (!log_enabled(Severity::Err)) return;
  log_message(Severity::Err, cat("kevent error: error.", error_name(error)));
}

}  // namespace

Result<std::unique_ptr<Worker>> make_worker(WorkerSetup setup) {
  Result<sys::EventQueue> queue = sys::EventQueue::create();
  if (!queue) return fail(queue.error());
  try {
    return std::make_unique<Worker>(std::move(setup), std::move(*queue));
  } catch (const std::bad_alloc&) {
    return fail(ErrorCode::OutOfMemory);
  }
}

// Routes the pipes and listeners to their handlers and queues the read
// registrations the first wait installs; the batch holds them all only while
// there are fewer than 126 listeners, beyond which the batch is simply
// submitted early. Throws std::bad_alloc.
Worker::Worker(WorkerSetup setup, sys::EventQueue queue)
    : handlers_(std::move(setup.handlers)),
      limits_(setup.limits),
      masks_(setup.negotiation),
      index_(setup.index),
      queue_(std::move(queue)),
      shutdown_fd_(setup.shutdown_fd),
      max_connections_(setup.max_connections),
      reload_fd_(std::move(setup.reload_fd)),
      drain_ms_(setup.drain_ms) {
  if (setup.policy) {
    policy_ = setup.policy(*this, counters_);
    handlers_.eom = [policy = policy_.get()](MessageView message) {
      return policy->end_of_message(message);
    };
  }
  if (setup.generation != nullptr) {
    ReloadHook hook = [policy = policy_.get(), then = std::move(setup.reload_hook)] {
      if (policy != nullptr) policy->reload();
      if (then) then();
    };
    generation_ = std::make_unique<WorkerGeneration>(*setup.generation, index_, std::move(hook));
  }
  listeners_.reserve(setup.listeners.size());
  for (WorkerListener& listener : setup.listeners)
    listeners_.emplace_back(std::move(listener), *this);
  if (shutdown_fd_ >= 0) watch_read(shutdown_fd_, shutdown_handler_);
  if (reload_fd_) watch_read(reload_fd_.get(), reload_handler_);
  // The router keeps the listeners' addresses: the vector never grows again.
  for (Listener& listener : listeners_) watch_read(listener.spec.socket.get(), listener);
}

void Worker::watch_read(int descriptor, sys::IoHandler& handler) {
  router_.add(descriptor, handler);
  if (Status queued = queue_->queue_change(descriptor, sys::Interest::ReadEdge); !queued) {
    log_kevent_error(queued.error());
  }
}

void Worker::queue_change(int descriptor, sys::Interest interest) {
  const auto found = connections_.find(descriptor);
  const sys::Tag tag = found == connections_.end() ? 0 : found->second->serial;
  if (Status queued = queue_->queue_change(descriptor, interest, tag); !queued) {
    log_kevent_error(queued.error());
  }
}

void Worker::close_connection(int descriptor) {
  const auto found = connections_.find(descriptor);
  if (found == connections_.end()) return;
  // Pending changes must not reach a later descriptor with the same number,
  // nor this pass's events a later connection (or socket) that gets it.
  queue_->forget(descriptor);
  router_.remove(descriptor);
  // Destroying the connection cancels an evaluation in flight; its sockets
  // are unwatched on the way.
  connections_.erase(found);
  counters_.connections.closed.add();
  closed_since_accept_retry_ = true;
}

Status Worker::watch(int descriptor, sys::Interest interest, sys::IoHandler& handler) noexcept {
  try {
    router_.add(descriptor, handler);
  } catch (const std::bad_alloc&) {
    return fail(ErrorCode::OutOfMemory);
  }
  if (Status queued = queue_->queue_change(descriptor, interest); !queued) {
    log_kevent_error(queued.error());
  }
  return {};
}

void Worker::unwatch(int descriptor) noexcept {
  if (queue_) queue_->forget(descriptor);
  router_.remove(descriptor);
}

void Worker::verdict_ready(int descriptor, std::uint64_t serial) noexcept {
  ready_verdicts_.note(descriptor, serial);
}

int worker_main(Worker& worker) {
  open_log_connection();
  hold_log_lines();
  worker.run();
  worker.leave();
  close_log_connection();
  return 0;
}

void Worker::run() {
  while (keep_running()) {
    if (generation_) acknowledge_generation(*generation_);
    wait_and_handle();
    counters_.log_lines_sent.set(log_lines_sent().load(std::memory_order_relaxed));
    counters_.log_lines_lost.set(log_lines_lost().load(std::memory_order_relaxed));
  }
}

bool Worker::keep_running() {
  if (!draining_) return true;
  if (connections_.empty()) return false;
  if (!drain_expired_) return true;
  if (log_enabled(Severity::Warning)) {
    log_message(Severity::Warning,
                cat("drain timeout, closing ", connections_.size(), " remaining connections"));
  }
  return false;
}

// Every deadline is a timer; only work left over from the last pass keeps
// the wait from sleeping.
std::optional<int> Worker::wait_timeout() const noexcept {
  if (!unfinished_reads_.empty() || (!draining_ && any_accept_pending())) return 0;
  const std::int64_t now = monotonic_ms();
  // The log backlog has no descriptor to wake the loop: its time is a cap.
  std::optional<int> cap;
  if (const std::optional<std::int64_t> due = log_backlog_due_ms()) {
    cap = static_cast<int>(std::clamp<std::int64_t>(*due - now, 0, kLogLossReportMs));
  }
  return timers_.wait_ms(now, cap);
}

void Worker::wait_and_handle() {
  std::array<sys::Event, kWorkerEventsPerWait> events;
  const Result<std::size_t> count = queue_->wait(events, wait_timeout());
  if (!count) {
    log_kevent_error(count.error());
  } else {
    handle_pass(std::span(events).first(*count));
  }
  after_pass();
}

// What every pass of the thread's loop ends with: the log lines it held, and
// any the receiver refused before, leave when they are due.
void Worker::after_pass() noexcept {
  send_log_backlog(monotonic_ms());
}

void Worker::handle_events(std::span<const sys::Event> events) {
  hold_log_lines();
  handle_pass(events);
  flush_log_lines();
}

void Worker::handle_pass(std::span<const sys::Event> events) {
  router_.begin_pass();
  std::vector<std::pair<int, std::uint64_t>> unfinished;
  unfinished.swap(unfinished_reads_);
  for (const auto& [descriptor, serial] : unfinished) {
    const auto found = connections_.find(descriptor);
    if (found == connections_.end() || found->second->serial != serial) continue;
    found->second->read_deferred = false;
    read_connection(descriptor);
  }
  if (!draining_) {
    for (Listener& listener : listeners_) {
      if (listener.open && listener.accept_pending) accept_pass(listener);
    }
  }
  for (const sys::Event& event : events) handle_event(event, true);
  // Events that an early submission of a full batch brought back during this
  // pass belong to it: edge-triggered readiness is reported only once.
  std::array<sys::Event, kWorkerEventsPerWait> carried;
  for (;;) {
    const std::size_t count = queue_->take_carried(carried);
    if (count == 0) break;
    for (const sys::Event& event : std::span(carried).first(count)) handle_event(event, false);
  }
  timers_.fire_due(monotonic_ms());
  // Answering happens here, outside every event and timer handler, so that
  // a connection closed by its own answer is never one a handler still uses.
  ready_verdicts_.answer_all(*this, connections_, [this](MilterConnection& connection) {
    const int descriptor = connection.descriptor();
    if (dispatch_input(*this, connection)) read_connection(descriptor);
  });
  retry_stalled_accepts();
}

// kqueue reports the read and write filters of a descriptor as separate
// events, so one list can hold a write event whose failed flush closes a
// connection, then a listener event whose accept gets the same descriptor,
// then the old connection's end of stream: the tag tells the two apart.
MilterConnection* Worker::current_connection(const sys::Event& event) {
  const auto found = connections_.find(event.descriptor);
  if (found == connections_.end() || found->second->serial != event.tag) return nullptr;
  return found->second.get();
}

// Taken from the kernel before a descriptor was closed in this pass, an event
// concerns what was closed, not what may have its number now: route() drops it.
void Worker::handle_event(const sys::Event& event, bool from_wait) {
  if (sys::IoHandler* handler =
          from_wait ? router_.route(event) : router_.route_carried(event)) {
    handler->on_io(event);
  }
}

void Worker::on_shutdown_event(const sys::Event& event) noexcept {
  if (event.error || !event.readable) return;
  if (!draining_) start_draining();
}

void Worker::on_reload_event(const sys::Event& event) noexcept {
  if (event.error || !event.readable) return;
  drain_reload_pipe();
}

void Worker::on_listener_event(Listener& listener, const sys::Event& event) noexcept {
  if (event.error || !event.readable) return;
  if (listener.open && !draining_) accept_pass(listener);
}

void Worker::on_connection_event(const sys::Event& event) noexcept {
  if (event.error) return;
  MilterConnection* connection = current_connection(event);
  if (connection == nullptr) return;
  if (event.writable) {
    connection->write_interest_armed = false;
    // Replies wait while the answer is pending; sending the answer
    // flushes them all.
    if (!connection->verdict.pending() && !flush_replies(*this, *connection)) return;
  }
  if (!event.readable) return;
  if (event.end_of_stream) {
    close_connection(event.descriptor);
    return;
  }
  read_connection(event.descriptor);
}

// The bytes carry no meaning: the wake-up itself brings the loop back to the
// generation check.
void Worker::drain_reload_pipe() noexcept {
  std::array<std::byte, kReloadReadChunk> sink;
  for (;;) {
    const ssize_t n = ::read(reload_fd_.get(), sink.data(), sink.size());
    if (n < static_cast<ssize_t>(sink.size())) return;
  }
}

void Worker::read_connection(int descriptor) {
  for (std::size_t reads = 0;; ++reads) {
    const auto found = connections_.find(descriptor);
    if (found == connections_.end()) return;
    MilterConnection& connection = *found->second;
    // A held packet waits for the pending answer; what follows it stays in
    // the socket, so the input buffer keeps its bound.
    if (connection.verdict.input_held || connection.read_deferred) return;
    if (reads == kWorkerReadsPerTurn && defer_reading(connection)) return;
    const ssize_t n = ::read(descriptor, scratch_.data(), scratch_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      close_connection(descriptor);
      return;
    }
    const Bytes bytes = std::span<const std::byte>(scratch_).first(static_cast<std::size_t>(n));
    if (!append_input(connection.input, bytes)) {
      close_connection(descriptor);
      return;
    }
    if (!dispatch_input(*this, connection)) return;
    // After the answers, which carry the ACK themselves: only an unanswered
    // command's ACK is still held.
    if (connection.tcp) (void)sys::acknowledge_now(descriptor);
    // A short read took all the socket had; with edge-triggered interest,
    // bytes that arrive later raise an event of their own, so asking again
    // now would only cost a read that would block.
    if (static_cast<std::size_t>(n) < scratch_.size()) return;
  }
}

// Without memory for the note the connection simply reads on.
bool Worker::defer_reading(MilterConnection& connection) noexcept {
  try {
    unfinished_reads_.emplace_back(connection.descriptor(), connection.serial);
  } catch (const std::bad_alloc&) {
    return false;
  }
  connection.read_deferred = true;
  return true;
}

void Worker::start_draining() {
  draining_ = true;
  for (Listener& listener : listeners_) close_listener(listener);
  accept_retry_timer_.cancel();
  // Without the timer no deadline could end the drain: it ends at once.
  if (!drain_timer_.arm(monotonic_ms() + drain_ms_)) drain_expired_ = true;
}

void Worker::on_drain_deadline() noexcept {
  drain_expired_ = true;
}

void Worker::close_listener(Listener& listener) noexcept {
  if (!listener.open) return;
  if (listener.spec.is_unix) ::unlink(listener.spec.address.c_str());
  if (queue_) queue_->forget(listener.spec.socket.get());
  router_.remove(listener.spec.socket.get());
  listener.spec.socket.reset();
  listener.open = false;
}

void Worker::leave() noexcept {
  connections_.clear();
  policy_.reset();
  for (Listener& listener : listeners_) close_listener(listener);
  reload_fd_.reset();
  queue_.reset();
}

}  // namespace tessvane
