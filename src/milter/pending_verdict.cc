/*
 * Runs a connection's end-of-message handler and turns its result into the reply. start_verdict
 * records in connection.verdict whom to tell and which connection it is (descriptor and serial),
 * then starts the task; a task that ends at once is answered there and then. A task that waits is
 * answered later: ReadyVerdicts collects notes of finished tasks, and answer_all calls
 * finish_verdict for each connection that still exists with the same serial. cancel_verdict drops
 * a pending task without replying, and both it and finish_verdict call count_end, so started less
 * ended counts what is in flight.
 */
#include "milter/pending_verdict.h"

#include <new>

#include "base/clock.h"
#include "milter/answer.h"

namespace tessvane {
namespace {

bool answer_and_reset(MilterHost& host, MilterConnection& connection, MilterResponse response) {
  // A failed reply has already closed and destroyed the connection, so reset_message is skipped
  // and false tells the caller not to touch it.
  if (!send_reply_code(host, connection, response)) return false;
  reset_message(connection);
  return true;
}

}  // namespace

// The task either ends at once (no DNS, or cached answers) or waits, and
// then the host hears of its end through verdict_ready.
bool start_verdict(MilterHost& host, MilterConnection& connection) {
  PendingVerdict& verdict = connection.verdict;
  // Set before the task starts, because the task may report its end through the listener; the
  // serial tells this connection apart from a later one given the same descriptor.
  verdict.listener = &host;
  verdict.descriptor = connection.descriptor();
  verdict.serial = connection.serial;
  verdict.waiting = false;
  try {
    verdict.task = host.handlers().eom(message_view(connection));
  } catch (const std::bad_alloc&) {
    // The task could not even be made: nothing was checked.
    host.counters().tempfail(TempfailCause::PolicyFailed).add();
    return answer_and_reset(host, connection, MilterResponse::TempFail);
  }
  // Only reached once the task exists, so the bad_alloc path above counts no started evaluation.
  verdict.counters = &host.counters();
  verdict.started_ns = monotonic_ns();
  verdict.counters->evaluations_started.add();
  verdict.task.start(&verdict);
  // A task that ends during start is answered at once, and waiting stays false.
  if (verdict.task.done()) return finish_verdict(host, connection);
  verdict.waiting = true;
  return true;
}

void cancel_verdict(MilterConnection& connection) noexcept {
  PendingVerdict& verdict = connection.verdict;
  // With nothing pending this does nothing, so no evaluation is counted as ended twice.
  if (!verdict.pending()) return;
  verdict.count_end();
  verdict.task.reset();
  verdict.waiting = false;
  verdict.input_held = false;
}

bool finish_verdict(MilterHost& host, MilterConnection& connection) {
  PendingVerdict& verdict = connection.verdict;
  // Defaults for a result that cannot be taken: TempFail, counted as PolicyFailed.
  MilterResponse response = MilterResponse::TempFail;
  TempfailCause cause = TempfailCause::PolicyFailed;
  try {
    const MessageAnswer answer = verdict.task.take_result();
    response = queue_answer(connection, answer);
    // If the policy said Accept but queue_answer still gives TempFail, an insertion could not be
    // queued, so the cause becomes HeaderNotQueued; if the policy said TempFail, the cause stays
    // PolicyFailed.
    if (answer.response == MessageResponse::Accept) cause = TempfailCause::HeaderNotQueued;
  } catch (const std::bad_alloc&) {
    // The handler's own guard failed to turn it into a value; the message
    // cannot be vouched for.
  }
  if (response == MilterResponse::TempFail) host.counters().tempfail(cause).add();
  // The task state is cleared before the reply, because a failed reply destroys the connection.
  verdict.count_end();
  verdict.task.reset();
  verdict.waiting = false;
  verdict.input_held = false;
  return answer_and_reset(host, connection, response);
}

void ReadyVerdicts::note(int descriptor, std::uint64_t serial) noexcept {
  try {
    ready_.emplace_back(descriptor, serial);
  } catch (const std::bad_alloc&) {
    // The note is lost, so the next answer_all scans the whole table for finished tasks instead.
    rescan_ = true;
  }
}

void ReadyVerdicts::answer_all(MilterHost& host, ConnectionTable& connections,
                               const std::function<void(MilterConnection&)>& resume) {
  // ready_ is swapped out for each pass, so notes added while this pass answers are handled by the
  // next turn of the loop.
  while (!ready_.empty() || rescan_) {
    std::vector<std::pair<int, std::uint64_t>> ready;
    ready.swap(ready_);
    if (std::exchange(rescan_, false)) {
      for (const auto& [descriptor, connection] : connections) {
        if (connection->verdict.task.done()) ready.emplace_back(descriptor, connection->serial);
      }
    }
    for (const auto& [descriptor, serial] : ready) {
      const auto found = connections.find(descriptor);
      if (found == connections.end()) continue;
      MilterConnection& connection = *found->second;
      // A different serial means the descriptor now belongs to a newer connection; a task that is
      // not done means the note is stale.
      if (connection.serial != serial || !connection.verdict.task.done()) continue;
      // False means the connection was closed, so it is not resumed.
      if (!finish_verdict(host, connection)) continue;
      resume(connection);
    }
  }
}

}  // namespace tessvane
