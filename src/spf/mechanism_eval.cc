/*
 * Decides whether one SPF mechanism matches the current request. mechanism_matches picks a helper
 * by the mechanism's kind. The include, a, mx, ptr and exists helpers first call begin_term, which
 * charges the term to the DNS-term count and gives the name to look up. They then query DNS and
 * reduce the answer to a bool. ip4 and ip6 compare the client address with the mechanism's network
 * and do no lookup. A failed count, expansion or lookup comes back as an error, not as a match
 * result.
 */
#include "spf/mechanism_eval.h"

#include <algorithm>
#include <string>

#include "base/text.h"
#include "spf/check_host.h"
#include "spf/guarded_lookup.h"
#include "spf/macro.h"

namespace tessvane {
namespace {

// These are the defaults when a mechanism gives no CIDR length, so the whole address must match.
constexpr std::uint8_t kFullIp4Length = 32;
constexpr std::uint8_t kFullIp6Length = 128;

// Counts a DNS-querying term, then gives the name it looks up: its expanded
// domain-spec, or the current domain (a, mx and ptr without one).
Task<Result<std::string>> begin_term(EvalContext& context, std::string_view domain,
                                     const SpfMechanism& mechanism) {
  // The term is charged before expansion or lookup, so a term that fails later has still used up
  // its share of the limit.
  if (auto counted = count_dns_term(context); !counted) co_return fail(counted.error());
  // With no domain-spec, a bare term such as "mx" looks up the current domain as it is, with no
  // macro expansion.
  if (!mechanism.value) co_return std::string(domain);
  co_return co_await expand_macros(context, domain, *mechanism.value);
}

// Gives the mechanism's length for the client's family, or the full one: with no ip4 length, an
// IPv4 client must equal an address exactly (/32).
std::uint8_t prefix_length(const ClientAddress& client, const SpfMechanism& mechanism) {
  return client.ipv6 ? mechanism.ip6_length.value_or(kFullIp6Length)
                     : mechanism.ip4_length.value_or(kFullIp4Length);
}

bool any_address_matches(const Answer& answer, const ClientAddress& client, std::uint8_t length) {
  return std::any_of(answer.records.begin(), answer.records.end(),
                     [&](const ResourceRecord& r) { return client.matches_record(r, length); });
}

Task<Result<bool>> include_matches(EvalContext& context, std::string_view domain,
                                   const SpfMechanism& mechanism) {
  auto target = co_await begin_term(context, domain, mechanism);
  if (!target) co_return fail(target.error());
  // Runs a full evaluation of the target's record. Only Pass counts as a match, and any other
  // result is simply no match. An error inside that evaluation fails this term too.
  const SpfOutcome inner = co_await check_host_async(context, *target, true);
  if (inner.error) co_return fail(*inner.error);
  co_return inner.result == SpfResult::Pass;
}

Task<Result<bool>> a_matches(EvalContext& context, std::string_view domain,
                             const SpfMechanism& mechanism) {
  auto target = co_await begin_term(context, domain, mechanism);
  if (!target) co_return fail(target.error());
  const auto client = client_address(context.request);
  auto answer = co_await counted_lookup(context, *target, address_query_type(context.request));
  if (!answer) co_return fail(answer.error());
  // The lookup has already been made and counted even when there is no client address; in that
  // case the term is no match.
  co_return client && any_address_matches(*answer, *client, prefix_length(*client, mechanism));
}

Task<Result<bool>> mx_matches(EvalContext& context, std::string_view domain,
                              const SpfMechanism& mechanism) {
  auto target = co_await begin_term(context, domain, mechanism);
  if (!target) co_return fail(target.error());
  auto exchanges = co_await counted_lookup(context, *target, kTypeMx);
  if (!exchanges) co_return fail(exchanges.error());
  const auto client = client_address(context.request);
  const std::uint8_t type = address_query_type(context.request);
  std::size_t looked_up = 0;
  for (const ResourceRecord& exchange : exchanges->records) {
    // Records that are not MX, or that have empty data, are skipped and do not count toward the
    // exchange limit.
    if (exchange.rr_type != kTypeMx || exchange.data.empty()) continue;
    // The limit bites only when an 11th exchange would be looked up.
    if (looked_up++ == kMaxMxExchanges) co_return fail(ErrorCode::MechanismRecordLimitExceeded);
    // Each exchange's address lookup goes through uncounted_lookup; only the MX query itself went
    // through counted_lookup.
    auto addresses = co_await uncounted_lookup(context, exchange.data, type);
    if (!addresses) co_return fail(addresses.error());
    // The first exchange with a matching address ends the search, so later exchanges are neither
    // looked up nor counted.
    if (client && any_address_matches(*addresses, *client, prefix_length(*client, mechanism))) {
      co_return true;
    }
  }
  co_return false;
}

// Compares without regard to case. "mail.example.com" against "example.com" matches: size 16 > 12,
// and name[16-11-1] = name[4] is '.'. "badexample.com" fails, because the character before the
// suffix is not a dot.
bool is_name_or_subdomain(std::string_view name, std::string_view target) {
  if (iequals(name, target)) return true;
  return name.size() > target.size() + 1 && name[name.size() - target.size() - 1] == '.' &&
         iends_with(name, target);
}

Task<Result<bool>> ptr_matches(EvalContext& context, std::string_view domain,
                               const SpfMechanism& mechanism) {
  auto target = co_await begin_term(context, domain, mechanism);
  if (!target) co_return fail(target.error());
  // The term matches if any of the client's validated names is the target or a subdomain of it.
  auto names = co_await validated_client_names(context);
  if (!names) co_return fail(names.error());
  co_return std::any_of(names->begin(), names->end(), [&](const std::string& name) {
    return is_name_or_subdomain(name, *target);
  });
}

Task<Result<bool>> exists_matches(EvalContext& context, std::string_view domain,
                                  const SpfMechanism& mechanism) {
  auto target = co_await begin_term(context, domain, mechanism);
  if (!target) co_return fail(target.error());
  // RFC 7208 5.7: always an A query, whatever the client's family, and a
  // match only on an A record: an answer that holds only the CNAME of a
  // name without addresses is no match.
  auto answer = co_await counted_lookup(context, *target, kTypeA);
  if (!answer) co_return fail(answer.error());
  co_return std::any_of(answer->records.begin(), answer->records.end(),
                        [](const ResourceRecord& r) { return r.rr_type == kTypeA; });
}

// Does no lookup. An IPv6 client never matches ip4, and a client or network that cannot be parsed
// is no match rather than an error.
bool ip4_matches(const SpfRequest& request, const SpfMechanism& mechanism) {
  if (request.client_is_ipv6) return false;
  const auto client = client_address(request);
  const auto network = parse_ip4(mechanism.value.value_or(""));
  if (!client || !network) return false;
  return ip4_prefix_match(client->v4, *network, mechanism.ip4_length.value_or(kFullIp4Length));
}

// Works like ip4_matches, but only for IPv6 clients and with a default of /128.
bool ip6_matches(const SpfRequest& request, const SpfMechanism& mechanism) {
  if (!request.client_is_ipv6) return false;
  const auto client = client_address(request);
  const auto network = parse_ip6(mechanism.value.value_or(""));
  if (!client || !network) return false;
  return ip6_prefix_match(client->v6, *network, mechanism.ip6_length.value_or(kFullIp6Length));
}

}  // namespace

Task<Result<bool>> mechanism_matches(EvalContext& context, std::string_view domain,
                                     const SpfMechanism& mechanism) {
  switch (mechanism.kind) {
    // all always matches and charges no DNS term.
    case MechanismKind::All: co_return true;
    case MechanismKind::Include: co_return co_await include_matches(context, domain, mechanism);
    case MechanismKind::A: co_return co_await a_matches(context, domain, mechanism);
    case MechanismKind::Mx: co_return co_await mx_matches(context, domain, mechanism);
    case MechanismKind::Ptr: co_return co_await ptr_matches(context, domain, mechanism);
    case MechanismKind::Ip4: co_return ip4_matches(context.request, mechanism);
    case MechanismKind::Ip6: co_return ip6_matches(context.request, mechanism);
    case MechanismKind::Exists: co_return co_await exists_matches(context, domain, mechanism);
  }
  // A kind not listed above falls out of the switch and is no match.
  co_return false;
}

}  // namespace tessvane
