#pragma once
// The message policy as the worker holds it: one per worker, built at the
// worker's set-up with the worker's loop, asked for the answer of every
// message that ends on the worker's connections, and told when the worker
// acknowledges a newer configuration generation.

#include <functional>
#include <memory>

#include "base/task.h"
#include "milter/message.h"
#include "milter/message_counters.h"
#include "sys/io_loop.h"

namespace tessvane {

class MessagePolicy {
 public:
  virtual ~MessagePolicy() = default;
  // The answer of one message; it may wait on the worker's loop (DNS). The
  // view stays valid until the task ends or is destroyed (cancelled).
  virtual Task<MessageAnswer> end_of_message(MessageView message) = 0;
  // Called on the worker's thread between messages.
  virtual void reload() noexcept = 0;
};

// Builds the policy of one worker for that worker's loop and counters (which
// outlive it); may throw std::bad_alloc.
using MessagePolicyFactory =
    std::function<std::unique_ptr<MessagePolicy>(sys::IoLoop& loop, MessageCounters& counters)>;

}  // namespace tessvane
