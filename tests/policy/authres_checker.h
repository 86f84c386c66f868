#pragma once
// Runs tests/tools/check_authres.py, the independent RFC 8601 parser
// (python3-authres), over a file of header fields and returns its lines.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_paths.h"

namespace tessvane::testing {

// Runs a Python reader of tests/tools over a file of headers and returns
// the lines it printed; the reader must exit 0. options: extra command-line
// options before the file, e.g. "--methods".
inline std::vector<std::string> run_header_reader(const std::string& script,
                                                  const std::string& path,
                                                  const std::string& options = {}) {
  const std::string command = std::string("'") + test_python() + "' '" + test_tools_dir() +
                              "/" + script + "' " + options + " '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string output;
  if (pipe != nullptr) {
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << output;
  }
  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Python's authres over the file (check_authres.py).
inline std::vector<std::string> run_authres_checker(const std::string& path,
                                                    const std::string& options = {}) {
  return run_header_reader("check_authres.py", path, options);
}

}  // namespace tessvane::testing
