// Finding Authentication-Results headers that claim this system's
// authserv-id, and the deletions queued for them.

#include "policy/forged_headers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "forged_field_cases.h"
#include "milter/milter_peer.h"
#include "base/text.h"
#include "reply_reader.h"
#include "support/log_capture.h"

namespace tessvane {
namespace {

using testing::deletion_payload;

// A message view over headers kept here, as the codec would hand it over.
class ForgedHeaders : public ::testing::Test {
 protected:
  // Headers are appended in arrival order, and that order decides each header's occurrence number
  // among the Authentication-Results fields.
  void add(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
  }
  // A new MessageView is built from the fixture's current headers on each call, so one test can
  // ask twice with different strip settings. The queue id "Q 7" comes out in the log as "Q_7", as
  // the expected texts show, and "spf" is the method whose reports make a claim removable.
  std::vector<HeaderDeletion> forged(std::string_view authserv_id, bool strip_all) {
    MessageView message;
    message.queue_id = "Q 7";
    message.headers = headers;
    message.may_change_headers = may_change_headers;
    return forged_auth_results(message, authserv_id, "spf", strip_all);
  }
  // Reduces deletions to their occurrence numbers. It checks that each deletion names the field as
  // "Authentication-Results" even when the header arrived in another case.
  static std::vector<std::uint32_t> occurrences(const std::vector<HeaderDeletion>& deletions) {
    std::vector<std::uint32_t> out;
    for (const HeaderDeletion& d : deletions) {
      EXPECT_EQ(d.name, "Authentication-Results");
      out.push_back(d.occurrence);
    }
    return out;
  }

  std::vector<HeaderField> headers;
  // Defaults to the MTA having granted header changes; one test turns it off.
  bool may_change_headers = true;
  // Collects the log lines written while the test runs; take_texts empties it.
  testing::LogCapture log;
};

// The claim matches "LOCALHOST" against "localhost" without regard to case. Received is not
// counted, so the forged field is occurrence 1.
TEST_F(ForgedHeaders, CapitalisedClaimWithSpfIsRemovedAtOccurrenceOne) {
  add("Received", "from x");
  add("Authentication-Results", "LOCALHOST; spf=pass smtp.mailfrom=example.org");
  EXPECT_EQ(occurrences(forged("localhost", false)), std::vector<std::uint32_t>{1});
  EXPECT_EQ(log.take_texts(),
            std::vector<std::string>{"id=Q_7 removed 1 forged Authentication-Results header(s) "
                                     "claiming authserv-id localhost"});
}

// Occurrences count every Authentication-Results field whatever the case of its name and whether
// it claims or not. The unclaimed k=2 still pushes the last claim to 3, giving {3, 1} in
// last-first order.
TEST_F(ForgedHeaders, LastFirstWithOccurrencesCountingEveryAuthResultsHeader) {
  add("authentication-results", "mx.example; spf=pass");  // k=1
  add("Subject", "hello");
  add("Authentication-Results", "other.example; spf=fail");          // k=2, not claiming
  add("AUTHENTICATION-RESULTS", "mx.example; dkim=pass; spf=fail");  // k=3
  EXPECT_EQ(occurrences(forged("mx.example", false)), (std::vector<std::uint32_t>{3, 1}));
  EXPECT_TRUE(
      log.contains("id=Q_7 removed 2 forged Authentication-Results header(s) claiming "
                   "authserv-id mx.example"));
}

// Field 1 claims the id but reports only dkim, and field 2 is a bare claim. Field 3's id
// "localhost.example" is not "localhost", so it never matches. Stripping removes 2 then 1, while
// without stripping neither reports spf and nothing goes.
TEST_F(ForgedHeaders, DkimOnlyClaimStaysUnlessStripping) {
  add("Authentication-Results", "localhost; dkim=pass header.d=example.org");
  add("Authentication-Results", "localhost");
  add("Authentication-Results", "localhost.example; dkim=pass");
  EXPECT_EQ(occurrences(forged("localhost", true)), (std::vector<std::uint32_t>{2, 1}));
  EXPECT_TRUE(occurrences(forged("localhost", false)).empty());
}

// The count of would-be deletions is still logged, here without the "id=" prefix the removal lines
// carry, and no deletion is returned.
TEST_F(ForgedHeaders, WithoutChgHdrsNothingIsRemovedAndTheErrorIsLogged) {
  may_change_headers = false;
  add("Authentication-Results", "localhost; spf=pass");
  add("Authentication-Results", "localhost; spf=fail");
  EXPECT_TRUE(forged("localhost", false).empty());
  EXPECT_EQ(log.take_texts(),
            std::vector<std::string>{"cannot remove 2 forged Authentication-Results header(s) "
                                     "claiming authserv-id localhost: MTA did not grant "
                                     "SMFIF_CHGHDRS"});
}

// With no matching authserv-id nothing is logged, even when stripping.
TEST_F(ForgedHeaders, NoClaimLogsNothing) {
  add("Authentication-Results", "elsewhere; spf=pass");
  EXPECT_TRUE(forged("localhost", true).empty());
  EXPECT_TRUE(log.take_texts().empty());
}

// Every field case as one header of a single message from an MTA over a
// socket, with other headers between them: the deletions name exactly the
// forged occurrences, last first, before the answer, and the policy saw
// every header in arrival order.
TEST(ForgedHeadersOverASocket, EachForgedCaseIsDeletedAndNothingElse) {
  // Both strip settings run over the same cases, each with a fresh peer and log capture, so
  // replies and log lines from the first pass cannot satisfy the second.
  for (const bool strip : {false, true}) {
    SCOPED_TRACE(strip ? "StripAuthResults on" : "StripAuthResults off");
    testing::LogCapture log;
    testing::MilterPeer peer;
    std::vector<std::string> kept;
    // The eom handler computes the deletions and also records which header values would remain, so
    // the test can check that the policy saw every header in order.
    peer.table.eom = testing::immediate_eom([&](const MessageView& message) {
      MessageAnswer answer = testing::plain_answer(MessageResponse::Accept);
      answer.deletions = forged_auth_results(message, testing::kOurId, "spf", strip);
      // What stays: every header but those whose occurrence is deleted.
      std::uint32_t occurrence = 0;
      for (const HeaderField& h : message.headers) {
        const bool counted = iequals(h.name, "Authentication-Results");
        if (counted) ++occurrence;
        // A header is dropped only if it is an Authentication-Results field whose running
        // occurrence appears among the deletions.
        const bool deleted = counted && std::any_of(answer.deletions.begin(),
                                                    answer.deletions.end(), [&](const auto& d) {
                                                      return d.occurrence == occurrence;
                                                    });
        if (!deleted) kept.push_back(h.value);
      }
      return answer;
    });
    using testing::milter_packet;
    using testing::nul;
    // The transaction opens with the 'O' packet, whose reply is the first one checked below.
    std::string input = milter_packet('O', testing::u32_text(6) + testing::u32_text(0x1FF) +
                                               testing::u32_text(0x1FFFFF));
    std::vector<std::string> expected_kept;
    std::vector<std::uint32_t> forged;
    std::uint32_t occurrence = 0;
    for (const testing::FieldCase& c : testing::kFieldCases) {
      input += milter_packet('L', nul("Received") + nul("from relay"));
      // A Received header sits before each case, and the name's case alternates, so occurrences
      // must skip other fields and ignore case.
      input += milter_packet('L', nul(++occurrence % 2 ? "Authentication-Results"
                                                       : "authentication-results") +
                                      nul(c.value));
      expected_kept.push_back("from relay");
      // This mirrors the policy rule: a claiming field goes if stripping, or if it reports spf.
      if (c.claims && (strip || c.reports_spf)) {
        forged.push_back(occurrence);
      } else {
        expected_kept.push_back(std::string(c.value));
      }
    }
    input += milter_packet('E');
    ASSERT_TRUE(peer.deliver(input));
    // Expected deletions are reversed to match the last-first order of the replies.
    std::reverse(forged.begin(), forged.end());

    const std::vector<testing::Reply> replies = peer.take_replies();
    const std::size_t headers = 2 * std::size(testing::kFieldCases);
    // One reply for 'O', one per header packet (two per case), one per deletion and the final
    // answer. With 5 cases and 2 forged that is 1 + 10 + 2 + 1 = 14.
    ASSERT_EQ(replies.size(), 1 + headers + forged.size() + 1);
    EXPECT_EQ(replies.front().code, 'O');
    for (std::size_t i = 0; i < forged.size(); ++i) {
      // Deletions follow directly after the header replies and come before the answer.
      const testing::Reply& reply = replies[1 + headers + i];
      EXPECT_EQ(reply.code, 'm');
      EXPECT_EQ(reply.payload, deletion_payload(forged[i])) << "deletion " << i;
    }
    EXPECT_EQ(replies.back().code, 'a');
    EXPECT_EQ(kept, expected_kept);
    // No queue id reached the handler over the socket, so the log shows "id=-".
    EXPECT_TRUE(log.contains("id=- removed " + std::to_string(forged.size()) +
                             " forged Authentication-Results header(s) claiming authserv-id " +
                             std::string(testing::kOurId)));
  }
}

}  // namespace
}  // namespace tessvane

namespace tessvane {
namespace {

// Every Received-SPF field that arrived goes, whatever it says or claims,
// counted by its own occurrences and last first.
TEST_F(ForgedHeaders, ReceivedSpfFieldsAreDeletedLastFirst) {
  // Each row gives the arriving headers, whether changes were granted, the expected occurrences
  // and the expected log lines.
  const struct {
    std::string_view name;
    std::vector<HeaderField> headers;
    bool may_change_headers;
    std::vector<std::uint32_t> occurrences;
    std::vector<std::string> log;
  } cases[] = {
      {"none arrived",
       {{"Received", "from x"}, {"Authentication-Results", "localhost; spf=pass"}},
       true,
       {},
       {}},
      {"one, any case of the name",
       {{"Received", "from x"}, {"received-spf", "pass (forged) client-ip=192.0.2.1;"}},
       true,
       {1},
       {"id=Q_7 removed 1 Received-SPF header(s) that arrived with the message"}},
      {"three among other fields",
       {{"Received-SPF", "pass"},
        {"Subject", "x"},
        {"RECEIVED-SPF", "fail"},
        {"Received-SPF-Extra", "not one"},
        {"Received-SPF", "softfail receiver=localhost;"}},
       true,
       {3, 2, 1},
       {"id=Q_7 removed 3 Received-SPF header(s) that arrived with the message"}},
      {"without SMFIF_CHGHDRS they stay",
       {{"Received-SPF", "pass"}, {"Received-SPF", "pass"}},
       false,
       {},
       {"id=Q_7 cannot remove 2 Received-SPF header(s) that arrived with the message: MTA did "
        "not grant SMFIF_CHGHDRS"}},
  };
  for (const auto& c : cases) {
    // Each row gets its own MessageView. Taking the log at the end keeps one row's lines from
    // leaking into the next.
    MessageView message;
    message.queue_id = "Q 7";
    message.headers = c.headers;
    message.may_change_headers = c.may_change_headers;
    std::vector<std::uint32_t> got;
    // "Received-SPF-Extra" is not counted: only a name equal to Received-SPF, in any case, is
    // removed, so the three real fields are occurrences 3, 2, 1.
    for (const HeaderDeletion& d : arrived_received_spf(message)) {
      EXPECT_EQ(d.name, "Received-SPF") << c.name;
      got.push_back(d.occurrence);
    }
    EXPECT_EQ(got, c.occurrences) << c.name;
    EXPECT_EQ(log.take_texts(), c.log) << c.name;
  }
}

}  // namespace
}  // namespace tessvane
