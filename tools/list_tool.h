// norvane-list: the tool with which a list maintainer makes, edits, checks and ships
// the encrypted data file of bad web addresses. Every database access goes through the
// page-encryption layer with a key, so no page of a list reaches the disk plain; every
// address is bound as a statement parameter, never spliced into SQL.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace tools {

// Exit statuses of the tool.
constexpr int kExitSuccess = 0;   // done; for check: the start page is not listed
constexpr int kExitListed = 1;    // check: the start page is listed
constexpr int kExitUsage = 2;     // the command line, or the key source it names, is wrong
constexpr int kExitDataFile = 3;  // the data file is missing, keyed otherwise, no list, or damaged
constexpr int kExitFailure = 4;   // anything else: a refused write, an unreadable address file

// Where a run reads and writes, and how it looks up environment variables.
struct ListToolStreams {
  std::istream& in;   // addresses for "import FILE -" (or without a text file)
  std::ostream& out;  // the command's results
  std::ostream& err;  // error messages and notes, each line prefixed "norvane-list: "
  // The value of an environment variable, or null when it is unset.
  std::function<const char*(const char*)> environment;
  // Whether `err` is a terminal, on which long commands show their progress.
  bool errIsTerminal = false;
};

// Runs one command line (without the program name) and returns its exit status. Prints
// the help for --help (of the tool or of a command) and the version for --version. The
// key text is never printed. Throws only std::bad_alloc.
int RunListTool(const std::vector<std::string>& arguments, const ListToolStreams& io);

}  // namespace tools
