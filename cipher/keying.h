// What the shim asks of keying while it opens and controls database files.
#pragma once

namespace cipher {

struct DatabaseFile;

// Keys `f` with the key text of its name's key= parameter, when it has one. A key that
// cannot be made leaves the file plain, as a failed keying leaves it.
void keyFromName(DatabaseFile* f, const char* name) noexcept;

// Called once the engine has told `f` its connection: an attached database without a
// key of its own reads with the main database's key.
void inheritMainKey(DatabaseFile* f) noexcept;

// SQLITE_FCNTL_PRAGMA, at prepare time: the pragma "key" keys the main database, and WAL
// and temporary files on disk are refused for keyed connections. SQLITE_NOTFOUND for
// every other pragma.
int databasePragma(DatabaseFile* f, char** arguments) noexcept;

}  // namespace cipher
