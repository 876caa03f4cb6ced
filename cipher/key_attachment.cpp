// Keying: the call that keys a database, the pragma "key", a key= parameter in a file's
// name, the main key that attached databases inherit, and the pragmas that keyed
// connections refuse because they would put plain pages on disk.
#include "cipher/key_attachment.h"

#include "cipher/database_pages.h"
#include "cipher/journal_records.h"
#include "cipher/key_attachment_access.h"
#include "cipher/keying.h"
#include "cipher/page_cipher.h"
#include "cipher/stored_format.h"

#include <sqlite3.h>

#include <cstring>

namespace cipher {
namespace {

// Looks up the record of database `schema` of `db` into *f: the record when a shim of
// this library opened it (also beneath another layer), valid while that database stays
// open; null when there is no such database or the file is not the shim's (SQLITE_OK
// all the same). Any other code is a lookup that failed (a layer above the shim, or the
// engine's own fault injection, failing the file control): it tells nothing of the
// file, which may well be keyed, so callers must not take it for a plain one.
int findDatabaseFile(sqlite3* db, const char* schema, DatabaseFile** f) noexcept {
  *f = nullptr;
  if (db == nullptr || schema == nullptr) return SQLITE_OK;
  const int rc = sqlite3_file_control(db, schema, kDatabaseFileControl, f);
  if (rc == SQLITE_OK && *f != nullptr) return SQLITE_OK;
  *f = nullptr;
  return rc == SQLITE_OK || rc == SQLITE_NOTFOUND || rc == SQLITE_ERROR ? SQLITE_OK : rc;
}

// The record, or null also when the lookup failed: for callers that then do nothing.
DatabaseFile* databaseFileOf(sqlite3* db, const char* schema) noexcept {
  DatabaseFile* f = nullptr;
  return findDatabaseFile(db, schema, &f) == SQLITE_OK ? f : nullptr;
}

bool outOfMemory(int rc) noexcept {
  return rc == SQLITE_NOMEM || rc == SQLITE_IOERR_NOMEM;
}

// Installs `state` (null: stored plain) on `f` and returns the state it replaces, for the
// caller to free. The connection's thread alone uses a database's state.
PageCipherState* installState(DatabaseFile* f, PageCipherState* state) noexcept {
  PageCipherState* replaced = f->state;
  f->state = state;
  return replaced;
}

// Keys `f` with `key` (none: no key), whose hold it takes over, in place of any key or
// failure it had; the transform is built at the file's next I/O.
void askForKey(DatabaseFile* f, CipherKey key) noexcept {
  freePageCipherState(installState(f, nullptr));
  releaseCipherKey(f->pendingKey);
  f->pendingKey = key;
  f->keyFailure = SQLITE_OK;
}

// A key asked for `f` could not be made: from now on its I/O fails with `failure`, so
// that nothing is read or written plain, until a keying succeeds.
void refuseFile(DatabaseFile* f, int failure) noexcept {
  askForKey(f, nullptr);
  f->keyFailure = failure;
}

int failureOf(KeyDerivation derivation) noexcept {
  return derivation == KeyDerivation::kNoMemory ? SQLITE_IOERR_NOMEM : SQLITE_IOERR;
}

bool keyed(const DatabaseFile* f) noexcept {
  return f != nullptr && (f->pendingKey != nullptr || f->keyFailure != SQLITE_OK ||
                          readsKeyed(f->state) || writesKeyed(f->state));
}

// Sets the connection's error code to SQLITE_ERROR and its message to the function's
// user data: the engine offers no call for that, so a statement that only raises the
// message does it. The statement touches no database file.
void raiseMessage(sqlite3_context* context, int, sqlite3_value**) noexcept {
  sqlite3_result_error(context, static_cast<const char*>(sqlite3_user_data(context)), -1);
}

// A lookup of a record that failed with `rc`, reported on the connection.
int lookupFailed(sqlite3* db, int rc) noexcept {
  setConnectionError(db, outOfMemory(rc) ? kOutOfMemoryMessage : sqlite3_errstr(rc));
  return outOfMemory(rc) ? SQLITE_NOMEM : SQLITE_ERROR;
}

// Runs the pragmas that a newly keyed database needs: the system's page size when its
// file is still empty, and temporary storage in memory.
int prepareKeyedDatabase(sqlite3* db, DatabaseFile* f, const char* schema) noexcept {
  sqlite3_int64 size = 0;
  if (f->real->pMethods->xFileSize(f->real, &size) != SQLITE_OK) size = -1;
  int rc = SQLITE_OK;
  if (size == 0) {
    char* pageSize = sqlite3_mprintf("PRAGMA \"%w\".page_size=%u", schema, kNewFilePageSize);
    if (pageSize == nullptr) return SQLITE_NOMEM;
    rc = sqlite3_exec(db, pageSize, nullptr, nullptr, nullptr);
    sqlite3_free(pageSize);
  }
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
  return rc;
}

}  // namespace

const char kProviderUnavailableMessage[] = "Cryptographic provider not available";
const char kNotThroughShimMessage[] = "database not opened through the page-encryption VFS";
const char kOutOfMemoryMessage[] = "out of memory";
const char kKeyRefusedMessage[] = "the cryptographic provider cannot make the key";

void setConnectionError(sqlite3* db, const char* message) noexcept {
  static constexpr char kFunction[] = "norvane_cipher_error";
  if (sqlite3_create_function_v2(db, kFunction, 0, SQLITE_UTF8, const_cast<char*>(message),
                                 raiseMessage, nullptr, nullptr, nullptr) != SQLITE_OK)
    return;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT norvane_cipher_error()", -1, &statement, nullptr) ==
      SQLITE_OK) {
    sqlite3_step(statement);
    sqlite3_finalize(statement);
  }
  sqlite3_create_function_v2(db, kFunction, 0, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr,
                             nullptr);
}

// ATTACH drops its KEY clause, so a file's name is the only way SQL can give an attached
// file a key of its own.
void keyFromName(DatabaseFile* f, const char* name) noexcept {
  const char* keyText = sqlite3_uri_parameter(name, "key");
  if (keyText == nullptr || keyText[0] == '\0') return;
  f->keyGiven = true;
  CipherKey key = nullptr;
  const KeyDerivation derived = deriveCipherKey(keyText, static_cast<int>(std::strlen(keyText)), &key);
  if (derived == KeyDerivation::kKey) askForKey(f, key);
  else refuseFile(f, failureOf(derived));
}

void inheritMainKey(DatabaseFile* f) noexcept {
  if (keyed(f) || f->keyGiven) return;
  DatabaseFile* main = nullptr;
  const int found = findDatabaseFile(f->db, "main", &main);
  if (found != SQLITE_OK) {
    // Whether main is keyed cannot be told: the file refuses its I/O rather than be plain.
    refuseFile(f, outOfMemory(found) ? SQLITE_IOERR_NOMEM : SQLITE_IOERR);
    return;
  }
  if (main == nullptr || main == f) return;
  if (main->keyFailure != SQLITE_OK) refuseFile(f, main->keyFailure);
  else if (readsKeyed(main->state)) askForKey(f, duplicateCipherKey(main->state->readKey));
  else if (main->pendingKey != nullptr) askForKey(f, duplicateCipherKey(main->pendingKey));
}

int databasePragma(DatabaseFile* f, char** arguments) noexcept {
  const char* name = arguments[1];
  const char* value = arguments[2];
  if (name != nullptr && sqlite3_stricmp(name, "key") == 0) {
    // Whatever schema is named, the main database is keyed; the statement itself then
    // does nothing, and the keying's result is not reported through it.
    if (value != nullptr && f->db != nullptr)
      setDatabaseKey(f->db, value, static_cast<int>(std::strlen(value)));
    return SQLITE_OK;
  }
  if (name == nullptr || value == nullptr) return SQLITE_NOTFOUND;
  const bool wal = sqlite3_stricmp(name, "journal_mode") == 0 && sqlite3_stricmp(value, "wal") == 0;
  const bool tempOnDisk = sqlite3_stricmp(name, "temp_store") == 0 &&
                          sqlite3_stricmp(value, "memory") != 0 && std::strcmp(value, "2") != 0;
  if (!wal && !tempOnDisk) return SQLITE_NOTFOUND;
  DatabaseFile* main = nullptr;
  const int found = findDatabaseFile(f->db, "main", &main);
  if (found == SQLITE_OK && !keyed(f) && !keyed(main)) return SQLITE_NOTFOUND;
  arguments[0] = sqlite3_mprintf(wal ? "journal_mode=WAL is not available for an encrypted database"
                                     : "an encrypted database keeps its temporary storage in memory");
  return SQLITE_ERROR;
}

int attachPageCipher(sqlite3* db, int databaseIndex, const void* keyText, int length) noexcept {
  const bool given = keyText != nullptr && length > 0;
  CipherKey key = nullptr;
  if (!given) {
    if (databaseIndex == 0) return SQLITE_OK;
    DatabaseFile* main = nullptr;
    const int found = findDatabaseFile(db, "main", &main);
    if (found != SQLITE_OK) return lookupFailed(db, found);
    PageCipherState* mainState =
        main != nullptr && ensureState(main) == SQLITE_OK ? main->state : nullptr;
    if (!readsKeyed(mainState)) return SQLITE_OK;
    key = duplicateCipherKey(mainState->readKey);
  }
  const char* schema = sqlite3_db_name(db, databaseIndex);
  DatabaseFile* f = nullptr;
  const int found = findDatabaseFile(db, schema, &f);
  if (found != SQLITE_OK) {
    releaseCipherKey(key);
    return lookupFailed(db, found);
  }
  if (f == nullptr) {
    releaseCipherKey(key);
    setConnectionError(db, kNotThroughShimMessage);
    return SQLITE_ERROR;
  }
  if (given) {
    // A key that cannot be made leaves the file refusing all I/O, never plain.
    const KeyDerivation derived = deriveCipherKey(keyText, length, &key);
    if (derived != KeyDerivation::kKey) {
      refuseFile(f, failureOf(derived));
      if (derived == KeyDerivation::kProviderUnavailable)
        setConnectionError(db, kProviderUnavailableMessage);
      else if (derived == KeyDerivation::kNoMemory)
        setConnectionError(db, kOutOfMemoryMessage);
      return derived == KeyDerivation::kNoMemory ? SQLITE_NOMEM : SQLITE_ERROR;
    }
  }
  askForKey(f, key);
  if (prepareKeyedDatabase(db, f, schema) != SQLITE_OK) return SQLITE_ERROR;
  if (ensureState(f) != SQLITE_OK) {
    setConnectionError(db, kOutOfMemoryMessage);
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

int setDatabaseKey(sqlite3* db, const void* keyText, int length) noexcept {
  return attachPageCipher(db, 0, keyText, length);
}

PageCipherState* pageCipherOf(sqlite3* db, int databaseIndex) noexcept {
  DatabaseFile* f = databaseFileOf(db, sqlite3_db_name(db, databaseIndex));
  return f == nullptr || ensureState(f) != SQLITE_OK ? nullptr : f->state;
}

// ---- Access for the key change

int findStoredDatabase(sqlite3* db, const char* schema, sqlite3_file** stored,
                       PageCipherState** state) noexcept {
  *stored = nullptr;
  *state = nullptr;
  DatabaseFile* f = nullptr;
  int rc = findDatabaseFile(db, schema, &f);
  if (rc == SQLITE_OK && f != nullptr) rc = ensureState(f);
  if (rc != SQLITE_OK) return lookupFailed(db, rc);
  if (f == nullptr) return SQLITE_OK;
  *stored = f->real;
  *state = f->state;
  return SQLITE_OK;
}

bool exchangePageCipher(sqlite3* db, const char* schema, PageCipherState* state,
                        PageCipherState** previous) noexcept {
  DatabaseFile* f = databaseFileOf(db, schema);
  if (f == nullptr) return false;
  *previous = installState(f, state);
  return true;
}

bool setReadAhead(sqlite3* db, const char* schema, bool on) noexcept {
  DatabaseFile* f = databaseFileOf(db, schema);
  if (f == nullptr) return false;
  setReadAhead(f, on);
  return true;
}

bool shareReadAhead(sqlite3* reader, sqlite3* fetcher, const char* schema) noexcept {
  DatabaseFile* f = databaseFileOf(reader, schema);
  DatabaseFile* other = fetcher == nullptr ? nullptr : databaseFileOf(fetcher, schema);
  if (f == nullptr || (fetcher != nullptr && other == nullptr)) return false;
  f->fetcher = other;
  return true;
}

bool setWriteGathering(sqlite3* db, const char* schema, bool on) noexcept {
  DatabaseFile* f = databaseFileOf(db, schema);
  if (f == nullptr) return false;
  f->gatherWrites = on;
  return on || (flushJournal(f->journal) == SQLITE_OK && flushDatabase(f) == SQLITE_OK);
}

}  // namespace cipher
