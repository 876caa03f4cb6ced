// What norvane-check prints and answers on every system: the result of one check, the
// command line, the usage, the exit statuses, and the address the demo lists. Loading the
// library and setting up the demo's folder and start page differ by system and stay with
// each host's own source.
#pragma once

#include <string>

namespace tools {

// Exit statuses of norvane-check.
constexpr int kCheckClean = 0;   // the start page is not listed (also when none could be read)
constexpr int kCheckListed = 1;  // the start page is listed
constexpr int kCheckError = 2;   // the library could not be loaded, or the demo went wrong

// The buffer handed to the export, as large as a host application's.
constexpr unsigned kCheckBufferSize = 200;

// Prints the start page that the export wrote to `buffer` and the verdict for its
// `answer`; returns `answer`.
int PrintCheck(const char* buffer, int answer);

// What the command line asks for.
struct CheckOptions {
  std::string library;  // the library to load; holds the default until the line names one
  bool demo = false;
};

// Reads the command line into `options`. Returns -1 when the program goes on; else the
// exit status, after printing the usage (to standard output for --help, to standard
// error for a line it does not understand). `defaultLibraryName` is the file name the
// usage gives for the default library.
int ReadCheckCommandLine(int argc, char** argv, const char* defaultLibraryName, CheckOptions& options);

// Lists `url` in the data file at `dataFile`, which the library has made, with the data
// file's key; reports on standard error when it cannot.
bool ListDemoAddress(const char* dataFile, const char* url);

// The exit status of a demo run: reports on standard error when it did not go as expected.
int DemoStatus(bool asExpected);

}  // namespace tools
