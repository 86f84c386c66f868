// check_host against a loopback nameserver: the processing limits of RFC
// 7208 4.6.4, include and redirect, the p macro's lookups and the budget.

#include "spf/check_host.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dns/resolver.h"
#include "support/dns_responder.h"

namespace tessvane {
namespace {

// The outcome and the counters are returned together, so tests can read how many terms and void
// lookups an evaluation used.
struct Evaluation {
  SpfOutcome outcome;
  EvalLimits limits;
};

class CheckHostTest : public ::testing::Test {
 protected:
  // A responder that failed to start stops the test here, before any query is made.
  void SetUp() override { ASSERT_TRUE(dns_.running()); }

  // The resolver talks only to the loopback responder, on whatever port it got.
  Resolver make_resolver() {
    ResolverConfig config;
    config.nameservers = {"127.0.0.1"};
    config.port = dns_.port();
    // Short, since some tests let the responder stay silent.
    config.timeout_ms = 300;
    // With no retries, a silent name costs one 300 ms timeout rather than several.
    config.retries = 0;
    auto resolver = Resolver::build(config);
    EXPECT_TRUE(resolver);
    return std::move(*resolver);
  }

  // The defaults are a void-lookup limit of 2 and a 20 s budget; tests override them to test the
  // limit, no limit, or an expired deadline.
  Evaluation evaluate(std::string_view domain, std::string_view client,
                      std::uint64_t max_void_lookups = 2, std::int64_t budget_ms = 20000) {
    Resolver resolver = make_resolver();
    // The sender and HELO are fixed; the IPv6 flag is set whenever the client text contains ':'.
    const SpfRequest request{client, "user@example.com", "mail.example.com",
                             client.find(':') != std::string_view::npos};
    Evaluation evaluation;
    // The counters start at zero and the deadline is the budget clock plus budget_ms, as
    // EvalLimitsTest checks.
    evaluation.limits = start_eval_limits(max_void_lookups, budget_ms, budget_clock_ms());
    // The counts tests read afterwards come from evaluation.limits, through this context.
    EvalContext context{resolver, request, evaluation.limits};
    evaluation.outcome = check_host(context, domain, false);
    return evaluation;
  }

  // The names queried with the given type since the last call.
  std::vector<std::string> queried(std::uint16_t type) {
    // take_queries empties the responder's log, so each call sees only the queries since the
    // previous one; tests call it before an evaluation to drop earlier traffic.
    std::vector<std::string> names;
    for (const auto& query : dns_.take_queries()) {
      if (query.type == type) names.push_back(query.name);
    }
    return names;
  }

  testing::DnsResponder dns_;
};

// Result names are compared instead of enum values so a failure prints readable words; the error
// is printed only when one is present.
void expect_result(const Evaluation& e, SpfResult result) {
  EXPECT_FALSE(e.outcome.error) << error_name(*e.outcome.error);
  EXPECT_EQ(spf_result_name(e.outcome.result), spf_result_name(result));
}

// The ASSERT ends the check when there is no error, so *e.outcome.error below is only read when
// set.
void expect_error(const Evaluation& e, ErrorCode error) {
  ASSERT_TRUE(e.outcome.error) << "result " << spf_result_name(e.outcome.result);
  EXPECT_EQ(error_name(*e.outcome.error), error_name(error));
}

// The record includes itself, so each pass adds one DNS-querying term; the eleventh goes past the
// limit of 10 and the count stops at 11.
TEST_F(CheckHostTest, SelfIncludeEndsOnTheEleventhTerm) {
  ASSERT_TRUE(
      dns_.set_zone(R"({"loop.example.com": {"TXT": ["v=spf1 include:loop.example.com -all"]}})"));
  const Evaluation e = evaluate("loop.example.com", "192.0.2.1");
  expect_error(e, ErrorCode::TermLimitExceeded);
  EXPECT_EQ(e.limits.dns_term_count, 11u);
}

TEST_F(CheckHostTest, TenTermsPassAndAnEleventhFailsEvenWhenItWouldMatch) {
  ASSERT_TRUE(dns_.set_zone(R"({
    "ten.example.com": {"TXT": ["v=spf1 a a a a a a a a a a -all"], "A": ["198.51.100.1"]},
    "eleven.example.com": {"TXT": ["v=spf1 a a a a a a a a a include:inner.example.com"],
                           "A": ["198.51.100.1"]},
    "inner.example.com": {"TXT": ["v=spf1 a:ok.example.com"]},
    "ok.example.com": {"A": ["192.0.2.1"]}})"));
  const Evaluation ten = evaluate("ten.example.com", "192.0.2.1");
  expect_result(ten, SpfResult::Fail);
  EXPECT_EQ(ten.limits.dns_term_count, 10u);
  expect_error(evaluate("eleven.example.com", "192.0.2.1"), ErrorCode::TermLimitExceeded);
}

// n1 and n3 do not exist and n2 has no A record, so all three a terms are void lookups. With a
// limit of 2 the third one fails; with a limit of 0 there is no limit and evaluation reaches -all,
// yet all three are still counted.
TEST_F(CheckHostTest, ThirdVoidLookupFailsWithTheDefaultLimitAndNotWithoutLimit) {
  ASSERT_TRUE(dns_.set_zone(R"({
    "voids.example.com": {"TXT": ["v=spf1 a:n1.example.com a:n2.example.com a:n3.example.com -all"]},
    "n2.example.com": {"TXT": ["not an address record"]}})"));
  const Evaluation limited = evaluate("voids.example.com", "192.0.2.1", 2);
  expect_error(limited, ErrorCode::VoidLookupLimitExceeded);
  EXPECT_EQ(limited.limits.void_lookup_count, 3u);
  const Evaluation unlimited = evaluate("voids.example.com", "192.0.2.1", 0);
  expect_result(unlimited, SpfResult::Fail);
  EXPECT_EQ(unlimited.limits.void_lookup_count, 3u);
}

// The zone holds no such name: the missing policy gives None, and its TXT lookup counts as one
// void lookup.
TEST_F(CheckHostTest, NonExistentTopLevelDomainIsNoneAndOneVoidLookup) {
  const Evaluation e = evaluate("absent.example.com", "192.0.2.1");
  expect_result(e, SpfResult::None);
  EXPECT_EQ(e.limits.void_lookup_count, 1u);
}

std::string mx_zone(int exchanges, int matching) {
  std::string zone = R"({"mx.example.com": {"TXT": ["v=spf1 mx -all"], "MX": [)";
  for (int i = 1; i <= exchanges; ++i) {
    zone += (i > 1 ? "," : "") + std::string("[") + std::to_string(i) + ", \"mx" +
            std::to_string(i) + ".example.com\"]";
  }
  zone += "]}";
  for (int i = 1; i <= exchanges; ++i) {
    zone += ", \"mx" + std::to_string(i) + ".example.com\": {\"A\": [\"" +
            (i == matching ? "192.0.2.1" : "198.51.100." + std::to_string(i)) + "\"]}";
  }
  return zone + "}";
}

// With eleven exchanges and no match, ten A lookups happen and the eleventh exchange is never
// queried. A match at the tenth passes before the limit, while a match at the eleventh still fails
// because reaching it exceeds the limit.
TEST_F(CheckHostTest, MxWithElevenExchangesFailsOnlyWhenAnEleventhIsNeeded) {
  ASSERT_TRUE(dns_.set_zone(mx_zone(11, 0)));
  dns_.take_queries();
  expect_error(evaluate("mx.example.com", "192.0.2.1"), ErrorCode::MechanismRecordLimitExceeded);
  EXPECT_EQ(queried(kTypeA).size(), 10u);
  ASSERT_TRUE(dns_.set_zone(mx_zone(11, 10)));
  expect_result(evaluate("mx.example.com", "192.0.2.1"), SpfResult::Pass);
  ASSERT_TRUE(dns_.set_zone(mx_zone(11, 11)));
  expect_error(evaluate("mx.example.com", "192.0.2.1"), ErrorCode::MechanismRecordLimitExceeded);
}

// The client's reverse name lists twelve hosts; the first ten resolve elsewhere and h11 and h12
// resolve to the client.
TEST_F(CheckHostTest, PtrValidatesOnlyTheFirstTenNames) {
  std::string zone = R"({"ptr.example.com": {"TXT": ["v=spf1 ptr -all"]},
                         "9.2.0.192.in-addr.arpa": {"PTR": [)";
  for (int i = 1; i <= 12; ++i) {
    zone += (i > 1 ? "," : "") + std::string("\"h") + std::to_string(i) + ".ptr.example.com\"";
  }
  zone += "]}";
  // Only the 11th and 12th names lead back to the client.
  for (int i = 1; i <= 12; ++i) {
    zone += ", \"h" + std::to_string(i) + ".ptr.example.com\": {\"A\": [\"" +
            (i > 10 ? "192.0.2.9" : "198.51.100.9") + "\"]}";
  }
  ASSERT_TRUE(dns_.set_zone(zone + "}"));
  dns_.take_queries();
  // Only the first ten names are validated, so the matching h11 and h12 are never looked up and
  // the record falls to -all.
  expect_result(evaluate("ptr.example.com", "192.0.2.9"), SpfResult::Fail);
  const auto looked_up = queried(kTypeA);
  ASSERT_EQ(looked_up.size(), 10u);
  EXPECT_EQ(looked_up.back(), "h10.ptr.example.com");
  // Once h10 resolves to the client, a name inside the first ten validates and ptr matches.
  ASSERT_TRUE(dns_.set_zone(R"({"h10.ptr.example.com": {"A": ["192.0.2.9"]}})"));
  expect_result(evaluate("ptr.example.com", "192.0.2.9"), SpfResult::Pass);
}

// An include whose target ends in Fail is only a non-match, so outer goes on to its ip4 term and
// then ~all; an include target without an SPF record is a permanent error, even though +all would
// follow.
TEST_F(CheckHostTest, IncludeOfFailingRecordIsNoMatchAndEvaluationGoesOn) {
  ASSERT_TRUE(dns_.set_zone(R"({
    "outer.example.com": {"TXT": ["v=spf1 include:deny.example.com ip4:192.0.2.0/24 ~all"]},
    "deny.example.com": {"TXT": ["v=spf1 -all"]},
    "noinner.example.com": {"TXT": ["v=spf1 include:empty.example.com +all"]},
    "empty.example.com": {"TXT": ["some other text"]}})"));
  expect_result(evaluate("outer.example.com", "192.0.2.7"), SpfResult::Pass);
  expect_result(evaluate("outer.example.com", "198.51.100.7"), SpfResult::Softfail);
  expect_error(evaluate("noinner.example.com", "192.0.2.7"), ErrorCode::NoRecordAtTarget);
  expect_error(evaluate("noinner.example.com", "192.0.2.7"), ErrorCode::NoRecordAtTarget);
}

// redirect is used only when no mechanism matched: a match on ip4 sends no DNS-querying term, so
// the count stays 0. A redirect to a name without a policy gives NoRecordAtTarget.
TEST_F(CheckHostTest, RedirectAppliesOnlyWhenNothingMatched) {
  ASSERT_TRUE(dns_.set_zone(R"({
    "redir.example.com": {"TXT": ["v=spf1 ip4:192.0.2.0/24 redirect=target.example.com"]},
    "target.example.com": {"TXT": ["v=spf1 -all"]},
    "redir-none.example.com": {"TXT": ["v=spf1 redirect=absent.example.com"]}})"));
  expect_result(evaluate("redir.example.com", "198.51.100.1"), SpfResult::Fail);
  const Evaluation matched = evaluate("redir.example.com", "192.0.2.1");
  expect_result(matched, SpfResult::Pass);
  EXPECT_EQ(matched.limits.dns_term_count, 0u);
  expect_error(evaluate("redir-none.example.com", "192.0.2.1"), ErrorCode::NoRecordAtTarget);
}

TEST_F(CheckHostTest, ExpiredDeadlineSendsNoQuery) {
  ASSERT_TRUE(dns_.set_zone(R"({"example.com": {"TXT": ["v=spf1 +all"]}})"));
  dns_.take_queries();
  // A budget of 0 means no deadline (see EvalLimitsTest), so -1 is used to put the deadline
  // already in the past.
  const Evaluation e = evaluate("example.com", "192.0.2.1", 2, -1);
  expect_error(e, ErrorCode::Timeout);
  EXPECT_EQ(classify_outcome(e.outcome).reason,
            "evaluation exceeded its time budget (RFC 7208 4.6.4)");
  EXPECT_TRUE(dns_.take_queries().empty());
}

// Two policies on one name, or a bad term after a term that matches, are syntax errors. A bare
// record or one where nothing matches gives Neutral. "v=spf10" is not a policy. Split strings are
// joined as they are, which is why the second begins with a space. %{d0} is rejected. SERVFAIL and
// silence are both transient.
TEST_F(CheckHostTest, RecordLevelOutcomes) {
  ASSERT_TRUE(dns_.set_zone(R"({
    "two.example.com": {"TXT": ["v=spf1 +all", "v=spf1 +all"]},
    "late-error.example.com": {"TXT": ["v=spf1 ip4:192.0.2.1 ip4:192.0.2.300"]},
    "bare.example.com": {"TXT": ["v=spf1"]},
    "nomatch.example.com": {"TXT": ["v=spf1 ip4:198.51.100.0/24"]},
    "other.example.com": {"TXT": ["v=spf10 +all", "hello"]},
    "split.example.com": {"TXT": [["v=spf1 ip4:192.0.2.1", " -all"]]},
    "badmacro.example.com": {"TXT": ["v=spf1 a:%{d0}.example.com"]},
    "servfail.example.com": {"rcode": 2},
    "silent.example.com": {"timeout": true}})"));
  expect_error(evaluate("two.example.com", "192.0.2.1"), ErrorCode::RecordSyntax);
  expect_error(evaluate("late-error.example.com", "192.0.2.1"), ErrorCode::RecordSyntax);
  expect_result(evaluate("bare.example.com", "192.0.2.1"), SpfResult::Neutral);
  expect_result(evaluate("nomatch.example.com", "192.0.2.1"), SpfResult::Neutral);
  expect_result(evaluate("other.example.com", "192.0.2.1"), SpfResult::None);
  expect_result(evaluate("split.example.com", "192.0.2.1"), SpfResult::Pass);
  expect_error(evaluate("badmacro.example.com", "192.0.2.1"), ErrorCode::RecordSyntax);
  expect_error(evaluate("servfail.example.com", "192.0.2.1"), ErrorCode::DnsTransient);
  expect_error(evaluate("silent.example.com", "192.0.2.1"), ErrorCode::DnsTransient);
}

// ip4 ranges never match IPv6 clients and ip6 ranges never match IPv4 clients, even at /0. In
// a//64 the IPv4 length is empty and the IPv6 length is 64, so 2001:db8:1:2::ffff shares the
// AAAA's /64 while 2001:db8:1:3::1 does not, and the IPv4 client must equal the A record.
TEST_F(CheckHostTest, AddressFamiliesNeverCross) {
  ASSERT_TRUE(dns_.set_zone(R"({
    "any4.example.com": {"TXT": ["v=spf1 ip4:0.0.0.0/0 -all"]},
    "any6.example.com": {"TXT": ["v=spf1 ip6:::/0 -all"]},
    "a6.example.com": {"TXT": ["v=spf1 a//64 -all"], "A": ["192.0.2.1"],
                       "AAAA": ["2001:db8:1:2::1"]}})"));
  expect_result(evaluate("any4.example.com", "2001:db8::1"), SpfResult::Fail);
  expect_result(evaluate("any4.example.com", "192.0.2.1"), SpfResult::Pass);
  expect_result(evaluate("any6.example.com", "192.0.2.1"), SpfResult::Fail);
  expect_result(evaluate("any6.example.com", "2001:db8::1"), SpfResult::Pass);
  expect_result(evaluate("a6.example.com", "2001:db8:1:2::ffff"), SpfResult::Pass);
  expect_result(evaluate("a6.example.com", "2001:db8:1:3::1"), SpfResult::Fail);
  expect_result(evaluate("a6.example.com", "192.0.2.1"), SpfResult::Pass);
}

// %{ir} writes the client's nibbles reversed and %{v} gives "ip6", yet exists still asks for an A
// record; 2001:db8::2 gives a different name, which has no record.
TEST_F(CheckHostTest, ExistsAsksForARecordsAlsoForIpv6Clients) {
  ASSERT_TRUE(dns_.set_zone(R"({
    "exists.example.com": {"TXT": ["v=spf1 exists:%{ir}.%{v}.list.example.com -all"]},
    "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.list.example.com":
        {"A": ["127.0.0.2"]}})"));
  dns_.take_queries();
  expect_result(evaluate("exists.example.com", "2001:db8::1"), SpfResult::Pass);
  const auto names = queried(kTypeA);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].ends_with(".ip6.list.example.com"));
  expect_result(evaluate("exists.example.com", "2001:db8::2"), SpfResult::Fail);
}

// cname-only's answer holds just the CNAME, so exists finds no A record and falls to -all;
// chained's CNAME leads to an A record, so it matches.
TEST_F(CheckHostTest, ExistsMatchesOnlyAnARecordNotACnameAlone) {
  // alias.example.com is a CNAME to a name with a TXT record but no A record:
  // the answer to the A query holds the CNAME and nothing else.
  ASSERT_TRUE(dns_.set_zone(R"({
    "alias.example.com": {"CNAME": ["target.example.com"]},
    "target.example.com": {"TXT": ["not an address"]},
    "chained.example.com": {"CNAME": ["host.example.com"]},
    "host.example.com": {"A": ["127.0.0.2"]},
    "cname-only.example.com": {"TXT": ["v=spf1 exists:alias.example.com -all"]},
    "cname-to-a.example.com": {"TXT": ["v=spf1 exists:chained.example.com -all"]}})"));
  expect_result(evaluate("cname-only.example.com", "192.0.2.1"), SpfResult::Fail);
  expect_result(evaluate("cname-to-a.example.com", "192.0.2.1"), SpfResult::Pass);
}

// The a, mx, ptr and include targets behind a CNAME: the alias is followed,
// and a CNAME alone, whose target holds nothing of the type asked, is never
// taken for the record itself (an address, an exchange, a host name, a
// policy). Each pair: the alias without the record, then with it.
TEST_F(CheckHostTest, ACnameAloneIsNeverTakenForTheRecordAskedFor) {
  ASSERT_TRUE(dns_.set_zone(R"({
    "host.example.com": {"A": ["127.0.0.2"], "MX": [[10, "host.example.com"]],
                         "TXT": ["v=spf1 ip4:127.0.0.2 -all"]},
    "bare.example.com": {"TXT": ["no policy here"]},
    "to-host.example.com": {"CNAME": ["host.example.com"]},
    "to-bare.example.com": {"CNAME": ["bare.example.com"]},
    "a0.example.com": {"TXT": ["v=spf1 a:to-bare.example.com/0 -all"]},
    "a0-ok.example.com": {"TXT": ["v=spf1 a:to-host.example.com/0 -all"]},
    "mx.example.com": {"TXT": ["v=spf1 mx:to-bare.example.com -all"]},
    "mx-ok.example.com": {"TXT": ["v=spf1 mx:to-host.example.com -all"]},
    "ptr.example.com": {"TXT": ["v=spf1 ptr:example.com -all"]},
    "inc.example.com": {"TXT": ["v=spf1 include:to-bare.example.com -all"]},
    "inc-ok.example.com": {"TXT": ["v=spf1 include:to-host.example.com -all"]}})"));
  // When error is set, only the error is checked and result is not compared.
  struct Case {
    const char* domain;
    SpfResult result;
    std::optional<ErrorCode> error;
  };
  const auto run_cases = [&](std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.domain);
      const Evaluation e = evaluate(c.domain, "127.0.0.2");
      if (c.error) {
        expect_error(e, *c.error);
      } else {
        expect_result(e, c.result);
      }
    }
  };
  // The bytes of a CNAME's target name would match any address under /0;
  // the alias of a name without MX would give its own name as exchange.
  run_cases({{"a0.example.com", SpfResult::Fail, std::nullopt},
             {"a0-ok.example.com", SpfResult::Pass, std::nullopt},
             {"mx.example.com", SpfResult::Fail, std::nullopt},
             {"mx-ok.example.com", SpfResult::Pass, std::nullopt},
             {"inc.example.com", SpfResult::Permerror, ErrorCode::NoRecordAtTarget},
             {"inc-ok.example.com", SpfResult::Pass, std::nullopt}});
  // The client's reverse name as an alias: to a name without PTR (whose
  // own address is the client's, so taking the alias for a host name would
  // match), then to one with a PTR (RFC 2317), which is followed.
  ASSERT_TRUE(dns_.set_zone(R"({
    "2.0.0.127.in-addr.arpa": {"CNAME": ["host.example.com"]}})"));
  run_cases({{"ptr.example.com", SpfResult::Fail, std::nullopt}});
  ASSERT_TRUE(dns_.set_zone(R"({
    "2.0.0.127.in-addr.arpa": {"CNAME": ["2.0/25.0.0.127.in-addr.arpa"]},
    "2.0/25.0.0.127.in-addr.arpa": {"PTR": ["host.example.com"]}})"));
  run_cases({{"ptr.example.com", SpfResult::Pass, std::nullopt}});
}

TEST_F(CheckHostTest, PMacroWithoutValidatedNamesIsUnknownAndItsLookupCounts) {
  ASSERT_TRUE(dns_.set_zone(R"({
    "p.example.com": {"TXT": ["v=spf1 exists:%{p}.p.example.com -all"]},
    "unknown.p.example.com": {"A": ["127.0.0.2"]},
    "7.2.0.192.in-addr.arpa": {"PTR": ["host.p.example.com"]},
    "host.p.example.com": {"A": ["192.0.2.7"]},
    "host.p.example.com.p.example.com": {"A": ["127.0.0.2"]}})"));
  const Evaluation unknown = evaluate("p.example.com", "192.0.2.77");
  expect_result(unknown, SpfResult::Pass);
  EXPECT_EQ(unknown.limits.void_lookup_count, 1u);
  // A validated name that is a subdomain of the current domain is chosen.
  expect_result(evaluate("p.example.com", "192.0.2.7"), SpfResult::Pass);
}

// The escaped form "%%{p}" still causes the lookups; the name keeps "%{p}".
TEST_F(CheckHostTest, EscapedPMacroLooksUpTheNames) {
  // The record asks for the literal name "x%{p}.esc.example.com", which does not exist.
  ASSERT_TRUE(dns_.set_zone(R"({
    "esc.example.com": {"TXT": ["v=spf1 exists:x%%{p}.esc.example.com -all"]}})"));
  dns_.take_queries();
  const Evaluation e = evaluate("esc.example.com", "192.0.2.8");
  expect_result(e, SpfResult::Fail);
  EXPECT_EQ(queried(kTypePtr), std::vector<std::string>{"8.2.0.192.in-addr.arpa"});
  // The void lookups are the PTR lookup, which found nothing, and the exists A lookup.
  EXPECT_EQ(e.limits.void_lookup_count, 2u);
}

// Limit, syntax and missing-target errors map to Permerror; DNS failures, time-outs, memory
// failures and unexpected errors map to Temperror, and the last two share one reason. A plain
// result gets an empty reason.
TEST(ClassifyOutcomeTest, ResultsAndReasons) {
  struct Case {
    ErrorCode error;
    SpfResult result;
    std::string_view reason;
  };
  for (const Case& c : std::vector<Case>{
           {ErrorCode::TermLimitExceeded, SpfResult::Permerror,
            "more than 10 DNS-querying terms (RFC 7208 4.6.4)"},
           {ErrorCode::MechanismRecordLimitExceeded, SpfResult::Permerror,
            "more than 10 records in one mechanism (RFC 7208 4.6.4)"},
           {ErrorCode::VoidLookupLimitExceeded, SpfResult::Permerror,
            "too many void DNS lookups (RFC 7208 4.6.4)"},
           {ErrorCode::NoRecordAtTarget, SpfResult::Permerror,
            "include or redirect target publishes no SPF record (RFC 7208 5.2, 6.1)"},
           {ErrorCode::RecordSyntax, SpfResult::Permerror, "malformed SPF record (RFC 7208 4.6)"},
           {ErrorCode::DnsTransient, SpfResult::Temperror,
            "DNS lookup failed transiently (RFC 7208 4.4)"},
           {ErrorCode::Timeout, SpfResult::Temperror,
            "evaluation exceeded its time budget (RFC 7208 4.6.4)"},
           {ErrorCode::OutOfMemory, SpfResult::Temperror, "receiver out of memory"},
           {ErrorCode::Unexpected, SpfResult::Temperror, "receiver out of memory"}}) {
    const SpfVerdict verdict = classify_outcome(SpfOutcome::failed(c.error));
    EXPECT_EQ(verdict.result, c.result) << error_name(c.error);
    EXPECT_EQ(verdict.reason, c.reason);
  }
  const SpfVerdict softfail = classify_outcome(SpfOutcome::of(SpfResult::Softfail));
  EXPECT_EQ(softfail.result, SpfResult::Softfail);
  EXPECT_EQ(softfail.reason, "");
}

// The deadline is the clock plus the budget: 1000 + 20000 gives 21000. A budget of 0 means no
// deadline, and INT64_MAX stays at INT64_MAX instead of overflowing when added to 1000.
TEST(EvalLimitsTest, DeadlineFromBudget) {
  EXPECT_EQ(start_eval_limits(2, 20000, 1000).deadline_ms, 21000);
  EXPECT_EQ(start_eval_limits(2, 0, 1000).deadline_ms, INT64_MAX);
  EXPECT_EQ(start_eval_limits(2, INT64_MAX, 1000).deadline_ms, INT64_MAX);
  const EvalLimits limits = start_eval_limits(5, 300, 1000);
  EXPECT_EQ(limits.max_void_lookups, 5u);
  EXPECT_EQ(limits.max_evaluation_ms, 300);
  EXPECT_EQ(limits.dns_term_count, 0u);
  EXPECT_EQ(limits.void_lookup_count, 0u);
}

}  // namespace
}  // namespace tessvane
