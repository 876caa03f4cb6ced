// Re-encryption of a connection's main database under a new key.
#pragma once

struct sqlite3;

namespace cipher {

// Re-encrypts the main database of `db` under the key of `keyText` (`length` bytes), in
// one write transaction of the engine: every page is read under the old key and written
// under the new one, and the rollback journal holds the old form, so a crash at any point
// leaves, once the journal is played back, the file as it was or wholly under the new
// key. The lock page is never read or written. An absent or empty key text turns an
// encrypted database plain and removes its transform; a key text turns a plain database
// encrypted; a plain database with no key text is left alone and nothing is written.
// Writes nothing beside the database but its journal, and needs no memory that grows
// with the file (the main database's page cache is 8 MiB during the change, then set
// back). The connection must have no transaction or statement open on the main
// database, and the database must have been opened through the shim.
// Returns SQLITE_OK; having changed nothing, SQLITE_ERROR with the message
// "Cryptographic provider not available" (or, when the provider cannot make the key of
// the key text, a message saying so) or SQLITE_NOMEM when memory for the new key runs
// out: a key text whose key cannot be made never turns the file plain; or the result
// code of the engine step that failed, with the file and the keys as they were.
// Connection's thread only.
int changeDatabaseKey(sqlite3* db, const void* keyText, int length) noexcept;

}  // namespace cipher
