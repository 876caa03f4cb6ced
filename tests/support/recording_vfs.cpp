/*
 * A file layer that passes every call to the VFS that was the default when it was built and
 * watches what passes through. Each file it opens is a RecordingFile record with the base VFS's
 * own file placed directly after it in the same allocation. Every file method forwards to that
 * inner file. Writes first hand their bytes to the owning RecordingVfs, and successful opens hand
 * it their flags. The VFS-level calls (delete, access, full path, randomness, sleep, time) go
 * straight to the base VFS.
 */
#include "tests/support/recording_vfs.h"

#include <cstring>

namespace testsupport {
namespace {

// The sqlite3_file must stay the first member, so that the engine's sqlite3_file pointer can be
// cast to RecordingFile and back.
struct RecordingFile {
  sqlite3_file file;
  sqlite3_file* real;
  RecordingVfs* owner;
};

sqlite3_file* realOf(sqlite3_file* file) { return reinterpret_cast<RecordingFile*>(file)->real; }

int recClose(sqlite3_file* f) { return realOf(f)->pMethods->xClose(realOf(f)); }
int recRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  return realOf(f)->pMethods->xRead(realOf(f), b, n, o);
}
int recWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  // The write is noted before it is forwarded, so it counts even when the inner write then fails.
  reinterpret_cast<RecordingFile*>(f)->owner->noteWrite(b, n);
  return realOf(f)->pMethods->xWrite(realOf(f), b, n, o);
}
int recTruncate(sqlite3_file* f, sqlite3_int64 s) {
  return realOf(f)->pMethods->xTruncate(realOf(f), s);
}
int recSync(sqlite3_file* f, int flags) { return realOf(f)->pMethods->xSync(realOf(f), flags); }
int recFileSize(sqlite3_file* f, sqlite3_int64* s) {
  return realOf(f)->pMethods->xFileSize(realOf(f), s);
}
int recLock(sqlite3_file* f, int l) { return realOf(f)->pMethods->xLock(realOf(f), l); }
int recUnlock(sqlite3_file* f, int l) { return realOf(f)->pMethods->xUnlock(realOf(f), l); }
int recCheck(sqlite3_file* f, int* r) {
  return realOf(f)->pMethods->xCheckReservedLock(realOf(f), r);
}
int recControl(sqlite3_file* f, int op, void* a) {
  return realOf(f)->pMethods->xFileControl(realOf(f), op, a);
}
int recSector(sqlite3_file* f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); }
int recDevice(sqlite3_file* f) { return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f)); }

// With iVersion 1 the engine reads none of the trailing entries, which are left null.
const sqlite3_io_methods kRecordingMethods = {
    1, recClose, recRead, recWrite, recTruncate, recSync, recFileSize, recLock, recUnlock,
    recCheck, recControl, recSector, recDevice, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr};

RecordingVfs* ownerOf(sqlite3_vfs* vfs) { return static_cast<RecordingVfs*>(vfs->pAppData); }
sqlite3_vfs* defaultVfs(sqlite3_vfs* vfs) { return ownerOf(vfs)->base(); }

int recOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  auto* f = reinterpret_cast<RecordingFile*>(file);
  // Zeroing leaves real->pMethods null, so the failure path below can tell whether the base open
  // got far enough to need a close.
  std::memset(f, 0, sizeof *f);
  // f + 1 is the first byte past the record, inside the szOsFile bytes the engine allocated, where
  // the base VFS's file lives.
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->owner = ownerOf(vfs);
  sqlite3_vfs* base = defaultVfs(vfs);
  const int rc = base->xOpen(base, name, f->real, flags, outFlags);
  if (rc != SQLITE_OK) {
    // A base open can fail after setting its methods, so the inner file is closed here. The
    // wrapper's own pMethods stays null, so the engine calls no close on it.
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    return rc;
  }
  f->owner->noteOpen(flags);
  f->file.pMethods = &kRecordingMethods;
  return SQLITE_OK;
}
int recDelete(sqlite3_vfs* v, const char* n, int s) { return defaultVfs(v)->xDelete(defaultVfs(v), n, s); }
int recAccess(sqlite3_vfs* v, const char* n, int f, int* r) {
  return defaultVfs(v)->xAccess(defaultVfs(v), n, f, r);
}
int recFullPathname(sqlite3_vfs* v, const char* n, int s, char* o) {
  return defaultVfs(v)->xFullPathname(defaultVfs(v), n, s, o);
}
int recRandomness(sqlite3_vfs* v, int n, char* o) {
  return defaultVfs(v)->xRandomness(defaultVfs(v), n, o);
}
int recSleep(sqlite3_vfs* v, int us) { return defaultVfs(v)->xSleep(defaultVfs(v), us); }
int recCurrentTime(sqlite3_vfs* v, double* t) {
  return defaultVfs(v)->xCurrentTime(defaultVfs(v), t);
}

}  // namespace

RecordingVfs::RecordingVfs(const std::string& name, const std::string& marker)
    : name_(name), marker_(marker) {
  // This captures the default as of construction. A default registered later does not change where
  // this layer forwards.
  base_ = sqlite3_vfs_find(nullptr);
  sqlite3_vfs* base = base_;
  vfs_.iVersion = 1;
  // The engine allocates szOsFile bytes per file: the record, then the base VFS's file.
  vfs_.szOsFile = static_cast<int>(sizeof(RecordingFile)) + base->szOsFile;
  vfs_.mxPathname = base->mxPathname;
  // zName points into name_, which lives as long as this object and therefore as long as the
  // registration.
  vfs_.zName = name_.c_str();
  vfs_.pAppData = this;
  vfs_.xOpen = recOpen;
  vfs_.xDelete = recDelete;
  vfs_.xAccess = recAccess;
  vfs_.xFullPathname = recFullPathname;
  vfs_.xRandomness = recRandomness;
  vfs_.xSleep = recSleep;
  vfs_.xCurrentTime = recCurrentTime;
  sqlite3_vfs_register(&vfs_, 0);
}

// The layer is unregistered before the members it points into are destroyed.
RecordingVfs::~RecordingVfs() { sqlite3_vfs_unregister(&vfs_); }

void RecordingVfs::noteWrite(const void* data, int amount) {
  bytesWritten_ += amount;
  // Each check joins the carried tail of earlier writes with the new bytes. For marker "SECRET" (6
  // bytes, keep 5), a write ending "...SEC" leaves carry "xxSEC". The next write, starting "RET",
  // then matches and is counted. A write holding the marker twice counts once. An empty marker
  // matches every write.
  std::string seen = carry_;
  seen.append(static_cast<const char*>(data), static_cast<size_t>(amount));
  if (seen.find(marker_) != std::string::npos) ++markerWrites_;
  // Carry keeps at most marker size minus 1 bytes, so it can never hold a whole marker on its own,
  // and no match is counted twice.
  const size_t keep = marker_.size() > 1 ? marker_.size() - 1 : 0;
  carry_ = seen.size() > keep ? seen.substr(seen.size() - keep) : seen;
}

}  // namespace testsupport
