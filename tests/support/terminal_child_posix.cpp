// The pseudo-terminal runner on POSIX: openpty, fork and exec.
#include "tests/support/terminal_child.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace testsupport {

int RunOnTerminal(const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& inputFile, std::string* out, std::string* terminal) {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
  // mkstemp replaces the six X's with a unique suffix and opens the file. Standard output goes to
  // this file, not a pipe, so the child never blocks on output the parent reads only after the
  // terminal has closed.
  char outName[] = "/tmp/norvane-terminal-out-XXXXXX";
  const int outFile = mkstemp(outName);
  if (outFile < 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    const int in = open(inputFile.c_str(), O_RDONLY);
    // Exit statuses 126 (input not opened) and 127 (exec failed) reach the parent through waitpid
    // like any other exit.
    if (in < 0) _exit(126);
    dup2(in, STDIN_FILENO);
    dup2(outFile, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    close(master);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent's copy of the terminal's end must be closed, or read would block after the child
  // exits instead of ending with EIO.
  close(slave);
  close(outFile);
  terminal->clear();
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0) {
      terminal->append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the child has closed the terminal's last end
  }
  close(master);
  int status = 0;
  // A failed fork is only noticed here, after the terminal is read; a child ended by a signal also
  // gives -1.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    unlink(outName);
    return -1;
  }
  // Output is read only after waitpid, when the child can no longer write to the file.
  std::ifstream printed(outName, std::ios::binary);
  out->assign(std::istreambuf_iterator<char>(printed), std::istreambuf_iterator<char>());
  unlink(outName);
  return WEXITSTATUS(status);
}

}  // namespace testsupport
