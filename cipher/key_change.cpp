// Re-encrypts a database through the engine's backup. The engine's public interface has
// no way to fetch and rewrite every page of a database in place, so the pages come from
// a copy: under a read lock the file's stored bytes are copied as they are into a
// temporary file beside it, and that copy, opened read-only under the old key, is backed
// up into the database while the database's transform reads and journals under the old
// key and writes under the new one. Memory stays at two page caches and one copy buffer
// whatever the file's size, and the copy holds only what the file itself holds.
// The copy goes stale when another connection commits between the read lock and the
// backup's write lock: the stored header, with its change counter, is compared once the
// write lock is held, and the copy is made again on a difference.
// On failure the old keys go back before the engine rolls back, so that the journal's
// pages are written back in the form they had.
#include "cipher/key_change.h"

#include "cipher/key_attachment.h"
#include "cipher/key_attachment_access.h"
#include "cipher/page_cipher.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace cipher {
namespace {

constexpr char kProviderUnavailable[] = "Cryptographic provider not available";
constexpr char kNotThroughShim[] = "database not opened through the page-encryption VFS";
constexpr sqlite3_int64 kLockByteOffset = 0x40000000;
constexpr int kCopyChunkBytes = 64 * 1024;  // the unix VFS writes at most 128 KiB at a time
constexpr int kHeaderBytes = 100;
constexpr int kAttempts = 10;
constexpr int kStale = -1;             // the copy no longer matches the file: copy again
constexpr int kSourceCachePages = 16;  // the backup reads each page of the copy once

// The file as the read lock saw it.
struct Snapshot {
  sqlite3_int64 size = 0;
  sqlite3_int64 pageSize = 0;
  sqlite3_int64 pageCount = 0;
  unsigned char header[kHeaderBytes] = {};
};

// One key change of the main database of `db`.
struct KeyChange {
  sqlite3* db;
  sqlite3_file* stored;   // the database file beneath the shim: bytes as stored
  sqlite3_vfs* vfs;       // the connection's VFS, the shim
  CipherKey newKey;       // the caller's until the transform takes it
  char* nameBuffer;       // the copy's name, with the zero bytes a VFS name carries
  const char* copyName;   // inside nameBuffer
};

// The single integer answer of `sql`, or -1.
sqlite3_int64 queryInteger(sqlite3* db, const char* sql) noexcept {
  sqlite3_stmt* statement = nullptr;
  sqlite3_int64 value = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    value = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  return value;
}

// A name beside the database that no other key change picks: the database's name, a
// suffix and 16 random hex digits. Laid out as the engine lays out the names it gives a
// VFS (four zero bytes before, zero bytes after), so the VFS may read parameters from it.
bool nameTheCopy(KeyChange& change) noexcept {
  const char* database = sqlite3_db_filename(change.db, "main");
  if (database == nullptr || database[0] == '\0') return false;
  unsigned char random[8];
  sqlite3_randomness(sizeof random, random);
  const size_t length = std::strlen(database) + 64;
  change.nameBuffer = static_cast<char*>(sqlite3_malloc64(length + 8));
  if (change.nameBuffer == nullptr) return false;
  std::memset(change.nameBuffer, 0, length + 8);
  char* name = change.nameBuffer + 4;
  std::snprintf(name, length, "%s-keychange-", database);
  for (unsigned char byte : random)
    std::snprintf(name + std::strlen(name), 3, "%02x", static_cast<unsigned>(byte));
  change.copyName = name;
  return true;
}

// Removes the copy if it is there (a copy that could not be made may not be).
void removeTheCopy(KeyChange& change) noexcept {
  change.vfs->xDelete(change.vfs, change.copyName, 0);
}

// Copies the stored bytes of the database into the copy, in chunks, skipping the lock
// page (the copy has a hole there, as the engine never reads it).
int copyStoredBytes(KeyChange& change, const Snapshot& snapshot) noexcept {
  auto* out = static_cast<sqlite3_file*>(sqlite3_malloc(change.vfs->szOsFile));
  auto* buffer = static_cast<unsigned char*>(sqlite3_malloc(kCopyChunkBytes));
  if (out == nullptr || buffer == nullptr) {
    sqlite3_free(out);
    sqlite3_free(buffer);
    return SQLITE_NOMEM;
  }
  std::memset(out, 0, static_cast<size_t>(change.vfs->szOsFile));
  // A side file of the engine's kind that the shim passes through untouched.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE |
                    SQLITE_OPEN_SUPER_JOURNAL;
  int rc = change.vfs->xOpen(change.vfs, change.copyName, out, flags, nullptr);
  const sqlite3_int64 lockEnd = kLockByteOffset + snapshot.pageSize;
  sqlite3_int64 offset = 0;
  while (rc == SQLITE_OK && offset < snapshot.size) {
    if (offset >= kLockByteOffset && offset < lockEnd) {
      offset = lockEnd;
      continue;
    }
    sqlite3_int64 amount = snapshot.size - offset;
    if (amount > kCopyChunkBytes) amount = kCopyChunkBytes;
    if (offset < kLockByteOffset && offset + amount > kLockByteOffset)
      amount = kLockByteOffset - offset;
    rc = change.stored->pMethods->xRead(change.stored, buffer, static_cast<int>(amount), offset);
    if (rc == SQLITE_OK)
      rc = out->pMethods->xWrite(out, buffer, static_cast<int>(amount), offset);
    offset += amount;
  }
  if (rc == SQLITE_OK) {
    sqlite3_int64 copied = 0;
    rc = out->pMethods->xFileSize(out, &copied);
    if (rc == SQLITE_OK && copied != snapshot.size)
      rc = out->pMethods->xTruncate(out, snapshot.size);  // a file that ends at the lock page
  }
  if (out->pMethods != nullptr) out->pMethods->xClose(out);
  sqlite3_free(out);
  sqlite3_free(buffer);
  return rc;
}

// Under a read lock of the main database: what the file holds, and a copy of its stored
// bytes unless it has no pages.
int snapshotAndCopy(KeyChange& change, Snapshot* snapshot) noexcept {
  int rc = sqlite3_exec(change.db, "BEGIN", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  // Any statement on the main database takes the read lock, kept until the end.
  rc = sqlite3_exec(change.db, "SELECT count(*) FROM main.sqlite_schema", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    snapshot->pageSize = queryInteger(change.db, "PRAGMA main.page_size");
    snapshot->pageCount = queryInteger(change.db, "PRAGMA main.page_count");
    if (snapshot->pageSize <= 0 || snapshot->pageCount < 0) rc = SQLITE_ERROR;
  }
  if (rc == SQLITE_OK) rc = change.stored->pMethods->xFileSize(change.stored, &snapshot->size);
  if (rc == SQLITE_OK && snapshot->pageCount > 0) {
    rc = change.stored->pMethods->xRead(change.stored, snapshot->header, kHeaderBytes, 0);
    if (rc == SQLITE_OK) rc = copyStoredBytes(change, *snapshot);
  }
  const int end = sqlite3_exec(change.db, rc == SQLITE_OK ? "COMMIT" : "ROLLBACK", nullptr,
                               nullptr, nullptr);
  return rc != SQLITE_OK ? rc : end;
}

// Whether the database file still holds what the snapshot saw: same size and the same
// header, change counter included. Called under the write lock.
bool storedFileUnchanged(const KeyChange& change, const Snapshot& snapshot) noexcept {
  sqlite3_int64 size = 0;
  unsigned char header[kHeaderBytes];
  return change.stored->pMethods->xFileSize(change.stored, &size) == SQLITE_OK &&
         size == snapshot.size &&
         change.stored->pMethods->xRead(change.stored, header, kHeaderBytes, 0) == SQLITE_OK &&
         std::memcmp(header, snapshot.header, kHeaderBytes) == 0;
}

// The changing state: pages read and journalled under the old key (none when the file is
// plain), written under the new one (none to store them plain).
int beginChanging(KeyChange& change, sqlite3_int64 pageSize) noexcept {
  PageCipherState* state = pageCipherOf(change.db, 0);
  if (state == nullptr) {
    state = makePageCipherState(change.newKey, static_cast<uint32_t>(pageSize), nullptr);
    if (state == nullptr) return SQLITE_NOMEM;
    state->readKey = nullptr;
    PageCipherState* previous = nullptr;
    if (!exchangePageCipher(change.db, "main", state, &previous)) {
      state->writeKey = nullptr;  // still the caller's
      freePageCipherState(state);
      return SQLITE_ERROR;
    }
  } else {
    state->writeKey = change.newKey;
  }
  change.newKey = nullptr;
  return SQLITE_OK;
}

// Leaves the changing state: under the new key when the change was committed, else
// under the old one. A state with no key left is removed: the file is plain.
void endChanging(KeyChange& change, bool committed) noexcept {
  PageCipherState* state = pageCipherOf(change.db, 0);
  if (state == nullptr) return;
  if (committed) {
    if (state->readKey != state->writeKey) releaseCipherKey(state->readKey);
    state->readKey = state->writeKey;
  } else {
    if (state->writeKey != state->readKey) releaseCipherKey(state->writeKey);
    state->writeKey = state->readKey;
  }
  if (state->readKey == nullptr) {
    PageCipherState* previous = nullptr;
    if (exchangePageCipher(change.db, "main", nullptr, &previous)) freePageCipherState(previous);
  }
}

// A database without pages has nothing to re-encrypt: under the write lock, only the
// keys change.
int changeKeysOfEmptyDatabase(KeyChange& change, const Snapshot& snapshot) noexcept {
  int rc = sqlite3_exec(change.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  sqlite3_int64 size = -1;
  rc = change.stored->pMethods->xFileSize(change.stored, &size);
  if (rc == SQLITE_OK && size != 0) rc = kStale;
  bool changing = false;
  if (rc == SQLITE_OK) {
    rc = beginChanging(change, snapshot.pageSize);
    changing = rc == SQLITE_OK;
  }
  // The commit stores the new database's first page, under the new key.
  if (rc == SQLITE_OK) rc = sqlite3_exec(change.db, "COMMIT", nullptr, nullptr, nullptr);
  if (changing) endChanging(change, rc == SQLITE_OK);
  if (rc != SQLITE_OK) sqlite3_exec(change.db, "ROLLBACK", nullptr, nullptr, nullptr);
  return rc;
}

// Installs on `source` a transform that reads with `readKey` (the old key of the file
// the copy was taken from).
int keySource(sqlite3* source, CipherKey readKey, sqlite3_int64 pageSize) noexcept {
  if (readKey == nullptr) return SQLITE_OK;
  CipherKey key = duplicateCipherKey(readKey);
  PageCipherState* state = makePageCipherState(key, static_cast<uint32_t>(pageSize), nullptr);
  if (state == nullptr) {
    releaseCipherKey(key);
    return SQLITE_NOMEM;
  }
  PageCipherState* previous = nullptr;
  if (!exchangePageCipher(source, "main", state, &previous)) {
    freePageCipherState(state);
    return SQLITE_ERROR;
  }
  freePageCipherState(previous);
  return SQLITE_OK;
}

// Backs the copy up into the database within one write transaction. kStale when the
// database changed after the copy was taken; nothing is written then.
int backUpFromCopy(KeyChange& change, const Snapshot& snapshot) noexcept {
  sqlite3* source = nullptr;
  int rc = sqlite3_open_v2(change.copyName, &source, SQLITE_OPEN_READONLY, change.vfs->zName);
  if (rc == SQLITE_OK) {
    PageCipherState* state = pageCipherOf(change.db, 0);
    rc = keySource(source, state == nullptr ? nullptr : state->readKey, snapshot.pageSize);
  }
  if (rc == SQLITE_OK) {
    char pragma[64];
    std::snprintf(pragma, sizeof pragma, "PRAGMA cache_size=%d", kSourceCachePages);
    rc = sqlite3_exec(source, pragma, nullptr, nullptr, nullptr);
  }
  sqlite3_backup* backup = nullptr;
  if (rc == SQLITE_OK) {
    backup = sqlite3_backup_init(change.db, "main", source, "main");
    if (backup == nullptr) rc = sqlite3_errcode(change.db);
  }
  if (backup != nullptr) {
    // No pages yet: this only opens the write transaction and takes the write lock.
    rc = sqlite3_backup_step(backup, 0);
    if (rc == SQLITE_OK && !storedFileUnchanged(change, snapshot)) rc = kStale;
    bool changing = false;
    if (rc == SQLITE_OK) {
      rc = beginChanging(change, snapshot.pageSize);
      changing = rc == SQLITE_OK;
    }
    if (rc == SQLITE_OK) rc = sqlite3_backup_step(backup, -1);
    if (rc == SQLITE_DONE) {
      rc = sqlite3_backup_finish(backup);
      endChanging(change, rc == SQLITE_OK);
    } else {
      if (rc == SQLITE_OK) rc = SQLITE_ERROR;  // the backup stopped short of the end
      // Old keys first: the rollback writes the journal's pages back through them.
      if (changing) endChanging(change, false);
      sqlite3_backup_finish(backup);
    }
  }
  sqlite3_close(source);
  return rc;
}

int runKeyChange(KeyChange& change) noexcept {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Snapshot snapshot;
    int rc = snapshotAndCopy(change, &snapshot);
    if (rc == SQLITE_OK) {
      rc = snapshot.pageCount == 0 ? changeKeysOfEmptyDatabase(change, snapshot)
                                   : backUpFromCopy(change, snapshot);
    }
    removeTheCopy(change);
    if (rc != kStale) return rc;
  }
  return SQLITE_BUSY;
}

// After a failure the journal may still be hot (a write that failed during the commit
// leaves it for the next reader): a read of the schema plays it back now, under the
// restored old key, so the file is as it was when the call returns. The failure's message
// is kept.
void playBackAfterFailure(sqlite3* db) noexcept {
  char* message = sqlite3_mprintf("%s", sqlite3_errmsg(db));
  if (sqlite3_get_autocommit(db) != 0 &&
      sqlite3_exec(db, "SELECT count(*) FROM main.sqlite_schema", nullptr, nullptr, nullptr) ==
          SQLITE_OK &&
      message != nullptr)
    setCipherError(db, message);
  sqlite3_free(message);
}

}  // namespace

int changeDatabaseKey(sqlite3* db, const void* keyText, int length) noexcept {
  CipherKey newKey = nullptr;
  if (deriveCipherKey(keyText, length, &newKey) == KeyDerivation::kProviderUnavailable) {
    setCipherError(db, kProviderUnavailable);
    return SQLITE_ERROR;
  }
  PageCipherState* state = pageCipherOf(db, 0);
  if (state != nullptr && state->readKey == nullptr && state->writeKey == nullptr) state = nullptr;
  if (state == nullptr && newKey == nullptr) return SQLITE_OK;  // plain stays plain
  KeyChange change{db, underlyingFileOf(db, "main"), nullptr, newKey, nullptr, nullptr};
  if (change.stored == nullptr ||
      sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &change.vfs) != SQLITE_OK ||
      change.vfs == nullptr) {
    releaseCipherKey(newKey);
    setCipherError(db, kNotThroughShim);
    return SQLITE_ERROR;
  }
  int rc = SQLITE_OK;
  // A keyed connection keeps its temporary files in memory, where the shim wants them.
  if (newKey != nullptr)
    rc = sqlite3_exec(db, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = nameTheCopy(change) ? runKeyChange(change) : SQLITE_NOMEM;
  releaseCipherKey(change.newKey);  // still held when the change never began
  sqlite3_free(change.nameBuffer);
  if (rc != SQLITE_OK) playBackAfterFailure(db);
  return rc;
}

}  // namespace cipher
