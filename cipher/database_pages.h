// A database file beneath the shim: its state, the transform of its pages by offset, and
// reading ahead for a key change.
#pragma once

#include <sqlite3.h>

#include <cstdint>

namespace cipher {

struct CipherKeyData;
struct JournalFile;
struct PageCipherState;

// One open main database file. Plain data: the shim zeroes it at open.
struct DatabaseFile {
  sqlite3_file* real;       // the base VFS's file
  const char* name;         // as opened: its journal finds it by this very pointer
  sqlite3* db;              // the owning connection, from SQLITE_FCNTL_PDB
  PageCipherState* state;   // the installed transform, or null when stored plain
  CipherKeyData* pendingKey;  // a key asked for, whose transform is built at first use
  int keyFailure;           // a key asked for could not be made: every I/O fails so
  bool keyGiven;            // named with a key= parameter; never takes main's key
  JournalFile* journal;     // its open journal, whose gathered bytes reach the disk first
  DatabaseFile* next;       // the shim's table of open database files
  DatabaseFile* previous;
  uint32_t filePageSize;    // from the engine's last whole-page transfer
  uint32_t headerPageSize;  // the page size page 1 declares, once seen plain
  bool gatherWrites;        // its own and its journal's writes are gathered (key change)
  bool readAhead;           // page reads fetch kReadAheadBytes, kept at aheadOffset
  unsigned char* ahead;
  int aheadBytes;
  sqlite3_int64 aheadOffset;
  DatabaseFile* fetcher;    // another handle of the file whose read-ahead serves too
  unsigned char* pending;   // stored bytes written in a row, not yet in the file:
  int pendingBytes;         // pendingBytes of them, for pendingOffset
  sqlite3_int64 pendingOffset;
};

// The file's page size as far as it is known (declared by page 1, else seen in a
// whole-page transfer), or 0.
inline uint32_t knownPageSize(const DatabaseFile* f) noexcept {
  return f->headerPageSize != 0 ? f->headerPageSize : f->filePageSize;
}

// Builds the transform of a key asked for, if it is not built yet. SQLITE_OK; the code
// of a key that could not be made; or SQLITE_IOERR_NOMEM, the key kept for another try.
// A file asked to be keyed is never read or written plain.
int ensureState(DatabaseFile* f) noexcept;

// Reads `amount` bytes at `offset` and decrypts them. Returns the base file's result
// (SQLITE_IOERR_SHORT_READ with the missing bytes zeroed, which stay zero), or
// SQLITE_IOERR_NOMEM when the keystream cannot be extended. A read of page 1 of a file
// that is still empty reads as a header declaring the system's page size, so that every
// file made through the shim gets it.
int databaseRead(DatabaseFile* f, void* buffer, int amount, sqlite3_int64 offset) noexcept;

// Encrypts `amount` bytes for `offset` and writes them. A keyed file keeps its page size:
// a page 1 whose plain header declares another size than the file's fails with
// SQLITE_IOERR_WRITE and nothing is written.
int databaseWrite(DatabaseFile* f, const void* data, int amount, sqlite3_int64 offset) noexcept;

// Writes the bytes gathered while gatherWrites is on. A failure keeps them gathered.
int flushDatabase(DatabaseFile* f) noexcept;

// Forgets what page 1 declared, for a file truncated to nothing.
void forgetHeader(DatabaseFile* f) noexcept;

// Reading ahead: for a file read in ascending page order that nothing else changes
// meanwhile (a key change), page reads fetch 64 KiB at a time and the next reads are
// served from what was fetched. Any other operation on the file drops it.
void setReadAhead(DatabaseFile* f, bool on) noexcept;
void dropReadAhead(DatabaseFile* f) noexcept;

// Frees what the file's record holds (its state, a key asked for, the read-ahead and
// gathering buffers). Gathered bytes are not written.
void releaseDatabase(DatabaseFile* f) noexcept;

}  // namespace cipher
