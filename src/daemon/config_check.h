#pragma once
// tessvane -t: reads the configuration file and the whitelist and
// trusted-relays files it names the way start-up would, without starting, and
// in one pass prints on standard output one line per problem, each saying
// whether start-up would stop on it ("error:") or go on despite it
// ("warning:"):
//
//   - keys that are unknown or in the wrong section (all of them, not only
//     the first), and recognised keys in sections that are never read;
//   - values that are malformed, so that their key keeps its default;
//   - a UMask or any listener that would stop start-up (with the port-first
//     form for Postfix's inet:host:port), a DnsNameserver entry that is not
//     an IP address, a User that does not resolve or is root, a ZmqEndpoint
//     that libzmq refuses, a TCP port below 1024 that the User may not bind;
//   - runtime directories (the pid file's, each UNIX-domain socket's) that
//     the User could not write to, or that could not be made;
//   - list files that cannot be read, and their lines that would be ignored;
//   - a DnsNameserver that answers without recursion, found by sending each
//     one the health monitor's probe with a time-out of one second: the one
//     network action of -t.
//
// After them, lines "info:" note settings that are valid but leave readers
// downstream open to forged claims (StripAuthResults off); they are not
// problems and change neither the count nor the status.
//
// Then a last line: "{path}: configuration OK", or "{path}: {n} problem(s)"
// followed by how many of them stop start-up. Nothing is written to standard
// error.

#include <string_view>

namespace tessvane {

// The exit status: 0 when nothing is wrong, 1 otherwise.
int check_configuration(std::string_view path);

}  // namespace tessvane
