#include "daemon/config_check.h"

#include <unistd.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_reader.h"
#include "base/file_read.h"
#include "base/text.h"
#include "config/address_list.h"
#include "config/config_load.h"
#include "config/list_reload.h"
#include "daemon/privileges.h"
#include "daemon/runtime_dirs.h"
#include "daemon/zmq_endpoint.h"
#include "dns/nameserver_probe.h"
#include "log/logger.h"
#include "net/address.h"

namespace tessvane {
namespace {

// How long -t waits for each nameserver's answer to its probe.
constexpr std::uint32_t kRecursionProbeMs = 1000;

// Ports below this need privilege, which the drop to User gives up.
constexpr std::uint16_t kFirstUnprivilegedPort = 1024;

using Problems = std::vector<ConfigProblem>;

void print_line(std::string_view text) {
  const std::string line = cat("tessvane: ", text, "\n");
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool is_ip_address(std::string_view text) {
  return parse_ip4(text).has_value() || parse_ip6(text).has_value();
}

void check_nameservers(const Settings& config, Problems& problems) {
  if (config.nameservers.empty()) {
    problems.push_back({"config: [global] DnsNameserver names no nameserver", false});
  }
  for (const std::string& server : config.nameservers) {
    if (!is_ip_address(server)) {
      problems.push_back({cat("config: [global] DnsNameserver entry ", sanitized(server),
                              " is not an IPv4 or IPv6 address"),
                          false});
    }
  }
}

// The one network action of -t: the health monitor's probe, once to each
// nameserver, to find one that answers without recursion, which would turn
// every lookup outside its own zones into a temporary error. A server that
// does not answer is not named: it may be down only for now, and the
// daemon's monitor copes with that.
void check_recursion(const Settings& config, Problems& problems) {
  for (const std::string& server : config.nameservers) {
    const auto address = parse_ip_port(server, config.dns_port);
    if (!address) continue;  // named above
    const auto reply = probe_nameserver(*address, kRecursionProbeMs);
    if (reply && !reply->recursion_available) {
      problems.push_back({cat("config: [global] DnsNameserver ", server,
                              " answers without recursion: lookups outside its own zones fail"),
                          false});
    }
  }
}

// The owner runtime directories get and the identity the daemon serves as;
// none without User (or when it does not resolve, which is a problem of its
// own).
std::optional<Owner> check_user(const Settings& config, Problems& problems) {
  if (!config.user) return std::nullopt;
  auto owner = resolve_user(*config.user);
  if (!owner) {
    problems.push_back(
        {cat("config: [global] User = ", sanitized(*config.user), " does not resolve (error.",
             error_name(owner.error()), "); start-up stops at the privilege drop"),
         true});
    return std::nullopt;
  }
  if (owner->uid == 0) {
    problems.push_back({cat("config: [global] User = ", sanitized(*config.user),
                            " is root (error.RefusingToDropToRoot); leave User out to run as "
                            "root"),
                        true});
  }
  return *owner;
}

void check_zmq(const Settings& config, Problems& problems) {
  if (!config.zmq_endpoint) return;
  if (auto usable = check_zmq_endpoint(*config.zmq_endpoint); !usable) {
    problems.push_back({cat("config: [global] ZmqEndpoint = ", sanitized(*config.zmq_endpoint),
                            " is refused by libzmq (error.", error_name(usable.error()), "; ",
                            kZmqEndpointForms, ")"),
                        true});
  }
}

std::string owner_text(const Settings& config, const std::optional<Owner>& owner) {
  if (!owner || !config.user) return "the daemon";
  return cat("User ", sanitized(*config.user));
}

// A UNIX-domain socket whose directory the User cannot write is refused at
// bind; a pid file there is written (as root) but left behind at exit.
void check_runtime_dirs(const Settings& config, const std::optional<Owner>& owner,
                        Problems& problems) {
  if (auto usable = check_runtime_dir(config.pid_file, owner); !usable) {
    problems.push_back({cat("config: [global] PidFile = ", sanitized(config.pid_file),
                            ": its directory is not usable by ", owner_text(config, owner),
                            " (error.", error_name(usable.error()),
                            "); the pid file would not be written or not removed at exit"),
                        false});
  }
  for (std::size_t i = 0; i < config.listeners.size(); ++i) {
    const ListenerSpec& listener = config.listeners[i];
    const std::string_view section =
        i < config.listener_sections.size() ? config.listener_sections[i] : std::string_view();
    if (listener.is_unix) {
      auto usable = check_runtime_dir(listener.address, owner);
      if (!usable) {
        problems.push_back(
            {cat("config: ", listener_label(listener, section),
                 ": the socket directory is not usable by ", owner_text(config, owner), " (error.",
                 error_name(usable.error()), "); start-up stops at the bind"),
             true});
      }
    } else if (owner && owner->uid != 0 && listener.port != 0 &&
               listener.port < kFirstUnprivilegedPort) {
      problems.push_back(
          {cat("config: ", listener_label(listener, section), ": port ", listener.port,
               " needs privilege, which the drop to User ", sanitized(*config.user),
               " gives up (error.AccessDenied); start-up stops at the bind"),
           true});
    }
  }
}

// The endpoint binds after the drop to User, like the listeners.
void check_metrics_port(const Settings& config, const std::optional<Owner>& owner,
                        Problems& problems) {
  if (!config.metrics_listen || !owner || owner->uid == 0) return;
  const ListenerSpec& address = *config.metrics_listen;
  if (address.port == 0 || address.port >= kFirstUnprivilegedPort) return;
  problems.push_back({cat("config: [global] MetricsListen = inet:", address.port, "@",
                          sanitized(address.address), ": port ", address.port,
                          " needs privilege, which the drop to User ", sanitized(*config.user),
                          " gives up (error.AccessDenied); start-up stops at the bind"),
                      true});
}

// The list file read as start-up reads it; each line it would ignore is named
// with its line number. Start-up goes on with an empty list or without the
// line.
void check_list_file(const std::optional<std::string>& path, std::string_view what,
                     Problems& problems) {
  if (!path) return;
  auto content = read_whole_file(*path);
  if (!content) {
    problems.push_back({cat(what, " ", *path, ": cannot be read (error.",
                            error_name(content.error()), "); the list would stay empty"),
                        false});
    return;
  }
  ByteReader reader(*content);
  for (std::size_t number = 1; !reader.at_end(); ++number) {
    const std::string_view line = trim(as_text(reader.read_until_or_end(std::byte{'\n'})));
    if (line.empty() || line.front() == '#' || parse_list_entry(line)) continue;
    problems.push_back(
        {cat(what, " ", *path, ":", number, ": ignoring unparseable entry ", sanitized(line)),
         false});
  }
}

// Settings that are valid but leave readers downstream open to forged
// claims: notes, not problems.
std::vector<std::string> border_notes(const Settings& config) {
  std::vector<std::string> notes;
  if (!config.strip_auth_results) {
    notes.push_back(
        cat("config: [global] StripAuthResults is off: an Authentication-Results "
            "field a client adds under authserv-id ",
            sanitized(config.authserv_id),
            " without an spf result (a forged dkim=pass) stays in the message and "
            "a DMARC reader downstream trusts it; a border MX should delete every "
            "field claiming its authserv-id (RFC 8601 5): StripAuthResults = yes"));
  }
  return notes;
}

int report(std::string_view path, const Problems& problems,
           const std::vector<std::string>& notes = {}) {
  for (const ConfigProblem& problem : problems) {
    print_line(cat(problem.stops_start ? "error: " : "warning: ", problem.text));
  }
  for (const std::string& note : notes) print_line(cat("info: ", note));
  const std::size_t count = problems.size();
  if (count == 0) {
    print_line(cat(path, ": configuration OK"));
    return 0;
  }
  const auto fatal = static_cast<std::size_t>(
      std::ranges::count_if(problems, [](const ConfigProblem& p) { return p.stops_start; }));
  const std::string_view noun = count == 1 ? " problem" : " problems";
  if (fatal == 0) {
    print_line(cat(path, ": ", count, noun, "; start-up would go on despite them"));
  } else {
    print_line(cat(path, ": ", count, noun, ", ", fatal,
                   " of which stop start-up; the daemon "
                   "would not start"));
  }
  return 1;
}

}  // namespace

int check_configuration(std::string_view path) {
  logger().set_ident("tessvane");
  try {
    LoadReport notes;
    auto loaded = load_settings(path, &notes);
    if (!loaded && !notes.despite_errors) {
      if (notes.problems.empty()) {
        notes.problems.push_back(
            {cat("cannot load ", path, " (error.", error_name(loaded.error()), ")"), true});
      }
      return report(path, notes.problems);
    }
    const Settings& config = loaded ? *loaded : *notes.despite_errors;
    check_nameservers(config, notes.problems);
    check_recursion(config, notes.problems);
    const std::optional<Owner> owner = check_user(config, notes.problems);
    check_zmq(config, notes.problems);
    check_runtime_dirs(config, owner, notes.problems);
    check_metrics_port(config, owner, notes.problems);
    check_list_file(config.whitelist_file, kWhitelistName, notes.problems);
    check_list_file(config.trusted_relays_file, kTrustedRelaysName, notes.problems);
    return report(path, notes.problems, border_notes(config));
  } catch (const std::bad_alloc&) {
    print_line(cat(path, ": error.", error_name(ErrorCode::OutOfMemory)));
    return 1;
  }
}

}  // namespace tessvane
