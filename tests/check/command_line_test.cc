/*
 * Checks tessvane-check's argument parsing at two levels. Port spellings go straight to
 * parse_port_argument through a table of accepted and rejected inputs. Whole command lines go
 * through parse_command_line via the parse helper, covering which usage message wins, values taken
 * verbatim, defaults and repeated options, the help short-circuit and the -v flag. The usage
 * text's line layout is checked too. Each parameterized table is one gtest instantiation, so a
 * failing row is reported with its case.
 */
#include "check/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessvane::check {
namespace {

// A port spelling and the number it must give; an expected value below zero marks a spelling that
// must fail with InvalidPort.
struct PortCase {
  std::string_view text;
  int expected;  // -1: rejected
};

class PortArgumentTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortArgumentTest, ReadsOrRejects) {
  const PortCase& c = GetParam();
  auto port = parse_port_argument(c.text);
  if (c.expected < 0) {
    // The streamed message runs only when the assertion fails, that is when port holds a value, so
    // *port is read only then.
    ASSERT_FALSE(port) << "'" << c.text << "' gave " << *port;
    EXPECT_EQ(port.error(), ErrorCode::InvalidPort);
  } else {
    ASSERT_TRUE(port) << "'" << c.text << "'";
    EXPECT_EQ(*port, c.expected);
  }
}

// Accepted rows allow a sign, leading zeros and underscores between digits. Rejected rows cover
// the empty string, 65536 just past range, a value too long for any integer, underscores at either
// end or after the sign, a lone sign, negative nonzero values, two signs, spaces, hex and trailing
// letters.
INSTANTIATE_TEST_SUITE_P(
    Syntax, PortArgumentTest,
    ::testing::Values(PortCase{"53", 53}, PortCase{"+53", 53}, PortCase{"5_3", 53},
                      PortCase{"5__3", 53}, PortCase{"0", 0}, PortCase{"65535", 65535},
                      PortCase{"0053", 53}, PortCase{"+6_5_5_3_5", 65535}, PortCase{"-0", 0},
                      PortCase{"-00", 0}, PortCase{"-_", 0}, PortCase{"-0_", 0}, PortCase{"-_0", 0},
                      PortCase{"", -1}, PortCase{"65536", -1},
                      PortCase{"99999999999999999999999", -1}, PortCase{"_53", -1},
                      PortCase{"53_", -1}, PortCase{"+_53", -1}, PortCase{"+", -1},
                      PortCase{"-", -1}, PortCase{"-1", -1}, PortCase{"-01", -1},
                      PortCase{"--0", -1}, PortCase{"+-0", -1}, PortCase{"5 3", -1},
                      PortCase{" 53", -1}, PortCase{"0x35", -1}, PortCase{"53a", -1}));

// Takes the arguments by value, so a test can pass a braced list of literals.
std::expected<CheckOptions, UsageError> parse(std::vector<std::string_view> args) {
  return parse_command_line(args);
}

struct UsageCase {
  std::vector<std::string_view> args;
  std::string_view message;
};

class UsageErrorTest : public ::testing::TestWithParam<UsageCase> {};

// Only the message text is compared, so each row pins the problem reported first when several
// apply; for example, {"-p", "65536", "-x"} reports the port and never reaches the unknown -x.
TEST_P(UsageErrorTest, FirstProblemIsReported) {
  auto parsed = parse(GetParam().args);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, GetParam().message);
}

// The rows show the order of checks: the scan stops at the first bad token, a value that is
// missing beats the required checks, and -i is required before -s is.
INSTANTIATE_TEST_SUITE_P(
    Messages, UsageErrorTest,
    ::testing::Values(UsageCase{{}, "-i <ip> is required"},
                      UsageCase{{"-s", "a@example.com"}, "-i <ip> is required"},
                      UsageCase{{"-i", "192.0.2.1"}, "-s <sender> is required"},
                      UsageCase{{"-i"}, "missing argument for -i"},
                      UsageCase{{"-i", "192.0.2.1", "-s"}, "missing argument for -s"},
                      UsageCase{{"-i", "192.0.2.1", "-s", "x", "-e"}, "missing argument for -e"},
                      UsageCase{{"-n"}, "missing argument for -n"},
                      UsageCase{{"-p"}, "missing argument for -p"},
                      UsageCase{{"-p", ""}, "-p must be a port number"},
                      UsageCase{{"-p", "65536", "-x"}, "-p must be a port number"},
                      UsageCase{{"-p", "-1"}, "-p must be a port number"},
                      UsageCase{{"-x", "-h"}, "unknown option (use -h for help)"},
                      UsageCase{{"-is", "x"}, "unknown option (use -h for help)"},
                      UsageCase{{"-i=192.0.2.1"}, "unknown option (use -h for help)"},
                      UsageCase{{"192.0.2.1"}, "unknown option (use -h for help)"},
                      UsageCase{{"-i", "192.0.2.1", "-s", "x", "extra"},
                                "unknown option (use -h for help)"},
                      UsageCase{{"--i", "x"}, "unknown option (use -h for help)"},
                      UsageCase{{""}, "unknown option (use -h for help)"}));

TEST(CommandLineTest, ValuesAreTakenVerbatimEvenWhenTheyLookLikeOptions) {
  // Each option consumes the next argument whatever it looks like. "-s -i" sets the sender to
  // "-i", "-n -h" sets the nameserver without asking for help, and spaces and the empty string
  // pass through untrimmed.
  auto parsed = parse({"-s", "-i", "-i", " 192.0.2.1 ", "-e", "", "-n", "-h"});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->sender, "-i");
  EXPECT_EQ(parsed->client_ip, " 192.0.2.1 ");
  EXPECT_EQ(parsed->helo, "");
  EXPECT_EQ(parsed->nameserver, "-h");
  EXPECT_FALSE(parsed->help);
}

TEST(CommandLineTest, DefaultsAndLastValueWins) {
  auto parsed = parse({"-i", "192.0.2.1", "-s", "a@example.com", "-i", "2001:db8::1"});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->client_ip, "2001:db8::1");
  EXPECT_FALSE(parsed->helo.has_value());
  EXPECT_EQ(parsed->nameserver, "127.0.0.1");
  EXPECT_EQ(parsed->port, 53);
  // The later "-p -0" replaces 5300 with 0, and empty values for -i and -s still satisfy the
  // required checks.
  auto ported = parse({"-p", "5_3_0_0", "-i", "", "-s", "", "-p", "-0"});
  ASSERT_TRUE(ported);
  EXPECT_EQ(ported->port, 0);
  EXPECT_EQ(ported->client_ip, "");
  EXPECT_EQ(ported->sender, "");
}

// Help ends the scan where it stands, so a later unknown option or a -p lacking its value is never
// seen, and -i and -s are not required.
TEST(CommandLineTest, HelpStopsTheScanAndSkipsTheRequiredChecks) {
  for (std::vector<std::string_view> args : {std::vector<std::string_view>{"-h"},
                                             {"--help", "-x"},
                                             {"-i", "192.0.2.1", "-h", "-p"},
                                             {"-p", "99", "--help"}}) {
    auto parsed = parse(args);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_TRUE(parsed->help);
  }
}

// Splits the text at each newline; the assert on the last character guarantees every find
// succeeds, so end + 1 never wraps to zero and the loop always advances.
TEST(CommandLineTest, UsageTextLinesArePaddedToSeventeenColumns) {
  std::vector<std::string> lines;
  std::string_view rest = kUsageText;
  ASSERT_EQ(rest.back(), '\n');
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[0], "Usage: tessvane-check [options]");
  EXPECT_EQ(lines[2], "Perform an SPF evaluation and display the result.");
  EXPECT_EQ(lines[5], "  -i <ip>          Client IP address (required)");
  EXPECT_EQ(lines[10], "  -v               Explain the evaluation: every DNS query and term");
  EXPECT_EQ(lines[11], "  -h               Show this help");
  // The option rows align their descriptions: "  -i <ip>" is 9 characters, padded with spaces to
  // index 18, so the text starts at index 19.
  for (std::size_t i = 5; i <= 11; ++i) {
    EXPECT_EQ(lines[i].substr(0, 3), "  -") << lines[i];
    EXPECT_EQ(lines[i][18], ' ') << lines[i];
    EXPECT_NE(lines[i][19], ' ') << lines[i];
  }
  EXPECT_TRUE(lines[6].starts_with("  -s <sender>      MAIL FROM address, e.g. "));
  EXPECT_TRUE(lines[6].ends_with(" (required)"));
  EXPECT_EQ(lines[13], "Examples:");
  // Each of the three example lines starts with the program name followed by -i.
  for (std::size_t i = 14; i < 17; ++i) EXPECT_TRUE(lines[i].starts_with("  tessvane-check -i "));
}

// -v takes no value and may stand anywhere among the options.
TEST(CommandLineTest, VerboseIsAFlag) {
  // Every case names both required options, so parsing succeeds and only the verbose flag differs.
  const struct {
    std::vector<std::string_view> args;
    bool verbose;
  } cases[] = {
      {{"-i", "192.0.2.1", "-s", "a@example.com"}, false},
      {{"-v", "-i", "192.0.2.1", "-s", "a@example.com"}, true},
      {{"-i", "192.0.2.1", "-v", "-s", "a@example.com", "-v"}, true},
      {{"-i", "192.0.2.1", "-s", "-v"}, false},  // the sender's value
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->verbose, c.verbose);
  }
  // Options are not combined: "-vi" is one unknown token, not -v followed by -i.
  auto joined = parse({"-vi", "192.0.2.1", "-s", "a@example.com"});
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().message, "unknown option (use -h for help)");
}

}  // namespace
}  // namespace tessvane::check
