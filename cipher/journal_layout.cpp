// A rollback journal is a run of segments: a header at a sector boundary (plain: magic,
// record count, nonce, initial size, and in the first header the sector size S and page
// size P), then records of 4 + P + 4 bytes (page number, page image, checksum) from one
// sector after the header. A segment whose count is set ends after that many records,
// and the next header begins at the next sector boundary; a segment whose count is not
// set yet (zeros in place of the magic before the first sync, or -1 from writers that
// never sync) runs to the end. A record numbered 0 is none, and one numbered as the lock
// page is the super-journal's name: the rest of its segment is plain.
// So every byte's role follows from its offset and the headers, however the engine, or a
// layer above the shim, cuts its reads and writes. The sizes are read as the engine reads
// them: only the first header's count, and a size out of range makes nothing a record.
#include "cipher/journal_layout.h"

#include "cipher/stored_format.h"

#include <cstring>

namespace cipher {
namespace {

constexpr sqlite3_int64 kToTheEnd = -1;
constexpr sqlite3_int64 kNone = -1;
constexpr uint32_t kMinSectorSize = 32;
constexpr uint32_t kMaxSectorSize = 65536;
constexpr uint32_t kSegmentHeaderBytes = 12;  // the magic and the record count
constexpr int kNoHeader = -2;                 // no segment header where one could begin

// Copies what `span` holds of [offset, offset + n) into `out`; true when it held all.
bool copyFrom(const Span& span, sqlite3_int64 offset, unsigned char* out, uint32_t n) noexcept {
  const sqlite3_int64 from = offset > span.offset ? offset : span.offset;
  const sqlite3_int64 spanEnd = span.offset + span.length;
  const sqlite3_int64 to = offset + n < spanEnd ? offset + n : spanEnd;
  if (span.bytes == nullptr || from >= to) return false;
  std::memcpy(out + (from - offset), span.bytes + (from - span.offset), static_cast<size_t>(to - from));
  return from == offset && to == offset + n;
}

sqlite3_int64 recordBytes(const JournalLayout* l) noexcept {
  return kRecordPageNumberBytes + l->pageSize + kRecordChecksumBytes;
}

// Learns the first header's sector and page size: SQLITE_OK, kLayoutUnknown while they
// are missing or out of range, or an I/O error.
int learnLayout(JournalLayout* l, const JournalBytes& journal, uint32_t databasePageSize) noexcept {
  if (l->known) return SQLITE_OK;
  unsigned char header[kJournalHeaderBytes];
  if (!readJournal(journal, 0, header, sizeof header)) return SQLITE_IOERR_READ;
  const uint32_t sector = readBig32(header + kJournalSectorSizeOffset);
  uint32_t page = readBig32(header + kJournalPageSizeOffset);
  if (page == 0) page = databasePageSize;
  if (!isPageSize(page) || sector < kMinSectorSize || sector > kMaxSectorSize ||
      (sector & (sector - 1)) != 0)
    return kLayoutUnknown;
  l->sectorSize = sector;
  l->pageSize = page;
  l->lockPage = lockPageNumber(page);
  l->known = true;
  return SQLITE_OK;
}

// Reads the header at `header` into the cache: SQLITE_OK, kNoHeader when none is there
// (neither the magic nor, before the journal is first synced, zeros in its place), or an
// I/O error.
int readSegment(JournalLayout* l, const JournalBytes& journal, sqlite3_int64 header) noexcept {
  unsigned char bytes[kSegmentHeaderBytes];
  static constexpr unsigned char kUnsynced[8] = {};
  if (!readJournal(journal, header, bytes, sizeof bytes)) return SQLITE_IOERR_READ;
  if (std::memcmp(bytes, kJournalMagic, 8) == 0) {
    const uint32_t count = readBig32(bytes + kJournalRecordCountOffset);
    l->segmentRecords = count == 0xffffffffu ? kToTheEnd : sqlite3_int64{count};
  } else if (std::memcmp(bytes, kUnsynced, 8) == 0) {
    l->segmentRecords = kToTheEnd;
  } else {
    return kNoHeader;
  }
  l->segmentHeader = header;
  l->segmentKnown = true;
  l->lastRecord = kNone;
  l->superRecord = kNone;
  // The segment ends at the sector boundary after its records.
  const sqlite3_int64 last = header + l->sectorSize + l->segmentRecords * recordBytes(l);
  l->segmentEnd = l->segmentRecords == kToTheEnd
                      ? INT64_MAX : (last + l->sectorSize - 1) / l->sectorSize * l->sectorSize;
  return SQLITE_OK;
}

// Makes the cached segment the one that holds `offset`: SQLITE_OK, kNoHeader when it lies
// beyond the last header (where nothing is a record), or an I/O error.
int findSegment(JournalLayout* l, const JournalBytes& journal, sqlite3_int64 offset) noexcept {
  if (l->segmentKnown && offset >= l->segmentHeader && offset < l->segmentEnd) return SQLITE_OK;
  if (!l->segmentKnown || offset < l->segmentHeader) {
    const int rc = readSegment(l, journal, 0);
    if (rc != SQLITE_OK) return rc;
  }
  while (offset >= l->segmentEnd) {
    l->segmentKnown = false;
    const int rc = readSegment(l, journal, l->segmentEnd);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// The page number of the record at `record`.
bool recordNumber(JournalLayout* l, const JournalBytes& journal, sqlite3_int64 record,
                  uint32_t* number) noexcept {
  if (l->numberRecord != record) {
    unsigned char bytes[kRecordPageNumberBytes];
    if (!readJournal(journal, record, bytes, sizeof bytes)) return false;
    l->numberRecord = record;
    l->number = readBig32(bytes);
  }
  *number = l->number;
  return true;
}

}  // namespace

bool readJournal(const JournalBytes& journal, sqlite3_int64 offset, unsigned char* out,
                 uint32_t n) noexcept {
  if (copyFrom(journal.now, offset, out, n)) return true;
  if (!copyFrom(journal.gathered, offset, out, n)) {
    const int rc = journal.file->pMethods->xRead(journal.file, out, static_cast<int>(n), offset);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return false;
    copyFrom(journal.gathered, offset, out, n);
  }
  copyFrom(journal.now, offset, out, n);
  return true;
}

void resetLayout(JournalLayout* l) noexcept {
  forgetLayout(l);
  l->runHeader = kNone;
  l->runEnd = 0;
}

void forgetLayout(JournalLayout* l) noexcept {
  l->known = false;
  l->segmentKnown = false;
  l->lastRecord = kNone;
  l->superRecord = kNone;
  l->numberRecord = kNone;
}

void forgetOverwritten(JournalLayout* l, sqlite3_int64 offset, sqlite3_int64 n) noexcept {
  if (offset < kJournalHeaderBytes) forgetLayout(l);
  if (l->segmentKnown && offset < l->segmentHeader + kSegmentHeaderBytes) l->segmentKnown = false;
  if (l->numberRecord != kNone && offset < l->numberRecord + kRecordPageNumberBytes &&
      l->numberRecord < offset + n)
    l->numberRecord = kNone;
}

int extendRun(JournalLayout* l, const JournalBytes& journal, uint32_t databasePageSize) noexcept {
  const Span& now = journal.now;
  // Mostly a write goes on where the run ends, inside its segment.
  if (l->segmentKnown && l->runHeader == l->segmentHeader && l->segmentRecords == kToTheEnd &&
      now.offset >= l->segmentHeader + l->sectorSize && now.offset <= l->runEnd) {
    if (now.offset + now.length > l->runEnd) l->runEnd = now.offset + now.length;
    return SQLITE_OK;
  }
  int rc = learnLayout(l, journal, databasePageSize);
  if (rc == SQLITE_OK) rc = findSegment(l, journal, now.offset);
  // A journal whose layout is not there yet leaves the run as it is; a read that failed
  // fails the write, since the same read a moment later might not.
  if (rc != SQLITE_OK) return (rc & 0xff) == SQLITE_IOERR ? rc : SQLITE_OK;
  if (l->segmentRecords != kToTheEnd) return SQLITE_OK;
  if (now.offset < l->segmentHeader + l->sectorSize) {
    l->runHeader = l->segmentHeader;
    l->runEnd = l->segmentHeader + l->sectorSize;
  } else if (l->runHeader != l->segmentHeader || now.offset > l->runEnd) {
    return SQLITE_OK;
  }
  if (now.offset + now.length > l->runEnd) l->runEnd = now.offset + now.length;
  return SQLITE_OK;
}

bool runPiece(JournalLayout* l, sqlite3_int64 offset, sqlite3_int64 n, const unsigned char* bytes,
              Piece* piece) noexcept {
  if (!l->known || !l->segmentKnown || l->segmentRecords != kToTheEnd ||
      l->runHeader != l->segmentHeader || offset != l->runEnd || l->superRecord != kNone ||
      l->lastRecord < l->segmentHeader + l->sectorSize)
    return false;
  const sqlite3_int64 record = l->lastRecord;
  const sqlite3_int64 image = record + kRecordPageNumberBytes;
  const sqlite3_int64 checksum = image + l->pageSize;
  if (offset == checksum + kRecordChecksumBytes && n == kRecordPageNumberBytes) {
    l->lastRecord = offset;
    l->numberRecord = offset;
    l->number = readBig32(bytes);
    *piece = Piece{Role::kPlain, offset + n, offset, 0};
    if (l->number == l->lockPage) {
      l->superRecord = offset;
      piece->role = Role::kSuperJournal;
    }
  } else if (l->numberRecord != record || l->number == 0 || l->number == l->lockPage) {
    return false;
  } else if (offset == image && n == l->pageSize) {
    *piece = Piece{Role::kImage, offset + n, record, 0};
  } else if (offset == checksum && n == kRecordChecksumBytes) {
    *piece = Piece{Role::kChecksum, offset + n, record, 0};
  } else {
    return false;
  }
  l->runEnd += n;
  return true;
}

int pieceAt(JournalLayout* l, const JournalBytes& journal, sqlite3_int64 at, sqlite3_int64 end,
            uint32_t databasePageSize, Piece* piece) noexcept {
  *piece = Piece{Role::kPlain, end, 0, 0};
  int rc = SQLITE_OK;
  if (at < kJournalHeaderBytes) {
    piece->role = Role::kHeader;
    piece->end = kJournalHeaderBytes;
  } else if ((rc = learnLayout(l, journal, databasePageSize)) != SQLITE_OK) {
    return rc;
  } else if ((rc = findSegment(l, journal, at)) == kNoHeader) {
    // Beyond the last header nothing is a record.
  } else if (rc != SQLITE_OK) {
    return rc;
  } else if (l->superRecord != kNone && at >= l->superRecord) {
    piece->role = Role::kSuperJournal;  // the name and its trailer: nothing after is a record
    piece->end = l->segmentEnd;
  } else {
    const sqlite3_int64 records = l->segmentHeader + l->sectorSize;
    const sqlite3_int64 bytes = recordBytes(l);
    // Transfers mostly go on where the last one ended: the record is that one or the next.
    sqlite3_int64 record = 0;
    if (l->lastRecord >= records && at >= l->lastRecord && at < l->lastRecord + 2 * bytes)
      record = at < l->lastRecord + bytes ? l->lastRecord : l->lastRecord + bytes;
    else
      record = at < records ? records - bytes : records + (at - records) / bytes * bytes;
    const sqlite3_int64 image = record + kRecordPageNumberBytes;
    const sqlite3_int64 checksum = image + l->pageSize;
    const bool unwritten =
        l->segmentRecords == kToTheEnd && l->runHeader == l->segmentHeader && image > l->runEnd;
    uint32_t number = 0;
    if (at < records) {
      piece->role = Role::kHeader;
      piece->end = records;
    } else if ((l->segmentRecords != kToTheEnd && record >= records + l->segmentRecords * bytes) ||
               unwritten) {
      piece->end = l->segmentEnd;
    } else if (at < image) {
      l->lastRecord = record;
      piece->end = image;
      if (at == record && end >= image && journal.now.offset <= at &&
          image <= journal.now.offset + journal.now.length) {  // the whole page number: keep it
        l->numberRecord = record;
        l->number = readBig32(journal.now.bytes + (record - journal.now.offset));
      }
    } else if (!recordNumber(l, journal, record, &number)) {
      return SQLITE_IOERR_READ;
    } else if (number == l->lockPage) {
      l->superRecord = record;
      piece->role = Role::kSuperJournal;
      piece->end = l->segmentEnd;
    } else {
      l->lastRecord = record;
      piece->end = at < checksum ? checksum : checksum + kRecordChecksumBytes;
      piece->record = record;
      if (number != 0) {
        piece->role = at < checksum ? Role::kImage : Role::kChecksum;
        piece->within = static_cast<uint32_t>(at - (at < checksum ? image : checksum));
      }
    }
  }
  if (piece->end > end) piece->end = end;
  return SQLITE_OK;
}

}  // namespace cipher
