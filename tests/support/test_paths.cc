/*
 * Each function returns a path fixed by a macro when this file is compiled.
 */
#include "support/test_paths.h"

namespace tessvane::testing {

const char* test_python() { return TESSVANE_PYTHON; }
const char* test_tools_dir() { return TESSVANE_TEST_TOOLS; }
const char* test_binary_dir() { return TESSVANE_BINARY_DIR; }

}  // namespace tessvane::testing
