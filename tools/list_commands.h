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
  std::string from;    // add, remove, import: the text of addresses named by --from
  bool hasFrom = false;
  bool progress = false;  // show progress on the error stream (a terminal, no --quiet)
  const ListToolStreams* io = nullptr;
};

struct CommandSpec {
  const char* name;
  const char* operands;  // their names for the help, "FILE URL..."; "..." ends a list
  const char* summary;   // one line for the help's list of commands
  const char* details;   // the command's own help, below its options
  size_t minOperands;    // the data file included
  size_t maxOperands;    // 0: no limit
  bool takesNewKey;      // rekey: --new-key-file and --new-key-env are for it only
  int (*run)(const Command&);
};

// Every command, in the order the help lists them.
const CommandSpec* Commands(size_t* count);

// How a text of addresses is read, for the help.
const char* AddressSyntax();

}  // namespace tools
