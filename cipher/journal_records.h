// A rollback journal beneath the shim: its page images and their checksums, transformed
// where its layout places them, and the gathering of its writes.
#pragma once

#include "cipher/journal_layout.h"

#include <sqlite3.h>

#include <cstdint>

namespace cipher {

struct DatabaseFile;

// One open rollback journal. Plain data: the shim zeroes it at open. The fields after
// `database` are the unit's own.
struct JournalFile {
  sqlite3_file* real;      // the base VFS's file
  DatabaseFile* database;  // its database, whose state and page size it uses; may be null

  JournalLayout layout;    // which of its bytes are what

  // The checksum correction of one record, as last seen.
  sqlite3_int64 correctionRecord;  // offset of the record, or -1
  uint32_t correction;

  // A checksum written in pieces: its offset, the plain bytes so far and which they are.
  sqlite3_int64 checksumOffset;  // or -1
  unsigned char checksumPlain[4];
  unsigned checksumHave;

  // Bytes appended in a row, not yet written to the file: `pendingBytes` at pendingOffset.
  unsigned char* pending;
  int pendingBytes;
  sqlite3_int64 pendingOffset;
};

// Makes a zeroed record ready for use over `real`.
void openJournal(JournalFile* j, sqlite3_file* real, DatabaseFile* database) noexcept;

// Reads `amount` stored bytes at `offset` (gathered bytes are written first) and, when the
// database reads under a key, decrypts the page images among them and gives their
// checksums as over the plain images. Returns the base file's result, or an I/O error.
int journalRead(JournalFile* j, void* buffer, int amount, sqlite3_int64 offset) noexcept;

// Takes `amount` bytes for `offset`. When the database reads under a key, the page images
// among them are encrypted under the read key and their checksums corrected to the stored
// bytes; a page-sized write that cannot be placed in a record fails (SQLITE_IOERR_WRITE)
// rather than reach the file plain. Bytes appended right after earlier ones are gathered
// (up to 64 KiB) and written later, in order; anything else is written now.
int journalWrite(JournalFile* j, const void* data, int amount, sqlite3_int64 offset) noexcept;

// Writes the gathered bytes. A failure keeps them gathered, so the file never has a gap.
int flushJournal(JournalFile* j) noexcept;

// Cuts the file to `size` (gathered bytes first) and forgets what lay beyond.
int truncateJournal(JournalFile* j, sqlite3_int64 size) noexcept;

// Frees the gathering buffer; gathered bytes are not written.
void releaseJournal(JournalFile* j) noexcept;

}  // namespace cipher
