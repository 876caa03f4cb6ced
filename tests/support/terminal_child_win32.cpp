// Windows has no pseudo-terminal the tests could drive.
#include "tests/support/terminal_child.h"

namespace testsupport {

int RunOnTerminal(const std::string&, const std::vector<std::string>&, const std::string&,
                  std::string*, std::string*) {
  return -1;
}

}  // namespace testsupport
