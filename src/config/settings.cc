/*
 * Keeps the one process-wide Settings instance and formats how messages name a listener, passing
 * the address and section through sanitized before joining them.
 */
#include "config/settings.h"

#include "base/text.h"

namespace tessvane {
namespace {

Settings g_settings;

}  // namespace

Settings& settings() noexcept {
  return g_settings;
}

std::string listener_label(const ListenerSpec& listener, std::string_view section) {
  const std::string socket = listener.is_unix
                                 ? cat("unix:", sanitized(listener.address))
                                 : cat("inet:", listener.port, "@", sanitized(listener.address));
  // An empty section marks the default listener.
  if (section.empty()) return cat("the default listener ", socket);
  return cat("[", sanitized(section), "] ", socket);
}

}  // namespace tessvane
