// bench-milter-load: the MTA side of the milter protocol (version 6) as a
// load generator. It holds N connections to a filter, negotiates once per
// connection (offering every action and protocol flag, like an MTA that
// supports them all) and then sends message after message on each: macros,
// connect, HELO, MAIL, RCPT, DATA, ten headers, end of headers, the body if
// the filter wants it, end of message, and SMFIC_QUIT_NC before the next one
// (the connection is reused as sendmail reuses it). It honours what the
// filter negotiated: skipped steps are not sent and unanswered steps travel
// with the next answered one, so a filter that answers only end of message
// costs one round trip per message. One thread, one epoll set.
//
// After --warmup seconds it measures for --duration seconds: messages per
// second, message latency percentiles (first byte sent to final answer),
// its own CPU time and that of each --watch process, and prints one line of
// key=value pairs starting with "result".

#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/milter_wire.h"
#include "common/socket_util.h"
#include "load_message.h"
#include "process_cpu.h"

namespace tessvane::bench {
namespace {

// Each Connection carries a MessageScript whose bytes are cut into rounds by round_end, and
// send_round writes one round at a time. The epoll loop in run passes readable sockets to
// read_replies, which splits packets and hands each to take_reply; take_reply either moves to the
// next round or closes the message with finish_message and at once builds the next one with
// start_message. Load holds the state all connections share: the sequence that numbers messages,
// the Tally, which counts only while measuring is set, and the time of the last progress that the
// stall check reads. Negotiation blocks and is finished before a socket joins epoll, so the loop
// only ever sees negotiated connections.
constexpr std::int64_t kSecond = 1'000'000'000;
// If no message finishes on any connection for this long, run stops with an error instead of
// waiting forever.
constexpr std::int64_t kStallNs = 15 * kSecond;

// A --watch process: its CPU time is read when measuring starts and again at the end, and
// print_result divides the difference by the measured seconds and by the message count.
struct Watched {
  std::string name;
  pid_t pid = 0;
  std::uint64_t cpu_start_us = 0;
  std::uint64_t cpu_end_us = 0;
};

// Defaults: one connection, ten measured seconds after two of warm-up, and ten seconds to connect.
// The offers start from every action and every protocol flag.
struct Options {
  sockaddr_in server{};
  bool have_server = false;
  unsigned connections = 1;
  double duration_s = 10;
  double warmup_s = 2;
  double connect_wait_s = 10;
  std::uint32_t offer_actions = kAllActions;
  std::uint32_t offer_protocol = kAllProtocol;
  MessageShape shape;
  std::vector<Watched> watched;
};

// Counts only messages that finish while Load::measuring is set. latency_us holds one entry per
// such message, in microseconds, and print_result sorts it in place.
struct Tally {
  std::uint64_t messages = 0;
  std::uint64_t accepted = 0;  // SMFIR_ACCEPT or SMFIR_CONTINUE at end of message
  std::uint64_t tempfailed = 0;
  std::uint64_t other = 0;     // any other final answer, at any step
  std::uint64_t inserted = 0;  // header inserts and adds
  std::uint64_t changed = 0;   // any other modification
  std::vector<std::uint32_t> latency_us;
  // The longest time without any message finishing, from the start of the
  // measurement to its end: a stall shows here even when few messages suffer.
  std::int64_t last_done_ns = 0;
  std::int64_t max_gap_ns = 0;
};

// Its address is the epoll data pointer, so the vector holding the connections must not reallocate
// once open_connection has registered it. in keeps received bytes that do not yet make a whole
// packet.
struct Connection {
  UniqueFd fd;
  // What the filter answered in negotiation, not what was offered; protocol shapes every script
  // built for this connection.
  std::uint32_t protocol = 0;
  std::uint32_t actions = 0;
  MessageScript script;
  std::size_t round = 0;
  std::size_t sent = 0;  // bytes of script.bytes written
  std::string in;
  std::int64_t started_ns = 0;
  std::uint64_t inserted = 0;  // header inserts and adds for the current message
  std::uint64_t changed = 0;   // any other modification
};

// options is a reference, so the Options passed in must outlive the Load.
struct Load {
  explicit Load(const Options& o) : options(o) {}
  const Options& options;
  int epoll = -1;
  std::uint64_t next_sequence = 0;
  bool measuring = false;
  Tally tally;
  std::int64_t last_progress_ns = 0;
  // Every start_message overwrites it, so it reports the round count of the script built last.
  std::size_t rounds_per_message = 0;
  std::uint64_t all_messages = 0;  // warm-up included, for counts taken over the whole run
};

// Returns false so that callers can write return fail(...).
bool fail(const char* what) {
  std::fprintf(stderr, "bench-milter-load: %s\n", what);
  return false;
}

// Writes the rest of the current round; arms EPOLLOUT if the socket is full.
bool send_round(Load& load, Connection& connection) {
  // end is the offset in script.bytes where the current round stops; the whole round is written
  // before a reply to it is taken.
  const std::size_t end = connection.script.round_end[connection.round];
  while (connection.sent < end) {
    const ssize_t n = ::send(connection.fd.get(), connection.script.bytes.data() + connection.sent,
                             end - connection.sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // When the socket is full the connection stays registered for EPOLLIN as well, so replies are
    // still read while the rest waits; run drops EPOLLOUT again before it resumes the write.
    if (n < 0 && errno == EAGAIN) {
      epoll_event event{EPOLLIN | EPOLLOUT, {.ptr = &connection}};
      return ::epoll_ctl(load.epoll, EPOLL_CTL_MOD, connection.fd.get(), &event) == 0;
    }
    if (n <= 0) return fail("write to the filter failed");
    connection.sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool start_message(Load& load, Connection& connection, bool after_previous) {
  // Every message takes a fresh number from the shared counter, whichever connection sends it.
  connection.script = build_message(load.options.shape, load.next_sequence++, connection.protocol);
  if (after_previous) {
    // SMFIC_QUIT_NC ends the previous session and keeps the connection.
    std::string quit;
    // The quit goes before the new message and every round boundary moves by its length, so it
    // travels in the same write as the first commands and costs no extra round trip.
    append_packet(quit, 'K');
    connection.script.bytes.insert(0, quit);
    for (std::size_t& end : connection.script.round_end) end += quit.size();
  }
  load.rounds_per_message = connection.script.round_end.size();
  connection.round = 0;
  connection.sent = 0;
  connection.inserted = 0;
  connection.changed = 0;
  // Latency runs from here, before the first byte is written.
  connection.started_ns = monotonic_ns();
  return send_round(load, connection);
}

void finish_message(Load& load, Connection& connection, char code) {
  const std::int64_t now = monotonic_ns();
  // Progress is recorded during warm-up too, so the stall check covers the whole run.
  load.last_progress_ns = now;
  ++load.all_messages;
  if (!load.measuring) return;
  Tally& tally = load.tally;
  ++tally.messages;
  tally.inserted += connection.inserted;
  tally.changed += connection.changed;
  // An early accept arrives here as 'x', so only accept or continue at end of message count as
  // accepted.
  if (code == 'a' || code == 'c') {
    ++tally.accepted;
  } else if (code == 't') {
    ++tally.tempfailed;
  } else {
    ++tally.other;
  }
  tally.latency_us.push_back(static_cast<std::uint32_t>((now - connection.started_ns) / 1000));
  // The first gap runs from the start of measuring, because run sets last_done_ns at that moment.
  tally.max_gap_ns = std::max(tally.max_gap_ns, now - tally.last_done_ns);
  tally.last_done_ns = now;
}

// One answer from the filter; false on a protocol fault.
bool take_reply(Load& load, Connection& connection, const Packet& reply) {
  if (reply.code == 'p') return true;  // progress: keep waiting
  // Before the last round, every answer other than progress completes one round. In the last
  // round, modification replies come first and a final reply ends the message.
  const bool last_round = connection.round + 1 == connection.script.round_end.size();
  if (!last_round) {
    // SMFIR_SKIP (to a body chunk) lets the MTA go on like SMFIR_CONTINUE.
    if (reply.code != 'c' && reply.code != 's') {
      // The filter ended the message early (accept, reject, tempfail).
      finish_message(load, connection, reply.code == 'a' ? 'x' : reply.code);
      return start_message(load, connection, true);
    }
    ++connection.round;
    return send_round(load, connection);
  }
  if (!is_final_reply(reply.code)) {
    // 'i' and 'h' count as header insertions; any other code that is not final counts as changed.
    ++(reply.code == 'i' || reply.code == 'h' ? connection.inserted : connection.changed);
    return true;
  }
  finish_message(load, connection, reply.code);
  return start_message(load, connection, true);
}

bool read_replies(Load& load, Connection& connection) {
  // Several replies can arrive in one read, and a packet split across reads waits in
  // connection.in.
  std::array<char, 8192> buffer;
  for (;;) {
    const ssize_t n = ::recv(connection.fd.get(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n == 0) return fail("the filter closed a connection");
    if (n < 0) return fail("read from the filter failed");
    connection.in.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t used = 0;
    for (;;) {
      bool bad = false;
      // Yields nothing while the data holds no whole packet, and sets bad when the length field
      // cannot be valid.
      const auto reply = front_packet(std::string_view(connection.in).substr(used), &bad);
      if (bad) return fail("bad reply length from the filter");
      if (!reply) break;
      if (!take_reply(load, connection, *reply)) return false;
      used += reply->wire_size;
    }
    // Consumed packets are dropped only after the inner loop, so the offset used stays valid while
    // parsing.
    connection.in.erase(0, used);
    // A short read means the socket is empty for now; a full buffer reads again at once.
    if (static_cast<std::size_t>(n) < buffer.size()) return true;
  }
}

// Connects and negotiates synchronously, then hands the socket to epoll.
bool open_connection(Load& load, Connection& connection, std::int64_t deadline_ns) {
  // The deadline is shared by all connections, so later ones have less time left.
  connection.fd = connect_tcp(load.options.server, deadline_ns);
  if (!connection.fd) return fail("cannot connect to the filter");
  set_nodelay(connection.fd.get());
  // The negotiation is blocking; each recv waits at most ten seconds.
  const timeval timeout{10, 0};
  (void)::setsockopt(connection.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const std::string offer =
      negotiation_packet(load.options.offer_actions, load.options.offer_protocol);
  if (::send(connection.fd.get(), offer.data(), offer.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(offer.size())) {
    return fail("cannot send the negotiation");
  }
  std::string in;
  std::array<char, 512> buffer;
  for (;;) {
    bool bad = false;
    const auto reply = front_packet(in, &bad);
    if (reply) {
      // The payload carries three 32-bit words; the second and third, actions and protocol, are
      // kept.
      if (reply->code != 'O' || reply->payload.size() < 12) return fail("no negotiation answer");
      connection.actions = load_u32(reply->payload.substr(4));
      connection.protocol = load_u32(reply->payload.substr(8));
      break;
    }
    if (bad) return fail("bad negotiation answer");
    const ssize_t n = ::recv(connection.fd.get(), buffer.data(), buffer.size(), 0);
    if (n <= 0) return fail("no negotiation answer");
    in.append(buffer.data(), static_cast<std::size_t>(n));
  }
  // Only now non-blocking, since send_round and read_replies rely on EAGAIN.
  if (!set_nonblocking(connection.fd.get())) return fail("fcntl failed");
  epoll_event event{EPOLLIN, {.ptr = &connection}};
  if (::epoll_ctl(load.epoll, EPOLL_CTL_ADD, connection.fd.get(), &event) != 0) {
    return fail("epoll_ctl failed");
  }
  return true;
}

// A process whose CPU time cannot be read counts as 0.
void snapshot_cpu(Options& options, bool start) {
  for (Watched& watched : options.watched) {
    const std::uint64_t cpu = process_cpu_us(watched.pid).value_or(0);
    (start ? watched.cpu_start_us : watched.cpu_end_us) = cpu;
  }
}

// Nearest rank: rank is ceil(fraction × count), clamped to 1..count. With 10 samples, 0.90 gives
// rank 9, the ninth smallest.
double percentile_ms(std::vector<std::uint32_t>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1] / 1000.0;
}

void print_result(Options& options, Load& load, const Connection& first, double seconds,
                  std::uint64_t client_cpu_us) {
  Tally& tally = load.tally;
  std::sort(tally.latency_us.begin(), tally.latency_us.end());
  // At least 1, so the per-message figures of a run with no messages divide by 1, not by 0.
  const double messages = static_cast<double>(std::max<std::uint64_t>(tally.messages, 1));
  // Microseconds divided by seconds × 1e4 give percent of one CPU: 2.5e6 µs over 10 s gives 25.
  std::printf(
      "result connections=%u seconds=%.2f messages=%llu msgs_per_s=%.0f p50_ms=%.3f "
      "p90_ms=%.3f p99_ms=%.3f max_ms=%.3f accepted=%llu tempfailed=%llu other=%llu "
      "inserted=%llu changed=%llu round_trips=%zu actions=0x%X protocol=0x%X "
      "client_cpu_pct=%.1f client_cpu_us_per_msg=%.1f",
      options.connections, seconds, static_cast<unsigned long long>(tally.messages),
      static_cast<double>(tally.messages) / seconds, percentile_ms(tally.latency_us, 0.50),
      percentile_ms(tally.latency_us, 0.90), percentile_ms(tally.latency_us, 0.99),
      tally.latency_us.empty() ? 0.0 : tally.latency_us.back() / 1000.0,
      static_cast<unsigned long long>(tally.accepted),
      static_cast<unsigned long long>(tally.tempfailed),
      static_cast<unsigned long long>(tally.other), static_cast<unsigned long long>(tally.inserted),
      static_cast<unsigned long long>(tally.changed), load.rounds_per_message, first.actions,
      first.protocol, static_cast<double>(client_cpu_us) / (seconds * 1e4),
      static_cast<double>(client_cpu_us) / messages);
  // rss_kb is read now, at the end, and is not a difference.
  for (const Watched& watched : options.watched) {
    const double used = static_cast<double>(watched.cpu_end_us - watched.cpu_start_us);
    std::printf(" %s_cpu_pct=%.1f %s_cpu_us_per_msg=%.1f %s_rss_kb=%llu", watched.name.c_str(),
                used / (seconds * 1e4), watched.name.c_str(), used / messages,
                watched.name.c_str(),
                static_cast<unsigned long long>(process_rss_kb(watched.pid).value_or(0)));
  }
  std::printf(" max_gap_ms=%.1f all_messages=%llu\n", static_cast<double>(tally.max_gap_ns) / 1e6,
              static_cast<unsigned long long>(load.all_messages));
  std::fflush(stdout);
}

int run(Options& options) {
  ::signal(SIGPIPE, SIG_IGN);
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return 1;
  Load load(options);
  load.epoll = epoll.get();
  // Sized once; epoll entries point into this vector.
  std::vector<Connection> connections(options.connections);
  const std::int64_t connect_deadline =
      monotonic_ns() + static_cast<std::int64_t>(options.connect_wait_s * kSecond);
  for (Connection& connection : connections) {
    if (!open_connection(load, connection, connect_deadline)) return 1;
  }
  const std::int64_t begin = monotonic_ns();
  const std::int64_t measure_start = begin + static_cast<std::int64_t>(options.warmup_s * kSecond);
  const std::int64_t measure_end =
      measure_start + static_cast<std::int64_t>(options.duration_s * kSecond);
  load.last_progress_ns = begin;
  // First messages go out before the loop, with no quit ahead of them.
  for (Connection& connection : connections) {
    if (!start_message(load, connection, false)) return 1;
  }

  std::uint64_t client_cpu_start = 0;
  std::int64_t measured_from = 0;
  // At least one slot per connection, and at least 16.
  std::vector<epoll_event> events(std::max<std::size_t>(connections.size(), 16));
  for (;;) {
    // The 50 ms timeout lets the start, end and stall checks run even when no socket is ready.
    const int n = ::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), 50);
    if (n < 0 && errno != EINTR) {
      fail("epoll_wait failed");
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      auto& connection = *static_cast<Connection*>(events[i].data.ptr);
      bool ok = true;
      // EPOLLOUT is dropped before the write resumes; send_round arms it again if the socket
      // fills.
      if (events[i].events & EPOLLOUT) {
        epoll_event event{EPOLLIN, {.ptr = &connection}};
        ok = ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, connection.fd.get(), &event) == 0 &&
             send_round(load, connection);
      }
      // A hangup or an error goes through read_replies, which reports a close or a failed read.
      if (ok && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
        ok = read_replies(load, connection);
      }
      if (!ok) return 1;
    }
    const std::int64_t now = monotonic_ns();
    // Measuring starts on the first pass after warm-up, so measured_from is the actual time rather
    // than measure_start.
    if (!load.measuring && now >= measure_start) {
      load.measuring = true;
      measured_from = now;
      load.tally.last_done_ns = now;
      client_cpu_start = own_cpu_us();
      snapshot_cpu(options, true);
    }
    if (now >= measure_end) {
      // The stretch from the last finished message to the end counts as a gap too.
      load.tally.max_gap_ns = std::max(load.tally.max_gap_ns, now - load.tally.last_done_ns);
      snapshot_cpu(options, false);
      const std::uint64_t client_cpu = own_cpu_us() - client_cpu_start;
      print_result(options, load, connections.front(),
                   static_cast<double>(now - measured_from) / kSecond, client_cpu);
      // 'Q' is sent without waiting for any answer.
      for (Connection& connection : connections) {
        std::string quit;
        append_packet(quit, 'Q');
        (void)::send(connection.fd.get(), quit.data(), quit.size(), MSG_NOSIGNAL);
      }
      return 0;
    }
    if (now - load.last_progress_ns > kStallNs) {
      fail("no message finished for 15 s");
      return 1;
    }
  }
}

constexpr std::string_view kUsage =
    "usage: bench-milter-load --server ADDRESS:PORT [--connections N] [--duration S]\n"
    "         [--warmup S] [--domains N (0: a new domain per message)] [--zone Z]\n"
    "         [--typical] [--cold-tag T] [--body-bytes N] [--offer-protocol HEX]\n"
    "         [--offer-actions HEX] [--connect-wait S] [--watch NAME=PID]...\n";

// The whole text must parse; !(value >= 0) also rejects NaN.
std::optional<double> parse_seconds(std::string_view text) {
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || !(value >= 0)) return std::nullopt;
  return value;
}

// False for an unknown name or a bad value; parse_options then makes main print the usage.
bool parse_option(Options& options, std::string_view name, std::string_view value) {
  if (name == "--server") {
    const auto server = parse_ipv4_port(value);
    options.have_server = server.has_value();
    if (server) options.server = *server;
    return options.have_server;
  }
  // The comma expression assigns and then returns true.
  if (name == "--zone") return options.shape.zone = value, true;
  if (name == "--cold-tag") return options.shape.cold_tag = value, true;
  if (name == "--watch") {
    const auto equals = value.find('=');
    if (equals == std::string_view::npos) return false;
    const auto pid = parse_number(value.substr(equals + 1));
    if (!pid) return false;
    options.watched.push_back({std::string(value.substr(0, equals)), static_cast<pid_t>(*pid)});
    return true;
  }
  if (name == "--duration" || name == "--warmup" || name == "--connect-wait") {
    const auto seconds = parse_seconds(value);
    if (!seconds) return false;
    (name == "--duration" ? options.duration_s
                          : name == "--warmup" ? options.warmup_s : options.connect_wait_s) =
        *seconds;
    return true;
  }
  if (name == "--offer-protocol" || name == "--offer-actions") {
    const std::string copy(value);
    char* end = nullptr;
    const unsigned long flags = std::strtoul(copy.c_str(), &end, 16);
    // The whole text must be hexadecimal and not empty.
    if (end != copy.c_str() + copy.size() || copy.empty()) return false;
    (name == "--offer-protocol" ? options.offer_protocol : options.offer_actions) =
        static_cast<std::uint32_t>(flags);
    return true;
  }
  // The remaining names take a decimal number: connections 1 to 10000, domains within 32 bits,
  // body up to 65536 bytes.
  const auto number = parse_number(value);
  if (!number) return false;
  if (name == "--connections" && *number >= 1 && *number <= 10000) {
    options.connections = static_cast<unsigned>(*number);
  } else if (name == "--domains" && *number <= 0xFFFFFFFF) {
    options.shape.domains = static_cast<std::uint32_t>(*number);
  } else if (name == "--body-bytes" && *number <= 65536) {
    options.shape.body_bytes = *number;
  } else {
    return false;
  }
  return true;
}

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    // --typical is the only flag without a value; every other name consumes the next argument.
    if (name == "--typical") {
      options.shape.typical_record = true;
      continue;
    }
    if (i + 1 >= argc || !parse_option(options, name, argv[++i])) return false;
  }
  // Without --cold-tag, the pid and the monotonic clock make a tag that differs between runs.
  if (options.shape.cold_tag.empty()) {
    options.shape.cold_tag = std::to_string(::getpid()) + "x" + std::to_string(monotonic_ns() % 1000000);
  }
  // --server is required and the measured duration must be positive; a warm-up of zero is allowed.
  return options.have_server && options.duration_s > 0;
}

}  // namespace
}  // namespace tessvane::bench

int main(int argc, char** argv) {
  tessvane::bench::Options options;
  if (!tessvane::bench::parse_options(argc, argv, options)) {
    std::fputs(tessvane::bench::kUsage.data(), stderr);
    // Exit 2 for bad arguments, 1 for a failed run.
    return 2;
  }
  return tessvane::bench::run(options);
}
