#include "tools/check_output.h"

#include "store/bad_url_store.h"
#include "store/database_connection.h"
#include "store/database_error.h"
#include "store/key_text.h"
#include "store/statement.h"

#include <cstdio>

namespace tools {

int PrintCheck(const char* buffer, int answer) {
  std::printf("Start page: %s\n", buffer[0] != '\0' ? buffer : "(none could be read)");
  std::printf("Verdict:    %s\n", answer == 1 ? "listed as a bad address" : "not listed");
  return answer;
}

namespace {

int Usage(std::FILE* out, const char* defaultLibraryName, int status) {
  std::fprintf(out,
               "Usage: norvane-check [--library PATH] [--demo]\n"
               "Checks the current user's start page against the bad-address list.\n"
               "  --library PATH  the library to load (default: %s beside this program)\n"
               "  --demo          check a built-in sample in a temporary folder instead\n"
               "Exit status: 0 not listed, 1 listed, 2 error.\n",
               defaultLibraryName);
  return status;
}

}  // namespace

int ReadCheckCommandLine(int argc, char** argv, const char* defaultLibraryName, CheckOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--demo") {
      options.demo = true;
    } else if (argument == "--library" && i + 1 < argc) {
      options.library = argv[++i];
    } else if (argument == "--help" || argument == "-h") {
      return Usage(stdout, defaultLibraryName, kCheckClean);
    } else {
      return Usage(stderr, defaultLibraryName, kCheckError);
    }
  }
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
