/*
 * Runs a Python DNS responder as a child process for tests and talks to it over a UNIX stream
 * socket pair that stands in for the child's stdin and stdout. The constructor starts the script,
 * waits for a "ready <port>" line and records the port. command() sends one JSON object per line
 * and reads an "ok" reply, which may name a count of extra lines; the zone, action, TCP-mode and
 * log helpers all go through it. Bytes read past a line stay in buffer_, so replies are consumed
 * in order across calls. stop() asks the child to quit, waits a bounded time, then kills it.
 */
#include "support/dns_responder.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "base/number.h"
#include "base/text.h"
#include "support/test_paths.h"

extern char** environ;

namespace tessvane::testing {
namespace {

// Bound on one read_line() call waiting for a whole line, counted from the start of that call.
constexpr std::int64_t kReplyWaitMs = 10'000;
// How long stop() polls for the child to exit before sending SIGKILL.
constexpr std::int64_t kExitWaitMs = 5'000;
// Number of tab-separated fields in one query log line; parse_log_line() rejects any other count.
constexpr int kLogFields = 7;

// Keeps empty fields: a line with no tab yields one field, and "a\t" yields "a" and "".
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

// Only lowercase hex digits count; anything else, 'A' to 'F' included, returns -1, so that escape
// is copied literally.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Undoes the responder's \xNN escapes.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs all four characters from i onward; a malformed one such as "\x4g", or a
    // cut-off "\x4" at the end, is copied byte by byte.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
        hex_digit(text[i + 2]) >= 0 && hex_digit(text[i + 3]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 2]) * 16 + hex_digit(text[i + 3])));
      // Skips 'x' and both digits; the loop's ++i then steps past the last digit.
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<LoggedQuery> parse_log_line(std::string_view line) {
  const auto fields = split_tabs(line);
  if (fields.size() != kLogFields) return std::nullopt;
  const auto client_port = parse_u16(fields[2]);
  const auto id = parse_u16(fields[3]);
  const auto type = parse_u16(fields[4]);
  if (!client_port || !id || !type) return std::nullopt;
  // -1 marks a query without EDNS; any other text must parse as a 16-bit size or the line is
  // rejected.
  int edns = -1;
  if (fields[5] != "-1") {
    const auto size = parse_u16(fields[5]);
    if (!size) return std::nullopt;
    edns = *size;
  }
  return LoggedQuery{std::string(fields[0]), std::string(fields[1]), *client_port, *id, *type, edns,
                     unescape(fields[6])};
}

}  // namespace

DnsResponder::DnsResponder(std::vector<std::string> addresses) {
  int pair[2];
  // SOCK_CLOEXEC keeps both ends out of the child, except for the copies dup2 makes on its stdin
  // and stdout, which do not inherit the flag.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    ADD_FAILURE() << "socketpair: " << errno;
    return;
  }
  control_.reset(pair[0]);
  // Owned, so this end is closed on every early return below.
  UniqueFd child_end(pair[1]);

  const std::string script = std::string(test_tools_dir()) + "/dns_responder.py";
  std::vector<std::string> args = {test_python(), script};
  for (const auto& address : addresses) {
    args.push_back("--address");
    args.push_back(address);
  }
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay alive until posix_spawn returns.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child_end.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, child_end.get(), STDOUT_FILENO);
  // posix_spawn does not search PATH, so the interpreter path from test_python() is used exactly
  // as given.
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn reports failure through its return value, not errno.
  if (spawned != 0) {
    // With pid_ negative, stop() and the destructor return at once.
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << script << ": " << spawned;
    return;
  }
  // Closing the parent's copy means a child that exits gives recv end of file instead of a
  // timeout.
  child_end.reset();

  const auto ready = read_line();
  constexpr std::string_view kReady = "ready ";
  if (!ready || !ready->starts_with(kReady)) {
    ADD_FAILURE() << "dns responder did not get ready";
    return;
  }
  // For example, "ready 5353" gives port_ 5353; a missing, unparsable or zero port is a failure
  // and leaves port_ unset.
  const auto port = parse_u16(std::string_view(*ready).substr(kReady.size()));
  if (!port || *port == 0) {
    ADD_FAILURE() << "dns responder reported no port: " << *ready;
    return;
  }
  port_ = *port;
}

DnsResponder::~DnsResponder() {
  stop();
}

void DnsResponder::stop() {
  // Makes stop() idempotent, so an explicit stop() followed by the destructor is harmless.
  if (pid_ < 0) return;
  if (control_) {
    send_line(R"({"cmd": "quit"})");
    control_.reset();  // end of input ends the responder as well
  }
  // Polls with WNOHANG every 10 ms until the deadline; a waitpid error other than EINTR also ends
  // the wait.
  const std::int64_t deadline = wall_clock_ms() + kExitWaitMs;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) break;
    if (wall_clock_ms() >= deadline) {
      ADD_FAILURE() << "dns responder did not stop; killing it";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    const timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
  pid_ = -1;
  port_ = 0;
}

bool DnsResponder::send_line(std::string_view line) {
  // One command per line: line breaks inside JSON are plain white space.
  std::string text = cat(line, '\n');
  // Stops before the final character, so the appended newline survives as the only line break;
  // "{\n\"cmd\": 1}" goes out as "{ \"cmd\": 1}\n".
  std::replace_if(
      text.begin(), text.end() - 1, [](char c) { return c == '\n' || c == '\r'; }, ' ');
  std::string_view rest = text;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a partial send continues
    // from where it stopped.
    const ssize_t n = ::send(control_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte send also counts as failure, so the loop cannot spin.
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> DnsResponder::read_line() {
  const std::int64_t deadline = wall_clock_ms() + kReplyWaitMs;
  for (;;) {
    // A line already buffered is returned without polling, so one recv holding several lines
    // serves several calls.
    if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    // The deadline is fixed at entry, so EINTR retries and partial chunks never extend the total
    // wait.
    const std::int64_t left = deadline - wall_clock_ms();
    if (left <= 0) return std::nullopt;
    pollfd pfd{control_.get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::recv(control_.get(), chunk, sizeof chunk, 0);
    // End of file or error; bytes of an unfinished line stay in buffer_.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool DnsResponder::command(std::string_view json, std::vector<std::string>* extra) {
  if (!running() || !send_line(json)) {
    ADD_FAILURE() << "dns responder not running for " << json;
    return false;
  }
  const auto answer = read_line();
  if (!answer || !answer->starts_with("ok")) {
    ADD_FAILURE() << "dns responder refused " << json << ": " << answer.value_or("(no answer)");
    return false;
  }
  std::size_t count = 0;
  // "ok" alone means no extra lines; "ok 3" means three follow, and substr(3) skips "ok ".
  if (answer->size() > 3) {
    const auto parsed = parse_u32(std::string_view(*answer).substr(3));
    if (!parsed) {
      ADD_FAILURE() << "bad answer " << *answer;
      return false;
    }
    count = *parsed;
  }
  for (std::size_t i = 0; i < count; ++i) {
    auto line = read_line();
    if (!line) {
      ADD_FAILURE() << "dns responder answer cut short";
      return false;
    }
    // Extra lines are read even when extra is null, so the stream stays aligned for the next
    // command.
    if (extra) extra->push_back(std::move(*line));
  }
  return true;
}

bool DnsResponder::set_zone(std::string_view zone_json) {
  // zone_json is inserted verbatim and must itself be a JSON value.
  return command(cat(R"({"cmd": "zone", "zone": )", zone_json, "}"));
}

bool DnsResponder::add_action(std::string_view action_json) {
  // Merges the caller's object into the command: " { \"a\": 1 }" becomes {"cmd": "action", "a": 1
  // }, and "{}" becomes {"cmd": "action"}, because the remainder keeps its closing brace.
  const std::string_view body = trim(action_json);
  if (!body.starts_with('{')) {
    ADD_FAILURE() << "an action is a JSON object: " << action_json;
    return false;
  }
  const std::string_view fields = trim(body.substr(1));
  return command(cat(R"({"cmd": "action")", fields.starts_with('}') ? "" : ", ", fields));
}

bool DnsResponder::set_tcp_mode(std::string_view server, std::string_view mode) {
  // server and mode are put between quotes without escaping, so neither may contain a quote or
  // backslash.
  return command(cat(R"({"cmd": "tcp", "server": ")", server, R"(", "mode": ")", mode, R"("})"));
}

std::vector<LoggedQuery> DnsResponder::take_queries() {
  std::vector<std::string> lines;
  std::vector<LoggedQuery> queries;
  if (!command(R"({"cmd": "log", "clear": true})", &lines)) return queries;
  for (const auto& line : lines) {
    auto query = parse_log_line(line);
    // A bad line is reported and skipped; the well-formed ones are still returned.
    if (!query) {
      ADD_FAILURE() << "bad query log line " << line;
      continue;
    }
    queries.push_back(std::move(*query));
  }
  return queries;
}

}  // namespace tessvane::testing
