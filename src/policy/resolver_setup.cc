#include "policy/resolver_setup.h"

#include <atomic>

namespace tessvane {
namespace {

// Written by start-up before the workers exist; atomic so that a reader never
// needs to know which thread wrote it.
std::atomic<const HealthMarks*> g_health_marks{nullptr};

}  // namespace

void set_health_marks(const HealthMarks* marks) noexcept {
  g_health_marks.store(marks, std::memory_order_release);
}

ResolverConfig resolver_config(const Settings& config, sys::IoLoop* loop) {
  ResolverConfig out;
  out.nameservers = config.nameservers;
  out.port = config.dns_port;
  out.timeout_ms = config.dns_timeout_ms;
  out.retries = config.dns_retries;
  out.cache_size = config.dns_cache_size;
  out.negative_ttl = config.dns_negative_ttl;
  out.health = g_health_marks.load(std::memory_order_acquire);
  out.loop = loop;
  return out;
}

}  // namespace tessvane
