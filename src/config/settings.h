#pragma once
// The daemon's settings as read from its configuration file (load_settings,
// config/config_load.h). Every field starts at its documented default; the
// process-wide instance is written once by start-up, before any worker thread
// exists, and only read afterwards, so readers take no lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessvane {

// One address to listen on: a TCP host literal and port, or a UNIX-domain
// socket path (port unused).
struct ListenerSpec {
  std::string address;
  std::uint16_t port = 0;
  bool is_unix = false;
  friend bool operator==(const ListenerSpec&, const ListenerSpec&) = default;
};

// How messages name a listener: "[listener:mta] inet:8890@127.0.0.1", or
// "the default listener inet:8890@127.0.0.1" when section is empty.
std::string listener_label(const ListenerSpec& listener, std::string_view section);

// The listener used when the file names none.
inline constexpr std::string_view kDefaultListenHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultListenPort = 8890;
inline ListenerSpec default_listener() {
  return {std::string(kDefaultListenHost), kDefaultListenPort, false};
}

// How each spf result in Authentication-Results names its identity
// (AuthResultsProperties): every smtp property, or only the registered one
// of the identity that produced it, with the client address in the comment.
enum class ResultProperties : std::uint8_t { All, Registered };

struct Settings {
  std::string config_path;
  std::string authserv_id = "localhost";
  std::uint32_t worker_threads = 0;  // 0: one per CPU
  std::uint32_t max_connections = 256;
  std::string pid_file = "/var/run/tessvane/tessvane.pid";
  std::optional<std::string> user;     // "name" or "name:group"; none: no privilege drop
  std::optional<std::uint16_t> umask;  // none: the inherited mask stays
  bool foreground = false;
  std::vector<ListenerSpec> listeners = {default_listener()};
  // The section each listener came from, in the same order ("listener:mta");
  // empty for the default listener. For messages only.
  std::vector<std::string> listener_sections = {std::string()};
  std::vector<std::string> nameservers = {"127.0.0.1"};
  std::uint16_t dns_port = 53;
  std::uint32_t dns_timeout_ms = 5000;
  std::uint8_t dns_retries = 2;
  std::uint32_t dns_cache_size = 1000;
  std::uint32_t dns_negative_ttl = 60;  // seconds
  std::uint64_t max_headers = 500;
  std::uint64_t max_header_bytes = 1048576;
  std::uint64_t max_body_bytes = 10485760;  // parsed, not used
  std::uint64_t max_signatures = 20;        // parsed, not used
  std::uint64_t max_void_lookups = 2;
  std::int64_t max_evaluation_ms = 20000;
  bool strip_auth_results = false;
  // Readers downstream: the result's properties, and whether Received-SPF
  // fields that arrived with a message are deleted.
  ResultProperties auth_results_properties = ResultProperties::All;
  bool strip_received_spf = false;
  // Negotiate no answers before end of message and no recipients, body, DATA
  // or unknown commands, where the MTA offers it: one round trip per message.
  bool milter_one_round_trip = false;
  // The reason of a temperror or permerror as the comment of the
  // Authentication-Results field.
  bool auth_results_reason = false;
  // A Received-SPF field (RFC 7208 9.1) below the Authentication-Results one.
  bool received_spf_header = false;
  // Mail flow: mail of an authenticated SMTP session is not evaluated.
  bool skip_authenticated = false;
  // Mail flow: the HELO identity is evaluated too.
  bool check_helo = false;
  std::optional<std::string> zmq_endpoint;  // none: no publishing
  std::string zmq_topic = "spf.result";
  // ZmqEventDetail: events carry queue id, time, authserv-id, reason, case,
  // elapsed time, worker and sequence number; relays and whitelisted
  // clients are published too.
  bool zmq_event_detail = false;
  std::optional<std::string> whitelist_file;
  std::optional<std::string> trusted_relays_file;
  bool to_syslog = true;
  std::uint8_t facility = 2;  // mail
  std::uint8_t level = 6;     // info
  // The address of the Prometheus endpoint (TCP only); none: no endpoint.
  std::optional<ListenerSpec> metrics_listen;
};

// The process-wide instance (see the header comment for who writes it).
Settings& settings() noexcept;

}  // namespace tessvane
