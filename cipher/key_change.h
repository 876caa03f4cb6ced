// Re-encryption of a connection's main database under a new key.
#pragma once

#include <cstdint>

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

// Told how far a key change has got: `done` of the database's `total` pages (its page
// count) are rewritten. Called on the connection's thread from within the change, which
// holds the database's write lock meanwhile: it must not use the connection, must not
// throw, and should return quickly.
using KeyChangeProgress = void (*)(void* context, int64_t done, int64_t total);

// changeDatabaseKey, calling `progress` (unless null) with `context` after each batch of
// pages rewritten: `done` grows from call to call, and the last call of a change that
// succeeds has `done` equal to `total`. A database without pages, and a change that
// fails before its first batch, call it not at all.
int changeDatabaseKey(sqlite3* db, const void* keyText, int length, KeyChangeProgress progress,
                      void* context) noexcept;

}  // namespace cipher
