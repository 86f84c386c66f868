#pragma once
// Where the tests find Debian's Python, the loopback test tools and the
// programs built beside them. Only test_paths.cc is compiled with these
// paths, so every other test source compiles the same in each build folder
// and the compiler cache serves them from one folder to the next.

#include <string>

namespace tessvane::testing {

// The Python 3 with dnspython and PyYAML.
const char* test_python();
// tests/tools of the source tree.
const char* test_tools_dir();
// The build folder these tests were built in.
const char* test_binary_dir();

}  // namespace tessvane::testing
