// The shim's file records and its table of open databases, for the units that key files
// and change keys. Not for other callers.
#pragma once

#include "cipher/database_pages.h"
#include "cipher/journal_records.h"

#include <sqlite3.h>

namespace cipher {

struct PageCipherState;

enum class FileKind { kDatabase, kJournal, kOther };

// What the engine's file handle holds under the shim: the base VFS's file is placed
// right after this record, and the record's tail is the state of the file's kind.
struct ShimFile {
  sqlite3_file file;   // first: its methods are the shim's
  sqlite3_file* real;  // the base VFS's file
  FileKind kind;
  union {
    DatabaseFile database;  // kDatabase
    JournalFile journal;    // kJournal
  };
};

// The database file of schema `schema` of `db`, when it was opened through a shim of
// this library; else null. Owned by the connection, valid while that database is open.
DatabaseFile* databaseFileOf(sqlite3* db, const char* schema) noexcept;

// Installs `state` (null: stored plain) on `f` and returns the state it replaces, which
// the caller frees.
PageCipherState* installState(DatabaseFile* f, PageCipherState* state) noexcept;

}  // namespace cipher
