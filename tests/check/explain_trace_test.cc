// How tessvane-check -v writes terms and answer records.

#include "check/explain_trace.h"

#include <gtest/gtest.h>

#include <string>

namespace tessvane::check {
namespace {

// Each record holds exactly one term, and term_text must give it back as written: macros such as
// %{d} stay unexpanded and dual CIDR lengths such as "/24//64" stay whole, while an explicit "+"
// qualifier is dropped ("+mx" becomes "mx") and "-", "~" and "?" are kept.
TEST(ExplainTrace, TermsAreWrittenAsInTheRecord) {
  const struct {
    std::string_view record;
    std::string_view written;
  } cases[] = {
      {"v=spf1 all", "all"},
      {"v=spf1 -all", "-all"},
      {"v=spf1 +mx", "mx"},
      {"v=spf1 ~a:mail.example.com/24", "~a:mail.example.com/24"},
      {"v=spf1 ?a/24//64", "?a/24//64"},
      {"v=spf1 mx//48", "mx//48"},
      {"v=spf1 ip4:192.0.2.0/24", "ip4:192.0.2.0/24"},
      {"v=spf1 ip4:192.0.2.1", "ip4:192.0.2.1"},
      {"v=spf1 -ip6:2001:db8::/32", "-ip6:2001:db8::/32"},
      {"v=spf1 include:_spf.%{d}", "include:_spf.%{d}"},
      {"v=spf1 exists:%{i}.bl.example", "exists:%{i}.bl.example"},
      {"v=spf1 ptr", "ptr"},
  };
  for (const auto& c : cases) {
    const auto record = parse_spf_record(c.record);
    ASSERT_TRUE(record.has_value()) << c.record;
    ASSERT_EQ(record->mechanisms.size(), 1U) << c.record;
    EXPECT_EQ(term_text(record->mechanisms[0]), c.written) << c.record;
  }
}

// record_text writes the data by the record's own type, not the asked type: a CNAME answer to an A
// query gets a "CNAME" prefix, data whose length fits no address (3 bytes for A) falls back to a
// byte count, and type 99 is named "TYPE99". AAAA data is written as eight lowercase hex groups
// with no zero compression.
TEST(ExplainTrace, RecordsAreWrittenByType) {
  // Builds raw record data from integers, so addresses can be given as octets and AAAA data as
  // sixteen bytes.
  const auto bytes = [](std::initializer_list<int> values) {
    std::string data;
    for (const int v : values) data.push_back(static_cast<char>(v));
    return data;
  };
  const struct {
    ResourceRecord record;
    std::uint8_t asked;
    std::string_view written;
  } cases[] = {
      {{"a", "v=spf1 -all", 60, kTypeTxt}, kTypeTxt, "\"v=spf1 -all\""},
      {{"a", bytes({192, 0, 2, 255}), 60, kTypeA}, kTypeA, "192.0.2.255"},
      {{"a", bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x01}), 60,
        kTypeAaaa},
       kTypeAaaa,
       "2001:db8:0:0:0:0:0:1001"},
      {{"a", "mx.example.com", 60, kTypeMx}, kTypeMx, "mx.example.com"},
      {{"a", "target.example.com", 60, kTypeCname}, kTypeA, "CNAME target.example.com"},
      {{"a", bytes({1, 2, 3}), 60, kTypeA}, kTypeA, "(3 bytes)"},
      {{"a", bytes({1, 2}), 60, 99}, kTypeTxt, "TYPE99 (2 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record_text(c.record, c.asked), c.written) << c.written;
  }
}

// Control bytes from DNS never reach the terminal as they are.
TEST(ExplainTrace, ControlBytesAreReplaced) {
  EvalLimits limits;
  ExplainTrace trace(limits);
  trace.level_started("example.com", false);
  trace.record("example.com", RecordStatus::Found, "v=spf1 \x1b[2J\x7f -all");
  // The ESC byte 0x1b and DEL 0x7f each become "?", while the printable "[2J" after the escape is
  // kept, so the terminal never receives the escape sequence itself.
  EXPECT_EQ(trace.text(), "check_host example.com\n  record example.com: \"v=spf1 ?[2J? -all\"\n");
}

}  // namespace
}  // namespace tessvane::check
