// norvane-list's command line: the options, the key sources, the dispatch to a command,
// and the edge where every failure becomes an exit status and one message.
#include "tools/list_tool.h"

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "store/database_error.h"
#include "store/key_text.h"
#include "tools/list_commands.h"
#include "tools/list_file.h"

namespace tools {

namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] =
    "Usage: norvane-list [--key-file PATH | --key-env NAME] COMMAND FILE [ARGUMENTS]\n"
    "       norvane-list [KEY OPTION] [--new-key-file PATH | --new-key-env NAME] rekey FILE\n"
    "\n"
    "Commands:\n"
    "  create FILE             make a new list file holding the empty table\n"
    "  add FILE URL...         add addresses; ones already listed are skipped\n"
    "  remove FILE URL...      remove every row holding one of the addresses\n"
    "  list FILE               print every row: its id, a tab, its address\n"
    "  import FILE [TEXT|-]    add the addresses of a text file (standard input for -\n"
    "                          or none), one per line; blank lines and lines starting\n"
    "                          with # are skipped, and so are addresses already listed\n"
    "  export FILE             print the addresses, one per line, in the order added\n"
    "  check FILE START_PAGE   answer as the library does: exit 1 when a listed address\n"
    "                          contains the start page, 0 when none does\n"
    "  verify FILE             check the key, the file's integrity and its table\n"
    "  rekey FILE              re-encrypt the list under the new key: the key named by\n"
    "                          --new-key-file or --new-key-env, or the build's key\n"
    "  decrypt FILE OUT        write a plain SQLite copy of the list to OUT (new file)\n"
    "  encrypt PLAIN OUT       make the list OUT (new file) from table WebSites of the\n"
    "                          plain SQLite file PLAIN, keeping the ids; then verify it\n"
    "  recover FILE            play back the journal of an interrupted write\n"
    "\n"
    "The key text is the one the tools and the library were built with, unless\n"
    "--key-file names a file holding it (one trailing line break is dropped) or\n"
    "--key-env names an environment variable holding it. The key is never accepted\n"
    "on the command line itself. Put -- before addresses that begin with '-'.\n"
    "\n"
    "Exit status: 0 done (check: not listed), 1 check: listed, 2 usage or key source,\n"
    "3 the data file is missing, keyed otherwise, no list or damaged, 4 other failures.\n";


struct CommandLine {
  bool help = false;
  std::vector<std::string> positional;
  std::string keyFile;
  std::string keyEnv;
  bool hasKeyFile = false;
  bool hasKeyEnv = false;
  std::string newKeyFile;  // rekey's new key
  std::string newKeyEnv;
  bool hasNewKeyFile = false;
  bool hasNewKeyEnv = false;
};

// Takes the value of an option given as "--name VALUE" or "--name=VALUE".
bool TakeOption(const std::vector<std::string>& arguments, size_t& i, const std::string& name,
                std::string& value, bool& seen) {
  const std::string& argument = arguments[i];
  if (argument == name) {
    if (i + 1 >= arguments.size()) Fail(kExitUsage, name + " needs a value");
    value = arguments[++i];
  } else if (argument.compare(0, name.size() + 1, name + "=") == 0) {
    value = argument.substr(name.size() + 1);
  } else {
    return false;
  }
  if (seen) Fail(kExitUsage, name + " is given twice");
  seen = true;
  return true;
}

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine line;
  bool optionsEnded = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (optionsEnded || argument == "-" || argument.empty() || argument[0] != '-') {
      line.positional.push_back(argument);
    } else if (argument == "--") {
      optionsEnded = true;
    } else if (argument == "-h" || argument == "--help") {
      line.help = true;
    } else if (TakeOption(arguments, i, "--key-file", line.keyFile, line.hasKeyFile) ||
               TakeOption(arguments, i, "--key-env", line.keyEnv, line.hasKeyEnv) ||
               TakeOption(arguments, i, "--new-key-file", line.newKeyFile, line.hasNewKeyFile) ||
               TakeOption(arguments, i, "--new-key-env", line.newKeyEnv, line.hasNewKeyEnv)) {
    } else if (argument == "--key" || argument.compare(0, 6, "--key=") == 0 ||
               argument == "--new-key" || argument.compare(0, 10, "--new-key=") == 0) {
      Fail(kExitUsage,
           "a key on the command line shows in the process list; use --key-file or --key-env");
    } else {
      // Only the name: a mistyped key option must not print its value.
      Fail(kExitUsage, "unknown option " + argument.substr(0, argument.find('=')));
    }
  }
  if (line.hasKeyFile && line.hasKeyEnv) Fail(kExitUsage, "give --key-file or --key-env, not both");
  if (line.hasNewKeyFile && line.hasNewKeyEnv)
    Fail(kExitUsage, "give --new-key-file or --new-key-env, not both");
  return line;
}

// The key from a file (one trailing line break dropped) or an environment variable, or
// the build's key text when neither is named. An empty key would mean no encryption.
std::string LoadKey(bool hasFile, const std::string& path, bool hasEnv, const std::string& name,
                    const ListToolStreams& io) {
  std::string key;
  if (hasFile) {
    std::ifstream file(fs::u8path(path), std::ios::binary);
    if (!file) Fail(kExitUsage, "key file " + path + " cannot be read");
    key.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (file.bad()) Fail(kExitUsage, "key file " + path + " cannot be read");
    if (!key.empty() && key.back() == '\n') key.pop_back();
    if (!key.empty() && key.back() == '\r') key.pop_back();
    if (key.empty()) Fail(kExitUsage, "key file " + path + " holds no key");
    // A key text ends at its first zero byte, as the build's key setting does.
    if (key.find('\0') != std::string::npos)
      Fail(kExitUsage, "key file " + path + " holds a zero byte, which no key text holds");
  } else if (hasEnv) {
    const char* value = io.environment ? io.environment(name.c_str()) : nullptr;
    if (value == nullptr) Fail(kExitUsage, "environment variable " + name + " is not set");
    key = value;
    if (key.empty()) Fail(kExitUsage, "environment variable " + name + " is empty");
  } else {
    key = store::kDataFileKeyText;
  }
  return key;
}

int Run(const std::vector<std::string>& arguments, const ListToolStreams& io) {
  const CommandLine line = ParseCommandLine(arguments);
  if (line.help) {
    io.out << kUsage;
    return kExitSuccess;
  }
  if (line.positional.empty()) Fail(kExitUsage, "no command; see --help");
  const std::string& name = line.positional[0];
  const CommandSpec* spec = FindCommand(name);
  if (spec == nullptr) Fail(kExitUsage, "unknown command " + name + "; see --help");
  Command command;
  command.operands.assign(line.positional.begin() + 1, line.positional.end());
  const size_t n = command.operands.size();
  if (n < spec->minOperands || (spec->maxOperands != 0 && n > spec->maxOperands))
    Fail(kExitUsage, "wrong number of arguments for " + name + "; see --help");
  if ((line.hasNewKeyFile || line.hasNewKeyEnv) && !spec->takesNewKey)
    Fail(kExitUsage, "--new-key-file and --new-key-env are for rekey only");
  command.key = LoadKey(line.hasKeyFile, line.keyFile, line.hasKeyEnv, line.keyEnv, io);
  if (spec->takesNewKey)
    command.newKey =
        LoadKey(line.hasNewKeyFile, line.newKeyFile, line.hasNewKeyEnv, line.newKeyEnv, io);
  command.io = &io;
  return spec->run(command);
}

}  // namespace

int RunListTool(const std::vector<std::string>& arguments, const ListToolStreams& io) {
  int status = kExitSuccess;
  try {
    status = Run(arguments, io);
  } catch (const Failure& failure) {
    io.err << kListProgram << ": " << failure.message << "\n";
    status = failure.status;
  } catch (const store::DatabaseError& error) {
    // A failure the commands do not name a file for (a value that cannot be bound).
    io.err << kListProgram << ": " << (error.message() != nullptr ? error.message() : "")
           << "\n";
    status = StatusOfResult(error.code());
  }
  io.out.flush();
  if (!io.out) {
    io.err << kListProgram << ": cannot write the output\n";
    return kExitFailure;
  }
  return status;
}

}  // namespace tools
