// A rollback journal's page images and checksums, transformed by offset (the layout unit
// says which bytes are which), and its writes gathered before they reach the file.
#include "cipher/journal_records.h"

#include "cipher/database_pages.h"
#include "cipher/journal_layout.h"
#include "cipher/page_cipher.h"
#include "cipher/stored_format.h"

#include <cstring>

namespace cipher {
namespace {

constexpr int kGatherBytes = 64 * 1024;
constexpr sqlite3_int64 kNone = -1;

// The journal's bytes as they stand while `now` is under way.
JournalBytes bytesOf(const JournalFile* j, const Span& now) noexcept {
  return JournalBytes{j->real, Span{j->pending, j->pendingOffset, j->pendingBytes}, now};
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
    const uint32_t pageSize = j->layout.pageSize;
    for (int64_t i = static_cast<int64_t>(pageSize) - 200; i > 0; i -= 200) {
      unsigned char stored = 0;
      if (!readJournal(bytesOf(j, now), record + kRecordPageNumberBytes + i, &stored, 1))
        return false;
      unsigned char plain = stored;
      if (!decryptInPlace(j->database->state, &plain, 1, static_cast<uint64_t>(i), pageSize))
        return false;
      sum += static_cast<uint32_t>(stored) - plain;
    }
    keepCorrection(j, record, sum);
  }
  *correction = j->correction;
  return true;
}

// Calls visit(piece, at, length) for each piece of [offset, offset + n), in order.
template <typename Visit>
int forEachPiece(JournalFile* j, const Span& now, Visit visit) noexcept {
  const JournalBytes journal = bytesOf(j, now);
  const uint32_t databasePageSize = knownPageSize(j->database);
  const sqlite3_int64 end = now.offset + now.length;
  Piece piece{};
  for (sqlite3_int64 at = now.offset; at < end; at = piece.end) {
    int rc = pieceAt(&j->layout, journal, at, end, databasePageSize, &piece);
    if (rc == SQLITE_OK) rc = visit(piece, at, static_cast<uint32_t>(piece.end - at));
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// Forgets everything read from the journal's bytes.
void forgetAll(JournalFile* j) noexcept {
  forgetLayout(&j->layout);
  j->correctionRecord = kNone;
  j->checksumOffset = kNone;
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
  const sqlite3_int64 runHeader = j->layout.runHeader;
  const sqlite3_int64 runEnd = j->layout.runEnd;
  bool placed = false;  // a page image or a header among the bytes
  Earlier earlier{};
  const auto visit = [&](const Piece& piece, sqlite3_int64 at, uint32_t length) {
    placed = placed || piece.role == Role::kHeader || piece.role == Role::kImage ||
             piece.role == Role::kSuperJournal;
    if (piece.role == Role::kChecksum)
      return takeChecksum(j, now, bytes, at, length, piece.record, piece.within, &earlier);
    if (piece.role != Role::kImage) return SQLITE_OK;
    unsigned char* image = bytes + (at - offset);
    const bool whole = piece.within == 0 && length == j->layout.pageSize;
    const uint32_t plainSamples = whole ? checksumSamples(image, length) : 0;
    if (!encryptJournalImage(state, image, length, piece.within, j->layout.pageSize))
      return SQLITE_IOERR_NOMEM;
    if (whole) keepCorrection(j, piece.record, checksumSamples(image, length) - plainSamples);
    return SQLITE_OK;
  };
  Piece piece{};
  int rc = SQLITE_OK;
  if (j->checksumOffset == kNone && runPiece(&j->layout, offset, n, bytes, &piece)) {
    rc = visit(piece, offset, static_cast<uint32_t>(n));
  } else {
    rc = extendRun(&j->layout, bytesOf(j, now), knownPageSize(j->database));
    if (rc == SQLITE_OK) rc = forEachPiece(j, now, visit);
  }
  if (!placed && (rc == SQLITE_OK || rc == kLayoutUnknown) && offset + n > kJournalHeaderBytes) {
    const uint32_t pageSize = rc == kLayoutUnknown ? knownPageSize(j->database) : j->layout.pageSize;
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
    j->layout.runHeader = runHeader;
    j->layout.runEnd = runEnd;
    forgetAll(j);
  }
  return rc;
}

// Gives the checksums among `n` stored bytes read at `offset` as over the plain images,
// and decrypts the images. A checksum's correction is taken while its image is still as
// stored.
int transformRead(JournalFile* j, unsigned char* bytes, sqlite3_int64 offset, sqlite3_int64 n) noexcept {
  const Span now{bytes, offset, n};
  PageCipherState* state = j->database->state;
  const int rc = forEachPiece(j, now, [&](const Piece& piece, sqlite3_int64 at, uint32_t length) {
    const uint32_t pageSize = j->layout.pageSize;
    uint32_t correction = 0;
    if (piece.role == Role::kImage) {
      unsigned char* image = bytes + (at - offset);
      const bool whole = piece.within == 0 && length == pageSize;
      const uint32_t storedSamples = whole ? checksumSamples(image, length) : 0;
      const sqlite3_int64 checksum = piece.record + kRecordPageNumberBytes + pageSize;
      if (!whole && checksum < offset + n && !recordCorrection(j, now, piece.record, &correction))
        return SQLITE_IOERR_READ;
      if (!decryptInPlace(state, image, length, piece.within, pageSize)) return SQLITE_IOERR_NOMEM;
      if (whole) keepCorrection(j, piece.record, storedSamples - checksumSamples(image, length));
      return SQLITE_OK;
    }
    if (piece.role != Role::kChecksum) return SQLITE_OK;
    unsigned char field[4];
    if (!readJournal(bytesOf(j, now), at - piece.within, field, sizeof field) ||
        !recordCorrection(j, now, piece.record, &correction))
      return SQLITE_IOERR_READ;
    writeBig32(field, readBig32(field) - correction);
    std::memcpy(bytes + (at - offset), field + piece.within, length);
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
  resetLayout(&j->layout);
  forgetAll(j);
}

int journalRead(JournalFile* j, void* buffer, int amount, sqlite3_int64 offset) noexcept {
  int rc = j->database != nullptr ? ensureState(j->database) : SQLITE_OK;
  if (rc == SQLITE_OK) rc = flushJournal(j);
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
  if (j->database != nullptr) {
    const int ready = ensureState(j->database);
    if (ready != SQLITE_OK) return ready;
  }
  const bool gathering = j->database != nullptr && j->database->gatherWrites;
  const bool follows = gathering && j->pendingBytes > 0 &&
                       offset == j->pendingOffset + j->pendingBytes &&
                       j->pendingBytes + amount <= kGatherBytes;
  if (j->pendingBytes > 0 && !follows) {
    const int rc = flushJournal(j);
    if (rc != SQLITE_OK) return rc;
  }
  forgetOverwritten(&j->layout, offset, amount);
  if (j->correctionRecord != kNone && j->correctionRecord < offset + amount &&
      offset < j->correctionRecord + kRecordPageNumberBytes + j->layout.pageSize)
    j->correctionRecord = kNone;
  const bool transform = keyed(j);
  if (!gathering && !transform) return j->real->pMethods->xWrite(j->real, data, amount, offset);
  // The bytes are transformed in the gathering buffer (also when they go straight on).
  if (j->pending == nullptr && amount <= kGatherBytes)
    j->pending = static_cast<unsigned char*>(sqlite3_malloc(kGatherBytes));
  const bool buffered = j->pending != nullptr && amount <= kGatherBytes;
  auto* work = buffered ? j->pending + j->pendingBytes
                        : static_cast<unsigned char*>(sqlite3_malloc(amount));
  if (work == nullptr) return SQLITE_IOERR_NOMEM;
  std::memcpy(work, data, static_cast<size_t>(amount));
  int rc = transform ? transformWrite(j, work, offset, amount) : SQLITE_OK;
  if (rc == SQLITE_OK && gathering && buffered) {
    if (j->pendingBytes == 0) j->pendingOffset = offset;
    j->pendingBytes += amount;
  } else if (rc == SQLITE_OK) {
    rc = j->real->pMethods->xWrite(j->real, work, amount, offset);
  }
  if (!buffered) sqlite3_free(work);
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
  forgetAll(j);
  JournalLayout& l = j->layout;
  if (l.runHeader >= size) l.runHeader = kNone;
  if (l.runEnd > size) l.runEnd = size;
  return j->real->pMethods->xTruncate(j->real, size);
}

void releaseJournal(JournalFile* j) noexcept {
  sqlite3_free(j->pending);
  j->pending = nullptr;
  j->pendingBytes = 0;
}

}  // namespace cipher
