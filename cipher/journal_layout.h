// A rollback journal's layout: which of its bytes are headers, page numbers, page images
// and checksums, by offset alone, from the headers the journal holds.
#pragma once

#include <sqlite3.h>

#include <cstdint>

namespace cipher {

// Bytes that stand at an offset of the journal.
struct Span {
  const unsigned char* bytes;
  sqlite3_int64 offset;
  sqlite3_int64 length;
};

// The journal's bytes as they now stand: the file, the bytes gathered for it over the
// file, and the transfer under way over both.
struct JournalBytes {
  sqlite3_file* file;
  Span gathered;
  Span now;
};

// Reads `n` bytes at `offset`, zero where nothing was written. False on an I/O error.
bool readJournal(const JournalBytes& journal, sqlite3_int64 offset, unsigned char* out,
                 uint32_t n) noexcept;

// What is known of one journal's layout. Plain data; resetLayout makes it ready.
struct JournalLayout {
  // The first header's sector and page size, and the super-journal record's page number.
  bool known;
  uint32_t sectorSize;
  uint32_t pageSize;
  uint32_t lockPage;
  // The segment (a header and the records after it) last looked up.
  bool segmentKnown;
  sqlite3_int64 segmentHeader;
  sqlite3_int64 segmentRecords;  // records in the segment, or -1: up to the journal's end
  sqlite3_int64 segmentEnd;      // where the next header would begin
  sqlite3_int64 lastRecord;      // the record last looked up in it, or -1
  sqlite3_int64 superRecord;     // where its super-journal record begins, or -1
  // Of the segment this handle writes: its header, and the end of the bytes written in a
  // row from there. A record whose page number lies beyond has not been written.
  sqlite3_int64 runHeader;
  sqlite3_int64 runEnd;
  // The page number of one record, as last seen.
  sqlite3_int64 numberRecord;  // the record's offset, or -1
  uint32_t number;
};

enum class Role { kHeader, kSuperJournal, kPlain, kImage, kChecksum };

// A run of journal bytes that play one role, up to `end`: a header's sector, the
// super-journal record (its page number, the name and their trailer), a record's page
// image or checksum (of the record at `record`; `within` is the run's offset in the image
// or the checksum field), or other plain bytes.
struct Piece {
  Role role;
  sqlite3_int64 end;
  sqlite3_int64 record;
  uint32_t within;
};

// pieceAt's result while the first header is missing or out of range.
constexpr int kLayoutUnknown = -1;

// Makes `layout` know nothing, and forgets the run too.
void resetLayout(JournalLayout* layout) noexcept;

// Forgets what was read from the journal's bytes: all of it, or what a write of `n`
// bytes at `offset` replaces.
void forgetLayout(JournalLayout* layout) noexcept;
void forgetOverwritten(JournalLayout* layout, sqlite3_int64 offset, sqlite3_int64 n) noexcept;

// Notes the write under way (journal.now): a write into a header's sector begins a run,
// and a write that follows on (or overlaps) the run extends it. Returns SQLITE_OK, or the
// I/O error of a journal read it needed.
int extendRun(JournalLayout* layout, const JournalBytes& journal, uint32_t databasePageSize) noexcept;

// The piece of a write of `n` bytes at `offset` that goes on exactly where the run ends
// and is one whole part of the record under way, or the page number of the next: the
// engine writes records so, and such a write is placed (and the run extended) without
// reading anything. False for any other write, which pieceAt places.
bool runPiece(JournalLayout* layout, sqlite3_int64 offset, sqlite3_int64 n,
              const unsigned char* bytes, Piece* piece) noexcept;

// The piece that begins at `at`, cut at `end`. A page size of 0 in the first header (from
// older writers) stands for `databasePageSize`. Returns SQLITE_OK, kLayoutUnknown, or an
// I/O error when the journal's own bytes cannot be read to tell.
int pieceAt(JournalLayout* layout, const JournalBytes& journal, sqlite3_int64 at,
            sqlite3_int64 end, uint32_t databasePageSize, Piece* piece) noexcept;

}  // namespace cipher
