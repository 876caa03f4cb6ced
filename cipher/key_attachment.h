// Binds the page cipher to the engine: a VFS shim over the default VFS that stores
// every page of a keyed database, and the page images in its rollback journal,
// encrypted. The on-disk format is described atop stored_format.h.
#pragma once

struct sqlite3;
struct sqlite3_vfs;

namespace cipher {

struct PageCipherState;

// The name under which this copy of the library registered its page-encryption VFS.
// Registers it on the first call (never as the process default); it is unregistered
// when the library is unloaded. Connections that are to be keyed must open their
// database with this VFS (sqlite3_open_v2's zVfs argument, or a vfs= URI parameter).
// The shim refuses to open temporary files (temp databases, statement journals, WAL):
// keyed connections keep them in memory, which setDatabaseKey arranges.
const char* cipherVfsName() noexcept;

// Keys the main database of `db` with the key text (`length` bytes, no terminator).
// Call it right after opening and before the first statement. An absent key text or a
// length of 0 keys nothing and returns SQLITE_OK. Gives new files 1024-byte pages and
// keeps temporary files in memory. Returns SQLITE_OK, or SQLITE_ERROR (SQLITE_NOMEM
// when memory runs out) with the connection's message set ("Cryptographic provider not
// available"; "out of memory"; the main database was not opened through the shim; the
// engine's message when the database's file could not be asked whether it is). A
// key text whose key cannot be made leaves the database refusing every read and write
// until a keying succeeds: a file asked to be keyed is never read or written plain. A
// wrong key is noticed only by the first statement that reads the file, which fails
// with SQLITE_NOTADB.
int setDatabaseKey(sqlite3* db, const void* keyText, int length) noexcept;

// As setDatabaseKey for database `databaseIndex` of the connection (0 main, 2 and up
// attached). Without a key text an attached database gets a copy of the main key.
// A key installed earlier on that database is replaced.
int attachPageCipher(sqlite3* db, int databaseIndex, const void* keyText, int length) noexcept;

// The cipher state installed on database `databaseIndex` of `db`, or null when it is
// stored plain (or not opened through the shim). The connection owns the state; it
// stays valid until that database is closed or keyed again. Connection's thread only.
PageCipherState* pageCipherOf(sqlite3* db, int databaseIndex) noexcept;

// Registers another instance of the shim, under `name`, over `base` instead of the
// default VFS; tests place a recording file layer beneath the shim with it. Returns the
// registered VFS, or null. Unregister and free it with releaseCipherVfs once no
// connection uses it.
sqlite3_vfs* makeCipherVfs(const char* name, sqlite3_vfs* base) noexcept;
void releaseCipherVfs(sqlite3_vfs* vfs) noexcept;

}  // namespace cipher
