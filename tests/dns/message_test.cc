/*
 * Checks the DNS wire codec by building messages byte by byte with the wire helpers and comparing
 * the results. encode_query is held to an exact layout: a 12-byte header, the name as
 * length-prefixed labels, and a fixed 15-byte tail carrying an EDNS OPT record. The tests also
 * cover its refusals of malformed names. decode_response, read_name and skip_name are fed whole,
 * cut and malformed messages. Their tables pin which error each input gives, and where decoding
 * instead stops quietly and keeps what it has. rcode_name is checked last against its table of
 * names.
 */
#include "dns/message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dns/wire.h"

namespace tessvane {
namespace {

using namespace wire;

// The bytes after the QNAME: QTYPE, QCLASS and the OPT record.
std::string query_tail(unsigned type) {
  // QTYPE, then class 1, then the OPT record. The OPT record is a root owner (one zero byte), type
  // 41, 1232 in its class field as the advertised UDP payload size, a zero TTL field and an empty
  // RDATA. That is 4 + 11 = 15 bytes, so with the 12-byte header every query is 27 bytes plus its
  // encoded name.
  return u16(type) + u16(1) + u8(0) + u16(41) + u16(1232) + u32(0) + u16(0);
}

std::string repeat(char c, std::size_t count) {
  return std::string(count, c);
}

// n one-byte labels "a.a.a...".
std::string one_byte_labels(std::size_t n) {
  std::string text;
  // The first label has no leading dot, so n labels give 2n - 1 characters. 127 labels make 253
  // characters, and 127 * 2 + 1 = 255 bytes on the wire.
  for (std::size_t i = 0; i < n; ++i) text += i == 0 ? "a" : ".a";
  return text;
}

TEST(EncodeQuery, WritesHeaderNameAndOptRecordFieldByField) {
  // Mixed case goes out as given; type 16 appears only in the tail.
  const auto query = encode_query(0xBEEF, "Mail.Example.ORG", 16);
  ASSERT_TRUE(query);
  // The header is the ID, flags 0x0100 (only RD set), one question, no answer or authority record,
  // and one additional record for the OPT.
  const std::string expected = u16(0xBEEF) + u16(0x0100) + u16(1) + u16(0) + u16(0) + u16(1) +
                               u8(4) + "Mail" + u8(7) + "Example" + u8(3) + "ORG" + u8(0) +
                               query_tail(16);
  EXPECT_EQ(*query, expected);
  // The wire name is 1+4+1+7+1+3+1 = 18 bytes on top of the fixed 27.
  EXPECT_EQ(query->size(), 27u + 18u);
}

struct NameCase {
  std::string name;
  std::optional<std::string> wire_name;  // nullopt: the error is expected
  ErrorCode error = ErrorCode::Unexpected;
};

class EncodeQueryName : public ::testing::TestWithParam<NameCase> {};

TEST_P(EncodeQueryName, EncodesOrRefuses) {
  const NameCase& c = GetParam();
  // ID 7 and type 1 stay fixed so that only the name differs from case to case.
  const auto query = encode_query(7, c.name, 1);
  if (c.wire_name) {
    ASSERT_TRUE(query) << error_name(query.error());
    EXPECT_EQ(*query, header(7, 0x0100, 1, 0, 0, 1) + *c.wire_name + query_tail(1));
  } else {
    ASSERT_FALSE(query);
    EXPECT_EQ(query.error(), c.error);
  }
}

// 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters in four labels. On the wire that is 4 length
// bytes + 250 label bytes + the terminator = 255.
const std::string k253 =
    repeat('a', 63) + "." + repeat('b', 63) + "." + repeat('c', 63) + "." + repeat('d', 61);

// One leading or trailing dot is dropped, and "", "." and ".." all encode the root. Any empty
// label inside the name, or a doubled dot at either end of a real name, is EmptyLabel. Length is
// measured on the text: k253 plus a trailing dot is 254 characters and is refused, though a
// trailing dot is dropped elsewhere.
INSTANTIATE_TEST_SUITE_P(
    Table, EncodeQueryName,
    ::testing::Values(NameCase{"", u8(0)}, NameCase{".", u8(0)}, NameCase{"..", u8(0)},
                      NameCase{"example.com", name("example.com")},
                      NameCase{"example.com.", name("example.com")},
                      NameCase{".example.com", name("example.com")},
                      NameCase{".example.com.", name("example.com")},
                      NameCase{"example..com", std::nullopt, ErrorCode::EmptyLabel},
                      NameCase{"example.com..", std::nullopt, ErrorCode::EmptyLabel},
                      NameCase{"..example.com", std::nullopt, ErrorCode::EmptyLabel},
                      NameCase{"...", std::nullopt, ErrorCode::EmptyLabel},
                      NameCase{"UPPER.Case", name("UPPER.Case")},
                      // No escape convention: every byte but '.' is label content.
                      NameCase{"a b\\.\xff\x01", u8(4) + "a b\\" + u8(2) + "\xff\x01" + u8(0)},
                      NameCase{repeat('x', 63) + ".com", name(repeat('x', 63) + ".com")},
                      NameCase{repeat('x', 64) + ".com", std::nullopt, ErrorCode::LabelTooLong},
                      NameCase{k253, name(k253)},
                      NameCase{k253 + ".", std::nullopt, ErrorCode::NameTooLong},
                      NameCase{k253 + "e", std::nullopt, ErrorCode::NameTooLong},
                      NameCase{one_byte_labels(127), name(one_byte_labels(127))}));

TEST(EncodeQuery, AFullLengthNameGivesTheLongestQuery) {
  // The longest name gives 27 + 255 = 282 bytes, which must equal kMaxQuerySize.
  const auto query = encode_query(1, k253, 28);
  ASSERT_TRUE(query);
  EXPECT_EQ(query->size(), kMaxQuerySize);
}

// Lets the decoding tests write their messages as plain strings.
Result<ParsedResponse> decode(const std::string& message) {
  return decode_response(as_bytes(message));
}

TEST(DecodeResponse, HeaderFacts) {
  // Eleven bytes cannot hold the 12-byte header, the least any response must have.
  EXPECT_EQ(decode(repeat('\0', 11)).error(), ErrorCode::PacketTooShort);

  // A header alone, with every count zero, is a complete response with no records.
  const auto empty = decode(header(0x1234, 0, 0, 0));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->id, 0x1234);
  EXPECT_EQ(empty->rcode, 0);
  EXPECT_FALSE(empty->truncated);
  EXPECT_TRUE(empty->records.empty());

  // QR, opcode, AA, RA and Z are not looked at; TC and RCODE are.
  const auto flagged = decode(header(1, 0xFFFF, 0, 0));
  ASSERT_TRUE(flagged);
  EXPECT_EQ(flagged->rcode, 15);
  EXPECT_TRUE(flagged->truncated);
  // 0x8185 is QR, RD, RA and RCODE 5, with TC clear.
  const auto refused = decode(header(1, 0x8185, 0, 0));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rcode, 5);
  EXPECT_FALSE(refused->truncated);
}

TEST(DecodeResponse, SkipsQuestionsAndReadsAnswersInOrder) {
  // Both questions are stepped over and never returned. Owners written as pointer(12) name the
  // first question, which begins right after the header. The second record's TTL has its top bit
  // set and comes back unchanged.
  const std::string message =
      header(9, 0x8180, 2, 3) + question("example.com", 16) + question("other.test", 1) +
      record(pointer(12), 5, 300, name("alias.example.com")) +
      record(name("alias.example.com"), 1, 0x80000000u, "\xc0\x00\x02\x01") +
      record(pointer(12), 28, 60, repeat('\x20', 16));
  const auto response = decode(message);
  ASSERT_TRUE(response) << error_name(response.error());
  ASSERT_EQ(response->records.size(), 3u);
  EXPECT_EQ(response->records[0],
            (ResourceRecord{"example.com", "alias.example.com", 300, kTypeCname}));
  EXPECT_EQ(response->records[1],
            (ResourceRecord{"alias.example.com", "\xc0\x00\x02\x01", 0x80000000u, kTypeA}));
  EXPECT_EQ(response->records[2], (ResourceRecord{"example.com", repeat(' ', 16), 60, kTypeAaaa}));
}

// Questions are only skipped, yet one running past the end fails the whole decode, unlike a cut
// answer record in the next test.
TEST(DecodeResponse, QuestionRunningPastTheEndIsTooShort) {
  // The QTYPE/QCLASS of the only question is cut by one byte.
  const std::string question_bytes = question("example.com", 16);
  const std::string message =
      header(1, 0, 1, 0) + question_bytes.substr(0, question_bytes.size() - 1);
  EXPECT_EQ(decode(message).error(), ErrorCode::PacketTooShort);
  // More questions claimed than present.
  EXPECT_EQ(decode(header(1, 0, 2, 0) + question_bytes).error(), ErrorCode::PacketTooShort);
}

TEST(DecodeResponse, RecordsCutByTheEndEndDecodingWithoutError) {
  const std::string first = record(name("a.test"), 1, 60, "\x01\x02\x03\x04");
  const std::string second = record(name("b.test"), 1, 60, "\x05\x06\x07\x08");
  const std::string base = header(1, 0x8180, 0, 3) + first + second;
  // ANCOUNT says 3 but two records follow.
  const auto two = decode(base);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->records.size(), 2u);

  const std::string third = record(name("c.test"), 1, 60, "\x09\x0a\x0b\x0c");
  // name("c.test") is 1+1+1+4+1 = 8 bytes. The type, class, TTL and RDLENGTH fields add 10 more.
  const std::size_t owner = name("c.test").size();
  // Cut inside the fixed fields, then inside the RDATA.
  for (std::size_t keep : {owner, owner + 9, owner + 10, owner + 13}) {
    const auto cut = decode(base + third.substr(0, keep));
    ASSERT_TRUE(cut) << keep;
    EXPECT_EQ(cut->records.size(), 2u) << keep;
  }
}

TEST(DecodeResponse, OwnerNameWithoutTerminatorFailsTheDecode) {
  // Answer count 1, then a label "abc" with no terminating zero byte.
  const std::string message = header(1, 0, 0, 1) + u8(3) + "abc";
  // read_name stops quietly at the end of the buffer. skip_name must know where the name ends, so
  // it reports PacketTooShort, and the decode fails the same way.
  EXPECT_EQ(read_name(as_bytes(message), 12).value(), "abc");
  EXPECT_EQ(skip_name(as_bytes(message), 12).error(), ErrorCode::PacketTooShort);
  EXPECT_EQ(decode(message).error(), ErrorCode::PacketTooShort);
}

TEST(DecodeResponse, AnswerCountStopsDecodingBeforeTheOtherSections) {
  // Answer count 1 and authority count 1: the NS record after the answer never reaches records.
  const std::string message = header(1, 0, 0, 1, 1) + record(name("a.test"), 1, 5, "\x01") +
                              record(name("ns.test"), 2, 5, "\xff");
  const auto response = decode(message);
  ASSERT_TRUE(response);
  ASSERT_EQ(response->records.size(), 1u);
  EXPECT_EQ(response->records[0].name, "a.test");
}

TEST(DecodeResponse, ReferralIsToldFromAnEmptyAnswerByFlagsAndAuthority) {
  // The NS record's RDATA is one name. The SOA's RDATA is two names followed by five 32-bit
  // numbers.
  const std::string ns = record(name("test"), 2, 5, name("ns.test"));
  const std::string soa = record(name("test"), 6, 5, name("ns.test") + name("h.test") +
                                                         u32(1) + u32(2) + u32(3) + u32(4) + u32(5));
  const std::string answer = record(name("a.test"), 1, 5, "\x01\x02\x03\x04");
  const std::string q = question("a.test", 16);
  struct Case {
    const char* label;
    std::string message;
    bool referral;
  };
  // Flags 0x8080 are QR and RA without AA, 0x8000 is QR alone, 0x8480 adds AA, and 0x8083 carries
  // RCODE 3. Here a referral needs AA clear, RCODE 0, an empty answer, and an NS in authority with
  // no SOA; RA plays no part.
  const Case cases[] = {
      {"NS only, not authoritative", header(1, 0x8080, 1, 0, 1) + q + ns, true},
      {"no RA either", header(1, 0x8000, 1, 0, 1) + q + ns, true},
      {"authoritative", header(1, 0x8480, 1, 0, 1) + q + ns, false},
      {"SOA: an empty answer", header(1, 0x8080, 1, 0, 1) + q + soa, false},
      {"SOA after NS", header(1, 0x8080, 1, 0, 2) + q + ns + soa, false},
      {"an answer besides", header(1, 0x8080, 1, 1, 1) + q + answer + ns, false},
      {"name error", header(1, 0x8083, 1, 0, 1) + q + ns, false},
      {"empty authority", header(1, 0x8080, 1, 0, 0) + q, false},
      // A section that cannot be read leaves the answer as it is.
      {"authority cut short", header(1, 0x8080, 1, 0, 1) + q + ns.substr(0, 12), false},
      {"NS counted but absent", header(1, 0x8080, 1, 0, 3) + q, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto response = decode(c.message);
    ASSERT_TRUE(response) << error_name(response.error());
    // Every message decodes without error, so an authority section that cannot be read only turns
    // the result to false. The cut case keeps 12 bytes of the NS record: its 6-byte owner, type,
    // class and half its TTL.
    EXPECT_EQ(is_referral(*response), c.referral);
  }
}

struct DataCase {
  const char* label;
  unsigned type;
  std::string rdata;
  std::optional<std::string> data;  // nullopt: the error is expected
  ErrorCode error = ErrorCode::Unexpected;
};

class DecodeRecordData : public ::testing::TestWithParam<DataCase> {};

TEST_P(DecodeRecordData, FormOfData) {
  const DataCase& c = GetParam();
  // The question holds "example.com" at offset 12, for pointers in RDATA.
  const std::string message = header(1, 0x8180, 1, 1) + question("example.com", c.type) +
                              record(pointer(12), c.type, 60, c.rdata);
  const auto response = decode(message);
  if (c.data) {
    ASSERT_TRUE(response) << error_name(response.error());
    ASSERT_EQ(response->records.size(), 1u);
    // data holds the RDATA in decoded form: TXT strings joined, MX, PTR and CNAME as dotted names,
    // other types as raw bytes.
    EXPECT_EQ(response->records[0].data, *c.data);
    EXPECT_EQ(response->records[0].rr_type, c.type);
  } else {
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), c.error);
  }
}

// TXT strings are concatenated with nothing between them. A string whose length byte claims more
// than remains ends the join without error, so only "first" survives. MX keeps only the exchange,
// dropping the 16-bit preference, and an MX with nothing after the preference fails. Pointer
// 0x3FFF lies past the message and fails the decode. A records are not checked for four bytes, and
// type 99 comes back byte for byte.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeRecordData,
    ::testing::Values(
        DataCase{"TxtJoinsStrings", 16,
                 character_string("v=spf1 ip4:192.0.2.0/24 ") + character_string("-all"),
                 "v=spf1 ip4:192.0.2.0/24 -all"},
        DataCase{"TxtOverlongSecondString", 16, character_string("first") + u8(20) + "short",
                 "first"},
        DataCase{"TxtEmptyRdata", 16, "", ""},
        DataCase{"TxtEmptyStrings", 16, u8(0) + u8(0) + character_string("x"), "x"},
        DataCase{"MxDropsPreference", 15, u16(10) + u8(2) + "mx" + pointer(12), "mx.example.com"},
        DataCase{"MxTooShort", 15, u16(10), std::nullopt, ErrorCode::PacketTooShort},
        DataCase{"MxRootExchange", 15, u16(0) + u8(0), ""},
        DataCase{"PtrCompressed", 12, u8(4) + "host" + pointer(12), "host.example.com"},
        DataCase{"CnameBadPointer", 5, pointer(0x3FFF), std::nullopt, ErrorCode::InvalidPointer},
        DataCase{"ALengthNotCompared", 1, "\x01\x02\x03\x04\x05\x06", "\x01\x02\x03\x04\x05\x06"},
        DataCase{"UnknownTypeVerbatim", 99, std::string("\x00\xff\x00", 3),
                 std::string("\x00\xff\x00", 3)}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(DecodeResponse, NameInRdataIsReadAgainstTheWholeMessage) {
  // The CNAME's RDATA claims 1 byte but its name continues beyond it.
  const std::string message =
      header(1, 0, 0, 1) + record(name("a.test"), 5, 60, u8(6)) + "target" + u8(0);
  const auto response = decode(message);
  ASSERT_TRUE(response);
  ASSERT_EQ(response->records.size(), 1u);
  EXPECT_EQ(response->records[0].data, "target");
}

TEST(DecodeResponse, AFailureAfterGoodRecordsReturnsNoRecords) {
  // The second owner name starts with 0x40, a label byte whose top bits are 01. The resulting
  // error discards the first record that had already been decoded.
  const std::string message =
      header(1, 0, 0, 2) + record(name("a.test"), 1, 60, "\x01\x02\x03\x04") + u8(0x40) + "x";
  EXPECT_EQ(decode(message).error(), ErrorCode::LabelTooLong);
}

struct NameReadCase {
  const char* label;
  std::string message;  // the name starts at offset 12
  std::optional<std::string> text;
  ErrorCode error = ErrorCode::Unexpected;
};

class ReadName : public ::testing::TestWithParam<NameReadCase> {};

TEST_P(ReadName, FollowsPointersWithinLimits) {
  const NameReadCase& c = GetParam();
  const auto text = read_name(as_bytes(c.message), 12);
  if (c.text) {
    ASSERT_TRUE(text) << error_name(text.error());
    EXPECT_EQ(*text, *c.text);
  } else {
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), c.error);
  }
}

// All counts are zero and the header is 12 bytes, so a name appended after it starts at offset 12.
const std::string kHeader = header(0, 0, 0, 0);

// A chain of n pointers at offsets 12, 14, ... each pointing at the next, the
// last at "end.test".
std::string pointer_chain(unsigned n) {
  std::string message = kHeader;
  // Pointer i sits at 12 + 2i and points two bytes on, at the next one. For n = 2, offset 12
  // points to 14, 14 points to 16, and "end.test" starts at 16.
  for (unsigned i = 0; i < n; ++i) message += pointer(12 + 2 * (i + 1));
  return message + name("end.test");
}

// 63-byte labels chained so that the name grows to the given number of labels.
std::string long_name(unsigned labels, unsigned last_length) {
  std::string message = kHeader;
  // There are labels - 1 full labels of 63 x's, then one of last_length y's. The text is 64 per
  // full label plus last_length, so (4, 61) gives 253 characters and (4, 62) gives 254.
  for (unsigned i = 0; i + 1 < labels; ++i) message += u8(63) + repeat('x', 63);
  return message + u8(last_length) + repeat('y', last_length) + u8(0);
}

// read_name treats the end of the buffer as the end of the name, as in PastTheEnd and
// RunsOffTheEnd, but not a label cut inside its bytes. Pointers are followed forward as well as
// back. Ten hops succeed, while an eleventh or a self-loop gives TooManyPointers. A pointer to the
// offset equal to the message size is invalid, although starting a read there gives the root.
// Label bytes 0x40 and 0xBF, top bits 01 and 10, report LabelTooLong.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadName,
    ::testing::Values(
        NameReadCase{"Root", kHeader + u8(0), ""}, NameReadCase{"PastTheEnd", kHeader, ""},
        NameReadCase{"Plain", kHeader + name("www.Example.com"), "www.Example.com"},
        NameReadCase{"DotInsideLabel", kHeader + u8(3) + "a.b" + u8(0), "a.b"},
        NameReadCase{"RunsOffTheEnd", kHeader + u8(3) + "abc" + u8(2) + "de", "abc.de"},
        NameReadCase{"LabelCutByTheEnd", kHeader + u8(5) + "abc", std::nullopt,
                     ErrorCode::PacketTooShort},
        NameReadCase{"ForwardPointer", kHeader + pointer(16) + "zz" + name("fwd.test"), "fwd.test"},
        NameReadCase{"LabelThenPointer",
                     kHeader + u8(3) + "www" + pointer(18) + name("example.com"),
                     "www.example.com"},
        NameReadCase{"PointerToItself", kHeader + pointer(12), std::nullopt,
                     ErrorCode::TooManyPointers},
        NameReadCase{"TenPointers", pointer_chain(10), "end.test"},
        NameReadCase{"ElevenPointers", pointer_chain(11), std::nullopt, ErrorCode::TooManyPointers},
        NameReadCase{"PointerPastTheEnd", kHeader + pointer(14), std::nullopt,
                     ErrorCode::InvalidPointer},
        NameReadCase{"PointerToLastByte", kHeader + pointer(14) + u8(0), ""},
        NameReadCase{"PointerCut", kHeader + u8(0xC0), std::nullopt, ErrorCode::PacketTooShort},
        NameReadCase{"Reserved40", kHeader + u8(0x40) + "x", std::nullopt, ErrorCode::LabelTooLong},
        NameReadCase{"ReservedBF", kHeader + u8(0xBF) + "x", std::nullopt, ErrorCode::LabelTooLong},
        NameReadCase{"Max253", long_name(4, 61),
                     repeat('x', 63) + "." + repeat('x', 63) + "." + repeat('x', 63) + "." +
                         repeat('y', 61)},
        NameReadCase{"Reaches254", long_name(4, 62), std::nullopt, ErrorCode::NameTooLong},
        NameReadCase{"Labels127", kHeader + name(one_byte_labels(127)), one_byte_labels(127)},
        NameReadCase{"Labels128", kHeader + name(one_byte_labels(128)), std::nullopt,
                     ErrorCode::TooManyLabels}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

struct SkipCase {
  const char* label;
  std::string message;  // the name starts at offset 12
  std::optional<std::size_t> end;
  ErrorCode error = ErrorCode::Unexpected;
};

class SkipName : public ::testing::TestWithParam<SkipCase> {};

TEST_P(SkipName, FindsTheEndOfTheStoredName) {
  const SkipCase& c = GetParam();
  const auto end = skip_name(as_bytes(c.message), 12);
  if (c.end) {
    ASSERT_TRUE(end) << error_name(end.error());
    EXPECT_EQ(*end, *c.end);
  } else {
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), c.error);
  }
}

// skip_name walks only the bytes stored at the offset. A pointer ends the name two bytes later and
// its target is never checked, so even 0x3FFF passes. Unlike read_name, starting at or running
// into the end of the buffer is PacketTooShort. Plain ends at 12 + 6 = 18, where "rest" begins.
// 127 one-byte labels take 255 bytes, so that name ends at 267.
INSTANTIATE_TEST_SUITE_P(
    Table, SkipName,
    ::testing::Values(
        SkipCase{"Root", kHeader + u8(0), 13},
        SkipCase{"Plain", kHeader + name("a.bc") + "rest", 18},
        // The pointer ends the stored name and is not followed, even to nowhere.
        SkipCase{"LabelThenPointer", kHeader + u8(1) + "a" + pointer(0x3FFF), 16},
        SkipCase{"PointerCut", kHeader + u8(0xC0), std::nullopt, ErrorCode::PacketTooShort},
        SkipCase{"PastTheEnd", kHeader, std::nullopt, ErrorCode::PacketTooShort},
        SkipCase{"NoTerminator", kHeader + u8(2) + "ab", std::nullopt, ErrorCode::PacketTooShort},
        SkipCase{"LabelCut", kHeader + u8(9) + "ab", std::nullopt, ErrorCode::PacketTooShort},
        SkipCase{"Reserved80", kHeader + u8(0x80), std::nullopt, ErrorCode::LabelTooLong},
        SkipCase{"Labels127", kHeader + name(one_byte_labels(127)), 12 + 255},
        SkipCase{"Labels128", kHeader + name(one_byte_labels(128)), std::nullopt,
                 ErrorCode::TooManyLabels}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(RcodeName, NamedCodesAndNumberedRest) {
  // Only the low four bits choose the name: 0x12 & 0xF = 2 gives server_failure. Codes without a
  // name, such as 6 and 15, read as "rcode" followed by the number.
  const std::vector<std::pair<std::uint8_t, std::string_view>> table = {
      {0, "no_error"},   {1, "format_error"},    {2, "server_failure"},
      {3, "name_error"}, {4, "not_implemented"}, {5, "refused"},
      {6, "rcode6"},     {15, "rcode15"},        {0x12, "server_failure"}};
  for (const auto& [code, text] : table) EXPECT_EQ(rcode_name(code), text) << int(code);
}

}  // namespace
}  // namespace tessvane
