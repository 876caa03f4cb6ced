/*
 * Implements TestVfs as a shim sqlite3_vfs whose methods all reach the base VFS through the
 * TestVfs kept in pAppData. Each opened file is a TestFile record followed, in the same engine
 * allocation, by the base VFS's own file, and the record's methods call down through that inner
 * file. Opening, reading, writing, syncing, deleting, access checks and file controls first pass
 * through the owner's check, which runs the hook when one is set and may fail the call. Writes are
 * then counted and scanned for the marker, and reads may be cut into pieces. Open files keep a
 * pointer to their TestVfs, so it must outlive every connection opened through it.
 */
#include "tests/support/test_vfs.h"

#include <cstring>

namespace testsupport {
namespace {

// Must stay the first bytes of the engine's file allocation: the engine sees only `file`, and
// fileOf casts back to the whole record.
struct TestFile {
  sqlite3_file file;
  sqlite3_file* real;
  TestVfs* owner;
  const char* name;
};

TestFile* fileOf(sqlite3_file* f) { return reinterpret_cast<TestFile*>(f); }
sqlite3_file* realOf(sqlite3_file* f) { return fileOf(f)->real; }
TestVfs* ownerOf(sqlite3_vfs* vfs) { return static_cast<TestVfs*>(vfs->pAppData); }
sqlite3_vfs* baseOf(sqlite3_vfs* vfs) { return ownerOf(vfs)->base(); }

int testClose(sqlite3_file* f) { return realOf(f)->pMethods->xClose(realOf(f)); }

// A refused read never reaches the base, so the buffer is left as it was.
int testRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  TestFile* file = fileOf(f);
  const int refused = file->owner->check(TestVfs::kRead, file->name, offset, amount);
  if (refused != SQLITE_OK) return refused;
  const int piece = file->owner->readPiece();
  // With no piece size (0 or less), the read goes down whole, exactly as the engine asked.
  if (piece <= 0) return file->real->pMethods->xRead(file->real, buffer, amount, offset);
  int result = SQLITE_OK;
  for (int done = 0; done < amount;) {
    // Each piece ends at the next multiple of `piece`. For example, with piece 512, offset 1000
    // and amount 100, the first piece is 512 - 488 = 24 bytes, up to offset 1024; the next is the
    // remaining 76.
    const int upTo = static_cast<int>(piece - (offset + done) % piece);
    const int length = amount - done < upTo ? amount - done : upTo;
    const int rc = file->real->pMethods->xRead(file->real, static_cast<char*>(buffer) + done,
                                               length, offset + done);
    // A short read in one piece is remembered, but the later pieces are still read, each filling
    // its own part, so the whole call ends as SQLITE_IOERR_SHORT_READ; any other error stops at
    // once.
    if (rc == SQLITE_IOERR_SHORT_READ) result = rc;
    else if (rc != SQLITE_OK) return rc;
    done += length;
  }
  return result;
}

int testWrite(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  TestFile* file = fileOf(f);
  const int refused = file->owner->check(TestVfs::kWrite, file->name, offset, amount);
  if (refused != SQLITE_OK) return refused;
  // Bytes are noted only after the hook lets the write through, so refused writes are never
  // counted.
  file->owner->noteWrite(data, amount);
  return file->real->pMethods->xWrite(file->real, data, amount, offset);
}

int testTruncate(sqlite3_file* f, sqlite3_int64 size) {
  return realOf(f)->pMethods->xTruncate(realOf(f), size);
}

int testSync(sqlite3_file* f, int flags) {
  TestFile* file = fileOf(f);
  const int refused = file->owner->check(TestVfs::kSync, file->name, 0, 0);
  return refused != SQLITE_OK ? refused : file->real->pMethods->xSync(file->real, flags);
}

int testFileSize(sqlite3_file* f, sqlite3_int64* size) {
  return realOf(f)->pMethods->xFileSize(realOf(f), size);
}
int testLock(sqlite3_file* f, int level) { return realOf(f)->pMethods->xLock(realOf(f), level); }
int testUnlock(sqlite3_file* f, int level) { return realOf(f)->pMethods->xUnlock(realOf(f), level); }
int testCheckReservedLock(sqlite3_file* f, int* reserved) {
  return realOf(f)->pMethods->xCheckReservedLock(realOf(f), reserved);
}
int testFileControl(sqlite3_file* f, int op, void* argument) {
  TestFile* file = fileOf(f);
  // A file control goes to the hook with offset 0 and its op code in place of an amount.
  const int refused = file->owner->check(TestVfs::kFileControl, file->name, 0, op);
  return refused != SQLITE_OK ? refused : file->real->pMethods->xFileControl(file->real, op, argument);
}
int testSectorSize(sqlite3_file* f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); }
int testDeviceCharacteristics(sqlite3_file* f) {
  return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f));
}

// Version 1, so the engine never calls the shared-memory and memory-map members, which are left
// null.
const sqlite3_io_methods kTestMethods = {
    1, testClose, testRead, testWrite, testTruncate, testSync, testFileSize, testLock,
    testUnlock, testCheckReservedLock, testFileControl, testSectorSize,
    testDeviceCharacteristics, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

int testOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  TestFile* f = fileOf(file);
  // Zeroing leaves file.pMethods null on every failed path, so the engine does not call xClose on
  // the outer file.
  std::memset(f, 0, sizeof *f);
  // The base VFS's file sits right after the record, in the szOsFile bytes the constructor asked
  // for.
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->owner = ownerOf(vfs);
  // A null name (a temporary file) becomes "" for the hook only; the base still gets the original
  // null.
  f->name = name == nullptr ? "" : name;
  const int refused = f->owner->check(TestVfs::kOpen, f->name, 0, 0);
  if (refused != SQLITE_OK) return refused;
  sqlite3_vfs* base = baseOf(vfs);
  const int rc = base->xOpen(base, name, f->real, flags, outFlags);
  if (rc != SQLITE_OK) {
    // The base may have set its methods before failing; the engine will never close this inner
    // file itself, so it is closed here.
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    return rc;
  }
  f->owner->noteOpen(flags);
  // The methods are set last, only once the base file is open, so a failed open leaves nothing for
  // the engine to close.
  f->file.pMethods = &kTestMethods;
  return SQLITE_OK;
}

int testDelete(sqlite3_vfs* vfs, const char* name, int syncDirectory) {
  const int refused = ownerOf(vfs)->check(TestVfs::kDelete, name, 0, 0);
  return refused != SQLITE_OK ? refused : baseOf(vfs)->xDelete(baseOf(vfs), name, syncDirectory);
}
int testAccess(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
  const int refused = ownerOf(vfs)->check(TestVfs::kAccess, name, 0, 0);
  return refused != SQLITE_OK ? refused : baseOf(vfs)->xAccess(baseOf(vfs), name, flags, result);
}
int testFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return baseOf(vfs)->xFullPathname(baseOf(vfs), name, size, out);
}
int testRandomness(sqlite3_vfs* vfs, int size, char* out) {
  return baseOf(vfs)->xRandomness(baseOf(vfs), size, out);
}
int testSleep(sqlite3_vfs* vfs, int microseconds) {
  return baseOf(vfs)->xSleep(baseOf(vfs), microseconds);
}
int testCurrentTime(sqlite3_vfs* vfs, double* now) {
  return baseOf(vfs)->xCurrentTime(baseOf(vfs), now);
}

}  // namespace

// The layer is version 1, so only the version-1 VFS methods set below are ever called.
TestVfs::TestVfs(const std::string& name, sqlite3_vfs* base) : base_(base), name_(name) {
  vfs_.iVersion = 1;
  // The engine allocates szOsFile bytes per file: the record, then the base VFS's file.
  vfs_.szOsFile = static_cast<int>(sizeof(TestFile)) + base_->szOsFile;
  // The base's limit is copied so that the path buffers the engine passes to testFullPathname are
  // large enough for the base.
  vfs_.mxPathname = base_->mxPathname;
  vfs_.zName = name_.c_str();
  vfs_.pAppData = this;
  vfs_.xOpen = testOpen;
  vfs_.xDelete = testDelete;
  vfs_.xAccess = testAccess;
  vfs_.xFullPathname = testFullPathname;
  vfs_.xRandomness = testRandomness;
  vfs_.xSleep = testSleep;
  vfs_.xCurrentTime = testCurrentTime;
  // makeDflt is 0, so only connections that name this VFS use it.
  sqlite3_vfs_register(&vfs_, 0);
}

TestVfs::~TestVfs() { sqlite3_vfs_unregister(&vfs_); }

int TestVfs::check(Operation operation, const char* file, sqlite3_int64 offset, int amount) {
  // Without a hook every operation passes; a null file name reaches the hook as "".
  return hook_ ? hook_(operation, file == nullptr ? "" : file, offset, amount) : SQLITE_OK;
}

void TestVfs::noteWrite(const void* data, int amount) {
  // Bytes are counted whether or not a marker is being watched.
  bytesWritten_ += amount;
  if (marker_.empty()) return;
  // The tail kept from the previous write goes in front, so a marker cut across two writes is
  // still found.
  std::string seen = carry_;
  seen.append(static_cast<const char*>(data), static_cast<size_t>(amount));
  if (seen.find(marker_) != std::string::npos) ++markerWrites_;
  // Only marker length minus 1 bytes are kept, too few to hold a whole marker already counted. For
  // example, with marker "ABCD", a write ending "AB" keeps "xAB", and a next write starting "CD"
  // makes "xABCD", which is counted.
  const size_t keep = marker_.size() - 1;
  carry_ = seen.size() > keep ? seen.substr(seen.size() - keep) : seen;
}

}  // namespace testsupport
