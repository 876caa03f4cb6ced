// norvane-list's command line: the options, the key sources, the dispatch to a command,
// and the edge where every failure becomes an exit status and one message. The parser
// (CLI11) never speaks for itself: each of its complaints is said again in the tool's
// own words, naming the option but never its value, since a mistyped key option may
// carry a key.
#include "tools/list_tool.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "norvane_version.h"
#include "store/database_error.h"
#include "store/key_text.h"
#include "tools/list_commands.h"
#include "tools/list_file.h"

namespace tools {

namespace {

namespace fs = std::filesystem;

constexpr char kDescription[] =
    "Makes, edits, checks and ships the encrypted list of bad web addresses.";

constexpr char kFooter[] =
    "The key text is the one the tools and the library were built with, unless\n"
    "--key-file names a file holding it (one trailing line break is dropped) or\n"
    "--key-env names an environment variable holding it. The key is never accepted\n"
    "on the command line itself. Put -- before addresses that begin with '-'.\n"
    "Run norvane-list COMMAND --help for a command's own help.\n"
    "\n"
    "Exit status: 0 done (check: not listed), 1 check: listed, 2 usage or key source,\n"
    "3 the data file is missing, keyed otherwise, no list or damaged, 4 other failures.";

// An option's values, one a time it was given.
struct Given {
  std::vector<std::string> values;
  bool has() const { return !values.empty(); }
  const std::string& value() const { return values.front(); }
};

// One command's operands as the parser fills them: one slot per name, the last one a
// list when its name ends in "...".
struct OperandSlots {
  std::vector<std::string> single;
  std::vector<std::string> rest;
};

struct CommandLine {
  const CommandSpec* spec = nullptr;
  std::vector<std::string> operands;
  Given keyFile, keyEnv, newKeyFile, newKeyEnv, from, keyOnLine;
  bool quiet = false;
};

CLI::Option* AddValued(CLI::App& app, const char* name, Given& given, const char* type,
                       const char* help) {
  return app.add_option(name, given.values, help)
      ->type_name(type)
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

[[noreturn]] void Usage(const std::string& message) { Fail(kExitUsage, message); }

// The name an unknown option was given by, without a value after "=".
std::string OptionName(const std::string& argument) {
  return argument.substr(0, argument.find('='));
}

// Reads the command line. Returns false when it asked for the help or the version,
// which are printed.
bool ParseCommandLine(const std::vector<std::string>& arguments, const ListToolStreams& io,
                      CommandLine& line) {
  CLI::App app(kDescription, kListProgram);
  app.footer(kFooter);
  app.set_help_flag("-h,--help", "print this help and exit");
  app.set_version_flag("--version", std::string(kListProgram) + " " + NORVANE_VERSION,
                       "print the version and exit");
  // Options may follow the command; what the parser does not know is judged below.
  app.fallthrough();
  app.allow_extras();
  app.option_defaults()->group("Options");

  std::vector<CLI::Option*> valued = {
      AddValued(app, "--key-file", line.keyFile, "PATH", "read the key text from this file"),
      AddValued(app, "--key-env", line.keyEnv, "NAME",
                "read the key text from this environment variable"),
      AddValued(app, "--new-key-file", line.newKeyFile, "PATH", "rekey: the new key's file"),
      AddValued(app, "--new-key-env", line.newKeyEnv, "NAME",
                "rekey: the new key's environment variable"),
      AddValued(app, "--from", line.from, "TEXT",
                "add, remove, import: read the addresses from this text (- standard input)"),
      // Taken only to be refused: a key given here shows in the process list.
      AddValued(app, "--key,--new-key", line.keyOnLine, "KEY", "")->group("")};
  app.add_flag("-q,--quiet", line.quiet, "show no progress");

  size_t count = 0;
  const CommandSpec* specs = Commands(&count);
  std::vector<std::unique_ptr<OperandSlots>> slots;
  std::vector<CLI::App*> commands;
  for (size_t i = 0; i < count; ++i) {
    const CommandSpec& spec = specs[i];
    CLI::App* command = app.add_subcommand(spec.name, spec.summary);
    if (*spec.details != '\0') command->footer(spec.details);
    command->allow_extras();
    slots.push_back(std::make_unique<OperandSlots>());
    OperandSlots& slot = *slots.back();
    std::vector<std::string> names;
    const std::string namesText = spec.operands;
    for (size_t at = 0; at < namesText.size();) {
      const size_t end = std::min(namesText.find(' ', at), namesText.size());
      names.push_back(namesText.substr(at, end - at));
      at = end + 1;
    }
    slot.single.resize(names.size());
    for (size_t n = 0; n < names.size(); ++n) {
      std::string name = names[n];
      if (name.front() == '[') name = name.substr(1, name.size() - 2);
      const bool list = name.size() > 3 && name.compare(name.size() - 3, 3, "...") == 0;
      if (list) {
        command->add_option(name.substr(0, name.size() - 3), slot.rest)->type_name("");
      } else {
        command->add_option(name, slot.single[n])->type_name("");
      }
    }
    commands.push_back(command);
  }

  // Everything after "--" is an operand of the command, whatever it looks like.
  std::vector<std::string> options = arguments;
  std::vector<std::string> afterEnd;
  for (size_t i = 0; i < options.size(); ++i)
    if (options[i] == "--") {
      afterEnd.assign(options.begin() + static_cast<std::ptrdiff_t>(i) + 1, options.end());
      options.resize(i);
      break;
    }
  std::vector<std::string> reversed(options.rbegin(), options.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    io.out << app.help();
    return false;
  } catch (const CLI::CallForAllHelp&) {
    io.out << app.help();
    return false;
  } catch (const CLI::CallForVersion&) {
    io.out << kListProgram << " " << NORVANE_VERSION << "\n";
    return false;
  } catch (const CLI::ArgumentMismatch& mismatch) {
    // An option at the end of the line, without its value. The parser's message begins
    // with the option's name, which is all that is taken from it.
    const std::string text = mismatch.what();
    for (const CLI::Option* option : valued)
      for (const std::string& name : option->get_lnames())
        if (text.compare(0, name.size() + 3, "--" + name + ":") == 0)
          Usage("--" + name + " needs a value");
    Usage("cannot read the command line; see --help");
  } catch (const CLI::ParseError&) {
    Usage("cannot read the command line; see --help");
  }

  // What the parser left: unknown options first, which might hold a key.
  std::vector<std::string> left = app.remaining();
  for (const CLI::App* command : commands)
    if (command->parsed())
      for (const std::string& extra : command->remaining()) left.push_back(extra);
  for (const std::string& extra : left)
    if (extra.size() > 1 && extra[0] == '-')
      Usage("unknown option " + OptionName(extra));
  if (line.keyOnLine.has())
    Usage("a key on the command line shows in the process list; use --key-file or --key-env");

  size_t chosen = count;
  for (size_t i = 0; i < count; ++i)
    if (commands[i]->parsed()) chosen = i;
  if (chosen == count) {
    for (const std::string& extra : left)
      if (extra.size() != 1 || extra[0] != '-') Usage("unknown command " + extra + "; see --help");
    Usage("no command; see --help");
  }
  line.spec = &specs[chosen];
  // The operands in order: the named ones the parser filled, then the list.
  const OperandSlots& slot = *slots[chosen];
  const std::vector<CLI::Option*> positionals =
      commands[chosen]->get_options([](CLI::Option* o) { return o->get_positional(); });
  for (size_t n = 0; n < positionals.size(); ++n) {
    if (positionals[n]->count() == 0) break;
    if (n < slot.single.size() && positionals[n]->get_expected_max() == 1)
      line.operands.push_back(slot.single[n]);
    else
      line.operands.insert(line.operands.end(), slot.rest.begin(), slot.rest.end());
  }
  // Operands the parser had no slot for, then those after "--".
  for (const std::string& extra : left) line.operands.push_back(extra);
  line.operands.insert(line.operands.end(), afterEnd.begin(), afterEnd.end());
  return true;
}

// The key from a file (one trailing line break dropped) or an environment variable, or
// the build's key text when neither is named. An empty key would mean no encryption.
std::string LoadKey(const Given& file, const Given& env, const char* fileOption,
                    const char* envOption, const ListToolStreams& io) {
  if (file.values.size() > 1) Usage(std::string(fileOption) + " is given twice");
  if (env.values.size() > 1) Usage(std::string(envOption) + " is given twice");
  if (file.has() && env.has())
    Usage(std::string("give ") + fileOption + " or " + envOption + ", not both");
  std::string key;
  if (file.has()) {
    const std::string& path = file.value();
    std::ifstream in(fs::u8path(path), std::ios::binary);
    if (!in) Usage("key file " + path + " cannot be read");
    key.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) Usage("key file " + path + " cannot be read");
    if (!key.empty() && key.back() == '\n') key.pop_back();
    if (!key.empty() && key.back() == '\r') key.pop_back();
    if (key.empty()) Usage("key file " + path + " holds no key");
    // A key text ends at its first zero byte, as the build's key setting does.
    if (key.find('\0') != std::string::npos)
      Usage("key file " + path + " holds a zero byte, which no key text holds");
  } else if (env.has()) {
    const std::string& name = env.value();
    const char* value = io.environment ? io.environment(name.c_str()) : nullptr;
    if (value == nullptr) Usage("environment variable " + name + " is not set");
    key = value;
    if (key.empty()) Usage("environment variable " + name + " is empty");
  } else {
    key = store::kDataFileKeyText;
  }
  return key;
}

int Run(const std::vector<std::string>& arguments, const ListToolStreams& io) {
  CommandLine line;
  if (!ParseCommandLine(arguments, io, line)) return kExitSuccess;
  const CommandSpec& spec = *line.spec;
  const std::string name = spec.name;
  Command command;
  command.operands = line.operands;
  const size_t n = command.operands.size();
  if (n < spec.minOperands || (spec.maxOperands != 0 && n > spec.maxOperands))
    Usage("wrong number of arguments for " + name + "; see norvane-list " + name + " --help");
  if ((line.newKeyFile.has() || line.newKeyEnv.has()) && !spec.takesNewKey)
    Usage("--new-key-file and --new-key-env are for rekey only");
  if (line.from.has()) {
    if (name != "add" && name != "remove" && name != "import")
      Usage("--from is for add, remove and import only");
    if (line.from.values.size() > 1) Usage("--from is given twice");
    if (n > 1) Usage(name + " takes its addresses from --from or from the command line, not both");
    command.from = line.from.value();
    command.hasFrom = true;
  }
  command.key = LoadKey(line.keyFile, line.keyEnv, "--key-file", "--key-env", io);
  if (spec.takesNewKey)
    command.newKey = LoadKey(line.newKeyFile, line.newKeyEnv, "--new-key-file", "--new-key-env", io);
  command.progress = io.errIsTerminal && !line.quiet;
  command.io = &io;
  return spec.run(command);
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
