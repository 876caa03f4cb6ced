// A rollback journal's page images, found by offset. The journal is a run of segments: a
// header at a sector boundary (plain: magic, record count, nonce, initial size, and in
// the first header the sector size S and page size P), then records of 4 + P + 4 bytes
// (page number, page image, checksum) from one sector after the header. A segment whose
// count is set ends after that many records, and the next header begins at the next
// sector boundary; a segment whose count is not set yet (zero, or -1 for writers that
// never sync) runs to the end. A record numbered 0 is none, and one numbered as the lock
// page is the super-journal's name: the rest of its segment is plain.
// So every byte's role follows from its offset and the headers, however the engine, or a
// layer above the shim, cuts its reads and writes. The headers are read back from the
// journal itself (the file, the gathered bytes and the transfer under way), and the
// segment last used is kept.
#include "cipher/journal_records.h"

#include "cipher/database_pages.h"
#include "cipher/page_cipher.h"
#include "cipher/stored_format.h"

#include <cstring>

namespace cipher {
namespace {

constexpr int kGatherBytes = 64 * 1024;
constexpr sqlite3_int64 kToTheEnd = -1;
constexpr sqlite3_int64 kNone = -1;
constexpr uint32_t kMinSectorSize = 32;
constexpr uint32_t kMaxSectorSize = 65536;
constexpr int kLayoutUnknown = -1;  // classify's result when no first header can be read

// The bytes of a transfer under way, which stand for the journal's own at their offsets.
struct Span {
  const unsigned char* bytes;
  sqlite3_int64 offset;
  sqlite3_int64 length;
};

// Copies what `span` holds of [offset, offset + n) into `out`; true when it held all.
bool copyFrom(const Span& span, sqlite3_int64 offset, unsigned char* out, uint32_t n) noexcept {
  const sqlite3_int64 from = offset > span.offset ? offset : span.offset;
  const sqlite3_int64 spanEnd = span.offset + span.length;
  const sqlite3_int64 to = offset + n < spanEnd ? offset + n : spanEnd;
  if (span.bytes == nullptr || from >= to) return false;
  std::memcpy(out + (from - offset), span.bytes + (from - span.offset), static_cast<size_t>(to - from));
  return from == offset && to == offset + n;
}

// The journal's bytes as they now stand: the file, the gathered bytes over it, and the
// transfer under way over both. Zero where nothing was written.
bool readBack(JournalFile* j, const Span& now, sqlite3_int64 offset, unsigned char* out,
              uint32_t n) noexcept {
  if (copyFrom(now, offset, out, n)) return true;
  const Span gathered{j->pending, j->pendingOffset, j->pendingBytes};
  if (!copyFrom(gathered, offset, out, n)) {
    const int rc = j->real->pMethods->xRead(j->real, out, static_cast<int>(n), offset);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return false;
    copyFrom(gathered, offset, out, n);
  }
  copyFrom(now, offset, out, n);
  return true;
}

uint32_t recordBytes(const JournalFile* j) noexcept {
  return kRecordPageNumberBytes + j->pageSize + kRecordChecksumBytes;
}

// The first header's sector and page size (a page size of 0, from older writers, means
// the database's own). False while they are unknown or out of range.
bool learnLayout(JournalFile* j, const Span& now) noexcept {
  if (j->layoutKnown) return true;
  unsigned char header[kJournalHeaderBytes];
  if (!readBack(j, now, 0, header, sizeof header)) return false;
  const uint32_t sector = readBig32(header + kJournalSectorSizeOffset);
  uint32_t page = readBig32(header + kJournalPageSizeOffset);
  if (page == 0 && j->database != nullptr) page = knownPageSize(j->database);
  if (!isPageSize(page) || sector < kMinSectorSize || sector > kMaxSectorSize ||
      (sector & (sector - 1)) != 0)
    return false;
  j->sectorSize = sector;
  j->pageSize = page;
  j->lockPage = lockPageNumber(page);
  j->layoutKnown = true;
  return true;
}

// Reads the header at `header` into the cache. False when none is there: neither the
// magic nor, before the journal is first synced, zeros in its place.
bool readSegment(JournalFile* j, const Span& now, sqlite3_int64 header) noexcept {
  unsigned char bytes[12];
  static constexpr unsigned char kUnsynced[8] = {};
  if (!readBack(j, now, header, bytes, sizeof bytes)) return false;
  if (std::memcmp(bytes, kJournalMagic, 8) == 0) {
    const uint32_t count = readBig32(bytes + kJournalRecordCountOffset);
    j->segmentRecords = count == 0xffffffffu ? kToTheEnd : sqlite3_int64{count};
  } else if (std::memcmp(bytes, kUnsynced, 8) == 0) {
    j->segmentRecords = kToTheEnd;
  } else {
    return false;
  }
  j->segmentHeader = header;
  j->segmentKnown = true;
  j->lastRecord = kNone;
  // The segment ends at the sector boundary after its records.
  const sqlite3_int64 last = header + j->sectorSize + j->segmentRecords * recordBytes(j);
  j->segmentEnd = j->segmentRecords == kToTheEnd
                      ? INT64_MAX : (last + j->sectorSize - 1) / j->sectorSize * j->sectorSize;
  return true;
}

// Makes the cached segment the one that holds `offset`. False when it lies beyond the
// last header, where nothing is a record.
bool findSegment(JournalFile* j, const Span& now, sqlite3_int64 offset) noexcept {
  if (j->segmentKnown && offset >= j->segmentHeader && offset < j->segmentEnd) return true;
  if ((!j->segmentKnown || offset < j->segmentHeader) && !readSegment(j, now, 0)) return false;
  while (offset >= j->segmentEnd) {
    j->segmentKnown = false;
    if (!readSegment(j, now, j->segmentEnd)) return false;
  }
  return true;
}

// The page number of the record at `record`.
bool recordNumber(JournalFile* j, const Span& now, sqlite3_int64 record, uint32_t* number) noexcept {
  if (j->numberRecord != record) {
    unsigned char bytes[4];
    if (!readBack(j, now, record, bytes, sizeof bytes)) return false;
    j->numberRecord = record;
    j->number = readBig32(bytes);
  }
  *number = j->number;
  return true;
}

// Keeps the correction of the record at `record`.
void keepCorrection(JournalFile* j, sqlite3_int64 record, uint32_t correction) noexcept {
  j->correctionRecord = record;
  j->correction = correction;
}

// What the record's stored checksum exceeds the plain one by: the checksum samples of
// the stored image less those of the plain image (the nonce cancels out). Known at once
// when a transfer held the whole image; else read back sample by sample.
bool recordCorrection(JournalFile* j, const Span& now, sqlite3_int64 record,
                      uint32_t* correction) noexcept {
  if (j->correctionRecord != record) {
    uint32_t sum = 0;
    for (int64_t i = static_cast<int64_t>(j->pageSize) - 200; i > 0; i -= 200) {
      unsigned char stored = 0;
      if (!readBack(j, now, record + kRecordPageNumberBytes + i, &stored, 1)) return false;
      unsigned char plain = stored;
      if (!decryptInPlace(j->database->state, &plain, 1, static_cast<uint64_t>(i), j->pageSize))
        return false;
      sum += static_cast<uint32_t>(stored) - plain;
    }
    keepCorrection(j, record, sum);
  }
  *correction = j->correction;
  return true;
}

enum class Role { kHeader, kPlain, kImage, kChecksum };

// Calls visit(role, offset, length, record, within) for each run of [offset, offset + n)
// that plays one role: a header's sector, a page image (within: its offset in the image),
// a checksum (within: its offset in the field), or other plain bytes. While this handle
// writes a segment, records beyond `runEnd` have not been written and are none. Returns SQLITE_OK, kLayoutUnknown,
// or an I/O error.
template <typename Visit>
int classify(JournalFile* j, const Span& now, sqlite3_int64 offset, sqlite3_int64 n,
             Visit visit) noexcept {
  const sqlite3_int64 end = offset + n;
  for (sqlite3_int64 at = offset; at < end;) {
    sqlite3_int64 next = end;
    Role role = Role::kPlain;
    sqlite3_int64 record = 0;
    uint32_t within = 0;
    if (at < kJournalHeaderBytes) {
      role = Role::kHeader;
      next = kJournalHeaderBytes;
    } else if (!j->layoutKnown && !learnLayout(j, now)) {
      return kLayoutUnknown;
    } else if (findSegment(j, now, at)) {
      const sqlite3_int64 records = j->segmentHeader + j->sectorSize;
      const sqlite3_int64 bytes = recordBytes(j);
      // Transfers mostly go on where the last one ended: the record is that one or the next.
      if (j->lastRecord >= records && at >= j->lastRecord && at < j->lastRecord + 2 * bytes)
        record = at < j->lastRecord + bytes ? j->lastRecord : j->lastRecord + bytes;
      else
        record = at < records ? records - bytes : records + (at - records) / bytes * bytes;
      const sqlite3_int64 image = record + kRecordPageNumberBytes;
      const sqlite3_int64 checksum = image + j->pageSize;
      const bool unwritten = j->segmentRecords == kToTheEnd && j->runHeader == j->segmentHeader &&
                             image > j->runEnd;
      uint32_t number = 0;
      if (at < records) {
        role = Role::kHeader;
        next = records;
      } else if ((j->segmentRecords != kToTheEnd && record >= j->segmentRecords * bytes + records) ||
                 unwritten) {
        next = j->segmentEnd;
      } else if (at < image) {
        j->lastRecord = record;
        next = image;
        if (at == record && end >= image) {  // the whole page number: keep it
          j->numberRecord = record;
          j->number = readBig32(now.bytes + (record - now.offset));
        }
      } else if (!recordNumber(j, now, record, &number)) {
        return SQLITE_IOERR_READ;
      } else if (number == j->lockPage) {
        next = j->segmentEnd;  // the super-journal's name, and nothing after it
      } else {
        j->lastRecord = record;
        next = at < checksum ? checksum : checksum + kRecordChecksumBytes;
        if (number != 0) {
          role = at < checksum ? Role::kImage : Role::kChecksum;
          within = static_cast<uint32_t>(at - (role == Role::kImage ? image : checksum));
        }
      }
    }
    if (next > end) next = end;
    const int rc = visit(role, at, static_cast<uint32_t>(next - at), record, within);
    if (rc != SQLITE_OK) return rc;
    at = next;
  }
  return SQLITE_OK;
}

void forgetLayout(JournalFile* j) noexcept {
  j->layoutKnown = false;
  j->segmentKnown = false;
  j->lastRecord = kNone;
  j->numberRecord = kNone;
  j->correctionRecord = kNone;
  j->checksumOffset = kNone;
}

// A write replaces bytes that the caches may have been read from.
void forgetOverwritten(JournalFile* j, sqlite3_int64 offset, sqlite3_int64 n) noexcept {
  const auto overlaps = [&](sqlite3_int64 from, sqlite3_int64 length) {
    return from != kNone && offset < from + length && from < offset + n;
  };
  if (overlaps(0, kJournalHeaderBytes)) forgetLayout(j);
  if (j->segmentKnown && offset < j->segmentHeader + 12) j->segmentKnown = false;
  if (overlaps(j->numberRecord, kRecordPageNumberBytes)) j->numberRecord = kNone;
  if (overlaps(j->correctionRecord, kRecordPageNumberBytes + j->pageSize)) j->correctionRecord = kNone;
}

// Extends the run of bytes this handle writes after a header: a write into a header's
// sector begins one, and a write that follows on (or overlaps) it extends it.
void extendRun(JournalFile* j, const Span& now) noexcept {
  if ((!j->layoutKnown && !learnLayout(j, now)) || !findSegment(j, now, now.offset) ||
      j->segmentRecords != kToTheEnd)
    return;
  const sqlite3_int64 end = now.offset + now.length;
  if (now.offset < j->segmentHeader + j->sectorSize) {
    j->runHeader = j->segmentHeader;
    j->runEnd = j->segmentHeader + j->sectorSize;
  } else if (j->runHeader != j->segmentHeader || now.offset > j->runEnd) {
    return;
  }
  if (end > j->runEnd) j->runEnd = end;
}

// The stored bytes of a checksum field that earlier writes began.
struct Earlier {
  sqlite3_int64 field;
  unsigned char bytes[4];
  unsigned mask;  // which of the four
};

// Takes the plain bytes of a checksum field that a write holds. Once the field is whole
// (in this write or over several), its stored value goes into `bytes` where the write
// holds it, and into `earlier` where earlier writes did.
int takeChecksum(JournalFile* j, const Span& now, unsigned char* bytes, sqlite3_int64 at,
                 uint32_t length, sqlite3_int64 record, uint32_t within, Earlier* earlier) noexcept {
  const sqlite3_int64 field = at - within;
  if (j->checksumOffset != field) {
    j->checksumOffset = field;
    j->checksumHave = 0;
  }
  for (uint32_t i = 0; i < length; ++i) {
    j->checksumPlain[within + i] = bytes[at - now.offset + i];
    j->checksumHave |= 1u << (within + i);
  }
  if (j->checksumHave != 0xf) return SQLITE_OK;
  j->checksumOffset = kNone;
  uint32_t correction = 0;
  if (!recordCorrection(j, now, record, &correction)) return SQLITE_IOERR_READ;
  unsigned char stored[4];
  writeBig32(stored, readBig32(j->checksumPlain) + correction);
  for (uint32_t i = 0; i < 4; ++i) {
    if (field + i >= now.offset && field + i < now.offset + now.length) {
      bytes[field + i - now.offset] = stored[i];
    } else {
      earlier->field = field;
      earlier->bytes[i] = stored[i];
      earlier->mask |= 1u << i;
    }
  }
  return SQLITE_OK;
}

// Encrypts the page images among `n` bytes bound for `offset` and stores their checksums
// as over the stored images (a record's image comes before its checksum). A page-sized
// write that is no record's image and no header would reach the file plain: it fails,
// and nothing of it is kept.
int transformWrite(JournalFile* j, unsigned char* bytes, sqlite3_int64 offset, sqlite3_int64 n) noexcept {
  const Span now{bytes, offset, n};
  PageCipherState* state = j->database->state;
  const sqlite3_int64 runHeader = j->runHeader;
  const sqlite3_int64 runEnd = j->runEnd;
  extendRun(j, now);
  bool placed = false;  // a page image or a header among the bytes
  Earlier earlier{};
  int rc = classify(j, now, offset, n, [&](Role role, sqlite3_int64 at, uint32_t length,
                                           sqlite3_int64 record, uint32_t within) {
    placed = placed || role == Role::kHeader || role == Role::kImage;
    if (role == Role::kChecksum)
      return takeChecksum(j, now, bytes, at, length, record, within, &earlier);
    if (role != Role::kImage) return SQLITE_OK;
    unsigned char* image = bytes + (at - offset);
    const bool whole = within == 0 && length == j->pageSize;
    const uint32_t plainSamples = whole ? checksumSamples(image, length) : 0;
    if (!encryptJournalImage(state, image, length, within, j->pageSize)) return SQLITE_IOERR_NOMEM;
    if (whole) keepCorrection(j, record, checksumSamples(image, length) - plainSamples);
    return SQLITE_OK;
  });
  if (!placed && (rc == SQLITE_OK || rc == kLayoutUnknown) && offset + n > kJournalHeaderBytes) {
    const uint32_t pageSize = rc == kLayoutUnknown ? knownPageSize(j->database) : j->pageSize;
    if (n == pageSize || (pageSize == 0 && isPageSize(static_cast<uint64_t>(n))))
      rc = SQLITE_IOERR_WRITE;
  }
  if (rc == kLayoutUnknown) rc = SQLITE_OK;
  // A checksum finished by this write and begun by earlier ones: their bytes are still
  // gathered, or already in the file.
  for (uint32_t i = 0; rc == SQLITE_OK && earlier.mask != 0 && i < 4; ++i) {
    if ((earlier.mask & (1u << i)) == 0) continue;
    const sqlite3_int64 at = earlier.field + i;
    if (j->pendingBytes > 0 && at >= j->pendingOffset && at < j->pendingOffset + j->pendingBytes)
      j->pending[at - j->pendingOffset] = earlier.bytes[i];
    else
      rc = j->real->pMethods->xWrite(j->real, &earlier.bytes[i], 1, at);
  }
  if (rc != SQLITE_OK) {
    // Nothing is written: the caches and the run may hold bytes that never will be.
    forgetLayout(j);
    j->runHeader = runHeader;
    j->runEnd = runEnd;
  }
  return rc;
}

// Gives the checksums among `n` stored bytes read at `offset` as over the plain images,
// and decrypts the images. A checksum's correction is taken while its image is still as
// stored.
int transformRead(JournalFile* j, unsigned char* bytes, sqlite3_int64 offset, sqlite3_int64 n) noexcept {
  const Span now{bytes, offset, n};
  PageCipherState* state = j->database->state;
  const int rc = classify(j, now, offset, n, [&](Role role, sqlite3_int64 at, uint32_t length,
                                                 sqlite3_int64 record, uint32_t within) {
    uint32_t correction = 0;
    if (role == Role::kImage) {
      unsigned char* image = bytes + (at - offset);
      const bool whole = within == 0 && length == j->pageSize;
      const uint32_t storedSamples = whole ? checksumSamples(image, length) : 0;
      const sqlite3_int64 checksum = record + kRecordPageNumberBytes + j->pageSize;
      if (!whole && checksum < offset + n && !recordCorrection(j, now, record, &correction))
        return SQLITE_IOERR_READ;
      if (!decryptInPlace(state, image, length, within, j->pageSize)) return SQLITE_IOERR_NOMEM;
      if (whole) keepCorrection(j, record, storedSamples - checksumSamples(image, length));
      return SQLITE_OK;
    }
    if (role != Role::kChecksum) return SQLITE_OK;
    unsigned char field[4];
    if (!readBack(j, now, at - within, field, sizeof field) ||
        !recordCorrection(j, now, record, &correction))
      return SQLITE_IOERR_READ;
    writeBig32(field, readBig32(field) - correction);
    std::memcpy(bytes + (at - offset), field + within, length);
    return SQLITE_OK;
  });
  return rc == kLayoutUnknown ? SQLITE_OK : rc;
}

bool keyed(const JournalFile* j) noexcept {
  return j->database != nullptr && readsKeyed(j->database->state);
}

}  // namespace

void openJournal(JournalFile* j, sqlite3_file* real, DatabaseFile* database) noexcept {
  std::memset(j, 0, sizeof *j);
  j->real = real;
  j->database = database;
  j->runHeader = kNone;
  forgetLayout(j);
}

int journalRead(JournalFile* j, void* buffer, int amount, sqlite3_int64 offset) noexcept {
  int rc = flushJournal(j);
  if (rc != SQLITE_OK) return rc;
  rc = j->real->pMethods->xRead(j->real, buffer, amount, offset);
  if ((rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) || !keyed(j)) return rc;
  sqlite3_int64 present = amount;  // bytes beyond the end stay zero
  if (rc == SQLITE_IOERR_SHORT_READ) {
    sqlite3_int64 size = 0;
    if (j->real->pMethods->xFileSize(j->real, &size) != SQLITE_OK) return SQLITE_IOERR_READ;
    present = size <= offset ? 0 : (size - offset < amount ? size - offset : amount);
  }
  const int transformed = transformRead(j, static_cast<unsigned char*>(buffer), offset, present);
  return transformed != SQLITE_OK ? transformed : rc;
}

int journalWrite(JournalFile* j, const void* data, int amount, sqlite3_int64 offset) noexcept {
  const bool follows = j->pendingBytes > 0 && offset == j->pendingOffset + j->pendingBytes &&
                       j->pendingBytes + amount <= kGatherBytes;
  if (j->pendingBytes > 0 && !follows) {
    const int rc = flushJournal(j);
    if (rc != SQLITE_OK) return rc;
  }
  forgetOverwritten(j, offset, amount);
  const bool transform = keyed(j);
  if (j->pending == nullptr && amount <= kGatherBytes)
    j->pending = static_cast<unsigned char*>(sqlite3_malloc(kGatherBytes));
  const bool gather = j->pending != nullptr && amount <= kGatherBytes;
  if (!gather && !transform) return j->real->pMethods->xWrite(j->real, data, amount, offset);
  auto* work = gather ? j->pending + j->pendingBytes
                      : static_cast<unsigned char*>(sqlite3_malloc(amount));
  if (work == nullptr) return SQLITE_IOERR_NOMEM;
  std::memcpy(work, data, static_cast<size_t>(amount));
  int rc = transform ? transformWrite(j, work, offset, amount) : SQLITE_OK;
  if (rc == SQLITE_OK && gather) {
    if (j->pendingBytes == 0) j->pendingOffset = offset;
    j->pendingBytes += amount;
  } else if (rc == SQLITE_OK) {
    rc = j->real->pMethods->xWrite(j->real, work, amount, offset);
  }
  if (!gather) sqlite3_free(work);
  return rc;
}

int flushJournal(JournalFile* j) noexcept {
  if (j == nullptr || j->pendingBytes == 0) return SQLITE_OK;
  const int rc = j->real->pMethods->xWrite(j->real, j->pending, j->pendingBytes, j->pendingOffset);
  if (rc == SQLITE_OK) j->pendingBytes = 0;
  return rc;
}

int truncateJournal(JournalFile* j, sqlite3_int64 size) noexcept {
  const int rc = flushJournal(j);
  if (rc != SQLITE_OK) return rc;
  forgetLayout(j);
  if (j->runHeader != kNone && j->runHeader >= size) j->runHeader = kNone;
  if (j->runEnd > size) j->runEnd = size;
  return j->real->pMethods->xTruncate(j->real, size);
}

void releaseJournal(JournalFile* j) noexcept {
  sqlite3_free(j->pending);
  j->pending = nullptr;
  j->pendingBytes = 0;
}

}  // namespace cipher
