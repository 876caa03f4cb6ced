// Runs a program with its standard error on a pseudo-terminal, as a person at a terminal
// runs it, and collects what it draws there.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Runs `program` with `arguments`, standard input from `input`, standard output into
// *out and standard error on a new pseudo-terminal, whose bytes go into *terminal.
// Returns the exit status, or -1 when this platform has no pseudo-terminals or the
// program could not be run.
int RunOnTerminal(const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& inputFile, std::string* out, std::string* terminal);

}  // namespace testsupport
