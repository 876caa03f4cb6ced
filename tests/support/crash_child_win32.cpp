// The crash helper on Windows: not available, the tests that need it are skipped there.
#include "tests/support/crash_child.h"

namespace testsupport {

bool CanKillChild() { return false; }

bool RunAndKillChild(const std::function<void(const std::function<void()>&)>&) { return false; }

}  // namespace testsupport
