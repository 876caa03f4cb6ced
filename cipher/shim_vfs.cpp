// The page-encryption VFS: a shim over a base VFS (the default one) that hands each file
// method to the unit of the file's kind (database pages, journal records) and passes
// everything else through. Version 1 file methods: without shared memory there is no
// WAL, and without memory-mapped reads every page the engine reads passes through xRead
// and is decrypted there. Temporary files would hold plain page images, so the shim
// refuses to open them at all.
#include "cipher/database_pages.h"
#include "cipher/journal_records.h"
#include "cipher/key_attachment.h"
#include "cipher/keying.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace cipher {
namespace {

constexpr int kTemporaryFiles = SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TRANSIENT_DB |
                                SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL |
                                SQLITE_OPEN_WAL;

enum class FileKind { kDatabase, kJournal, kOther };

// What the engine's file handle holds under the shim: the base VFS's file is placed
// right after this record, and the record's tail is the state of the file's kind.
struct ShimFile {
  sqlite3_file file;   // first: its methods are the shim's
  sqlite3_file* real;  // the base VFS's file
  FileKind kind;
  union {
    DatabaseFile database;  // kDatabase
    JournalFile journal;    // kJournal
  };
};

struct ShimVfs {
  sqlite3_vfs vfs;  // first: the engine hands this address back
  sqlite3_vfs* base;
  char name[64];
};

// The table of open database files, shared by every connection of the process: a
// journal, opened on whichever thread, finds its database there.
std::mutex tableLock;
DatabaseFile* openDatabases = nullptr;

extern const sqlite3_io_methods kShimMethods;

ShimFile* shimOf(sqlite3_file* file) noexcept { return reinterpret_cast<ShimFile*>(file); }

// What an operation does to its file, for the gathered bytes that must reach the file
// before it.
enum class Operation { kLooks, kChanges, kWrites };

// Before an operation on a file: a journal writes its gathered bytes before anything else
// is done with it; a database has its journal's written before it is changed (with
// synchronous=OFF nothing else would put them on disk before a page they can restore),
// and its own before anything but a write that may follow them.
int flushBefore(ShimFile* f, Operation operation) noexcept {
  switch (f->kind) {
    case FileKind::kJournal: return flushJournal(&f->journal);
    case FileKind::kDatabase: {
      int rc = SQLITE_OK;
      if (operation != Operation::kLooks) rc = flushJournal(f->database.journal);
      if (rc == SQLITE_OK && operation != Operation::kWrites) rc = flushDatabase(&f->database);
      return rc;
    }
    case FileKind::kOther: break;
  }
  return SQLITE_OK;
}

int shimClose(sqlite3_file* file) noexcept {
  ShimFile* f = shimOf(file);
  const int flushed = flushBefore(f, Operation::kLooks);
  {
    std::lock_guard<std::mutex> hold(tableLock);
    if (f->kind == FileKind::kDatabase) {
      DatabaseFile& d = f->database;
      if (d.previous != nullptr) d.previous->next = d.next;
      else openDatabases = d.next;
      if (d.next != nullptr) d.next->previous = d.previous;
      if (d.journal != nullptr) d.journal->database = nullptr;
    } else if (f->kind == FileKind::kJournal && f->journal.database != nullptr &&
               f->journal.database->journal == &f->journal) {
      f->journal.database->journal = nullptr;
    }
  }
  if (f->kind == FileKind::kDatabase) releaseDatabase(&f->database);
  if (f->kind == FileKind::kJournal) releaseJournal(&f->journal);
  const int rc = f->real->pMethods->xClose(f->real);
  return flushed != SQLITE_OK ? flushed : rc;
}

int shimRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) noexcept {
  ShimFile* f = shimOf(file);
  switch (f->kind) {
    case FileKind::kDatabase: {
      const int flushed = flushBefore(f, Operation::kLooks);
      return flushed != SQLITE_OK ? flushed : databaseRead(&f->database, buffer, amount, offset);
    }
    case FileKind::kJournal: return journalRead(&f->journal, buffer, amount, offset);
    case FileKind::kOther: break;
  }
  return f->real->pMethods->xRead(f->real, buffer, amount, offset);
}

int shimWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) noexcept {
  ShimFile* f = shimOf(file);
  switch (f->kind) {
    case FileKind::kDatabase: {
      dropReadAhead(&f->database);
      const int flushed = flushBefore(f, Operation::kWrites);
      return flushed != SQLITE_OK ? flushed : databaseWrite(&f->database, data, amount, offset);
    }
    case FileKind::kJournal: return journalWrite(&f->journal, data, amount, offset);
    case FileKind::kOther: break;
  }
  return f->real->pMethods->xWrite(f->real, data, amount, offset);
}

int shimTruncate(sqlite3_file* file, sqlite3_int64 size) noexcept {
  ShimFile* f = shimOf(file);
  if (f->kind == FileKind::kJournal) return truncateJournal(&f->journal, size);
  const int flushed = flushBefore(f, Operation::kChanges);
  if (flushed != SQLITE_OK) return flushed;
  if (f->kind == FileKind::kDatabase) {
    dropReadAhead(&f->database);
    if (size == 0) forgetHeader(&f->database);
  }
  return f->real->pMethods->xTruncate(f->real, size);
}

int shimSync(sqlite3_file* file, int flags) noexcept {
  ShimFile* f = shimOf(file);
  const int flushed = flushBefore(f, Operation::kChanges);
  return flushed != SQLITE_OK ? flushed : f->real->pMethods->xSync(f->real, flags);
}

int shimFileSize(sqlite3_file* file, sqlite3_int64* size) noexcept {
  ShimFile* f = shimOf(file);
  const int flushed = flushBefore(f, Operation::kLooks);
  return flushed != SQLITE_OK ? flushed : f->real->pMethods->xFileSize(f->real, size);
}

// A lock change ends what a database read ahead: another connection may write next.
int shimLock(sqlite3_file* file, int level) noexcept {
  ShimFile* f = shimOf(file);
  const int flushed = flushBefore(f, Operation::kLooks);
  if (f->kind == FileKind::kDatabase) dropReadAhead(&f->database);
  return flushed != SQLITE_OK ? flushed : f->real->pMethods->xLock(f->real, level);
}

int shimUnlock(sqlite3_file* file, int level) noexcept {
  ShimFile* f = shimOf(file);
  const int flushed = flushBefore(f, Operation::kLooks);
  if (f->kind == FileKind::kDatabase) dropReadAhead(&f->database);
  return flushed != SQLITE_OK ? flushed : f->real->pMethods->xUnlock(f->real, level);
}

int shimCheckReservedLock(sqlite3_file* file, int* reserved) noexcept {
  ShimFile* f = shimOf(file);
  const int flushed = flushBefore(f, Operation::kLooks);
  return flushed != SQLITE_OK ? flushed : f->real->pMethods->xCheckReservedLock(f->real, reserved);
}

int shimFileControl(sqlite3_file* file, int op, void* argument) noexcept {
  ShimFile* f = shimOf(file);
  if (op == kDatabaseFileControl) {
    if (f->kind != FileKind::kDatabase) return SQLITE_NOTFOUND;
    *static_cast<DatabaseFile**>(argument) = &f->database;
    return SQLITE_OK;
  }
  // A size hint can grow a database file: its journal's bytes go first.
  const int flushed = flushBefore(f, Operation::kChanges);
  if (flushed != SQLITE_OK) return flushed;
  if (f->kind == FileKind::kDatabase) {
    if (op == SQLITE_FCNTL_PDB) {
      f->database.db = *static_cast<sqlite3**>(argument);
      inheritMainKey(&f->database);
    } else if (op == SQLITE_FCNTL_PRAGMA) {
      const int rc = databasePragma(&f->database, static_cast<char**>(argument));
      if (rc != SQLITE_NOTFOUND) return rc;
    }
  }
  return f->real->pMethods->xFileControl(f->real, op, argument);
}

int shimSectorSize(sqlite3_file* file) noexcept {
  sqlite3_file* real = shimOf(file)->real;
  return real->pMethods->xSectorSize(real);
}

int shimDeviceCharacteristics(sqlite3_file* file) noexcept {
  sqlite3_file* real = shimOf(file)->real;
  return real->pMethods->xDeviceCharacteristics(real);
}

const sqlite3_io_methods kShimMethods = {
    1,           shimClose, shimRead,  shimWrite,        shimTruncate,
    shimSync,    shimFileSize, shimLock, shimUnlock,     shimCheckReservedLock,
    shimFileControl, shimSectorSize, shimDeviceCharacteristics,
    nullptr,     nullptr,   nullptr,   nullptr,          nullptr,
    nullptr};

sqlite3_vfs* baseOf(sqlite3_vfs* vfs) { return reinterpret_cast<ShimVfs*>(vfs)->base; }

int shimOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) noexcept {
  ShimFile* f = shimOf(file);
  std::memset(f, 0, sizeof *f);
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  // An I/O error (not SQLITE_CANTOPEN) makes the engine roll back the whole transaction
  // rather than keep half a statement.
  if ((flags & kTemporaryFiles) != 0 || name == nullptr) return SQLITE_IOERR;
  sqlite3_vfs* base = baseOf(vfs);
  const int rc = base->xOpen(base, name, f->real, flags, outFlags);
  if (rc != SQLITE_OK) {
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    return rc;
  }
  f->file.pMethods = &kShimMethods;
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
    f->kind = FileKind::kDatabase;
    DatabaseFile& d = f->database;
    d.real = f->real;
    d.name = name;
    keyFromName(&d, name);
    std::lock_guard<std::mutex> hold(tableLock);
    d.next = openDatabases;
    if (openDatabases != nullptr) openDatabases->previous = &d;
    openDatabases = &d;
  } else if ((flags & SQLITE_OPEN_MAIN_JOURNAL) != 0) {
    f->kind = FileKind::kJournal;
    const char* databaseName = sqlite3_filename_database(name);
    std::lock_guard<std::mutex> hold(tableLock);
    DatabaseFile* database = nullptr;
    for (DatabaseFile* open = openDatabases; open != nullptr; open = open->next)
      if (open->name == databaseName) database = open;
    openJournal(&f->journal, f->real, database);
    if (database != nullptr) database->journal = &f->journal;
  } else {
    f->kind = FileKind::kOther;
  }
  return SQLITE_OK;
}

bool endsWith(const char* name, size_t length, const char* tail) noexcept {
  const size_t n = std::strlen(tail);
  return length >= n && std::memcmp(name + length - n, tail, n) == 0;
}

// Whether `name` is one of the files the engine makes beside a database and deletes
// again: its rollback journal, its WAL files, or a super-journal, which the engine names
// with "-mj" and nine hexadecimal digits.
bool deletableByEngine(const char* name) noexcept {
  if (name == nullptr) return false;
  const size_t length = std::strlen(name);
  if (endsWith(name, length, "-journal") || endsWith(name, length, "-wal") ||
      endsWith(name, length, "-shm"))
    return true;
  constexpr size_t kDigits = 9;
  if (length < kDigits + 3 || std::memcmp(name + length - kDigits - 3, "-mj", 3) != 0)
    return false;
  for (size_t i = length - kDigits; i < length; ++i)
    if (std::strchr("0123456789ABCDEF", name[i]) == nullptr) return false;
  return true;
}

// A hot journal names its super-journal freely, and the engine deletes the file of that
// name once no journal points back to it: a journal planted beside a database could
// have any file of the user deleted. The shim deletes only files named as the engine
// names its own; any other deletion fails, and with it the playback of such a journal.
int shimDelete(sqlite3_vfs* vfs, const char* name, int syncDirectory) noexcept {
  if (!deletableByEngine(name)) return SQLITE_IOERR_DELETE;
  return baseOf(vfs)->xDelete(baseOf(vfs), name, syncDirectory);
}
int shimAccess(sqlite3_vfs* vfs, const char* name, int flags, int* result) noexcept {
  return baseOf(vfs)->xAccess(baseOf(vfs), name, flags, result);
}
int shimFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) noexcept {
  return baseOf(vfs)->xFullPathname(baseOf(vfs), name, size, out);
}
void* shimDlOpen(sqlite3_vfs* vfs, const char* name) noexcept {
  return baseOf(vfs)->xDlOpen(baseOf(vfs), name);
}
void shimDlError(sqlite3_vfs* vfs, int size, char* message) noexcept {
  baseOf(vfs)->xDlError(baseOf(vfs), size, message);
}
void (*shimDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol) noexcept)(void) {
  return baseOf(vfs)->xDlSym(baseOf(vfs), handle, symbol);
}
void shimDlClose(sqlite3_vfs* vfs, void* handle) { baseOf(vfs)->xDlClose(baseOf(vfs), handle); }
int shimRandomness(sqlite3_vfs* vfs, int size, char* out) noexcept {
  return baseOf(vfs)->xRandomness(baseOf(vfs), size, out);
}
int shimSleep(sqlite3_vfs* vfs, int microseconds) noexcept {
  return baseOf(vfs)->xSleep(baseOf(vfs), microseconds);
}
int shimCurrentTime(sqlite3_vfs* vfs, double* now) noexcept {
  return baseOf(vfs)->xCurrentTime(baseOf(vfs), now);
}
int shimGetLastError(sqlite3_vfs* vfs, int size, char* message) noexcept {
  sqlite3_vfs* base = baseOf(vfs);
  return base->xGetLastError != nullptr ? base->xGetLastError(base, size, message) : 0;
}
int shimCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* now) noexcept {
  sqlite3_vfs* base = baseOf(vfs);
  if (base->iVersion >= 2 && base->xCurrentTimeInt64 != nullptr)
    return base->xCurrentTimeInt64(base, now);
  double days = 0;
  const int rc = base->xCurrentTime(base, &days);
  *now = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

// Fills `shim` as a VFS named `name` over `base`.
void buildVfs(ShimVfs* shim, const char* name, sqlite3_vfs* base) noexcept {
  std::memset(shim, 0, sizeof *shim);
  std::snprintf(shim->name, sizeof shim->name, "%s", name);
  shim->base = base;
  sqlite3_vfs& v = shim->vfs;
  v.iVersion = 2;
  v.szOsFile = static_cast<int>(sizeof(ShimFile)) + base->szOsFile;
  v.mxPathname = base->mxPathname;
  v.zName = shim->name;
  v.xOpen = shimOpen;
  v.xDelete = shimDelete;
  v.xAccess = shimAccess;
  v.xFullPathname = shimFullPathname;
  v.xDlOpen = shimDlOpen;
  v.xDlError = shimDlError;
  v.xDlSym = shimDlSym;
  v.xDlClose = shimDlClose;
  v.xRandomness = shimRandomness;
  v.xSleep = shimSleep;
  v.xCurrentTime = shimCurrentTime;
  v.xGetLastError = shimGetLastError;
  v.xCurrentTimeInt64 = shimCurrentTimeInt64;
}

// The shim of this copy of the library over the default VFS. Its name carries an address
// inside this copy, so two copies loaded at once register two shims; the destructor runs
// when the library is unloaded and takes the shim out of the engine's list, which would
// otherwise point into unmapped code.
class Registration {
 public:
  Registration() {
    char name[sizeof shim_.name];
    std::snprintf(name, sizeof name, "norvane-cipher-%p", static_cast<void*>(this));
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr) return;
    buildVfs(&shim_, name, base);
    registered_ = sqlite3_vfs_register(&shim_.vfs, 0) == SQLITE_OK;
  }
  ~Registration() {
    if (registered_) sqlite3_vfs_unregister(&shim_.vfs);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  const char* name() const { return registered_ ? shim_.name : nullptr; }

 private:
  ShimVfs shim_{};
  bool registered_ = false;
};

}  // namespace

const char* cipherVfsName() noexcept {
  static Registration registration;
  return registration.name();
}

sqlite3_vfs* makeCipherVfs(const char* name, sqlite3_vfs* base) noexcept {
  if (name == nullptr || base == nullptr || std::strlen(name) >= sizeof(ShimVfs::name))
    return nullptr;
  auto* shim = static_cast<ShimVfs*>(sqlite3_malloc(sizeof(ShimVfs)));
  if (shim == nullptr) return nullptr;
  buildVfs(shim, name, base);
  if (sqlite3_vfs_register(&shim->vfs, 0) != SQLITE_OK) {
    sqlite3_free(shim);
    return nullptr;
  }
  return &shim->vfs;
}

void releaseCipherVfs(sqlite3_vfs* vfs) noexcept {
  if (vfs == nullptr) return;
  sqlite3_vfs_unregister(vfs);
  sqlite3_free(reinterpret_cast<ShimVfs*>(vfs));
}

}  // namespace cipher
