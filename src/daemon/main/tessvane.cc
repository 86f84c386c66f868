// tessvane: the SPF milter daemon.

#include <unistd.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/command_line.h"
#include "daemon/config_check.h"
#include "daemon/startup.h"

namespace {

// Writes "tessvane ", the build's TESSVANE_VERSION and a newline in one write to standard output;
// the exit status is 0 only when the whole line was taken, and 1 on an error or a short write.
int print_version() {
  const std::string line = std::string("tessvane ") + TESSVANE_VERSION + "\n";
  return ::write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0
                                                                                               : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Skips argv[0], the program name, when argc is positive; with argc 0 both ends are argv, so the
  // argument list is empty.
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto parsed = tessvane::parse_command_line(args);
  if (const auto* error = std::get_if<tessvane::UsageError>(&parsed)) {
    // The usage error becomes the process's exit status, and nothing else runs.
    return tessvane::report_usage_error(*error);
  }
  const auto& line = std::get<tessvane::CommandLine>(parsed);
  switch (line.command) {
    case tessvane::Command::Help: return tessvane::print_usage();
    case tessvane::Command::Version: return print_version();
    case tessvane::Command::Check: return tessvane::check_configuration(line.config_path);
    // Run falls out of the switch, so only that command reaches daemon_main with the configured
    // path.
    case tessvane::Command::Run: break;
  }
  return tessvane::daemon_main(line.config_path);
}
