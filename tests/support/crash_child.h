// Leaves a database the way a crash does: the work runs in a child process, which is
// killed (SIGKILL on POSIX) the moment the work says it has reached the point of interest.
// Nothing of the child is cleaned up: open files stay as they were written.
#pragma once

#include <functional>

namespace testsupport {

// Whether this platform can run RunAndKillChild.
bool CanKillChild();

// Runs `work` in a child process. `work` calls `killMeNow` at the point where the crash
// is to happen; the child never returns from that call. Returns true when the child was
// killed there, false when it ended in any other way (or could not be started).
bool RunAndKillChild(const std::function<void(const std::function<void()>& killMeNow)>& work);

}  // namespace testsupport
