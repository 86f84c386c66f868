#pragma once
// How a worker's resolver is set up: from the settings, with the nameserver
// monitor's marks and the worker's loop. Each worker's message policy
// (evaluate_message.h) builds its own on its first evaluation that needs it.

#include "config/settings.h"
#include "dns/health_marks.h"
#include "dns/resolver.h"
#include "sys/io_loop.h"

namespace tessvane {

// Stores the nameserver monitor's marks that every resolver built afterwards
// consults (nullptr: no monitor). Start-up calls it from the main thread
// before any worker starts; the marks must outlive every worker.
void set_health_marks(const HealthMarks* marks) noexcept;

// The resolver set-up the settings give: DnsNameserver, DnsTimeout in
// milliseconds, DnsRetries, DnsCacheSize, DnsNegativeTTL, the settings'
// DNS port (53: no configuration key changes it; tests point it at their
// loopback responder), the marks stored by set_health_marks, and the loop
// its lookups wait on (null: a loop of its own).
ResolverConfig resolver_config(const Settings& config, sys::IoLoop* loop = nullptr);

}  // namespace tessvane
