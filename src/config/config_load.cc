/*
 * Turns the configuration file's text into Settings in four steps: load_settings reads the file,
 * parse_config turns it into a ConfigFile of sections, validate rejects keys that are unknown or
 * in the wrong kind of section, and extract reads [global] through GlobalKeys and every
 * "listener:" section into one ListenerSpec each. An optional LoadReport changes every step the
 * same way. Without one, the first error that stops start-up ends loading and is logged or written
 * at once. With one, every problem is appended to report->problems and loading runs to the end.
 * The first stopping error is still the one returned, and the settings built regardless are kept
 * in report->despite_errors.
 */
#include "config/config_load.h"

#include <algorithm>
#include <array>
#include <new>

#include "base/number.h"
#include "base/text.h"
#include "config/config_file.h"
#include "config/config_values.h"
#include "base/file_read.h"
#include "log/fixed_line.h"
#include "log/logger.h"

namespace tessvane {
namespace {

constexpr std::string_view kListenerPrefix = "listener:";
constexpr std::string_view kSocketKey = "Socket";

// The keys of general sections; Socket is the one listener key.
constexpr auto kGeneralKeys = std::to_array<std::string_view>({
    "MaxHeaders", "MaxHeaderBytes", "MaxBodyBytes", "MaxSignatures", "Syslog", "SyslogFacility",
    "LogLevel", "AuthservID", "WorkerThreads", "MaxConnections", "PidFile", "User", "UMask",
    "Foreground", "DnsNameserver", "DnsTimeout", "DnsRetries", "DnsCacheSize", "DnsNegativeTTL",
    "ZmqEndpoint", "ZmqTopic", "ZmqEventDetail", "StripAuthResults", "StripReceivedSpf",
    "AuthResultsProperties", "AuthResultsReason", "ReceivedSpfHeader", "SkipAuthenticated",
    "CheckHelo", "WhitelistFile", "TrustedRelaysFile", "MaxVoidLookups", "MaxEvaluationMs",
    "MilterOneRoundTrip", "MetricsListen",
});

// Exact, case-sensitive comparison, so "loglevel" counts as an unrecognized key.
bool is_general_key(std::string_view key) {
  return std::find(kGeneralKeys.begin(), kGeneralKeys.end(), key) != kGeneralKeys.end();
}

// Case-sensitive prefix test; a section named just "listener:" with nothing after the colon is a
// listener too.
bool is_listener_section(std::string_view name) {
  return name.starts_with(kListenerPrefix);
}

// Built without allocating so that it can be written when memory has run out.
void log_load_failure(std::string_view path, ErrorCode error) noexcept {
  // Returns before building the line when the logger reports err as disabled.
  if (!log_enabled(Severity::Err)) return;
  FixedLine line;
  line << "failed to load config " << path << ": error." << error_name(error);
  log_message(Severity::Err, line.text());
}

// Both messages go to the log and, because they explain a refusal to start
// that an administrator must see, straight to standard error as well.
void report_key_error(const std::string& message) {
  log_message(Severity::Err, message);
  write_stderr_locked(message);
}

// Returns success for a key the section's kind accepts: Socket alone in a listener section, and a
// kGeneralKeys name anywhere else. A general key accepted outside [global] only draws a warning
// (stops_start false), because extract reads nothing but file.global(). Every other key is a
// stopping problem. It is recorded in the report when there is one, and otherwise logged and
// written to standard error here.
Status check_key(const ConfigSection& section, std::string_view key, LoadReport* report) {
  const bool listener = is_listener_section(section.name());
  if (listener ? key == kSocketKey : is_general_key(key)) {
    if (report != nullptr && !listener && section.name() != kGlobalSection) {
      report->problems.push_back({cat("config: [", section.name(), "] key \"", key,
                                      "\" has no effect: only [global] is read"),
                                  false});
    }
    return {};
  }
  // A general key inside a listener section, such as LogLevel in [listener:a], gets the "move it
  // to [global]" message. Any other key is named as a possible typo, such as Sockets in a listener
  // section.
  std::string message =
      listener && is_general_key(key)
          ? cat("config: [", section.name(), "] key \"", key,
                "\" is a global key with no effect here; move it to [global]. Refusing to start")
          : cat("config: [", section.name(), "] unrecognized key \"", key,
                "\" (typo?); refusing to start");
  if (report != nullptr) {
    report->problems.push_back({std::move(message), true});
  } else {
    report_key_error(message);
  }
  return fail(ErrorCode::InvalidConfiguration);
}

// Without a report the first bad key ends validation; with one every key is
// checked.
Status validate(const ConfigFile& file, LoadReport* report) {
  bool bad = false;
  for (const auto& section : file.sections()) {
    for (const auto& entry : section.entries()) {
      // check_key has already recorded or logged the rejected key, so only the outcome is used
      // here.
      if (check_key(section, entry.key, report)) continue;
      if (report == nullptr) return fail(ErrorCode::InvalidConfiguration);
      bad = true;
    }
  }
  // bad is only ever set with a report, so this error comes back after every key of every section
  // has been checked.
  if (bad) return fail(ErrorCode::InvalidConfiguration);
  return {};
}

// Postfix writes a TCP milter address host first ("inet:127.0.0.1:8890");
// here the port comes first. The same address in this form, or nothing when
// value is not of that shape.
std::optional<std::string> postfix_form_hint(std::string_view value) {
  if (!value.starts_with("inet:")) return std::nullopt;
  std::string_view rest = value.substr(5);
  const std::size_t colon = rest.rfind(':');
  // A value with no colon after "inet:", or one ending in a colon, has no port to move.
  if (colon == std::string_view::npos || colon + 1 == rest.size()) return std::nullopt;
  const std::string_view port = rest.substr(colon + 1);
  std::string_view host = rest.substr(0, colon);
  // The size must be above 2 so that a bare "[]" is kept as written instead of becoming an empty
  // host.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string candidate = cat("inet:", port, "@", host);
  // Parsing the candidate drops hints for values that merely contain a colon. The already correct
  // "inet:8890@::1" splits at its last colon into port "1" and host "8890@:", and "inet:1@8890@:"
  // is rejected, so no hint is offered.
  if (!parse_listen_address(candidate)) return std::nullopt;
  return candidate;
}

std::string bad_listener_message(const ConfigSection& section, std::string_view socket,
                                 ErrorCode error) {
  // The section name and Socket value are sanitized before they enter the message. The parser's
  // error name shows whether the port, host or path was at fault.
  std::string message = cat("config: [", sanitized(section.name()), "] Socket=", sanitized(socket),
                            " is not a valid listen address (error.", error_name(error),
                            ") -- expected inet:port@ip or unix:/path");
  if (auto hint = postfix_form_hint(socket)) {
    message += cat("; Postfix's inet:host:port form is written ", sanitized(*hint), " here");
  }
  return message;
}

// Without a report the first listener failure ends loading; these fields are
// logged sanitized.
Result<ListenerSpec> extract_listener(const ConfigSection& section, LoadReport* report) {
  const std::string* socket = section.find(kSocketKey);
  // Reported once per section. With a report the message is recorded instead of logged.
  if (socket == nullptr) {
    std::string message = cat("config: [", sanitized(section.name()),
                              "] has no Socket setting -- a listener section must name an address");
    if (report != nullptr) {
      report->problems.push_back({std::move(message), true});
    } else if (log_enabled(Severity::Err)) {
      log_message(Severity::Err, message);
    }
    return fail(ErrorCode::MissingListenerSocket);
  }
  auto listener = parse_listen_address(*socket);
  // The returned error is InvalidListenerSocket whichever error parse_listen_address gave. That
  // finer error appears only in the message.
  if (!listener) {
    std::string message = bad_listener_message(section, *socket, listener.error());
    if (report != nullptr) {
      report->problems.push_back({std::move(message), true});
    } else if (log_enabled(Severity::Err)) {
      log_message(Severity::Err, message);
    }
    return fail(ErrorCode::InvalidListenerSocket);
  }
  return listener;
}

// With a report every listener section is checked; the first error is the
// one returned.
Status extract_listeners(const ConfigFile& file, Settings& out, LoadReport* report) {
  // Specs and section names are pushed together, so listener_sections[i] names the section that
  // produced listeners[i].
  std::vector<ListenerSpec> listeners;
  std::vector<std::string> sections;
  Status status;
  for (const auto& section : file.sections()) {
    if (!is_listener_section(section.name())) continue;
    auto listener = extract_listener(section, report);
    if (!listener) {
      if (report == nullptr) return fail(listener.error());
      // status keeps the first failure; later ones reach only the report.
      if (status) status = fail(listener.error());
      continue;
    }
    sections.push_back(section.name());
    listeners.push_back(std::move(*listener));
  }
  // When no listener section parsed, both fields keep what Settings started with instead of
  // becoming empty.
  if (!listeners.empty()) {
    out.listeners = std::move(listeners);
    out.listener_sections = std::move(sections);
  }
  return status;
}

// Readers for one key of [global]; an absent or unusable value leaves the
// field at its default.
class GlobalKeys {
 public:
  // Holds references only: the section and the report must outlive the object, which they do in
  // extract.
  GlobalKeys(const ConfigSection& global, LoadReport* report)
      : global_(global), report_(report) {}

  const std::string* find(std::string_view key) const { return global_.find(key); }

  // A value that could not be used: the key keeps its default.
  void note_fallback(std::string_view key, std::string_view value) const {
    // Without a report an unusable value is dropped silently, and the field keeps the value
    // Settings gave it.
    if (report_ == nullptr) return;
    report_->problems.push_back({cat("config: [global] ", key, " = ", sanitized(value),
                                     " is malformed; ", key, " keeps its default"),
                                 false});
  }
  void note(std::string message, bool stops_start) const {
    if (report_ != nullptr) report_->problems.push_back({std::move(message), stops_start});
  }
  bool reporting() const noexcept { return report_ != nullptr; }

  void text(std::string_view key, std::string& field) const {
    if (const auto* value = find(key)) field = *value;
  }
  void text(std::string_view key, std::optional<std::string>& field) const {
    if (const auto* value = find(key)) field = *value;
  }
  template <typename T>
  void unsigned_number(std::string_view key, T& field) const {
    if (const auto* value = find(key)) take(parse_unsigned_as<T>(*value), field, key, *value);
  }
  void signed_number(std::string_view key, std::int64_t& field) const {
    if (const auto* value = find(key)) take(parse_signed64(*value), field, key, *value);
  }
  void size(std::string_view key, std::uint64_t& field) const {
    if (const auto* value = find(key)) take(parse_size_value(*value), field, key, *value);
  }
  void boolean(std::string_view key, bool& field) const {
    if (const auto* value = find(key)) take(parse_bool_value(*value), field, key, *value);
  }

 private:
  // Parsed may be an optional or a Result: anything that tests true on success and dereferences to
  // the value. The field is written only on success.
  template <typename Parsed, typename T>
  void take(const Parsed& parsed, T& field, std::string_view key, std::string_view value) const {
    if (parsed) {
      field = *parsed;
    } else {
      note_fallback(key, value);
    }
  }

  const ConfigSection& global_;
  LoadReport* report_;
};

// UMask is the only key here whose bad value returns an error instead of keeping a default. The
// note is kept only with a report; without one, the caller receives just the InvalidMode error.
Status extract_process_keys(const GlobalKeys& keys, Settings& out) {
  keys.text("AuthservID", out.authserv_id);
  keys.unsigned_number("WorkerThreads", out.worker_threads);
  keys.text("PidFile", out.pid_file);
  keys.boolean("Foreground", out.foreground);
  keys.text("User", out.user);
  if (const auto* value = keys.find("UMask")) {
    auto mask = parse_umask_value(*value);
    if (!mask) {
      keys.note(cat("config: [global] UMask = ", sanitized(*value),
                    " is not an octal number of at most 16 bits; refusing to start"),
                true);
      return fail(mask.error());
    }
    out.umask = *mask;
  }
  return {};
}

void extract_dns_keys(const GlobalKeys& keys, Settings& out) {
  // The list is replaced whenever the key is present, even by one with no pieces: "DnsNameserver =
  // ," leaves an empty list.
  if (const auto* value = keys.find("DnsNameserver")) out.nameservers = split_nameservers(*value);
  // Seconds in the file, milliseconds in Settings: "5" becomes 5000, while "0" or anything above
  // 4294967 falls back.
  if (const auto* value = keys.find("DnsTimeout")) {
    if (auto ms = parse_dns_timeout_ms(*value)) {
      out.dns_timeout_ms = *ms;
    } else {
      keys.note_fallback("DnsTimeout", *value);
    }
  }
  keys.unsigned_number("DnsRetries", out.dns_retries);
  keys.unsigned_number("DnsCacheSize", out.dns_cache_size);
  keys.unsigned_number("DnsNegativeTTL", out.dns_negative_ttl);
}

void extract_message_keys(const GlobalKeys& keys, Settings& out) {
  keys.text("WhitelistFile", out.whitelist_file);
  keys.text("TrustedRelaysFile", out.trusted_relays_file);
  keys.boolean("StripAuthResults", out.strip_auth_results);
  keys.size("MaxBodyBytes", out.max_body_bytes);
  keys.unsigned_number("MaxHeaders", out.max_headers);
  keys.size("MaxHeaderBytes", out.max_header_bytes);
  keys.unsigned_number("MaxSignatures", out.max_signatures);
  keys.unsigned_number("MaxVoidLookups", out.max_void_lookups);
  keys.signed_number("MaxEvaluationMs", out.max_evaluation_ms);
  keys.text("ZmqEndpoint", out.zmq_endpoint);
  keys.text("ZmqTopic", out.zmq_topic);
  keys.boolean("ZmqEventDetail", out.zmq_event_detail);
  keys.boolean("MilterOneRoundTrip", out.milter_one_round_trip);
  if (const auto* value = keys.find("AuthResultsProperties")) {
    if (auto form = parse_result_properties(*value)) {
      out.auth_results_properties = *form;
    } else {
      keys.note_fallback("AuthResultsProperties", *value);
    }
  }
  keys.boolean("StripReceivedSpf", out.strip_received_spf);
}

void extract_header_keys(const GlobalKeys& keys, Settings& out) {
  keys.boolean("AuthResultsReason", out.auth_results_reason);
  keys.boolean("ReceivedSpfHeader", out.received_spf_header);
  keys.boolean("SkipAuthenticated", out.skip_authenticated);
  keys.boolean("CheckHelo", out.check_helo);
}

void extract_log_keys(const GlobalKeys& keys, Settings& out) {
  keys.boolean("Syslog", out.to_syslog);
  // Unknown names read as the defaults mail and info; only a check tells.
  if (const auto* value = keys.find("SyslogFacility")) {
    // "LOCAL9" reads as 2 and is noted as malformed; "MAIL" also reads as 2, but iequals spares it
    // the note.
    out.facility = facility_code(*value);
    if (out.facility == facility_code("mail") && !iequals(*value, "mail")) {
      keys.note_fallback("SyslogFacility", *value);
    }
  }
  if (const auto* value = keys.find("LogLevel")) {
    // The same test for levels: "verbose" reads as 6 and is noted, while "INFO" is not.
    out.level = level_code(*value);
    if (out.level == level_code("info") && !iequals(*value, "info")) {
      keys.note_fallback("LogLevel", *value);
    }
  }
}

// The Prometheus endpoint speaks HTTP over TCP only; an address it cannot
// serve stops start-up like a listener's.
Status extract_metrics_key(const GlobalKeys& keys, Settings& out) {
  const auto* value = keys.find("MetricsListen");
  if (value == nullptr) return {};
  auto address = parse_listen_address(*value);
  // A UNIX socket parses as a valid listen address, so it is refused separately. Its message then
  // names InvalidListenerSocket, while a parse failure names the parser's own error.
  if (!address || address->is_unix) {
    const ErrorCode error = address ? ErrorCode::InvalidListenerSocket : address.error();
    std::string message = cat("config: [global] MetricsListen = ", sanitized(*value),
                              " is not a valid metrics address (error.", error_name(error),
                              ") -- expected inet:port@ip");
    if (auto hint = postfix_form_hint(*value)) {
      message += cat("; Postfix's inet:host:port form is written ", sanitized(*hint), " here");
    }
    if (keys.reporting()) {
      keys.note(std::move(message), true);
    } else if (log_enabled(Severity::Err)) {
      log_message(Severity::Err, message);
    }
    // Either way the caller sees InvalidListenerSocket.
    return fail(ErrorCode::InvalidListenerSocket);
  }
  out.metrics_listen = std::move(*address);
  return {};
}

// The order decides which error is returned: UMask first, then listeners, then MetricsListen, with
// status keeping the earliest failure. After a UMask failure, listeners are still examined only
// when a report collects their problems.
Result<Settings> extract(const ConfigFile& file, std::string_view path, LoadReport* report) {
  Settings out;
  out.config_path = path;
  const GlobalKeys keys(file.global(), report);
  auto status = extract_process_keys(keys, out);
  if (status || report != nullptr) {
    auto listeners = extract_listeners(file, out, report);
    if (status) status = listeners;
  }
  // A check goes on to name every other problem as well.
  if (!status && report == nullptr) return fail(status.error());
  keys.unsigned_number("MaxConnections", out.max_connections);
  extract_dns_keys(keys, out);
  extract_message_keys(keys, out);
  extract_header_keys(keys, out);
  extract_log_keys(keys, out);
  if (auto metrics = extract_metrics_key(keys, out); !metrics) {
    if (report == nullptr) return fail(metrics.error());
    if (status) status = metrics;
  }
  // A failed status can only get here with a report, since every failure without one has already
  // returned.
  if (!status) {
    report->despite_errors = std::move(out);
    return fail(status.error());
  }
  return out;
}

}  // namespace

// With a report, a file that fails validation is still extracted, so the check can also list value
// and listener problems. The validation error stays the one returned.
Result<Settings> load_settings(std::string_view path, LoadReport* report) {
  try {
    auto content = read_whole_file(path);
    if (!content) {
      if (report != nullptr) {
        report->problems.push_back(
            {cat("failed to load config ", path, ": error.", error_name(content.error())), true});
      } else {
        log_load_failure(path, content.error());
      }
      return fail(content.error());
    }
    const ConfigFile file = parse_config(*content);
    auto status = validate(file, report);
    if (!status && report == nullptr) return fail(status.error());
    auto extracted = extract(file, path, report);
    // Reached only with a report, because the line above returns otherwise. If extract failed too,
    // it has already stored its settings in despite_errors, so they are moved here only when
    // extract succeeded.
    if (!status) {
      if (extracted) report->despite_errors = std::move(*extracted);
      return fail(status.error());
    }
    return extracted;
  } catch (const std::bad_alloc&) {
    log_load_failure(path, ErrorCode::OutOfMemory);
    return fail(ErrorCode::OutOfMemory);
  }
}

}  // namespace tessvane
