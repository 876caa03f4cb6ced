// A database file's pages. The byte at offset o is stored XORed with keystream byte
// o mod P, P the file's page size, so the transform follows the offset alone; P is what
// page 1 declares once it has been seen plain, and before that the size of the engine's
// whole-page transfers.
#include "cipher/database_pages.h"

#include "cipher/page_cipher.h"
#include "cipher/stored_format.h"

#include <cstring>

namespace cipher {
namespace {

// Databases read ahead (while a key change runs) fetch this many bytes at a time, and
// gather at most this many bytes of writes that follow one another.
constexpr int kReadAheadBytes = 64 * 1024;
constexpr int kGatherBytes = 64 * 1024;

// A transfer of a whole page: n bytes at a multiple of n, n a page size.
bool isWholePage(int amount, sqlite3_int64 offset) noexcept {
  return amount > 0 && isPageSize(static_cast<uint64_t>(amount)) && offset % amount == 0;
}

int readThrough(DatabaseFile* f, void* buffer, int amount, sqlite3_int64 offset) noexcept {
  return f->real->pMethods->xRead(f->real, buffer, amount, offset);
}

// The stored bytes, from what was read ahead when that holds them.
// Whether what `f` read ahead holds `amount` bytes at `offset`.
bool holds(const DatabaseFile* f, int amount, sqlite3_int64 offset) noexcept {
  return f != nullptr && f->aheadBytes > 0 && offset >= f->aheadOffset &&
         offset + amount <= f->aheadOffset + f->aheadBytes;
}

// Points *stored at `amount` stored bytes at `offset` in what `f` or the file it shares
// with read ahead, fetching ahead first when neither holds them; null when the read is to
// go straight through instead.
int readAheadBytes(DatabaseFile* f, int amount, sqlite3_int64 offset,
                   const unsigned char** stored) noexcept {
  *stored = nullptr;
  const DatabaseFile* held = holds(f, amount, offset) ? f
                            : holds(f->fetcher, amount, offset) ? f->fetcher : nullptr;
  if (held != nullptr) {
    *stored = held->ahead + (offset - held->aheadOffset);
    return SQLITE_OK;
  }
  // Only page reads fetch ahead; the engine's small reads inside page 1 go straight through.
  if (!isWholePage(amount, offset) || amount > kReadAheadBytes / 2) return SQLITE_OK;
  f->aheadBytes = 0;
  if (f->ahead == nullptr) f->ahead = static_cast<unsigned char*>(sqlite3_malloc(kReadAheadBytes));
  if (f->ahead == nullptr) return SQLITE_OK;
  // A fetch stops short of the lock page, which is never read (other systems lock its
  // bytes outright, and a read across them fails there).
  const auto lockOffset = static_cast<sqlite3_int64>(lockByteOffset());
  const int wanted = offset < lockOffset && lockOffset - offset < kReadAheadBytes
                         ? static_cast<int>(lockOffset - offset) : kReadAheadBytes;
  if (wanted < amount) return SQLITE_OK;
  int rc = readThrough(f, f->ahead, wanted, offset);
  int fetched = wanted;
  if (rc == SQLITE_IOERR_SHORT_READ) {
    // Near the end of the file: keep what exists.
    sqlite3_int64 size = 0;
    rc = f->real->pMethods->xFileSize(f->real, &size);
    fetched = rc != SQLITE_OK || size <= offset ? 0
              : static_cast<int>(size - offset < wanted ? size - offset : wanted);
    if (fetched < amount) return SQLITE_OK;
  }
  if (rc != SQLITE_OK) return rc;
  f->aheadOffset = offset;
  f->aheadBytes = fetched;
  *stored = f->ahead;
  return SQLITE_OK;
}

// The place in the gathering buffer for `amount` bytes at `offset`, flushing what was
// gathered first when they do not follow it; null when they are not to be gathered (or
// the buffer cannot be had), with *rc set when a flush failed. The bytes count as
// gathered once `keep` is called.
unsigned char* gatherSlot(DatabaseFile* f, int amount, sqlite3_int64 offset, int* rc) noexcept {
  *rc = SQLITE_OK;
  if (f->pendingBytes > 0 &&
      (!f->gatherWrites || offset != f->pendingOffset + f->pendingBytes ||
       f->pendingBytes + amount > kGatherBytes)) {
    *rc = flushDatabase(f);
    if (*rc != SQLITE_OK) return nullptr;
  }
  if (!f->gatherWrites || amount > kGatherBytes) return nullptr;
  if (f->pending == nullptr) f->pending = static_cast<unsigned char*>(sqlite3_malloc(kGatherBytes));
  if (f->pending == nullptr) return nullptr;
  if (f->pendingBytes == 0) f->pendingOffset = offset;
  return f->pending + f->pendingBytes;
}

void keep(DatabaseFile* f, int amount) noexcept { f->pendingBytes += amount; }

// Writes stored bytes, gathering them behind earlier ones that they follow while the
// file gathers its writes: a key change writes every page in ascending order, and one
// system call per page would cost more than the rest of its work.
int storeBytes(DatabaseFile* f, const void* image, int amount, sqlite3_int64 offset) noexcept {
  int rc = SQLITE_OK;
  unsigned char* slot = gatherSlot(f, amount, offset, &rc);
  if (rc != SQLITE_OK) return rc;
  if (slot == nullptr) return f->real->pMethods->xWrite(f->real, image, amount, offset);
  std::memcpy(slot, image, static_cast<size_t>(amount));
  keep(f, amount);
  return SQLITE_OK;
}

// The page size that the keystream of a transfer repeats with. Once page 1 has been seen
// plain it is the page size it declares, so the transform depends only on the offset,
// however a transfer is cut; before that, a whole-page transfer stands for itself (the
// engine's first read of a file is a probe of its default page size).
uint32_t keystreamPeriod(const DatabaseFile* f, bool whole, int amount) noexcept {
  if (f->headerPageSize != 0) return f->headerPageSize;
  if (whole) return static_cast<uint32_t>(amount);
  return f->filePageSize != 0 ? f->filePageSize : kMaxPageSize;
}

// The header read that opens a database: the engine takes the page size of a new file
// from it. An empty file reads as a header that declares the system's page size, so that
// every file made through the shim, attached ones included, gets it whether or not the
// pragma that would set it can be run first.
void declareNewFilePageSize(DatabaseFile* f, unsigned char* bytes, int amount) noexcept {
  sqlite3_int64 size = -1;
  if (amount < static_cast<int>(kDatabaseHeaderBytes) ||
      f->real->pMethods->xFileSize(f->real, &size) != SQLITE_OK || size != 0)
    return;
  bytes[16] = static_cast<unsigned char>(kNewFilePageSize >> 8);
  bytes[17] = static_cast<unsigned char>(kNewFilePageSize & 0xff);
}

// Decrypts what a read brought; `present` bytes of it exist in the file.
int decryptRead(DatabaseFile* f, unsigned char* bytes, int amount, int present,
                sqlite3_int64 offset, bool whole) noexcept {
  if (whole && offset == 0 && f->headerPageSize == 0 &&
      static_cast<uint32_t>(amount) > kNewFilePageSize) {
    // The engine's first read of a file probes page 1 at its default page size, before it
    // knows the file's own, and takes nothing from it but the header unless the header
    // declares that very size. So the header's page is decrypted, and the rest only then:
    // a key never computes more keystream than the file's pages use.
    const uint32_t head =
        static_cast<uint32_t>(present) < kNewFilePageSize ? static_cast<uint32_t>(present)
                                                          : kNewFilePageSize;
    if (!decryptInPlace(f->state, bytes, head, 0, kNewFilePageSize)) return SQLITE_IOERR_NOMEM;
    f->headerPageSize = declaredPageSize(bytes, head);
    if (f->headerPageSize == static_cast<uint32_t>(amount) &&
        !decryptInPlace(f->state, bytes + head, static_cast<uint32_t>(present) - head, head,
                        static_cast<uint32_t>(amount)))
      return SQLITE_IOERR_NOMEM;
    return SQLITE_OK;
  }
  if (!decryptInPlace(f->state, bytes, static_cast<uint32_t>(present),
                      static_cast<uint64_t>(offset), keystreamPeriod(f, whole, amount)))
    return SQLITE_IOERR_NOMEM;
  if (offset == 0 && f->headerPageSize == 0)
    f->headerPageSize = declaredPageSize(bytes, static_cast<size_t>(present));
  return SQLITE_OK;
}

}  // namespace

int ensureState(DatabaseFile* f) noexcept {
  if (f->keyFailure != SQLITE_OK) return f->keyFailure;
  if (f->pendingKey == nullptr) return SQLITE_OK;
  PageCipherState* state = makePageCipherState(
      f->pendingKey, f->filePageSize != 0 ? f->filePageSize : kNewFilePageSize, nullptr);
  if (state == nullptr) return SQLITE_IOERR_NOMEM;
  f->pendingKey = nullptr;  // the state holds it now
  freePageCipherState(f->state);
  f->state = state;
  return SQLITE_OK;
}

int databaseRead(DatabaseFile* f, void* buffer, int amount, sqlite3_int64 offset) noexcept {
  const int ready = ensureState(f);
  if (ready != SQLITE_OK) return ready;
  auto* bytes = static_cast<unsigned char*>(buffer);
  const bool whole = isWholePage(amount, offset);
  // The stored bytes, from what was read ahead when that holds them.
  const unsigned char* stored = nullptr;
  int rc = f->readAhead ? readAheadBytes(f, amount, offset, &stored) : SQLITE_OK;
  if (rc != SQLITE_OK) return rc;
  if (stored != nullptr && whole && offset != 0 && readsKeyed(f->state)) {
    // A page read ahead is decrypted on its way out of the read-ahead buffer.
    f->filePageSize = static_cast<uint32_t>(amount);
    return decryptCopy(f->state, bytes, stored, static_cast<uint32_t>(amount),
                       static_cast<uint64_t>(offset), keystreamPeriod(f, whole, amount))
               ? SQLITE_OK : SQLITE_IOERR_NOMEM;
  }
  if (stored != nullptr) std::memcpy(buffer, stored, static_cast<size_t>(amount));
  else rc = readThrough(f, buffer, amount, offset);
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
  if (whole) f->filePageSize = static_cast<uint32_t>(amount);
  if (readsKeyed(f->state)) {
    int present = amount;  // a short read decrypts only the bytes that exist; the fill stays 0
    if (rc == SQLITE_IOERR_SHORT_READ) {
      sqlite3_int64 size = 0;
      if (f->real->pMethods->xFileSize(f->real, &size) != SQLITE_OK) return SQLITE_IOERR_READ;
      present = size <= offset ? 0 : static_cast<int>(size - offset < amount ? size - offset : amount);
    }
    const int decrypted = decryptRead(f, bytes, amount, present, offset, whole);
    if (decrypted != SQLITE_OK) return decrypted;
  }
  if (f->db == nullptr && offset == 0 && rc == SQLITE_IOERR_SHORT_READ)
    declareNewFilePageSize(f, bytes, amount);
  return rc;
}

int databaseWrite(DatabaseFile* f, const void* data, int amount, sqlite3_int64 offset) noexcept {
  const int ready = ensureState(f);
  if (ready != SQLITE_OK) return ready;
  DatabaseFile* fetcher = f->fetcher;
  if (fetcher != nullptr && fetcher->aheadBytes > 0 && offset < fetcher->aheadOffset + fetcher->aheadBytes &&
      fetcher->aheadOffset < offset + amount)
    dropReadAhead(fetcher);
  const bool whole = isWholePage(amount, offset);
  if (whole) f->filePageSize = static_cast<uint32_t>(amount);
  if (!writesKeyed(f->state)) return storeBytes(f, data, amount, offset);
  const auto* plain = static_cast<const unsigned char*>(data);
  if (offset == 0) {
    // A keyed file keeps its page size: the engine would write a re-sized file through
    // transfers of the old size, which no transform keyed to the offset can follow.
    const uint32_t declared = declaredPageSize(plain, static_cast<size_t>(amount));
    if (declared != 0) {
      if (declared != static_cast<uint32_t>(amount) ||
          (f->headerPageSize != 0 && declared != f->headerPageSize))
        return SQLITE_IOERR_WRITE;
      f->headerPageSize = declared;
    }
  }
  const uint32_t period = keystreamPeriod(f, whole, amount);
  // The engine writes whole pages; anything else goes page by page all the same, each
  // piece encrypted by its offset.
  while (amount > 0) {
    const auto inPage = static_cast<uint32_t>(static_cast<uint64_t>(offset) % period);
    const int piece = static_cast<uint32_t>(amount) < period - inPage
                          ? amount : static_cast<int>(period - inPage);
    // Gathered bytes are encrypted straight into the gathering buffer.
    int rc = SQLITE_OK;
    unsigned char* slot = gatherSlot(f, piece, offset, &rc);
    if (rc != SQLITE_OK) return rc;
    if (slot != nullptr) {
      if (!encryptCopy(f->state, slot, plain, static_cast<uint32_t>(piece),
                       static_cast<uint64_t>(offset), period))
        return SQLITE_IOERR_NOMEM;
      keep(f, piece);
    } else {
      const void* image = encryptForFile(f->state, plain, static_cast<uint32_t>(piece),
                                         static_cast<uint64_t>(offset), period);
      if (image == nullptr) return SQLITE_IOERR_NOMEM;
      rc = f->real->pMethods->xWrite(f->real, image, piece, offset);
      if (rc != SQLITE_OK) return rc;
    }
    plain += piece;
    offset += piece;
    amount -= piece;
  }
  return SQLITE_OK;
}

int flushDatabase(DatabaseFile* f) noexcept {
  if (f == nullptr || f->pendingBytes == 0) return SQLITE_OK;
  const int rc = f->real->pMethods->xWrite(f->real, f->pending, f->pendingBytes, f->pendingOffset);
  if (rc == SQLITE_OK) f->pendingBytes = 0;
  return rc;
}

void forgetHeader(DatabaseFile* f) noexcept { f->headerPageSize = 0; }

void setReadAhead(DatabaseFile* f, bool on) noexcept {
  dropReadAhead(f);
  f->readAhead = on;
  if (!on) {
    f->fetcher = nullptr;
    sqlite3_free(f->ahead);
    f->ahead = nullptr;
  }
}

void dropReadAhead(DatabaseFile* f) noexcept { f->aheadBytes = 0; }

void releaseDatabase(DatabaseFile* f) noexcept {
  releaseCipherKey(f->pendingKey);
  f->pendingKey = nullptr;
  sqlite3_free(f->ahead);
  f->ahead = nullptr;
  sqlite3_free(f->pending);
  f->pending = nullptr;
  f->pendingBytes = 0;
  freePageCipherState(f->state);
  f->state = nullptr;
}

}  // namespace cipher
