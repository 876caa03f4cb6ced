// Binds the page cipher to the engine: a VFS shim over the default VFS that stores
// every page of a keyed database, and the page images in its rollback journal,
// encrypted. The on-disk format is described atop key_attachment.cpp.
#pragma once

struct sqlite3;

namespace cipher {

// The name under which this copy of the library registered its page-encryption VFS.
// Registers it on the first call (never as the process default); it is unregistered
// when the library is unloaded. Connections that are to be keyed must open their
// database with this VFS (sqlite3_open_v2's zVfs argument, or a vfs= URI parameter).
const char* cipherVfsName();

// Keys the main database of `db` with the key text (`length` bytes, no terminator).
// Call it right after opening and before the first statement. An absent key text or a
// length of 0 keys nothing and returns SQLITE_OK. Gives new files 1024-byte pages and
// keeps temporary files in memory. Returns SQLITE_OK, or SQLITE_ERROR with the
// connection's message set ("Cryptographic provider not available"; the main database
// was not opened through the shim). A wrong key is noticed only by the first statement
// that reads the file, which fails with SQLITE_NOTADB.
int setDatabaseKey(sqlite3* db, const void* keyText, int length);

// As setDatabaseKey for database `databaseIndex` of the connection (0 main, 2 and up
// attached). Without a key text an attached database gets a copy of the main key.
int attachPageCipher(sqlite3* db, int databaseIndex, const void* keyText, int length);

}  // namespace cipher
