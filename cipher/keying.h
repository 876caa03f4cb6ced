// Between the shim and keying: how keying finds a database file's record, and what the
// shim asks of keying while it opens and controls database files.
#pragma once

namespace cipher {

struct DatabaseFile;

// The file control by which keying asks a database file for its record: the shim answers
// it with its DatabaseFile in a DatabaseFile** argument, and any other file layer knows it
// not (SQLITE_NOTFOUND). A layer stacked above the shim passes it down.
constexpr int kDatabaseFileControl = 0x4e560001;

// Keys `f` with the key text of its name's key= parameter, when it has one. A key that
// cannot be made leaves the file plain, as a failed keying leaves it.
void keyFromName(DatabaseFile* f, const char* name) noexcept;

// Called once the engine has told `f` its connection: an attached database without a
// key of its own reads with the main database's key. When main's file cannot be asked
// for its record (a layer above failing the file control), `f` refuses its I/O.
void inheritMainKey(DatabaseFile* f) noexcept;

// SQLITE_FCNTL_PRAGMA, at prepare time: the pragma "key" keys the main database, and WAL
// and temporary files on disk are refused for keyed connections. SQLITE_NOTFOUND for
// every other pragma.
int databasePragma(DatabaseFile* f, char** arguments) noexcept;

}  // namespace cipher
