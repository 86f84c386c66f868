#pragma once
// The message policy of one worker: the SPF verdict of each message, its log
// line, its published event and its Authentication-Results header.
//
// Built at the worker's set-up, it owns that worker's resolver (built from
// the settings on its first evaluation, thrown away with its cache when the
// worker acknowledges a reload) and publisher, and knows the worker's loop.
// For every message whose headers were kept in full it lists the deletions
// of forged Authentication-Results headers (forged_headers.h) and, with
// StripReceivedSpf, of the Received-SPF fields that arrived (except from a
// trusted relay), reaches the verdict for the client address, envelope
// sender and HELO name the codec stored (local submission, missing or
// malformed address, trusted relay, whitelisted client, or check_host), logs
// it, publishes it (trusted relays and whitelisted clients only with
// ZmqEventDetail) and
// answers accept with the verdict header to insert (with ReceivedSpfHeader,
// and unless the client is a trusted relay, a Received-SPF field before it,
// so that it ends up below the Authentication-Results field). Reads the
// settings and each address-list holder once per message; takes no lock.
// The SPF result never refuses mail.

#include <cstddef>
#include <optional>

#include "base/task.h"
#include "dns/resolver.h"
#include "milter/message.h"
#include "milter/message_counters.h"
#include "milter/message_policy.h"
#include "policy/publisher.h"
#include "sys/io_loop.h"

namespace tessvane {

class MessageEvaluator final : public MessagePolicy {
 public:
  // Sets up the publisher at once: libzmq drops whatever is sent before the
  // collector's subscription has come back over the new connection, so a
  // publisher set up by the first verdict would lose that verdict.
  // Counts each verdict by case and result word into counters; worker_index
  // is the worker's number in detailed events.
  MessageEvaluator(sys::IoLoop& loop, MessageCounters& counters,
                   std::size_t worker_index = 0) noexcept;

  // Accept with the verdict header, or tempfail when the task itself could
  // not complete (lack of memory). Never fails otherwise: evaluation errors
  // become temperror or permerror. Destroying the task cancels the
  // evaluation.
  Task<MessageAnswer> end_of_message(MessageView message) override;
  // Releases the resolver with its cache, nameserver copies and server
  // addresses, then logs "worker: config reload acknowledged" at debug.
  void reload() noexcept override;

  Publisher& publisher() noexcept { return publisher_; }
  bool resolver_built() const noexcept { return resolver_ && resolver_->built(); }

 private:
  ThreadResolver& resolver();

  sys::IoLoop& loop_;
  MessageCounters& counters_;
  std::optional<ThreadResolver> resolver_;
  Publisher publisher_;
};

// The factory the worker set-up installs, for the worker of that index.
MessagePolicyFactory message_evaluator_factory(std::size_t worker_index = 0);

}  // namespace tessvane
