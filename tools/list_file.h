// norvane-list's way into a database file: a list, opened through the store's keyed
// open, or a plain SQLite file on its way into or out of one. Every failure ends the
// command with an exit status and a message naming the file; the store's DatabaseError
// is turned into one here, at the tool's edge.
#pragma once

#include <string>
#include <utility>

#include "store/database_connection.h"
#include "store/statement.h"

struct sqlite3;

namespace tools {

// The name that begins every message of the tool.
inline constexpr char kListProgram[] = "norvane-list";

// Ends the command with an exit status and a message; RunListTool prints it.
struct Failure {
  int status;
  std::string message;
};

[[noreturn]] inline void Fail(int status, std::string message) {
  throw Failure{status, std::move(message)};
}

// The exit status for an engine result: kExitDataFile for results that say the file
// itself is wrong, kExitFailure for the moment or the system (busy, read-only, full).
int StatusOfResult(int result);

class ListFile {
 public:
  // The first three open a list through the page-encryption layer under a key; the
  // plain ones open an unencrypted SQLite file through the engine's own layer. Reading
  // modes open read-only; kWrite needs the file to exist.
  enum class Mode { kCreate, kWrite, kRead, kReadPlain, kCreatePlain };

  // Opens `path` and reads page 1: a key that does not fit, a plain database where a
  // list is expected (or the other way round), a file that is none at all, or one whose
  // journal must be played back first, fail here, before anything is written. Such a
  // file that a writing mode cannot open for writing fails as a refused write
  // (kExitFailure), since playing the journal back writes the file.
  ListFile(const std::string& path, Mode mode, const std::string& key);

  ListFile(const ListFile&) = delete;
  ListFile& operator=(const ListFile&) = delete;

  // For the engine's operations on the whole file (key change, backup, changed rows).
  sqlite3* handle() const { return connection_.handle(); }
  const std::string& path() const { return path_; }

  // Runs statements of fixed text, which never hold outside text.
  void execute(const char* sql);

  // A statement of this file; a failure to compile ends the command.
  store::Statement compile(const char* sql);

  // Steps `statement` (one of this file's) once: true at a row, false when done; a
  // failure ends the command.
  bool step(store::Statement& statement);

  // Makes sure the file holds table WebSites; with `exactly`, as the library creates it.
  void requireTable(bool exactly);

  // Ends the command: "<path>: <what> (<the engine's explanation>)".
  [[noreturn]] void fail(int result, const std::string& what) const;
  [[noreturn]] void fail(int status, int result, const std::string& what) const;

 private:
  void probe(bool plain, bool writes);

  std::string path_;
  store::DatabaseConnection connection_;  // closing rolls back what a failed command left open
};

// The table's definition as the engine keeps it in sqlite_master (it rewrites the
// leading words of the creating statement).
std::string StoredDefinition();

}  // namespace tools
