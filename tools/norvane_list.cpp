// norvane-list: makes, edits, checks and ships the encrypted list of bad web addresses.
// Run it with --help for the commands, the key sources and the exit statuses.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/list_tool.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const tools::ListToolStreams io{
      std::cin, std::cout, std::cerr,
      [](const char* name) -> const char* { return std::getenv(name); },
      platform::StandardErrorIsTerminal()};
  return tools::RunListTool(arguments, io);
}
