// What the benchmarks share: a check that ends the program, their command line, the
// rows they put in table WebSites, the plain side's files and lookups, and timers.
// A benchmark has nothing to recover: every failure ends it with status 1.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/database_connection.h"

namespace bench {

// Defined by each benchmark: its name, which starts its error messages.
extern const char kProgramName[];

// Unless `ok`, prints "<name>: <what> failed" and ends the program with status 1.
void Check(bool ok, const char* what);

// The command line "[repetitions] [rows ...]": a repetition count (at least 1) and the
// table sizes to measure; the defaults stand for what is not given.
struct Arguments {
  int repetitions;
  std::vector<long> sizes;
};
Arguments ParseArguments(int argc, char** argv, int repetitions, std::vector<long> sizes);

// A new, empty folder "norvane-bench-<random number>" in the system's temporary folder.
std::filesystem::path MakeTemporaryFolder();

// The address in row i: all different, and none contains a benchmark's start page.
std::string Url(long i);

// Adds Url(0) .. Url(rows - 1) to table WebSites, one row at a time as the list tool
// adds them, in the transaction the caller holds (if any).
void InsertUrls(store::DatabaseConnection& connection, long rows);

// Fills table WebSites of an open connection with `rows` addresses in one transaction.
void Fill(store::DatabaseConnection& connection, long rows);

// Sets 1024-byte pages, as the data file has, creates table WebSites as the library
// does, and fills it with `rows` addresses.
void CreateAndFill(store::DatabaseConnection& connection, long rows);

// Opens (creating when missing) the file at `path` with the store's open, as the
// library does: through the page-encryption VFS keyed with `keyText`, or plain through
// the engine's default VFS. Closed when the connection goes away.
std::unique_ptr<store::DatabaseConnection> OpenKeyed(const char* path, const char* keyText);
std::unique_ptr<store::DatabaseConnection> OpenPlain(const char* path);

// The work of one call of the library done on a plain file: open with the library's
// busy wait, check for table WebSites, look `startPage` up, close. 1 when listed.
int PlainCall(const char* path, const char* startPage);

// The median; the mean of the middle two for an even count.
double Median(std::vector<double> values);

// The wall-clock time `work` takes, in milliseconds.
double Milliseconds(const std::function<void()>& work);

// The wall-clock time `work` takes, and the processor time of this process in it (the
// steadier measure on a machine shared with other work), in milliseconds.
struct Sample {
  double wallMs;
  double cpuMs;
};
Sample Measure(const std::function<void()>& work);

}  // namespace bench
