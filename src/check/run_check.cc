/*
 * Runs tessvane-check from arguments to exit status. It sets up error-only logging, parses the
 * options and builds a resolver for the single given nameserver. It then evaluates SPF for the
 * inputs derived from the options and writes the result block to stdout. Usage errors and resolver
 * setup failures are reported on stderr and return their own exit codes. With -v, evaluate
 * attaches an ExplainTrace as both resolver observer and evaluation trace, and its text is written
 * before the result block.
 */
#include "check/run_check.h"

#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "check/command_line.h"
#include "check/evaluation_inputs.h"
#include "check/explain_trace.h"
#include "log/logger.h"
#include "dns/resolver.h"
#include "spf/check_host.h"

namespace tessvane::check {
namespace {

constexpr std::uint64_t kMaxVoidLookups = 2;
constexpr std::int64_t kMaxEvaluationMs = 20000;
constexpr std::uint32_t kQueryTimeoutMs = 5000;
constexpr std::uint8_t kQueryRetries = 2;
constexpr std::uint32_t kCacheSize = 1000;
constexpr std::uint32_t kNegativeTtl = 60;

// Messages go to stderr, not syslog, and only messages at error severity or above are kept.
void set_up_logger() {
  Logger& log = logger();
  log.to_syslog = false;
  log.facility = 2;
  log.level = static_cast<std::uint8_t>(Severity::Err);
  log.set_ident("tessvane-check");
  open_log_connection();
}

void report(std::string_view message) {
  write_stderr_locked(cat("tessvane-check: ", message));
}

// Writes the whole text, retrying partial writes; errors are ignored.
void write_stdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// With verbose, the explanation is written first, ahead of the block.
SpfResult evaluate(Resolver& resolver, const EvaluationInputs& inputs, bool verbose) {
  // With an empty domain there is nothing to query, and the result is None at once.
  if (inputs.domain().empty()) {
    if (verbose) write_stdout("nothing to evaluate: the domain is empty\nresult none\n");
    return SpfResult::None;
  }
  const SpfRequest request{inputs.request_client(), inputs.sender(), inputs.helo(),
                           inputs.client_is_ipv6()};
  // The void-lookup limit and time budget start counting against the budget clock now, before any
  // query.
  EvalLimits limits = start_eval_limits(kMaxVoidLookups, kMaxEvaluationMs, budget_clock_ms());
  if (!verbose) {
    EvalContext context{resolver, request, limits};
    return classify_outcome(check_host(context, inputs.domain(), false)).result;
  }
  ExplainTrace trace(limits);
  resolver.set_observer(&trace);
  EvalContext context{resolver, request, limits, &trace};
  const SpfOutcome outcome = check_host(context, inputs.domain(), false);
  // The observer is cleared before trace goes out of scope, so the resolver keeps no pointer to
  // it.
  resolver.set_observer(nullptr);
  trace.finish(outcome);
  write_stdout(trace.text());
  return classify_outcome(outcome).result;
}

}  // namespace

int run_check(std::span<const std::string_view> args) {
  set_up_logger();
  auto options = parse_command_line(args);
  if (!options) {
    report(options.error().message);
    return kExitUsage;
  }
  if (options->help) {
    write_stdout(kUsageText);
    return 0;
  }
  const EvaluationInputs inputs(*options);
  ResolverConfig config;
  config.nameservers = {std::string(options->nameserver)};
  config.port = options->port;
  config.timeout_ms = kQueryTimeoutMs;
  config.retries = kQueryRetries;
  config.cache_size = kCacheSize;
  config.negative_ttl = kNegativeTtl;
  // build receives this variable's address for reporting the failing step, and the message names
  // that step.
  ResolverBuildStep failed_step = ResolverBuildStep::ServerAddresses;
  auto resolver = Resolver::build(config, &failed_step);
  if (!resolver) {
    report(resolver_build_failure_message(resolver.error(), failed_step));
    return kExitResolverSetup;
  }
  const SpfResult result = evaluate(*resolver, inputs, options->verbose);
  // This warning is given only without -v, because the explanation already shows the failing
  // lookups.
  if (!options->verbose && resolver->answered_without_recursion(0)) {
    // The logger stops at errors here; this one explains a temperror (with
    // -v the explanation carries it).
    report(cat("warning: nameserver ", options->nameserver,
               " answers without recursion: lookups outside its own zones fail"));
  }
  // The block is written in every evaluated case, after any explanation. The exit status follows
  // from the result alone.
  write_stdout(format_result_block(result, inputs));
  return exit_status_for(result);
}

}  // namespace tessvane::check
