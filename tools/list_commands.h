// norvane-list's commands, each run on a command line that has been read and checked
// for its number of operands, with its keys loaded. They print their results to the
// run's output and end with Fail when something is wrong.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/list_tool.h"

namespace tools {

struct Command {
  std::vector<std::string> operands;  // after the command name; [0] is the data file
  std::string key;
  std::string newKey;  // rekey only
  const ListToolStreams* io;
};

struct CommandSpec {
  const char* name;
  size_t minOperands;  // the data file included
  size_t maxOperands;  // 0: no limit
  bool takesNewKey;    // rekey: --new-key-file and --new-key-env are for it only
  int (*run)(const Command&);
};

// The command of this name, or null.
const CommandSpec* FindCommand(const std::string& name);

}  // namespace tools
