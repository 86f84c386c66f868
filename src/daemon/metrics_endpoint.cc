#include "daemon/metrics_endpoint.h"

#include <exception>
#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>

#include "base/text.h"
#include "daemon/listen_sockets.h"

namespace tessvane {
namespace {

// One thread answers the scrapes: Prometheus asks one request at a time.
constexpr std::string_view kServingThreads = "1";

// The HTTP library's form of a TCP address: "127.0.0.1:9750", "[::1]:9750".
std::string library_address(const ListenerSpec& address) {
  if (address.address.find(':') != std::string::npos) {
    return cat("[", address.address, "]:", address.port);
  }
  return cat(address.address, ":", address.port);
}

}  // namespace

std::string metrics_label(const ListenerSpec& address) {
  return cat("MetricsListen = inet:", address.port, "@", sanitized(address.address));
}

MetricsEndpoint::MetricsEndpoint(std::unique_ptr<prometheus::Exposer> exposer) noexcept
    : exposer_(std::move(exposer)) {}

// The server's threads are joined before the collector goes, so no scrape
// can be reading it.
MetricsEndpoint::~MetricsEndpoint() {
  exposer_.reset();
}

std::expected<std::unique_ptr<MetricsEndpoint>, StartupFailure> MetricsEndpoint::open(
    const ListenerSpec& address) {
  // The library says only that it could not bind: a trial bind of our own
  // names the system's reason (in use, not allowed, no such address).
  {
    auto trial = open_listener(address);
    if (!trial) {
      return stop_on(trial.error(), cat("binding ", metrics_label(address),
                                        trial.error() == ErrorCode::AddressInUse
                                            ? " (another program, or a running tessvane, serves it)"
                                            : ""));
    }
  }
  try {
    std::vector<std::string> options = {"listening_ports", library_address(address), "num_threads",
                                        std::string(kServingThreads)};
    auto exposer = std::make_unique<prometheus::Exposer>(std::move(options));
    return std::make_unique<MetricsEndpoint>(std::move(exposer));
  } catch (const std::bad_alloc&) {
    return stop_on(ErrorCode::OutOfMemory, cat("setting up ", metrics_label(address)));
  } catch (const std::exception&) {
    // The library reports its failures only by exception.
    return stop_on(ErrorCode::Unexpected, cat("binding ", metrics_label(address)));
  }
}

void MetricsEndpoint::serve(std::shared_ptr<prometheus::Collectable> collector) {
  collector_ = std::move(collector);
  exposer_->RegisterCollectable(collector_);
}

}  // namespace tessvane
