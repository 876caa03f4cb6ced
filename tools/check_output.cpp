/*
 * Prints a check's outcome, reads norvane-check's command line with the CLI11 parser into
 * CheckOptions, and lists a demo address in the data file through the store layer.
 * ReadCheckCommandLine returns -1 to go on, or an exit status once it has printed the help, the
 * version or a complaint. PrintCheck passes the export's answer through as the status. DemoStatus
 * turns a demo's outcome into kCheckClean or kCheckError.
 */
#include "tools/check_output.h"

#include "store/bad_url_store.h"
#include "store/database_connection.h"
#include "store/database_error.h"
#include "store/key_text.h"
#include "store/statement.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "norvane_version.h"

namespace tools {

// An empty buffer, zero at its first byte, prints as unreadable. Only an answer of 1 reads as
// listed; any other value prints "not listed" but is returned unchanged.
int PrintCheck(const char* buffer, int answer) {
  std::printf("Start page: %s\n", buffer[0] != '\0' ? buffer : "(none could be read)");
  std::printf("Verdict:    %s\n", answer == 1 ? "listed as a bad address" : "not listed");
  return answer;
}

int ReadCheckCommandLine(int argc, char** argv, const char* defaultLibraryName, CheckOptions& options) {
  CLI::App app("Checks the current user's start page against the bad-address list.",
               "norvane-check");
  app.set_help_flag("-h,--help", "print this help and exit");
  app.set_version_flag("--version", std::string("norvane-check ") + NORVANE_VERSION,
                       "print the version and exit");
  app.footer("Exit status: 0 not listed, 1 listed, 2 error.");
  // Unknown arguments are kept in remaining() instead of raising an error, so the loop below can
  // name them in this tool's words.
  app.allow_extras();
  // A vector with TakeAll keeps every --library given, so a second one is refused below instead of
  // quietly replacing the first.
  std::vector<std::string> library;
  app.add_option("--library", library,
                 std::string("the library to load (default: ") + defaultLibraryName +
                     " beside this program)")
      ->type_name("PATH")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_flag("--demo", options.demo, "check a built-in sample in a temporary folder instead");
  // The parser's own messages are not printed: each complaint is said in this tool's
  // words, naming an option but never repeating what followed it.
  auto refuse = [](const std::string& what) {
    std::fprintf(stderr, "norvane-check: %s; see --help\n", what.c_str());
    return kCheckError;
  };
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return kCheckClean;
  } catch (const CLI::CallForVersion&) {
    std::printf("norvane-check %s\n", NORVANE_VERSION);
    return kCheckClean;
  } catch (const CLI::ArgumentMismatch&) {
    return refuse("--library needs a value");
  } catch (const CLI::ParseError&) {
    return refuse("cannot read the command line");
  }
  // Only the first extra is reported. "--lib=x" gives "unknown option --lib", while a lone "-" has
  // size 1 and counts as an unexpected argument.
  for (const std::string& extra : app.remaining())
    return refuse(extra.size() > 1 && extra[0] == '-'
                      ? "unknown option " + extra.substr(0, extra.find('='))
                      : "unexpected argument " + extra);
  if (library.size() > 1) return refuse("--library is given twice");
  if (!library.empty()) options.library = library.front();
  return -1;
}

bool ListDemoAddress(const char* dataFile, const char* url) {
  try {
    store::DatabaseConnection connection;
    connection.open(dataFile, store::kDataFileKeyText, store::OpenMode::kReadWrite);
    store::Statement insert(connection, store::kInsertUrlSql);
    insert.bind(1, url);
    insert.step();
    return true;
  } catch (const store::DatabaseError& error) {
    // A store error prints its own message first; control then falls through, so the general line
    // follows it on standard error.
    std::fprintf(stderr, "norvane-check: %s\n", error.message() != nullptr ? error.message() : "");
  }
  std::fprintf(stderr, "norvane-check: cannot list an address\n");
  return false;
}

int DemoStatus(bool asExpected) {
  if (!asExpected) std::fprintf(stderr, "norvane-check: the demo did not answer as expected\n");
  return asExpected ? kCheckClean : kCheckError;
}

}  // namespace tools
