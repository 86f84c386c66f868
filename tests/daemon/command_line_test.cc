// The daemon's command line: which commands it asks for, and which lines are
// usage errors that must start nothing.

#include "daemon/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessvane {
namespace {

// One table row: the arguments, the command expected (absent when the line must be rejected), and
// in path_or_problem either the expected configuration path or the exact problem text. The -V and
// -h rows expect an empty path.
struct Case {
  std::vector<std::string_view> args;
  std::optional<Command> command;  // none: a usage error
  std::string_view path_or_problem;
};

// Joins the arguments, each followed by a space, into the failure message so a failing row can be
// told apart; {"-c", "f"} shows as "-c f ".
std::string shown(const std::vector<std::string_view>& args) {
  std::string text;
  for (auto arg : args) text += std::string(arg) + " ";
  return text;
}

// Row by row: -t may come before or after -c; -c always takes the next word as its path, so "-c -t
// -t" is Check on the path "-t"; -h still wins after an unknown option; -V with anything else is
// an error; and the row with a control byte expects it shown as "_" in the problem text.
TEST(CommandLine, CommandsInAnyOrderAndEveryOtherLineIsAUsageError) {
  const std::vector<Case> cases = {
      {{"-c", "/etc/tessvane.conf"}, Command::Run, "/etc/tessvane.conf"},
      {{"-t", "-c", "/etc/tessvane.conf"}, Command::Check, "/etc/tessvane.conf"},
      {{"-c", "/etc/tessvane.conf", "-t"}, Command::Check, "/etc/tessvane.conf"},
      {{"-c", "-t", "-t"}, Command::Check, "-t"},
      {{"-V"}, Command::Version, ""},
      {{"-h"}, Command::Help, ""},
      {{"--help"}, Command::Help, ""},
      {{"-c", "f", "--bogus", "-h"}, Command::Help, ""},
      {{}, std::nullopt, "no configuration file given (-c <config-file>)"},
      {{"-t"}, std::nullopt, "no configuration file given (-c <config-file>)"},
      {{"-c"}, std::nullopt, "option -c needs a configuration file"},
      {{"-t", "-c"}, std::nullopt, "option -c needs a configuration file"},
      {{"-c", "f", "--foreground", "-t"}, std::nullopt, "unknown option --foreground"},
      {{"-c", "f", "-x"}, std::nullopt, "unknown option -x"},
      {{"-x", "file"}, std::nullopt, "unknown option -x"},
      {{"-c", "f", "extra"}, std::nullopt, "unexpected argument extra"},
      {{"-c", "f", "-"}, std::nullopt, "unexpected argument -"},
      {{"-c", "f", "-c", "g"}, std::nullopt, "option -c given twice"},
      {{"-t", "-c", "f", "-t"}, std::nullopt, "option -t given twice"},
      {{"-V", "extra"}, std::nullopt, "unexpected argument extra"},
      {{"-V", "-c", "f"}, std::nullopt, "option -V takes no other option"},
      {{"-c", "f", "-\x01"}, std::nullopt, "unknown option -_"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_command_line(c.args);
    // A row without a command needs a UsageError. ASSERT stops the test before a null error is
    // read, and continue skips the CommandLine checks.
    if (!c.command) {
      const auto* error = std::get_if<UsageError>(&parsed);
      ASSERT_NE(error, nullptr) << shown(c.args);
      EXPECT_EQ(error->problem, c.path_or_problem) << shown(c.args);
      continue;
    }
    // Otherwise the parse must have produced a CommandLine whose command and path both match the
    // row.
    const auto* line = std::get_if<CommandLine>(&parsed);
    ASSERT_NE(line, nullptr) << shown(c.args);
    EXPECT_EQ(line->command, *c.command) << shown(c.args);
    EXPECT_EQ(line->config_path, c.path_or_problem) << shown(c.args);
  }
}

TEST(CommandLine, TheUsageNamesEveryOption) {
  // Each option spelling only has to appear somewhere in kUsageText; find returns npos when it is
  // missing.
  for (std::string_view option : {"-c <config-file>", "-t", "-V", "-h, --help"}) {
    EXPECT_NE(kUsageText.find(option), std::string_view::npos) << option;
  }
}

}  // namespace
}  // namespace tessvane
