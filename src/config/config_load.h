#pragma once
// Loading the configuration file into Settings: read, parse, validate,
// extract, in that order. Runs once, at start-up, while the logger is still in
// its initial state (standard error).
//
// Every failure is logged at err before it is returned ("failed to load config
// {path}: {error}", the key-validation and listener messages); the two
// key-validation messages are also written directly to standard error.
// Errors: NameTooLong, the open/read error, FileTooBig, OutOfMemory,
// InvalidConfiguration (a key that is unknown or in the wrong section),
// InvalidMode (UMask), MissingListenerSocket, InvalidListenerSocket.
// Nothing of a failed load survives.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_code.h"
#include "config/settings.h"

namespace tessvane {

// One problem a configuration check names, and whether start-up would stop
// on it (or go on, leaving a default, an empty list or a warning).
struct ConfigProblem {
  std::string text;
  bool stops_start = false;
  friend bool operator==(const ConfigProblem&, const ConfigProblem&) = default;
};

// What a configuration check (tessvane -t) hears besides the fatal errors.
// With a report, loading goes on past the first bad key, bad UMask or bad
// listener and collects each message here instead of logging or writing it;
// every value that could not be used, so that its key keeps its default,
// and every recognised key in a general section other than [global] (never
// read) is noted too. Loading still fails with the first error start-up
// would stop on; the settings the usable values give are then kept in the
// report, so that the check can go on.
struct LoadReport {
  std::vector<ConfigProblem> problems;
  std::optional<Settings> despite_errors;
};

Result<Settings> load_settings(std::string_view path, LoadReport* report = nullptr);

}  // namespace tessvane
