// The crash helper on POSIX: fork, a pipe for "kill me now", and SIGKILL.
#include "tests/support/crash_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

bool CanKillChild() { return true; }

bool RunAndKillChild(const std::function<void(const std::function<void()>& killMeNow)>& work) {
  // ready carries the child's one byte, meaning "kill me now". hold is never written; the child
  // blocks reading it until EOF.
  int ready[2];
  int hold[2];
  if (pipe(ready) != 0) return false;
  if (pipe(hold) != 0) {
    close(ready[0]);
    close(ready[1]);
    return false;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    close(hold[1]);
    work([&] {
      const char byte = 1;
      if (write(ready[1], &byte, 1) == 1) {
        char never;
        while (read(hold[0], &never, 1) != 0) {
        }
      }
      // This is reached only when the write failed or hold hit EOF. The child's exit status is
      // then not SIGKILL, so the call reports false.
      _exit(1);
    });
    // work returned without asking to be killed.
    _exit(0);
  }
  // Closing the parent's write end lets the read below see EOF if the child exits without writing,
  // so no kill follows.
  close(ready[1]);
  close(hold[0]);
  bool killed = false;
  if (child > 0) {
    char byte;
    if (read(ready[0], &byte, 1) == 1) killed = kill(child, SIGKILL) == 0;
    int status = 0;
    waitpid(child, &status, 0);
    // The child counts as killed only if SIGKILL is what actually ended it.
    killed = killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  close(ready[0]);
  close(hold[1]);
  return killed;
}

}  // namespace testsupport
