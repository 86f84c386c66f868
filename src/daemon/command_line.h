#pragma once
// The daemon's command line:
//
//   tessvane -c <file>          runs the daemon
//   tessvane -c <file> -t       checks the configuration file and both list
//                               files without starting (see config_check.h)
//   tessvane -V                 prints "tessvane {version}" on standard output
//   tessvane -h | --help        prints the usage on standard output
//
// Options come in any order; an unknown option, a stray argument, a repeated
// option or a missing -c is a usage error: the problem and the usage on
// standard error, exit status 2, nothing started.

#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tessvane {

inline constexpr std::string_view kUsageText =
    "usage: tessvane -c <config-file> [-t]\n"
    "       tessvane -V\n"
    "       tessvane -h\n"
    "  -c <config-file>  the configuration file to run with (or to check)\n"
    "  -t                check the configuration and its list files, start nothing\n"
    "  -V                print the version\n"
    "  -h, --help        print this usage\n";

inline constexpr int kExitUsage = 2;

enum class Command { Run, Check, Version, Help };

struct CommandLine {
  Command command = Command::Run;
  std::string_view config_path;  // Run and Check only
};

// A usage error: what is wrong with the command line, for example
// "unknown option --foreground".
struct UsageError {
  std::string problem;
};

// args without the program name. -h or --help anywhere asks for the usage,
// whatever else is there.
std::variant<CommandLine, UsageError> parse_command_line(std::span<const std::string_view> args);

// Writes "tessvane: {problem}" and the usage to standard error; returns
// kExitUsage.
int report_usage_error(const UsageError& error);

// Writes the usage to standard output; returns 0, or 1 when it cannot.
int print_usage();

}  // namespace tessvane
