/*
 * Turns the daemon's arguments into a command or a usage error, and writes the usage text. Help is
 * looked for across all arguments first, so no bad argument hides it. The loop then rejects
 * repeated options, unknown options and stray arguments, and the checks after it decide the
 * command.
 */
#include "daemon/command_line.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/text.h"

namespace tessvane {
namespace {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    // A zero or failed write stops the loop and returns false rather than spinning.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool is_help(std::string_view arg) {
  return arg == "-h" || arg == "--help";
}

}  // namespace

std::variant<CommandLine, UsageError> parse_command_line(std::span<const std::string_view> args) {
  if (std::ranges::any_of(args, is_help)) return CommandLine{Command::Help, {}};
  std::optional<std::string_view> path;
  bool check = false;
  bool version = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-c") {
      if (path) return UsageError{"option -c given twice"};
      // For args {"-c"}, i + 1 equals the size 1, so no path follows.
      if (i + 1 == args.size()) return UsageError{"option -c needs a configuration file"};
      path = args[++i];
    } else if (arg == "-t" || arg == "-V") {
      bool& flag = arg == "-t" ? check : version;
      if (flag) return UsageError{cat("option ", arg, " given twice")};
      flag = true;
    } else if (arg.size() > 1 && arg.front() == '-') {
      return UsageError{cat("unknown option ", sanitized(arg))};
    } else {
      return UsageError{cat("unexpected argument ", sanitized(arg))};
    }
  }
  if (version) {
    if (path || check) return UsageError{"option -V takes no other option"};
    return CommandLine{Command::Version, {}};
  }
  if (!path) return UsageError{"no configuration file given (-c <config-file>)"};
  return CommandLine{check ? Command::Check : Command::Run, *path};
}

int report_usage_error(const UsageError& error) {
  write_all(STDERR_FILENO, cat("tessvane: ", error.problem, "\n", kUsageText));
  return kExitUsage;
}

int print_usage() {
  return write_all(STDOUT_FILENO, kUsageText) ? 0 : 1;
}

}  // namespace tessvane
