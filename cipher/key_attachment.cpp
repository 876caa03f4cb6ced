// The encrypted file format, and the file layer that produces it.
//
// A keyed database file has the layout of a plain SQLite 3 file of P-byte pages, and the
// same length. Each stored byte at file offset o is the plain byte XOR byte (o mod P) of
// the RC4 keystream of the key: every page, page 1 with its 100-byte header included, is
// the plain page XOR the first P bytes of the one keystream. Nothing is added: no nonce, no
// tag, no use of the reserved area. So the stored file does not begin with
// "SQLite format 3", and a wrong key shows only when page 1 fails the engine's checks.
// An empty file is an empty database under any key.
//
// The rollback journal "<database>-journal" keeps the engine's layout. Its headers, the
// page numbers of its records and the super-journal record are plain. Each record's page
// image is the page as the file held it before the transaction, encrypted under the read
// key; the record's checksum is the engine's (nonce plus every 200th byte from the end)
// taken over that stored image. Playing a journal back therefore restores the file byte
// for byte whatever key, if any, is attached, and journals of any writer of this format
// replay. The journal's page size is read from its header, never from a transfer.
//
// Nothing else reaches the disk. Temporary databases, statement journals and WAL files
// would hold plain page images, so keyed connections keep temp storage in memory and this
// layer refuses to open such files at all (with an I/O error, under which the engine rolls
// back the whole transaction). The file methods are version 1: without shared memory
// there is no WAL, and without memory-mapped reads every page the engine reads passes
// through xRead and is decrypted there. A keyed file keeps its page size: a write of page 1
// whose plain header declares another page size fails and leaves the file as it was.
#include "cipher/key_attachment.h"

#include "cipher/key_attachment_access.h"
#include "cipher/page_cipher.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace cipher {
namespace {

constexpr unsigned char kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
constexpr char kHeaderString[16] = "SQLite format 3";  // with its terminating zero
constexpr uint32_t kJournalHeaderBytes = 28;
constexpr uint32_t kDatabaseHeaderBytes = 100;
constexpr uint32_t kMinPageSize = 512;
constexpr uint64_t kLockByteOffset = 0x40000000;
constexpr uint32_t kNewFilePageSize = 1024;
// Journal bytes appended in a row are gathered up to this many and written in one call.
constexpr int kJournalBufferBytes = 64 * 1024;
// Databases read ahead (while a key change runs) fetch this many bytes at a time.
constexpr int kReadAheadBytes = 64 * 1024;
constexpr int kTemporaryFiles = SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TRANSIENT_DB |
                                SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL |
                                SQLITE_OPEN_WAL;

struct ShimVfs {
  sqlite3_vfs vfs;  // first: the engine hands this address back
  sqlite3_vfs* base;
  char name[64];
};

enum class FileKind { kDatabase, kJournal, kOther };

struct ShimFile {
  sqlite3_file file;  // first: its methods are the shim's
  sqlite3_file* real; // the base VFS's file, placed right after this record
  FileKind kind;
  const char* name;   // the name the engine opened a database with; journals find it by it
  sqlite3* db;        // the owning connection, from SQLITE_FCNTL_PDB
  PageCipherState* state;  // databases: the installed transform, or null when plain
  ShimFile* database;      // journals: the database file they belong to
  ShimFile* journal;       // databases: their open journal, whose bytes go to disk first
  ShimFile* next;          // the table of open database files
  ShimFile* previous;
  uint32_t filePageSize;    // databases: from the engine's last whole-page transfer
  uint32_t headerPageSize;  // databases: the page size page 1 declares, once seen plain
  uint32_t journalPageSize; // journals: from the header, 0 while unknown
  int64_t lastOffset;       // journals: the previous transfer on this handle
  int lastLength;
  uint32_t lastValue;       // its value, when it was 4 bytes
  bool correctionPending;   // journals: a checksum that follows an image needs correcting
  int64_t correctionOffset;
  uint32_t correction;      // added to the checksum as stored
  bool keyGiven;            // databases: named with a key= parameter; never takes main's key
  unsigned char* pending;   // journals: appended bytes not yet written, at pendingOffset
  int pendingBytes;
  sqlite3_int64 pendingOffset;
  bool readAhead;           // databases: reads fetch kReadAheadBytes, kept at aheadOffset
  unsigned char* ahead;
  int aheadBytes;
  sqlite3_int64 aheadOffset;
};

// The table of open database files, shared by every connection of the process.
std::mutex tableLock;
ShimFile* openDatabases = nullptr;

extern const sqlite3_io_methods kShimMethods;

uint32_t readBig32(const unsigned char* bytes) noexcept {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         uint32_t{bytes[3]};
}

void writeBig32(unsigned char* bytes, uint32_t value) noexcept {
  bytes[0] = static_cast<unsigned char>(value >> 24);
  bytes[1] = static_cast<unsigned char>(value >> 16);
  bytes[2] = static_cast<unsigned char>(value >> 8);
  bytes[3] = static_cast<unsigned char>(value);
}

bool isPageSize(uint64_t size) noexcept {
  return size >= kMinPageSize && size <= kKeystreamBytes && (size & (size - 1)) == 0;
}

// A transfer of a whole page: n bytes at a multiple of n, n a page size.
bool isWholePage(int amount, sqlite3_int64 offset) noexcept {
  return amount > 0 && isPageSize(static_cast<uint64_t>(amount)) && offset % amount == 0;
}

uint32_t lockPageNumber(uint32_t pageSize) noexcept {
  return static_cast<uint32_t>(kLockByteOffset / pageSize) + 1;
}

// The page size a plain page 1 declares, or 0 when the bytes are no plain header (or
// declare no valid page size).
uint32_t declaredPageSize(const unsigned char* page, int amount) noexcept {
  if (amount < static_cast<int>(kDatabaseHeaderBytes) ||
      std::memcmp(page, kHeaderString, sizeof kHeaderString) != 0)
    return 0;
  const uint32_t size = (uint32_t{page[16]} << 8) | page[17];
  const uint32_t declared = size == 1 ? 65536 : size;
  return isPageSize(declared) ? declared : 0;
}

// The engine's journal checksum samples: bytes P-200, P-400, ... above offset 0.
uint32_t checksumSamples(const unsigned char* image, uint32_t pageSize) noexcept {
  uint32_t sum = 0;
  for (int64_t i = static_cast<int64_t>(pageSize) - 200; i > 0; i -= 200) sum += image[i];
  return sum;
}

bool keyedForReading(const ShimFile* database) noexcept {
  return database != nullptr && database->state != nullptr && database->state->readKey != nullptr;
}

// A new state for database `f` holding `key`, made for the file's page size as far as it
// is known. It takes over the hold on `key`, which is dropped when memory runs out (null).
PageCipherState* stateForKey(const ShimFile* f, CipherKey key) noexcept {
  PageCipherState* state = makePageCipherState(
      key, f->filePageSize != 0 ? f->filePageSize : kNewFilePageSize, nullptr);
  if (state == nullptr) releaseCipherKey(key);
  return state;
}

ShimFile* shimFileOf(sqlite3* db, const char* schema) noexcept {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, schema, SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods != &kShimMethods)
    return nullptr;
  return reinterpret_cast<ShimFile*>(file);
}

ShimFile* mainFileOf(sqlite3* db) { return db == nullptr ? nullptr : shimFileOf(db, "main"); }

// ---- Database files

// Reading ahead: a key change reads every page of a database in ascending order, through
// two handles, and writes none of them back before it has read them. Its handles then
// fetch 64 KiB at a time and serve the following reads from it, as stored; anything but
// a read (a write, a truncation, a lock change) drops what was fetched. Only for handles
// whose file nothing else changes meanwhile.
void dropReadAhead(ShimFile* f) noexcept { f->aheadBytes = 0; }

int readStored(ShimFile* f, void* buffer, int amount, sqlite3_int64 offset) noexcept {
  sqlite3_file* real = f->real;
  if (!f->readAhead) return real->pMethods->xRead(real, buffer, amount, offset);
  if (f->aheadBytes > 0 && offset >= f->aheadOffset &&
      offset + amount <= f->aheadOffset + f->aheadBytes) {
    std::memcpy(buffer, f->ahead + (offset - f->aheadOffset), static_cast<size_t>(amount));
    return SQLITE_OK;
  }
  // Only page reads fetch ahead; the engine's small reads inside page 1 go straight through.
  if (!isWholePage(amount, offset) || amount > kReadAheadBytes / 2)
    return real->pMethods->xRead(real, buffer, amount, offset);
  f->aheadBytes = 0;
  if (f->ahead == nullptr)
    f->ahead = static_cast<unsigned char*>(sqlite3_malloc(kReadAheadBytes));
  if (f->ahead == nullptr) return real->pMethods->xRead(real, buffer, amount, offset);
  // A fetch stops short of the lock page, which is never read (other systems lock its
  // bytes outright, and a read across them fails there).
  const sqlite3_int64 lockOffset = static_cast<sqlite3_int64>(kLockByteOffset);
  const int wanted = offset < lockOffset && lockOffset - offset < kReadAheadBytes
                         ? static_cast<int>(lockOffset - offset) : kReadAheadBytes;
  if (wanted < amount) return real->pMethods->xRead(real, buffer, amount, offset);
  int rc = real->pMethods->xRead(real, f->ahead, wanted, offset);
  int fetched = wanted;
  if (rc == SQLITE_IOERR_SHORT_READ) {
    // Near the end of the file: keep what exists.
    sqlite3_int64 size = 0;
    rc = real->pMethods->xFileSize(real, &size);
    fetched = rc != SQLITE_OK || size <= offset ? 0
              : static_cast<int>(size - offset < wanted ? size - offset : wanted);
    if (fetched < amount) return real->pMethods->xRead(real, buffer, amount, offset);
  }
  if (rc != SQLITE_OK) return rc;
  f->aheadOffset = offset;
  f->aheadBytes = fetched;
  std::memcpy(buffer, f->ahead, static_cast<size_t>(amount));
  return SQLITE_OK;
}

// The page size that the keystream of a database transfer repeats with. Once page 1 has
// been seen plain it is the page size it declares, so the transform depends only on the
// offset, however a transfer is cut; before that, a whole-page transfer stands for itself
// (the engine's first read of a file is a probe of its default page size).
uint32_t keystreamPeriod(const ShimFile* f, bool whole, int amount) noexcept {
  if (f->headerPageSize != 0) return f->headerPageSize;
  if (whole) return static_cast<uint32_t>(amount);
  return f->filePageSize != 0 ? f->filePageSize : kKeystreamBytes;
}

int databaseRead(ShimFile* f, unsigned char* bytes, int amount, sqlite3_int64 offset, int rc) noexcept {
  const bool whole = isWholePage(amount, offset);
  if (whole) f->filePageSize = static_cast<uint32_t>(amount);
  if (!keyedForReading(f)) return rc;
  int present = amount;  // a short read decrypts only the bytes that exist; the fill stays 0
  if (rc == SQLITE_IOERR_SHORT_READ) {
    sqlite3_int64 size = 0;
    if (f->real->pMethods->xFileSize(f->real, &size) != SQLITE_OK) return SQLITE_IOERR_READ;
    present = size <= offset ? 0 : static_cast<int>(size - offset < amount ? size - offset : amount);
  }
  if (whole && offset == 0 && f->headerPageSize == 0 &&
      static_cast<uint32_t>(amount) > kNewFilePageSize) {
    // The engine's first read of a file probes page 1 at its default page size, before it
    // knows the file's own, and takes nothing from it but the header unless the header
    // declares that very size. So the header's page is decrypted, and the rest only then:
    // a key never computes more keystream than the file's pages use.
    const auto head = static_cast<uint32_t>(present) < kNewFilePageSize
                          ? static_cast<uint32_t>(present) : kNewFilePageSize;
    if (!applyKeystream(f->state->readKey, bytes, head, 0, kNewFilePageSize))
      return SQLITE_IOERR_NOMEM;
    f->headerPageSize = declaredPageSize(bytes, static_cast<int>(head));
    if (f->headerPageSize == static_cast<uint32_t>(amount) &&
        !applyKeystream(f->state->readKey, bytes + head, static_cast<uint32_t>(present) - head,
                        head, static_cast<uint32_t>(amount)))
      return SQLITE_IOERR_NOMEM;
    return rc;
  }
  // Decrypting needs only the keystream: the state's scratch buffer is left as it is.
  if (!applyKeystream(f->state->readKey, bytes, static_cast<uint32_t>(present),
                      static_cast<uint64_t>(offset), keystreamPeriod(f, whole, amount)))
    return SQLITE_IOERR_NOMEM;
  if (offset == 0 && f->headerPageSize == 0) f->headerPageSize = declaredPageSize(bytes, present);
  return rc;
}

int databaseWrite(ShimFile* f, const void* data, int amount, sqlite3_int64 offset) noexcept {
  const bool whole = isWholePage(amount, offset);
  if (whole) f->filePageSize = static_cast<uint32_t>(amount);
  PageCipherState* state = f->state;
  if (state == nullptr || state->writeKey == nullptr)
    return f->real->pMethods->xWrite(f->real, data, amount, offset);
  const auto* plain = static_cast<const unsigned char*>(data);
  if (offset == 0) {
    // A keyed file keeps its page size: the engine would write a re-sized file through
    // transfers of the old size, which no transform keyed to the offset can follow.
    const uint32_t declared = declaredPageSize(plain, amount);
    if (declared != 0) {
      if (declared != static_cast<uint32_t>(amount) ||
          (f->headerPageSize != 0 && declared != f->headerPageSize))
        return SQLITE_IOERR_WRITE;
      f->headerPageSize = declared;
    }
  }
  const uint32_t period = keystreamPeriod(f, whole, amount);
  if (whole && period == static_cast<uint32_t>(amount)) {
    void* image = transformPage(state, const_cast<void*>(data),
                                static_cast<uint32_t>(offset / amount) + 1, kEncryptForFile,
                                period);
    if (image == nullptr) return SQLITE_IOERR_NOMEM;
    return f->real->pMethods->xWrite(f->real, image, amount, offset);
  }
  // The engine writes a database only in whole pages; anything else is encrypted by
  // offset all the same.
  auto* copy = static_cast<unsigned char*>(sqlite3_malloc(amount));
  if (copy == nullptr) return SQLITE_IOERR_NOMEM;
  std::memcpy(copy, plain, static_cast<size_t>(amount));
  const int rc = applyKeystream(state->writeKey, copy, static_cast<uint32_t>(amount),
                                static_cast<uint64_t>(offset), period)
                     ? f->real->pMethods->xWrite(f->real, copy, amount, offset)
                     : SQLITE_IOERR_NOMEM;
  sqlite3_free(copy);
  return rc;
}

// ---- Rollback journals

// A journal header: at an offset 0 modulo 8, beginning with the magic or, until the
// journal is first synced, with zeros in its place. Nothing else written to a journal
// looks like that (the super-journal's name is a path).
bool isJournalHeader(const unsigned char* bytes, int amount, sqlite3_int64 offset) noexcept {
  static constexpr unsigned char kUnsynced[8] = {};
  return offset % 8 == 0 && amount >= static_cast<int>(kJournalHeaderBytes) &&
         (std::memcmp(bytes, kJournalMagic, sizeof kJournalMagic) == 0 ||
          std::memcmp(bytes, kUnsynced, sizeof kUnsynced) == 0);
}

// Journal writes are gathered: the engine writes each record in three calls (page number,
// image, checksum), and records one after another. Bytes appended right after the
// gathered ones wait in the journal's buffer; everything else that touches the journal
// (any other write, a read, a sync, its size, truncation, locks, file controls, closing)
// writes them first, and so does every write, truncation and sync of the journal's
// database: a page never reaches the database file before the journal bytes that can
// restore it have reached the journal file (with synchronous=OFF nothing else would put
// them there before a crash). Bytes reach the file in the order the engine wrote them. A
// write that fails keeps them gathered, so the journal on disk never has a gap, and the
// failure is the result of the call that wrote them.
int flushJournal(ShimFile* f) noexcept {
  if (f == nullptr || f->pendingBytes == 0) return SQLITE_OK;
  const int rc = f->real->pMethods->xWrite(f->real, f->pending, f->pendingBytes, f->pendingOffset);
  if (rc == SQLITE_OK) f->pendingBytes = 0;
  return rc;
}

int appendToJournal(ShimFile* f, const void* bytes, int amount, sqlite3_int64 offset) noexcept {
  const bool follows = f->pendingBytes > 0 && offset == f->pendingOffset + f->pendingBytes;
  if (f->pendingBytes > 0 && (!follows || f->pendingBytes + amount > kJournalBufferBytes)) {
    const int rc = flushJournal(f);
    if (rc != SQLITE_OK) return rc;
  }
  if (f->pending == nullptr && amount <= kJournalBufferBytes)
    f->pending = static_cast<unsigned char*>(sqlite3_malloc(kJournalBufferBytes));
  if (f->pending == nullptr || amount > kJournalBufferBytes)
    return f->real->pMethods->xWrite(f->real, bytes, amount, offset);
  if (f->pendingBytes == 0) f->pendingOffset = offset;
  std::memcpy(f->pending + f->pendingBytes, bytes, static_cast<size_t>(amount));
  f->pendingBytes += amount;
  return SQLITE_OK;
}

// The journal's page size, from the header at its start (plain there).
uint32_t journalPageSize(ShimFile* f) noexcept {
  if (f->journalPageSize == 0 && flushJournal(f) == SQLITE_OK) {
    unsigned char header[kJournalHeaderBytes];
    if (f->real->pMethods->xRead(f->real, header, sizeof header, 0) == SQLITE_OK &&
        isJournalHeader(header, sizeof header, 0) && isPageSize(readBig32(header + 24)))
      f->journalPageSize = readBig32(header + 24);
  }
  return f->journalPageSize;
}

// A record's page image: P bytes at an offset 4 modulo 8, right after a 4-byte page
// number at X-4 that is neither 0 nor the lock page (the super-journal's marker).
bool isPageImage(ShimFile* f, int amount, sqlite3_int64 offset) noexcept {
  const uint32_t pageSize = journalPageSize(f);
  return pageSize != 0 && static_cast<uint32_t>(amount) == pageSize && offset % 8 == 4 &&
         f->lastLength == 4 && f->lastOffset == offset - 4 && f->lastValue != 0 &&
         f->lastValue != lockPageNumber(pageSize);
}

void noteTransfer(ShimFile* f, const void* bytes, int amount, sqlite3_int64 offset) noexcept {
  f->lastOffset = offset;
  f->lastLength = amount;
  f->lastValue = amount == 4 ? readBig32(static_cast<const unsigned char*>(bytes)) : 0;
}

int journalRead(ShimFile* f, unsigned char* bytes, int amount, sqlite3_int64 offset, int rc) noexcept {
  const bool correct = f->correctionPending && amount == 4 && offset == f->correctionOffset;
  f->correctionPending = false;
  if (rc == SQLITE_OK && keyedForReading(f->database)) {
    if (correct) {
      writeBig32(bytes, readBig32(bytes) - f->correction);
    } else if (isPageImage(f, amount, offset)) {
      const auto pageSize = static_cast<uint32_t>(amount);
      const uint32_t stored = checksumSamples(bytes, pageSize);
      if (transformPage(f->database->state, bytes, f->lastValue, kDecryptPage, pageSize) ==
          nullptr)
        return SQLITE_IOERR_NOMEM;
      f->correction = stored - checksumSamples(bytes, pageSize);
      f->correctionOffset = offset + amount;
      f->correctionPending = true;
    }
  }
  noteTransfer(f, bytes, amount, offset);
  return rc;
}

int journalWrite(ShimFile* f, const void* data, int amount, sqlite3_int64 offset) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(data);
  const bool correct = f->correctionPending && amount == 4 && offset == f->correctionOffset;
  f->correctionPending = false;
  const bool header = isJournalHeader(bytes, amount, offset);
  if (header) {
    // Cleared headers carry no page size; a new header comes before the next records.
    f->journalPageSize = isPageSize(readBig32(bytes + 24)) ? readBig32(bytes + 24) : 0;
  }
  const void* out = data;
  unsigned char checksum[4];
  if (keyedForReading(f->database)) {
    if (correct) {
      writeBig32(checksum, readBig32(bytes) + f->correction);
      out = checksum;
    } else if (isPageImage(f, amount, offset)) {
      const auto pageSize = static_cast<uint32_t>(amount);
      out = transformPage(f->database->state, const_cast<void*>(data), f->lastValue,
                          kEncryptForJournal, pageSize);
      if (out == nullptr) return SQLITE_IOERR_NOMEM;
      f->correction = checksumSamples(static_cast<const unsigned char*>(out), pageSize) -
                      checksumSamples(bytes, pageSize);
      f->correctionOffset = offset + amount;
      f->correctionPending = true;
    } else if (!header &&
               (static_cast<uint32_t>(amount) == journalPageSize(f) ||
                (journalPageSize(f) == 0 && isPageSize(static_cast<uint64_t>(amount))))) {
      // Page-sized but not a record's image: never let it reach the journal plain.
      return SQLITE_IOERR_WRITE;
    }
  }
  noteTransfer(f, data, amount, offset);
  return appendToJournal(f, out, amount, offset);
}

// ---- Pragmas that would put plain pages on disk

bool keyed(const ShimFile* f) noexcept {
  return f != nullptr && f->state != nullptr &&
         (f->state->readKey != nullptr || f->state->writeKey != nullptr);
}

// SQLITE_FCNTL_PRAGMA, at prepare time: the pragma "key" keys the main database, and WAL
// and temp files on disk are vetoed for keyed connections.
int databasePragma(ShimFile* f, char** arguments) noexcept {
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
  if (!keyed(f) && !keyed(mainFileOf(f->db))) return SQLITE_NOTFOUND;
  arguments[0] = sqlite3_mprintf(wal ? "journal_mode=WAL is not available for an encrypted database"
                                     : "an encrypted database keeps its temporary storage in memory");
  return SQLITE_ERROR;
}

// ---- New files and keys named in a file's URI

// The header read that opens a database: the engine takes the page size of a new file
// from it. An empty file reads as a header that declares 1024-byte pages, so that every
// file made through the shim, attached ones included, gets the system's page size
// whether or not the pragma that would set it can be run first.
void declareNewFilePageSize(ShimFile* f, unsigned char* bytes, int amount) noexcept {
  sqlite3_int64 size = -1;
  if (amount < static_cast<int>(kDatabaseHeaderBytes) ||
      f->real->pMethods->xFileSize(f->real, &size) != SQLITE_OK || size != 0)
    return;
  bytes[16] = static_cast<unsigned char>(kNewFilePageSize >> 8);
  bytes[17] = static_cast<unsigned char>(kNewFilePageSize & 0xff);
}

// The state for the key text of a key= URI parameter (ATTACH drops its KEY clause, so a
// file's name is the only way SQL can give an attached file a key of its own). Null when
// the key cannot be made: the file then stays plain, as a failed keying leaves it.
PageCipherState* stateForKeyText(const ShimFile* f, const char* keyText) noexcept {
  CipherKey key = nullptr;
  if (deriveCipherKey(keyText, static_cast<int>(std::strlen(keyText)), &key) != KeyDerivation::kKey)
    return nullptr;
  return stateForKey(f, key);
}

// ---- File methods

int shimClose(sqlite3_file* file) noexcept {
  auto* f = reinterpret_cast<ShimFile*>(file);
  const int flushed = flushJournal(f);
  {
    std::lock_guard<std::mutex> hold(tableLock);
    if (f->kind == FileKind::kDatabase) {
      if (f->previous != nullptr) f->previous->next = f->next;
      else openDatabases = f->next;
      if (f->next != nullptr) f->next->previous = f->previous;
      if (f->journal != nullptr) f->journal->database = nullptr;
    } else if (f->kind == FileKind::kJournal && f->database != nullptr &&
               f->database->journal == f) {
      f->database->journal = nullptr;
    }
  }
  sqlite3_free(f->pending);
  f->pending = nullptr;
  sqlite3_free(f->ahead);
  f->ahead = nullptr;
  freePageCipherState(f->state);
  f->state = nullptr;
  const int rc = f->real->pMethods->xClose(f->real);
  return flushed != SQLITE_OK ? flushed : rc;
}

// Before an operation on a file: a journal writes its gathered bytes before anything
// else is done with it, and a database has its journal's written before it is changed.
int flushBefore(ShimFile* f, bool changesFile) noexcept {
  switch (f->kind) {
    case FileKind::kJournal: return flushJournal(f);
    case FileKind::kDatabase: return changesFile ? flushJournal(f->journal) : SQLITE_OK;
    case FileKind::kOther: break;
  }
  return SQLITE_OK;
}

int shimRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) noexcept {
  auto* f = reinterpret_cast<ShimFile*>(file);
  const int flushed = flushBefore(f, false);
  if (flushed != SQLITE_OK) return flushed;
  const int rc = f->kind == FileKind::kDatabase ? readStored(f, buffer, amount, offset)
                                                : f->real->pMethods->xRead(f->real, buffer, amount, offset);
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
  auto* bytes = static_cast<unsigned char*>(buffer);
  switch (f->kind) {
    case FileKind::kDatabase: {
      const int result = databaseRead(f, bytes, amount, offset, rc);
      if (f->db == nullptr && offset == 0 && result == SQLITE_IOERR_SHORT_READ)
        declareNewFilePageSize(f, bytes, amount);
      return result;
    }
    case FileKind::kJournal: return journalRead(f, bytes, amount, offset, rc);
    case FileKind::kOther: break;
  }
  return rc;
}

int shimWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) noexcept {
  auto* f = reinterpret_cast<ShimFile*>(file);
  switch (f->kind) {
    case FileKind::kDatabase: {
      dropReadAhead(f);
      const int flushed = flushJournal(f->journal);
      return flushed != SQLITE_OK ? flushed : databaseWrite(f, data, amount, offset);
    }
    case FileKind::kJournal: return journalWrite(f, data, amount, offset);
    case FileKind::kOther: break;
  }
  return f->real->pMethods->xWrite(f->real, data, amount, offset);
}

int shimTruncate(sqlite3_file* file, sqlite3_int64 size) noexcept {
  auto* f = reinterpret_cast<ShimFile*>(file);
  const int flushed = flushBefore(f, true);
  if (flushed != SQLITE_OK) return flushed;
  dropReadAhead(f);
  if (size == 0) {
    f->headerPageSize = 0;
    f->journalPageSize = 0;
    f->lastLength = 0;
    f->correctionPending = false;
  }
  return f->real->pMethods->xTruncate(f->real, size);
}

int shimSync(sqlite3_file* file, int flags) noexcept {
  auto* f = reinterpret_cast<ShimFile*>(file);
  const int flushed = flushBefore(f, true);
  return flushed != SQLITE_OK ? flushed : f->real->pMethods->xSync(f->real, flags);
}

int shimFileSize(sqlite3_file* file, sqlite3_int64* size) noexcept {
  auto* f = reinterpret_cast<ShimFile*>(file);
  const int flushed = flushBefore(f, false);
  return flushed != SQLITE_OK ? flushed : f->real->pMethods->xFileSize(f->real, size);
}

int shimLock(sqlite3_file* file, int level) noexcept {
  auto* f = reinterpret_cast<ShimFile*>(file);
  const int flushed = flushBefore(f, false);
  dropReadAhead(f);
  return flushed != SQLITE_OK ? flushed : f->real->pMethods->xLock(f->real, level);
}

int shimUnlock(sqlite3_file* file, int level) noexcept {
  auto* f = reinterpret_cast<ShimFile*>(file);
  const int flushed = flushBefore(f, false);
  dropReadAhead(f);
  return flushed != SQLITE_OK ? flushed : f->real->pMethods->xUnlock(f->real, level);
}

int shimCheckReservedLock(sqlite3_file* file, int* reserved) noexcept {
  auto* f = reinterpret_cast<ShimFile*>(file);
  const int flushed = flushBefore(f, false);
  return flushed != SQLITE_OK ? flushed : f->real->pMethods->xCheckReservedLock(f->real, reserved);
}

int shimFileControl(sqlite3_file* file, int op, void* argument) noexcept {
  auto* f = reinterpret_cast<ShimFile*>(file);
  // A size hint can grow a database file: its journal's header goes first.
  const int flushed = flushBefore(f, true);
  if (flushed != SQLITE_OK) return flushed;
  if (f->kind == FileKind::kDatabase) {
    if (op == SQLITE_FCNTL_PDB) {
      f->db = *static_cast<sqlite3**>(argument);
      // An attached database without a key of its own reads with the main database's key.
      ShimFile* main = mainFileOf(f->db);
      if (main != nullptr && main != f && f->state == nullptr && !f->keyGiven &&
          keyedForReading(main)) {
        PageCipherState* state = stateForKey(f, duplicateCipherKey(main->state->readKey));
        std::lock_guard<std::mutex> hold(tableLock);
        f->state = state;
      }
    } else if (op == SQLITE_FCNTL_PRAGMA) {
      const int rc = databasePragma(f, static_cast<char**>(argument));
      if (rc != SQLITE_NOTFOUND) return rc;
    }
  }
  return f->real->pMethods->xFileControl(f->real, op, argument);
}

int shimSectorSize(sqlite3_file* file) noexcept {
  auto* f = reinterpret_cast<ShimFile*>(file);
  return f->real->pMethods->xSectorSize(f->real);
}

int shimDeviceCharacteristics(sqlite3_file* file) noexcept {
  auto* f = reinterpret_cast<ShimFile*>(file);
  return f->real->pMethods->xDeviceCharacteristics(f->real);
}

// Version 1: no shared memory, so no WAL; no memory-mapped pages, so every read decrypts.
const sqlite3_io_methods kShimMethods = {
    1,           shimClose, shimRead,  shimWrite,        shimTruncate,
    shimSync,    shimFileSize, shimLock, shimUnlock,     shimCheckReservedLock,
    shimFileControl, shimSectorSize, shimDeviceCharacteristics,
    nullptr,     nullptr,   nullptr,   nullptr,          nullptr,
    nullptr};

// ---- The VFS

sqlite3_vfs* baseOf(sqlite3_vfs* vfs) { return reinterpret_cast<ShimVfs*>(vfs)->base; }

int shimOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) noexcept {
  auto* f = reinterpret_cast<ShimFile*>(file);
  std::memset(f, 0, sizeof *f);
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  // Temporary files would hold plain page images. An I/O error (not SQLITE_CANTOPEN)
  // makes the engine roll back the whole transaction rather than keep half a statement.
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
    f->name = name;
    const char* keyText = sqlite3_uri_parameter(name, "key");
    if (keyText != nullptr && keyText[0] != '\0') {
      f->keyGiven = true;
      f->state = stateForKeyText(f, keyText);
    }
    std::lock_guard<std::mutex> hold(tableLock);
    f->next = openDatabases;
    if (openDatabases != nullptr) openDatabases->previous = f;
    openDatabases = f;
  } else if ((flags & SQLITE_OPEN_MAIN_JOURNAL) != 0) {
    f->kind = FileKind::kJournal;
    const char* database = sqlite3_filename_database(name);
    std::lock_guard<std::mutex> hold(tableLock);
    for (ShimFile* open = openDatabases; open != nullptr; open = open->next)
      if (open->name == database) f->database = open;
    if (f->database != nullptr) f->database->journal = f;
  } else {
    f->kind = FileKind::kOther;
  }
  return SQLITE_OK;
}

int shimDelete(sqlite3_vfs* vfs, const char* name, int syncDirectory) noexcept {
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

// Sets the connection's error code to SQLITE_ERROR and its message to `message`: the
// engine offers no call for that, so a statement that only raises the message does it.
// The statement touches no database file.
void raiseMessage(sqlite3_context* context, int, sqlite3_value**) noexcept {
  sqlite3_result_error(context, static_cast<const char*>(sqlite3_user_data(context)), -1);
}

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

// Runs the pragmas that a newly keyed database needs: 1024-byte pages when its file is
// still empty, and temporary storage in memory.
int prepareKeyedDatabase(sqlite3* db, ShimFile* f, const char* schema) noexcept {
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

const char* cipherVfsName() noexcept {
  static Registration registration;
  return registration.name();
}

int attachPageCipher(sqlite3* db, int databaseIndex, const void* keyText, int length) noexcept {
  CipherKey key = nullptr;
  if (keyText != nullptr && length > 0) {
    switch (deriveCipherKey(keyText, length, &key)) {
      case KeyDerivation::kKey: break;
      case KeyDerivation::kNone: return SQLITE_ERROR;
      case KeyDerivation::kProviderUnavailable:
        setConnectionError(db, kProviderUnavailableMessage);
        return SQLITE_ERROR;
    }
  } else {
    if (databaseIndex == 0) return SQLITE_OK;
    PageCipherState* main = pageCipherOf(db, 0);
    if (main == nullptr || main->readKey == nullptr) return SQLITE_OK;
    key = duplicateCipherKey(main->readKey);
  }
  const char* schema = sqlite3_db_name(db, databaseIndex);
  ShimFile* f = schema == nullptr ? nullptr : shimFileOf(db, schema);
  if (f == nullptr) {
    releaseCipherKey(key);
    setConnectionError(db, kNotThroughShimMessage);
    return SQLITE_ERROR;
  }
  if (prepareKeyedDatabase(db, f, schema) != SQLITE_OK) {
    releaseCipherKey(key);
    return SQLITE_ERROR;
  }
  PageCipherState* state = stateForKey(f, key);
  if (state == nullptr) return SQLITE_ERROR;
  PageCipherState* replaced = nullptr;
  {
    std::lock_guard<std::mutex> hold(tableLock);
    replaced = f->state;
    f->state = state;
  }
  freePageCipherState(replaced);
  return SQLITE_OK;
}

int setDatabaseKey(sqlite3* db, const void* keyText, int length) noexcept {
  return attachPageCipher(db, 0, keyText, length);
}

PageCipherState* pageCipherOf(sqlite3* db, int databaseIndex) noexcept {
  const char* schema = sqlite3_db_name(db, databaseIndex);
  ShimFile* f = schema == nullptr ? nullptr : shimFileOf(db, schema);
  return f == nullptr ? nullptr : f->state;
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

// ---- Access for the key change

const char kProviderUnavailableMessage[] = "Cryptographic provider not available";
const char kNotThroughShimMessage[] = "database not opened through the page-encryption VFS";

sqlite3_file* underlyingFileOf(sqlite3* db, const char* schema) noexcept {
  ShimFile* f = db == nullptr ? nullptr : shimFileOf(db, schema);
  return f == nullptr || f->kind != FileKind::kDatabase ? nullptr : f->real;
}

bool exchangePageCipher(sqlite3* db, const char* schema, PageCipherState* state,
                        PageCipherState** previous) noexcept {
  ShimFile* f = db == nullptr ? nullptr : shimFileOf(db, schema);
  if (f == nullptr || f->kind != FileKind::kDatabase) return false;
  std::lock_guard<std::mutex> hold(tableLock);
  *previous = f->state;
  f->state = state;
  return true;
}

void setCipherError(sqlite3* db, const char* message) noexcept { setConnectionError(db, message); }

bool setReadAhead(sqlite3* db, const char* schema, bool on) noexcept {
  ShimFile* f = db == nullptr ? nullptr : shimFileOf(db, schema);
  if (f == nullptr || f->kind != FileKind::kDatabase) return false;
  dropReadAhead(f);
  f->readAhead = on;
  if (!on) {
    sqlite3_free(f->ahead);
    f->ahead = nullptr;
  }
  return true;
}

}  // namespace cipher
