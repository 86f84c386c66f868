#pragma once
// The Prometheus endpoint (MetricsListen): GET /metrics in the text
// exposition format, served by the HTTP library's own thread, never by a
// worker. It is opened during start-up, after the privilege drop and before
// the workers start, so that an address it cannot bind stops start-up like a
// listener's; the collector is installed once the workers exist, and until
// then a scrape finds no samples.

#include <cstdint>
#include <expected>
#include <memory>

#include "config/settings.h"
#include "daemon/startup_failure.h"

namespace prometheus {
class Collectable;
class Exposer;
}  // namespace prometheus

namespace tessvane {

class MetricsEndpoint {
 public:
  // Binds address (TCP) and starts serving. Errors, with what failed: the
  // bind's own (AddressInUse, AccessDenied, AddressNotAvailable, ...), or
  // Unexpected when the HTTP library refuses what the system allowed.
  static std::expected<std::unique_ptr<MetricsEndpoint>, StartupFailure> open(
      const ListenerSpec& address);

  // For open; the library's server is already serving.
  explicit MetricsEndpoint(std::unique_ptr<prometheus::Exposer> exposer) noexcept;
  // Stops the serving thread; a scrape in progress ends first.
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Every later scrape reads collector (shared with the library).
  void serve(std::shared_ptr<prometheus::Collectable> collector);

 private:
  std::unique_ptr<prometheus::Exposer> exposer_;
  std::shared_ptr<prometheus::Collectable> collector_;
};

// "MetricsListen = inet:9750@127.0.0.1", for messages.
std::string metrics_label(const ListenerSpec& address);

}  // namespace tessvane
