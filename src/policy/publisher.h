#pragma once
// Best-effort publication of every verdict as a JSON event on a ZeroMQ PUB
// socket, for an outside collector that binds the endpoint and subscribes.
//
// Each worker has its own Publisher (context and PUB socket), owned by its
// message policy and set up with it at the worker's set-up; nothing is shared
// between threads and no lock is taken. Setting it up early matters: a PUB
// socket drops every event sent before the collector's subscription has
// arrived over the new connection, so one set up by the first verdict would
// lose that verdict.
// Publishing never blocks and never reports: an event that cannot be built
// or sent is dropped silently, and the verdict is unaffected.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "policy/event_json.h"
#include "base/counter.h"

namespace tessvane {

inline constexpr std::string_view kDefaultZmqTopic = "spf.result";
// Longest endpoint passed to zmq_connect; a longer one disables publishing.
inline constexpr std::size_t kMaxZmqEndpointLength = 511;
// Events queued per socket for a slow or absent collector before libzmq drops.
inline constexpr int kPublisherSendHighWaterMark = 1000;

struct ZmqContextDestroyer {
  void operator()(void* context) const noexcept;
};
struct ZmqSocketCloser {
  void operator()(void* socket) const noexcept;
};

struct Publisher {
  std::unique_ptr<void, ZmqContextDestroyer> context;
  // Declared after the context so that it is closed before the context goes.
  // Null: publishing is disabled on this thread.
  std::unique_ptr<void, ZmqSocketCloser> socket;
  std::string topic;
  bool initialised = false;
  // ZmqEventDetail: every event carries the detail keys, and the verdicts
  // of trusted relays and whitelisted clients are published too.
  bool detail = false;
  // The worker's index, and the seq of its last detailed event: each event
  // built takes the next one, so that one libzmq dropped leaves a gap that a
  // collector can count.
  std::uint64_t worker = 0;
  std::uint64_t seq = 0;
  // Where each event is counted as published or dropped; none: not counted.
  Counter* published = nullptr;
  Counter* dropped = nullptr;
};

// Stores the endpoint (ZmqEndpoint; absent: nothing is ever published) and
// the topic (ZmqTopic) that every thread's publisher is set up with. The
// start-up sequence calls it once, from the main thread, before any worker
// thread starts; it is not to be called while workers may publish. Without a
// call there is no endpoint and the topic is kDefaultZmqTopic. detail is
// ZmqEventDetail, copied into every publisher. May throw std::bad_alloc
// (start-up reports it).
void configure_publishing(std::optional<std::string> endpoint, std::string topic,
                          bool detail = false);

// A publisher set up from the configuration: a context and a PUB socket
// with ZMQ_LINGER 0, ZMQ_SNDHWM 1000 and, for an endpoint containing '[',
// ZMQ_IPV6 1, connected to the endpoint. Without an endpoint, with an
// endpoint over 511 bytes or holding a NUL byte, or when a libzmq step
// fails, it has no socket. Never logged. Each worker's message policy owns
// one; it may be set up on one thread and used on another started after it.
Publisher open_publisher() noexcept;

// This thread's publisher. The first call on a thread sets it up from the
// configuration: a context and a PUB socket with ZMQ_LINGER 0, ZMQ_SNDHWM
// 1000 and, for an endpoint containing '[', ZMQ_IPV6 1, connected to the
// endpoint. Without an endpoint, with an endpoint over 511 bytes or holding a
// NUL byte, or when a libzmq step fails, the publisher has no socket. The
// set-up is attempted once per thread, never retried and never logged.
Publisher& publisher_for_thread() noexcept;

// Builds the event "<topic> <json>" and sends it as one frame without
// waiting. The four texts are JSON-escaped; result must be an SPF result
// name and is written as it is. Nothing happens without a socket; an event
// libzmq does not take (queue full, out of memory) is released and lost.
void publish_result(Publisher& publisher, std::string_view client_ip, std::string_view helo,
                    std::string_view mail_from, std::string_view result,
                    std::string_view domain) noexcept;

// The same with the detail keys; detail.worker and detail.seq are the
// publisher's (seq advances by one for every event built, sent or not).
void publish_detailed_result(Publisher& publisher, std::string_view client_ip,
                             std::string_view helo, std::string_view mail_from,
                             std::string_view result, std::string_view domain,
                             EventDetail detail) noexcept;

}  // namespace tessvane
