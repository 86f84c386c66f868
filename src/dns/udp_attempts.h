#pragma once
// The UDP attempts of one lookup. Every attempt has a socket of its own (so
// its own source port), and all of them stay open until the lookup ends: a
// reply to an earlier attempt is taken whenever it arrives while the lookup
// still waits, which matters behind a recursive resolver that answers a
// retransmission from its cache but may never answer a request it has given
// up on. A reply names the attempt it answers, so its round-trip time is
// exact.
//
// Each socket is connected to its server, as glibc's resolver does: the
// kernel then delivers only that server's datagrams, and a port that is
// closed (an ICMP "port unreachable") is reported at once, so such an
// attempt fails without waiting for its time-out.
//
// Only a datagram from the attempt's server address and port that answers
// this very query (reply_matches: the ID, QR set, the query's question) is a
// reply; any other datagram, a short one included, is dropped and the wait
// goes on. At most kMaxOpenAttempts sockets are open: a further attempt
// closes the oldest.
//
// One waiter at a time; destroying the set while it waits (the lookup was
// cancelled) cancels the timer and the waiter is not resumed.

#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_code.h"
#include "base/timer_queue.h"
#include "base/unique_fd.h"
#include "dns/dns_counters.h"
#include "net/address.h"
#include "sys/io_loop.h"

namespace tessvane {

inline constexpr std::size_t kMaxOpenAttempts = 8;

struct UdpAttemptReply {
  std::size_t server = 0;       // the server index the attempt was sent to
  std::int64_t sent_ms = 0;     // when that attempt was sent (monotonic)
  std::string message;          // the whole datagram (at most kUdpReceiveBuffer)
  std::uint8_t rcode = 0;
};

class UdpAttempts final : TimerHandler {
 public:
  // query and server addresses are borrowed for the life of the set;
  // counters, when given, count the datagrams ignored as answering nothing.
  UdpAttempts(sys::IoLoop& loop, std::string_view query, std::uint16_t id,
              DnsCounters* counters = nullptr) noexcept
      : loop_(loop), query_(query), id_(id), counters_(counters) {}
  ~UdpAttempts();
  UdpAttempts(const UdpAttempts&) = delete;
  UdpAttempts& operator=(const UdpAttempts&) = delete;

  // Opens a socket for one attempt and sends the query to server. Errors:
  // those of socket creation, OutOfMemory. A connect or send that fails is
  // no error: the attempt is reported by take_refusals, as a refused one.
  Status send(std::size_t server_index, const SocketAddress& server, std::int64_t now_ms);

  // The first reply waiting on any attempt's socket; stray datagrams met on
  // the way are dropped. Error: OutOfMemory (the reply cannot be copied).
  Result<std::optional<UdpAttemptReply>> take_reply();

  class Wait {
   public:
    Wait(UdpAttempts& set, std::int64_t deadline_ms) noexcept : set_(set), deadline_ms_(deadline_ms) {}
    bool await_ready() noexcept { return set_.any_readable(); }
    // Throws std::bad_alloc when the timer cannot be added.
    void await_suspend(std::coroutine_handle<> waiter);
    // True when a socket became readable, false at the deadline.
    bool await_resume() const noexcept { return set_.any_readable(); }

   private:
    UdpAttempts& set_;
    std::int64_t deadline_ms_;
  };
  // Suspends until a socket of the set is readable or the deadline
  // (monotonic milliseconds) passes.
  Wait readable(std::int64_t deadline_ms) noexcept { return {*this, deadline_ms}; }

  std::size_t sent() const noexcept { return sent_; }
  // The servers whose attempts were refused (a closed port) or could not be
  // sent since the last call, each once per such attempt.
  std::vector<std::size_t> take_refusals();

 private:
  struct Attempt final : sys::IoHandler {
    Attempt(UdpAttempts& owner, UniqueFd socket, std::size_t server_index,
            const SocketAddress& server_address, std::int64_t sent_at_ms) noexcept
        : set(owner),
          fd(std::move(socket)),
          server(server_index),
          address(server_address),
          sent_ms(sent_at_ms) {}
    void on_io(const sys::Event& event) noexcept override;

    UdpAttempts& set;
    UniqueFd fd;
    std::size_t server;
    SocketAddress address;
    std::int64_t sent_ms;
    bool watched = false;
    bool readable = false;
    bool refused = false;  // not yet handed out by take_refusals
  };

  void on_timer() noexcept override;
  void woken() noexcept;
  bool any_readable() const noexcept;
  void close(Attempt& attempt) noexcept;
  // One reply from this attempt's socket, reading until it would block.
  Result<std::optional<UdpAttemptReply>> drain(Attempt& attempt);

  sys::IoLoop& loop_;
  std::string_view query_;
  std::uint16_t id_;
  DnsCounters* counters_;
  std::vector<std::unique_ptr<Attempt>> attempts_;  // open ones, oldest first
  std::size_t sent_ = 0;
  std::coroutine_handle<> waiter_;
  TimerId timer_;
};

}  // namespace tessvane
