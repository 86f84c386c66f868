/*
 * Tests the JSON event writer in four areas. The first is byte escaping through
 * append_json_escaped, with json_escaped_size checked against every output length. The second is
 * the UTF-8 check that swaps each invalid byte for an escaped replacement character. The third is
 * the fixed key order of event_json with and without an EventDetail, and the fourth is the
 * millisecond RFC 3339 time formatter. One test passes every generated event to an external Python
 * interpreter, so a parser outside this code confirms the events are strict UTF-8 JSON.
 */
#include "policy/event_json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace tessvane {
namespace {

using namespace std::string_view_literals;

// Escapes into a fresh string and checks that json_escaped_size predicted its exact length, so
// every byte-level case below also tests the size pass; on a mismatch the raw value is reported
// and the output is still returned for comparison.
std::string escaped(std::string_view value) {
  std::string out;
  append_json_escaped(out, value);
  EXPECT_EQ(out.size(), json_escaped_size(value)) << value;
  return out;
}

TEST(EventJson, EscapesEveryByteClass) {
  const struct {
    std::string_view raw;
    std::string_view written;
  } cases[] = {
      {"\x08", "\\b"},
      {"\t", "\\t"},
      {"\n", "\\n"},
      {"\f", "\\f"},
      {"\r", "\\r"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\0"sv, "\\u0000"},
      {"\x01", "\\u0001"},
      {"\x0B", "\\u000b"},
      {"\x1A", "\\u001a"},
      {"\x1F", "\\u001f"},
      {" ", " "},
      {"/", "/"},  // JSON allows it bare
      {"azAZ09.-@_:[]{}'", "azAZ09.-@_:[]{}'"},
      {"\x7F", "\x7F"},
      {"", ""},
      {"mx \"one\"\tx\x01", "mx \\\"one\\\"\\tx\\u0001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escaped(c.raw), c.written);
  }
}

TEST(EventJson, EveryByteValueIsWrittenByTheTable) {
  for (int value = 0; value < 256; ++value) {
    // Values 128 to 255 may become negative where char is signed, which is why the high range is
    // tested on value and not on byte.
    const char byte = static_cast<char>(value);
    const std::string out = escaped(std::string_view(&byte, 1));
    if (value >= 0x80) {
      EXPECT_EQ(out, "\\ufffd") << value << ": alone, no byte above 0x7F is UTF-8";
    } else if (value < 0x20 || byte == '"' || byte == '\\') {
      EXPECT_EQ(out.front(), '\\') << value;
    } else {
      EXPECT_EQ(out, std::string(1, byte)) << value;
    }
  }
}

// Well-formed UTF-8 passes unchanged; each byte of anything else becomes the
// escaped replacement character, so the event is always valid UTF-8.
TEST(EventJson, KeepsUtf8AndReplacesWhatIsNot) {
  const struct {
    std::string_view raw;
    std::string_view written;
  } cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},                     // U+00E9
      {"\xC2\x80 \xDF\xBF", "\xC2\x80 \xDF\xBF"},        // the two-byte range
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},                  // U+20AC
      {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},          // U+1F600
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},          // U+10FFFF, the last
      {"\x80", "\\ufffd"},                                // a lone continuation byte
      {"\xC3", "\\ufffd"},                                // cut short at the end
      {"\xC3(", "\\ufffd("},                              // ... or by an ASCII byte
      {"\xE2\x82", "\\ufffd\\ufffd"},
      {"\xC0\xAF", "\\ufffd\\ufffd"},                    // overlong '/'
      {"\xE0\x9F\xBF", "\\ufffd\\ufffd\\ufffd"},        // overlong three bytes
      {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},        // a surrogate
      {"\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
      {"\xF5\xFE\xFF", "\\ufffd\\ufffd\\ufffd"},
      {"a\xFF\xC3\xA9\"", "a\\ufffd\xC3\xA9\\\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escaped(c.raw), c.written) << c.raw;
  }
}

// Python's strict UTF-8 decoder and JSON parser accept the event built from
// every byte pair and from every byte after each lead byte of a longer
// sequence, and read back what valid UTF-8 there was.
TEST(EventJson, EveryEventIsValidUtf8JsonForAnIndependentParser) {
  std::string lines;
  std::size_t count = 0;
  // Each event goes on a line of its own with only the helo varying; count is the number the
  // script must print back.
  const auto add = [&](std::string_view helo) {
    lines += event_json("192.0.2.1", helo, "", "pass", "example.org") + "\n";
    ++count;
  };
  // All 65536 two-byte helo values, so every lead byte is followed by every possible next byte.
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      const char pair[] = {static_cast<char>(first), static_cast<char>(second)};
      add(std::string_view(pair, 2));
    }
  }
  // Four-byte views from selected lead bytes, each followed by every byte from 0x80 up and two
  // continuation bytes, so whether a sequence is kept depends on its second byte rather than on
  // running out of input.
  for (const int lead : {0xE0, 0xED, 0xEF, 0xF0, 0xF4}) {
    for (int next = 0x80; next < 0x100; ++next) {
      const char bytes[] = {static_cast<char>(lead), static_cast<char>(next), '\x80', '\x80'};
      add(std::string_view(bytes, 4));
    }
  }
  testing::TempDir dir;
  const std::string path = dir.write("events", lines);
  // Strict decoding raises on any invalid UTF-8 and json.loads on any bad JSON, either of which
  // ends the script with a nonzero status that pclose reports below.
  const std::string script =
      "import json,sys\n"
      "n=0\n"
      "for line in open(sys.argv[1],'rb'):\n"
      "  event=json.loads(line.decode('utf-8','strict'))\n"
      "  assert set(event)=={'client_ip','helo','mail_from','result','domain'}\n"
      "  n+=1\n"
      "print(n)\n";
  const std::string script_path = dir.write("check.py", script);
  // Each path is wrapped in single quotes for the shell, and stderr is merged so a Python
  // traceback shows up in the failure message.
  const std::string command =
      std::string("'") + testing::test_python() + "' '" + script_path + "' '" + path + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  // Reads until fread returns 0, which happens at end of output or on a read error.
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << output;
  // A count equal to the number of events confirms exactly one line per event, so no unescaped
  // newline split an event.
  EXPECT_EQ(output, std::to_string(count) + "\n");
}

TEST(EventJson, ObjectHasTheFiveKeysInOrder) {
  EXPECT_EQ(event_json("192.0.2.1", "mx.example.org", "user@example.org", "pass", "example.org"),
            R"({"client_ip":"192.0.2.1","helo":"mx.example.org","mail_from":"user@example.org",)"
            R"("result":"pass","domain":"example.org"})");
  // Empty fields are written as empty strings, and the quote, tab and backslash in helo and domain
  // are escaped as in the byte tests.
  EXPECT_EQ(event_json("", "h\"\t", "", "none", "d\\"),
            R"({"client_ip":"","helo":"h\"\t","mail_from":"","result":"none","domain":"d\\"})");
}

EventDetail sample_detail() {
  EventDetail detail;
  detail.queue_id = "4Q1x2y3z";
  detail.time_ms = 1'797'154'686'123;  // 2026-12-13T09:38:06.123Z
  detail.authserv_id = "mx1.example.org";
  detail.reason = "";
  detail.verdict_case = "evaluated";
  detail.elapsed_ms = 12;
  detail.worker = 3;
  detail.seq = 41;
  return detail;
}

// The detail keys follow the five in a fixed order; texts are escaped like
// the five, the case name and the numbers are written bare.
TEST(EventJson, DetailKeysFollowTheFiveInOrder) {
  constexpr std::string_view kFive =
      R"({"client_ip":"192.0.2.1","helo":"mx.example.org","mail_from":"user@example.org",)"
      R"("result":"pass","domain":"example.org")";
  // Each case edits the sample detail through a function pointer, which the captureless lambdas
  // convert to.
  const struct {
    std::string_view name;
    void (*change)(EventDetail&);
    std::string_view after_five;
  } cases[] = {
      {"plain", [](EventDetail&) {},
       R"(,"queue_id":"4Q1x2y3z","time":"2026-12-13T09:38:06.123Z","authserv_id":)"
       R"("mx1.example.org","reason":"","case":"evaluated","elapsed_ms":12,"worker":3,"seq":41})"},
      {"escaped texts",
       [](EventDetail& d) {
         d.queue_id = "q\"1";
         d.authserv_id = "a\tb";
         d.reason = "client is \\ whitelisted\x01";
         d.verdict_case = "whitelisted";
       },
       R"(,"queue_id":"q\"1","time":"2026-12-13T09:38:06.123Z","authserv_id":"a\tb",)"
       R"("reason":"client is \\ whitelisted\u0001","case":"whitelisted","elapsed_ms":12,)"
       R"("worker":3,"seq":41})"},
      {"extreme numbers",
       [](EventDetail& d) {
         d.elapsed_ms = -3;
         d.worker = 0;
         // The largest 64-bit unsigned value shows seq written in full, while elapsed_ms of -3
         // shows a signed field keeps its minus sign.
         d.seq = 18'446'744'073'709'551'615U;
         d.time_ms = 0;
       },
       R"(,"queue_id":"4Q1x2y3z","time":"1970-01-01T00:00:00.000Z","authserv_id":)"
       R"("mx1.example.org","reason":"","case":"evaluated","elapsed_ms":-3,"worker":0,)"
       R"("seq":18446744073709551615})"},
      {"helo result after seq", [](EventDetail& d) { d.helo_result = "pass\"x"; },
       R"(,"queue_id":"4Q1x2y3z","time":"2026-12-13T09:38:06.123Z","authserv_id":)"
       R"("mx1.example.org","reason":"","case":"evaluated","elapsed_ms":12,"worker":3,"seq":41,)"
       R"("helo_result":"pass\"x"})"},
  };
  for (const auto& c : cases) {
    EventDetail detail = sample_detail();
    c.change(detail);
    const std::string json = event_json("192.0.2.1", "mx.example.org", "user@example.org", "pass",
                                        "example.org", detail);
    EXPECT_EQ(json, std::string(kFive) + std::string(c.after_five)) << c.name;
    // Capacity equal to size shows the string ended exactly at its length, as after one allocation
    // of the computed size, so that size must account for every detail field, including the
    // optional helo_result.
    EXPECT_EQ(json.capacity(), json.size()) << c.name << ": one exact allocation";
  }
}

// Times below zero and times beyond the four-digit-year range are clamped to the first and last
// text the format can hold.
TEST(EventJson, TimeIsRfc3339UtcWithMilliseconds) {
  const struct {
    std::int64_t ms;
    std::string_view text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {999, "1970-01-01T00:00:00.999Z"},
      {951'782'400'001, "2000-02-29T00:00:00.001Z"},  // a leap day
      {1'797'154'686'123, "2026-12-13T09:38:06.123Z"},
      {4'102'444'799'999, "2099-12-31T23:59:59.999Z"},
      {-1, "1970-01-01T00:00:00.000Z"},                   // clamped
      {253'402'300'800'000, "9999-12-31T23:59:59.999Z"},  // clamped
  };
  for (const auto& c : cases) {
    char out[kRfc3339MsSize];
    format_rfc3339_ms(c.ms, out);
    // The whole buffer is compared, so the formatter must fill all kRfc3339MsSize characters, and
    // no NUL terminator is expected inside it.
    EXPECT_EQ(std::string_view(out, sizeof out), c.text) << c.ms;
  }
}

}  // namespace
}  // namespace tessvane
