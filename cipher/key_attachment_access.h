// What the key change needs of the shim beyond keying: the stored bytes of a database
// file, and the transform installed on it. Not for other callers: these bypass the
// checks that keying makes.
#pragma once

struct sqlite3;
struct sqlite3_file;

namespace cipher {

struct PageCipherState;

// The file beneath the shim of database `schema` of `db` in *stored (null when the
// database was not opened through the shim): its reads and writes see the bytes as
// stored, with no transform; owned by the connection and valid while that database stays
// open. Its transform in *state (null: stored plain), built first when the database's key
// has not been used yet. When the database's record could not be looked up or its
// transform not built, both are null and the failure is reported on the connection (out
// of memory: SQLITE_NOMEM; else SQLITE_ERROR): the database is then neither plain nor
// keyed to the caller, who must stop.
int findStoredDatabase(sqlite3* db, const char* schema, sqlite3_file** stored,
                       PageCipherState** state) noexcept;

// Installs `state` (null: stored plain from now on) as the transform of database
// `schema` of `db`, and hands the state it replaces (or null) to the caller in
// *previous. False, with nothing changed, when the database was not opened through the
// shim. Connection's thread only.
bool exchangePageCipher(sqlite3* db, const char* schema, PageCipherState* state,
                        PageCipherState** previous) noexcept;

// The connection's messages when the cryptographic service cannot be acquired, when the
// database was not opened through the shim, when memory runs out, and when the service
// refuses to make a key of a key text.
extern const char kProviderUnavailableMessage[];
extern const char kNotThroughShimMessage[];
extern const char kOutOfMemoryMessage[];
extern const char kKeyRefusedMessage[];

// Sets the connection's error code to SQLITE_ERROR and its message to `message`.
void setConnectionError(sqlite3* db, const char* message) noexcept;

// Turns reading ahead on or off for database `schema` of `db`: its page reads then fetch
// 64 KiB at a time, and the next reads are served from what was fetched until the handle
// writes, truncates or changes its lock. Only for a file that no other handle changes
// while it is on. False when the database was not opened through the shim.
bool setReadAhead(sqlite3* db, const char* schema, bool on) noexcept;

// Lets database `schema` of `reader` serve its page reads also from what the same
// database of `fetcher` (null: none any more), a handle of the same file reading ahead,
// has fetched: a key change reads every page through both, the second right after the
// first. A write through `reader` into what was fetched drops it. Only while nothing
// else changes the file, and never past the fetcher's close. False when either database
// was not opened through the shim.
bool shareReadAhead(sqlite3* reader, sqlite3* fetcher, const char* schema) noexcept;

// Turns gathering of writes on or off for database `schema` of `db`: while on, writes
// that follow one another, to its journal and to the database file itself, wait in a
// 64 KiB buffer per file and reach the file together: a journal's before any other
// operation on the journal or any change to the database, the database's before any
// other operation on the database. A failed write then shows at that later call. Only
// for a connection that alone writes the file and handles such failures itself (a key
// change). Turning it off writes what was gathered. False when the database was not
// opened through the shim, or (turning off) when writing the gathered bytes fails.
bool setWriteGathering(sqlite3* db, const char* schema, bool on) noexcept;

}  // namespace cipher
