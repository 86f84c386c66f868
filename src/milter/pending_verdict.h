#pragma once
// The life of a message whose answer is being computed, from end of message
// to the answer on the wire:
//
//   start_verdict   the codec starts the policy's task on the message's view;
//                   a task that ends at once is answered at once
//   (waiting)       the connection holds every packet but SMFIC_ABORT,
//                   SMFIC_QUIT_NC and SMFIC_QUIT, which cancel_verdict
//   verdict_ready   the task ended after waiting: the host notes it
//                   (ReadyVerdicts::note) and answers it at the end of its
//                   pass, outside every event and timer handler
//   finish_verdict  the answer's replies and response leave in one write,
//                   the message is reset, and the host resumes the input
//                   held behind it
//
// The task queues nothing while it runs, so cancelling it is destroying it.

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "milter/connection.h"
#include "milter/host.h"

namespace tessvane {

// Starts the eom task of the connection's message (the host's eom handler
// must be installed). Returns whether the connection is still open.
[[nodiscard]] bool start_verdict(MilterHost& host, MilterConnection& connection);

// Destroys the task of a pending message, with whatever it was waiting for.
void cancel_verdict(MilterConnection& connection) noexcept;

// Sends the answer of the ended task (with its header changes, in one write
// as far as the socket takes it) and resets the message. The caller
// dispatches the held input afterwards. Returns whether the connection is
// still open.
[[nodiscard]] bool finish_verdict(MilterHost& host, MilterConnection& connection);

// The worker's table of connections, by descriptor.
using ConnectionTable = std::unordered_map<int, std::unique_ptr<MilterConnection>>;

// The verdicts that became ready during the worker's pass.
class ReadyVerdicts {
 public:
  // From the host's verdict_ready. Without memory for the note, the next
  // answer_all looks at every connection instead.
  void note(int descriptor, std::uint64_t serial) noexcept;

  // Once per pass: answers every noted verdict of a connection still in the
  // table (and still the same connection), then hands that connection to
  // resume, which dispatches the packets held behind the answer and reads
  // what its socket still has (the edge that announced it was consumed).
  // Verdicts that become ready meanwhile are answered too.
  void answer_all(MilterHost& host, ConnectionTable& connections,
                  const std::function<void(MilterConnection&)>& resume);

 private:
  std::vector<std::pair<int, std::uint64_t>> ready_;
  bool rescan_ = false;
};

}  // namespace tessvane
