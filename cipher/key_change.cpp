// Re-encrypts a database through the engine's backup. The engine's public interface has
// no way to fetch and rewrite every page of a database in place, so a second connection
// reads the file's pages under the old key and the backup copies them into the database,
// whose transform meanwhile reads and journals under the old key and writes under the
// new one. The reading connection takes no locks: it reads only while the backup holds
// the database's write lock, and page by page in ascending order, each page before the
// backup could have written it. Memory stays at two page caches whatever the file's size,
// and nothing but the journal is written beside the file.
// On failure the old keys go back before the engine rolls back, so that the journal's
// pages are written back in the form they had.
#include "cipher/key_change.h"

#include "cipher/key_attachment.h"
#include "cipher/key_attachment_access.h"
#include "cipher/page_cipher.h"

#include <sqlite3.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace cipher {
namespace {

constexpr int kAttempts = 10;
constexpr int kTryAgain = -1;  // nothing was written, and another try can succeed
constexpr int kSourceCachePages = 16;  // the backup reads each page once
// The database's page cache while its pages are rewritten, in KiB: a cache that fills
// up must sync the journal before it writes pages out, so a larger one saves syncs.
constexpr int kChangeCacheKiB = 12288;
// Pages are copied in batches of this many KiB, each written out whole before the next:
// inside the nine tenths of the cache that the engine lets changed pages fill before it
// makes room a page at a time (with one more sync of the journal each time).
constexpr int kBatchKiB = 9216;

// One key change of the main database of `db`.
struct KeyChange {
  sqlite3* db;
  sqlite3_file* stored;   // the database file beneath the shim: bytes as stored
  sqlite3_vfs* vfs;       // the connection's VFS, the shim
  CipherKey newKey;       // the caller's until the transform takes it
  sqlite3_int64 pageSize;
  PageCipherState* state;      // the database's transform; null while it is stored plain
  KeyChangeProgress progress;  // told after each batch; may be null
  void* progressContext;
};

// The single integer answer of `sql` in *value; false when there is none.
bool queryInteger(sqlite3* db, const char* sql, sqlite3_int64* value) noexcept {
  sqlite3_stmt* statement = nullptr;
  bool answered = false;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    *value = sqlite3_column_int64(statement, 0);
    answered = true;
  }
  sqlite3_finalize(statement);
  return answered;
}

// The changing state: pages read and journalled under the old key (none when the file is
// plain), written under the new one (none to store them plain).
int beginChanging(KeyChange& change) noexcept {
  if (change.state == nullptr) {
    PageCipherState* state =
        makePageCipherState(nullptr, static_cast<uint32_t>(change.pageSize), nullptr);
    if (state == nullptr) return SQLITE_NOMEM;
    PageCipherState* previous = nullptr;
    if (!exchangePageCipher(change.db, "main", state, &previous)) {
      freePageCipherState(state);
      return SQLITE_ERROR;
    }
    change.state = state;
  }
  beginKeyChange(change.state, change.newKey);
  change.newKey = nullptr;
  return SQLITE_OK;
}

// Leaves the changing state: under the new key when the change was committed, else
// under the old one. A state with no key left is removed: the file is plain.
void endChanging(KeyChange& change, bool committed) noexcept {
  if (change.state == nullptr || endKeyChange(change.state, committed)) return;
  PageCipherState* previous = nullptr;
  if (exchangePageCipher(change.db, "main", nullptr, &previous)) {
    freePageCipherState(previous);
    change.state = nullptr;
  }
}

// A database without pages has nothing to re-encrypt: under the write lock, only the
// keys change. kTryAgain when pages have appeared meanwhile.
int changeKeysOfEmptyDatabase(KeyChange& change) noexcept {
  int rc = sqlite3_exec(change.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  sqlite3_int64 size = -1;
  rc = change.stored->pMethods->xFileSize(change.stored, &size);
  if (rc == SQLITE_OK && size != 0) rc = kTryAgain;
  bool changing = false;
  if (rc == SQLITE_OK) {
    rc = beginChanging(change);
    changing = rc == SQLITE_OK;
  }
  // The commit stores the new database's first page, under the new key.
  if (rc == SQLITE_OK) rc = sqlite3_exec(change.db, "COMMIT", nullptr, nullptr, nullptr);
  if (changing) endChanging(change, rc == SQLITE_OK);
  if (rc != SQLITE_OK) sqlite3_exec(change.db, "ROLLBACK", nullptr, nullptr, nullptr);
  return rc;
}

// The URI of the database file for a second connection that takes no locks.
char* unlockedUri(sqlite3* db) noexcept {
  const char* path = sqlite3_db_filename(db, "main");
  if (path == nullptr || path[0] == '\0') return nullptr;
  const size_t length = std::strlen(path);
  auto* uri = static_cast<char*>(sqlite3_malloc64(length * 3 + 32));
  if (uri == nullptr) return nullptr;
  char* out = uri + std::snprintf(uri, 8, "file:");
  for (const char* in = path; *in != '\0'; ++in) {
    const auto byte = static_cast<unsigned char>(*in);
    if (std::isalnum(byte) != 0 || byte == '/' || byte == '.' || byte == '_' || byte == '-') {
      *out++ = static_cast<char>(byte);
    } else {
      std::snprintf(out, 4, "%%%02X", static_cast<unsigned>(byte));
      out += 3;
    }
  }
  std::snprintf(out, 16, "?nolock=1");
  return uri;
}

// A read-only connection to the database file that takes no locks and reads with
// `readKey` (the old key; none for a plain file). Null on failure, with *rc set.
sqlite3* openSource(const KeyChange& change, CipherKey readKey, int* rc) noexcept {
  char* uri = unlockedUri(change.db);
  if (uri == nullptr) {
    *rc = SQLITE_NOMEM;
    return nullptr;
  }
  sqlite3* source = nullptr;
  *rc = sqlite3_open_v2(uri, &source, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, change.vfs->zName);
  sqlite3_free(uri);
  if (*rc == SQLITE_OK && readKey != nullptr) {
    CipherKey key = duplicateCipherKey(readKey);
    PageCipherState* state =
        makePageCipherState(key, static_cast<uint32_t>(change.pageSize), nullptr);
    PageCipherState* previous = nullptr;
    if (state == nullptr) {
      releaseCipherKey(key);
      *rc = SQLITE_NOMEM;
    } else if (!exchangePageCipher(source, "main", state, &previous)) {
      freePageCipherState(state);
      *rc = SQLITE_ERROR;
    } else {
      freePageCipherState(previous);
    }
  }
  if (*rc == SQLITE_OK) {
    char pragma[64];
    std::snprintf(pragma, sizeof pragma, "PRAGMA cache_size=%d", kSourceCachePages);
    *rc = sqlite3_exec(source, pragma, nullptr, nullptr, nullptr);
  }
  if (*rc != SQLITE_OK) {
    sqlite3_close(source);
    return nullptr;
  }
  return source;
}

// Copies every page of the file onto itself through the backup, within one write
// transaction of the database. `*began` tells whether the keys were changed (and so
// whether any page may have been written).
int backUpOntoItself(KeyChange& change, bool* began) noexcept {
  int rc = SQLITE_OK;
  sqlite3* source =
      openSource(change, readsKeyed(change.state) ? change.state->readKey : nullptr, &rc);
  if (source == nullptr) return rc;
  sqlite3_backup* backup = sqlite3_backup_init(change.db, "main", source, "main");
  if (backup == nullptr) {
    rc = sqlite3_errcode(change.db);
    sqlite3_close(source);
    return rc == SQLITE_OK ? SQLITE_ERROR : rc;
  }
  // No pages yet: this takes the write lock. The source may have read page 1 before the
  // lock was held; its cache goes, and the next read checks the file's change counter.
  rc = sqlite3_backup_step(backup, 0);
  sqlite3_db_release_memory(source);
  // The reading connection keeps one read transaction from here to the end: each step of
  // the backup would otherwise begin one of its own, which checks page 1 again (it must
  // then still be unwritten; the engine keeps it in the cache until the commit today) and
  // looks for a hot journal while this change's own journal is being written.
  if (rc == SQLITE_OK)
    rc = sqlite3_exec(source, "BEGIN; PRAGMA main.schema_version", nullptr, nullptr, nullptr);
  // From here on nothing but this change touches the file, and it reads every page in
  // ascending order through both connections, each before writing it: they read ahead.
  if (rc == SQLITE_OK) {
    setReadAhead(source, "main", true);
    setReadAhead(change.db, "main", true);
    // The backup reads each page through the source and at once through the database,
    // which takes it from what the source fetched.
    shareReadAhead(change.db, source, "main");
    setWriteGathering(change.db, "main", true);
  }
  if (rc == SQLITE_OK) {
    rc = beginChanging(change);
    *began = rc == SQLITE_OK;
  }
  // Each batch is written out as one run of pages after one sync of the journal (when the
  // connection syncs at all), rather than page by page as the cache fills.
  const int batchPages = static_cast<int>(sqlite3_int64{kBatchKiB} * 1024 / change.pageSize);
  while (rc == SQLITE_OK) {
    rc = sqlite3_backup_step(backup, batchPages > 0 ? batchPages : 1);
    if (rc == SQLITE_OK) rc = sqlite3_db_cacheflush(change.db);
    if ((rc == SQLITE_OK || rc == SQLITE_DONE) && change.progress != nullptr) {
      const sqlite3_int64 total = sqlite3_backup_pagecount(backup);
      change.progress(change.progressContext, total - sqlite3_backup_remaining(backup), total);
    }
  }
  if (rc == SQLITE_DONE) {
    rc = sqlite3_backup_finish(backup);
    endChanging(change, rc == SQLITE_OK);
  } else {
    if (rc == SQLITE_OK) rc = SQLITE_ERROR;  // the backup stopped short of the end
    // Old keys first: the rollback writes the journal's pages back through them.
    if (*began) endChanging(change, false);
    sqlite3_backup_finish(backup);
  }
  shareReadAhead(change.db, nullptr, "main");
  setReadAhead(change.db, "main", false);
  setWriteGathering(change.db, "main", false);
  sqlite3_close(source);
  return rc;
}

int runKeyChange(KeyChange& change) noexcept {
  int rc = SQLITE_OK;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Reading the schema plays back a hot journal left by a crash, under the old key, and
    // settles the page size; a wrong old key fails here.
    rc = sqlite3_exec(change.db, "SELECT count(*) FROM main.sqlite_schema", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    sqlite3_int64 pageCount = 0;
    if (!queryInteger(change.db, "PRAGMA main.page_size", &change.pageSize) ||
        !queryInteger(change.db, "PRAGMA main.page_count", &pageCount) || change.pageSize <= 0)
      return SQLITE_ERROR;
    bool began = false;
    rc = pageCount == 0 ? changeKeysOfEmptyDatabase(change) : backUpOntoItself(change, &began);
    // The reading connection may have read page 1 while another connection was writing
    // it, before the write lock was held; nothing has been written then, and another try
    // reads it whole. Other failures (a busy file among them) are final.
    const int primary = rc & 0xff;
    if (rc != kTryAgain && (began || (primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB)))
      return rc;
  }
  return rc == kTryAgain ? SQLITE_BUSY : rc;
}

// After a failure the journal may still be hot (a write that failed during the commit
// leaves it for the next reader): a read of the schema plays it back now, under the
// restored old key, so the file is as it was when the call returns. The connection is
// left with `message`, the failing step's, which every statement run since has cleared.
// A journal whose write failed before its header was completed is not hot, and the engine
// leaves it beside the database (without this layer the failing write is reported before
// the rollback, which then deletes it). Under the write lock any journal there is nobody's
// but this connection's, and it has none: the leftover goes.
void removeLeftoverJournal(sqlite3* db, sqlite3_vfs* vfs) noexcept {
  const char* journal = sqlite3_filename_journal(sqlite3_db_filename(db, "main"));
  if (journal == nullptr || journal[0] == '\0' ||
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return;
  vfs->xDelete(vfs, journal, 0);  // none there is fine too
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

void playBackAfterFailure(sqlite3* db, sqlite3_vfs* vfs, const char* message) noexcept {
  if (sqlite3_get_autocommit(db) != 0) {
    sqlite3_exec(db, "SELECT count(*) FROM main.sqlite_schema", nullptr, nullptr, nullptr);
    removeLeftoverJournal(db, vfs);
  }
  if (message != nullptr) setConnectionError(db, message);
}

}  // namespace

int changeDatabaseKey(sqlite3* db, const void* keyText, int length) noexcept {
  return changeDatabaseKey(db, keyText, length, nullptr, nullptr);
}

int changeDatabaseKey(sqlite3* db, const void* keyText, int length, KeyChangeProgress progress,
                      void* context) noexcept {
  CipherKey newKey = nullptr;
  const KeyDerivation derived = deriveCipherKey(keyText, length, &newKey);
  // A key text whose key cannot be made changes nothing: it never means "plain".
  if (derived == KeyDerivation::kProviderUnavailable ||
      (derived != KeyDerivation::kKey && keyText != nullptr && length > 0)) {
    setConnectionError(db, derived == KeyDerivation::kNoMemory ? kOutOfMemoryMessage
                           : derived == KeyDerivation::kProviderUnavailable
                               ? kProviderUnavailableMessage : kKeyRefusedMessage);
    return derived == KeyDerivation::kNoMemory ? SQLITE_NOMEM : SQLITE_ERROR;
  }
  KeyChange change{db, nullptr, nullptr, newKey, 0, nullptr, progress, context};
  // A database whose record or transform cannot be had is neither plain nor keyed here.
  const int found = findStoredDatabase(db, "main", &change.stored, &change.state);
  if (found != SQLITE_OK) {
    releaseCipherKey(newKey);
    return found;
  }
  if (!readsKeyed(change.state) && !writesKeyed(change.state) && newKey == nullptr)
    return SQLITE_OK;  // plain stays plain
  if (change.stored == nullptr ||
      sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &change.vfs) != SQLITE_OK ||
      change.vfs == nullptr) {
    releaseCipherKey(newKey);
    setConnectionError(db, kNotThroughShimMessage);
    return SQLITE_ERROR;
  }
  int rc = SQLITE_OK;
  // A keyed connection keeps its temporary files in memory, where the shim wants them.
  if (newKey != nullptr)
    rc = sqlite3_exec(db, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
  // The failing step's message, kept before the statements that follow it clear it.
  char* failure = rc != SQLITE_OK ? sqlite3_mprintf("%s", sqlite3_errmsg(db)) : nullptr;
  sqlite3_int64 cacheSize = 0;
  const bool cacheKnown = queryInteger(db, "PRAGMA main.cache_size", &cacheSize);
  if (rc == SQLITE_OK) {
    char pragma[64];
    if (cacheKnown) {
      std::snprintf(pragma, sizeof pragma, "PRAGMA main.cache_size=-%d", kChangeCacheKiB);
      sqlite3_exec(db, pragma, nullptr, nullptr, nullptr);
    }
    rc = runKeyChange(change);
    if (rc != SQLITE_OK) failure = sqlite3_mprintf("%s", sqlite3_errmsg(db));
    if (cacheKnown) {
      std::snprintf(pragma, sizeof pragma, "PRAGMA main.cache_size=%lld",
                    static_cast<long long>(cacheSize));
      sqlite3_exec(db, pragma, nullptr, nullptr, nullptr);
    }
  }
  releaseCipherKey(change.newKey);  // still held when the change never began
  if (rc != SQLITE_OK) playBackAfterFailure(db, change.vfs, failure);
  sqlite3_free(failure);
  return rc;
}

}  // namespace cipher
