// Whitelist and trusted-relays files: parsing of entries, the loader's file
// rules and warnings, and the membership test.

#include "config/address_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tessvane {
namespace {

using testing::LogCapture;
using testing::TempDir;

// 1024 × 1024 bytes. A file of exactly this size loads, and one byte more gives FileTooBig.
constexpr std::size_t kMiB = 1048576;

Ip4Addr ip4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return Ip4Addr{{a, b, c, d}};
}
// Records a test failure for bad text and returns a zeroed address, so the calling test goes on.
Ip6Addr ip6(std::string_view text) {
  auto parsed = parse_ip6(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Ip6Addr{});
}

// Rewrites the same file "list" on each call, then loads it. A load error is recorded and an empty
// list returned.
AddressList list_of(const TempDir& dir, std::string_view content) {
  auto list = load_address_list(dir.write("list", content));
  EXPECT_TRUE(list.has_value());
  return list.value_or(AddressList{});
}

TEST(AddressList, LoadsEntriesInFileOrderSkippingCommentsAndBlankLines) {
  TempDir dir;
  LogCapture log;
  const auto list = load_address_list(dir.write("whitelist",
                                                "# trusted networks\n"
                                                "\n"
                                                "192.0.2.1\n"
                                                "198.51.100.0/24\n"
                                                "2001:db8::1\n"
                                                "2001:db8:1::/64\n"));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->entries, (std::vector<ListEntry>{
                               ip4(192, 0, 2, 1),
                               Ip4Network{ip4(198, 51, 100, 0), 24},
                               ip6("2001:db8::1"),
                               Ip6Network{ip6("2001:db8:1::"), 64},
                           }));
  // Only these two alternative positions are pinned; the others are compared by value.
  EXPECT_EQ(list->entries[1].index(), 1u);  // the tag of an IPv4 network
  EXPECT_EQ(list->entries[3].index(), 3u);  // the tag of an IPv6 network
  EXPECT_TRUE(log.take_texts().empty());
}

struct EntryCase {
  std::string_view text;
  std::optional<ListEntry> expected;
};

TEST(AddressList, ParsesOneEntryPerLine) {
  // The parse rules are in this table. Prefix digits may have leading zeros ("/008" is 8). IPv4
  // prefixes up to 255 are kept, and 256 is rejected. IPv6 prefixes stop at 128. Host bits are
  // kept as written. No sign, space, trailing comment, brackets, port or zone index is accepted,
  // and an octet with a leading zero is rejected.
  const EntryCase cases[] = {
      {"10.0.0.1", ip4(10, 0, 0, 1)},
      {"10.0.0.0/8", Ip4Network{ip4(10, 0, 0, 0), 8}},
      {"10.0.0.0/008", Ip4Network{ip4(10, 0, 0, 0), 8}},
      {"10.0.0.0/0", Ip4Network{ip4(10, 0, 0, 0), 0}},
      {"10.0.0.0/40", Ip4Network{ip4(10, 0, 0, 0), 40}},  // kept, never matches
      {"10.0.0.0/255", Ip4Network{ip4(10, 0, 0, 0), 255}},
      {"10.1.2.3/8", Ip4Network{ip4(10, 1, 2, 3), 8}},  // host bits kept as written
      {"::1", ip6("::1")},
      {"::/0", Ip6Network{ip6("::"), 0}},
      {"2001:db8::/128", Ip6Network{ip6("2001:db8::"), 128}},
      {"2001:db8::/0128", Ip6Network{ip6("2001:db8::"), 128}},
      {"::ffff:192.0.2.1", ip6("::ffff:192.0.2.1")},
      {"192.0.2.01", std::nullopt},  // leading zero in an octet
      {"192.0.2", std::nullopt},
      {"192.0.2.1 # office", std::nullopt},
      {"mail.example.org", std::nullopt},
      {"10.0.0.0/", std::nullopt},
      {"10.0.0.0/x", std::nullopt},
      {"10.0.0.0/256", std::nullopt},
      {"10.0.0.0/+8", std::nullopt},
      {"10.0.0.0/ 8", std::nullopt},
      {"10.0.0.0/8/8", std::nullopt},
      {"/8", std::nullopt},
      {"2001:db8::/129", std::nullopt},
      {"2001:db8::/", std::nullopt},
      {"2001:db8::/-1", std::nullopt},
      {"192.0.2.1:25", std::nullopt},  // a ':' makes it an IPv6 entry
      {"10.0.0.0/8:1", std::nullopt},
      {"[::1]", std::nullopt},
      {"fe80::1%em0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_list_entry(c.text), c.expected) << c.text;
  }
}

TEST(AddressList, LeavesOutUnparseableLinesWithAWarning) {
  TempDir dir;
  LogCapture log;
  const std::string long_line = "secret-" + std::string(100, 'y');
  const std::string path = dir.write("relays",
                                     "192.0.2.01\n"
                                     "10.0.0.1\n"
                                     "  2001:db8::/129 \r\n"
                                     "192.0.2.1 # office\n"
                                     "\t# indented comment\n"
                                     "mail.example.org\n"
                                     "10.0.0.0/40\n" +
                                         long_line + "\n" +
                                         "bytes\x01\x7f\xc3\xa9 \t\n"
                                         "not # a comment");
  const auto list = load_address_list(path);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->entries,
            (std::vector<ListEntry>{ip4(10, 0, 0, 1), Ip4Network{ip4(10, 0, 0, 0), 40}}));
  // The prefix reads "whitelist:" for any list file, here one named "relays".
  const std::string head = "whitelist: " + path + ":";
  // The line number, then at most the first 64 bytes, sanitized.
  EXPECT_EQ(log.take_texts(), (std::vector<std::string>{
                                  head + "1: ignoring unparseable entry 192.0.2.01",
                                  head + "3: ignoring unparseable entry 2001:db8::/129",
                                  head + "4: ignoring unparseable entry 192.0.2.1_#_office",
                                  head + "6: ignoring unparseable entry mail.example.org",
                                  head + "8: ignoring unparseable entry " + long_line.substr(0, 64),
                                  head + "9: ignoring unparseable entry bytes____",
                                  head + "10: ignoring unparseable entry not_#_a_comment",
                              }));
  // The 107-byte line above is cut to these 64 bytes.
  EXPECT_EQ(kUnparseableShownBytes, 64u);
}

TEST(AddressList, WarningsFollowTheLogLevel) {
  TempDir dir;
  LogCapture log(Severity::Err);
  const auto list = load_address_list(dir.write("list", "bogus\n10.0.0.1\n"));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->entries.size(), 1u);
  EXPECT_TRUE(log.take_texts().empty());
}

TEST(AddressList, EmptyOrCommentOnlyFilesGiveAnEmptyList) {
  TempDir dir;
  for (std::string_view content : {"", "\n\n", "# nothing here\n  \n; not a comment\n"}) {
    LogCapture log;
    const auto list = list_of(dir, content);
    // ';' starts no comment in list files: that line is an unparseable entry.
    const bool has_semicolon_line = std::string_view(content).find(';') != std::string::npos;
    EXPECT_TRUE(list.entries.empty()) << content;
    EXPECT_EQ(log.take_texts().size(), has_semicolon_line ? 1u : 0u) << content;
    // An empty list contains no address of either family.
    EXPECT_FALSE(address_list_contains(list, "192.0.2.1"));
    EXPECT_FALSE(address_list_contains(list, "::1"));
  }
}

struct FileErrorCase {
  std::string what;
  std::string path;
  ErrorCode error;
};

TEST(AddressList, FileErrorsGoToTheCaller) {
  TempDir dir;
  const std::string line = "192.0.2.1\n";
  std::string exact;
  while (exact.size() + line.size() <= kMiB) exact += line;
  exact += std::string(kMiB - exact.size(), '\n');
  const std::string exact_path = dir.write("exact", exact);
  const auto loaded = load_address_list(exact_path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->entries.size(), kMiB / line.size());

  // A FIFO with a writer holding it open would block a blocking read; one
  // without would read as an empty list. Neither is a list.
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link_to_fifo = dir.file("link-to-fifo");
  ASSERT_EQ(::symlink(fifo.c_str(), link_to_fifo.c_str()), 0);
  // The link case shows the link is followed before the type is checked. The path of "/" plus 1023
  // bytes is 1024 bytes long.
  const FileErrorCase cases[] = {
      {"1 MiB and one byte", dir.write("big", exact + "\n"), ErrorCode::FileTooBig},
      {"missing", dir.file("absent"), ErrorCode::FileNotFound},
      {"a directory", dir.path(), ErrorCode::IsDir},
      {"a FIFO", fifo, ErrorCode::NotRegularFile},
      {"a link to a FIFO", link_to_fifo, ErrorCode::NotRegularFile},
      {"a character device", "/dev/null", ErrorCode::NotRegularFile},
      {"1024-byte path", "/" + std::string(1023, 'a'), ErrorCode::NameTooLong},
  };
  LogCapture log;
  for (const auto& c : cases) {
    EXPECT_EQ(load_address_list(c.path).error(), c.error) << c.what;
  }
  // File errors are returned only, never logged.
  EXPECT_TRUE(log.take_texts().empty());
}

TEST(AddressList, RelativePathsAreTakenFromTheWorkingDirectory) {
  TempDir dir;
  dir.write("local-list", "192.0.2.9\n");
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const auto list = load_address_list("local-list");
  // The directory is restored before any assertion on the list, so a failure cannot leave later
  // tests in the temporary directory.
  ASSERT_EQ(chdir(saved), 0);
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(address_list_contains(*list, "192.0.2.9"));
}

struct MatchCase {
  std::string_view client;
  bool expected;
};

TEST(AddressList, MatchesClientsAgainstAddressesAndNetworks) {
  TempDir dir;
  const auto list = list_of(dir,
                            "192.0.2.1\n"
                            "10.1.2.3/8\n"
                            "172.16.0.0/12\n"
                            "198.51.100.0/40\n"
                            "2001:db8:0:0:0:0:0:1\n"
                            "2001:db8:1::/64\n"
                            "2001:db8:ff::/48\n");
  const MatchCase cases[] = {
      {"192.0.2.1", true},
      {"192.0.2.2", false},
      {"10.0.0.1", true},  // host bits of the entry are ignored
      {"10.255.255.255", true},
      {"11.0.0.1", false},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"198.51.100.1", false},  // prefix above 32 never matches
      {"2001:db8::1", true},    // equal bytes, whatever the text form
      {"2001:DB8::1", true},
      {"2001:db8::2", false},
      {"2001:db8:1::abcd", true},
      {"2001:db8:1:0:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:1::", false},
      {"2001:db8:ff:ffff::1", true},
      {"2001:db8:100::", false},
      // IPv4-mapped texts meet IPv6 entries only.
      {"::ffff:192.0.2.1", false},
      {"::ffff:10.0.0.1", false},
      // Texts that are not addresses never match.
      {"", false},
      {"localhost", false},
      {"192.0.2.1 ", false},
      {"192.0.2.01", false},
      {"192.0.2.1/32", false},
      {"[2001:db8::1]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address_list_contains(list, c.client), c.expected) << c.client;
  }
}

TEST(AddressList, PrefixZeroMatchesEveryAddressOfItsFamilyOnly) {
  TempDir dir;
  const auto v4 = list_of(dir, "203.0.113.7/0\n");
  EXPECT_TRUE(address_list_contains(v4, "0.0.0.0"));
  EXPECT_TRUE(address_list_contains(v4, "255.255.255.255"));
  EXPECT_FALSE(address_list_contains(v4, "::1"));
  EXPECT_FALSE(address_list_contains(v4, "::ffff:192.0.2.1"));

  const auto v6 = list_of(dir, "2001:db8::/0\n");
  EXPECT_TRUE(address_list_contains(v6, "::"));
  EXPECT_TRUE(address_list_contains(v6, "ffff::1"));
  EXPECT_TRUE(address_list_contains(v6, "::ffff:192.0.2.1"));
  EXPECT_FALSE(address_list_contains(v6, "192.0.2.1"));
}

// A mapped entry is an IPv6 entry, so the plain IPv4 text of the same address does not match it.
TEST(AddressList, MappedEntriesMatchMappedClients) {
  TempDir dir;
  const auto list = list_of(dir, "::ffff:192.0.2.1\n");
  EXPECT_TRUE(address_list_contains(list, "::ffff:192.0.2.1"));
  EXPECT_FALSE(address_list_contains(list, "192.0.2.1"));
}

}  // namespace
}  // namespace tessvane
