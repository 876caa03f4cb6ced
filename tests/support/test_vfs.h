// A file layer for tests, registered over another VFS (the default one unless named):
// it passes everything down, and on request records what is written (watching for a
// marker), lets a hook see and fail each operation, and cuts reads into pieces the way a
// layer stacked above the page-encryption layer may.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <string>

namespace testsupport {

class TestVfs {
 public:
  enum Operation { kOpen, kRead, kWrite, kSync, kDelete, kAccess, kFileControl };
  // Sees each operation before the layer below; returns SQLITE_OK to let it through, or
  // the code to fail it with. A file control comes with its op code as `amount`.
  using Hook = std::function<int(Operation, const std::string& file, sqlite3_int64 offset, int amount)>;

  // Registers the layer under `name` (never as the default) over `base`.
  explicit TestVfs(const std::string& name, sqlite3_vfs* base = sqlite3_vfs_find(nullptr));
  ~TestVfs();
  TestVfs(const TestVfs&) = delete;
  TestVfs& operator=(const TestVfs&) = delete;

  sqlite3_vfs* vfs() { return &vfs_; }
  const char* name() const { return name_.c_str(); }
  sqlite3_vfs* base() { return base_; }

  // Records every write from now on and counts those whose bytes hold `marker` (also
  // when it is cut between two writes).
  void watchFor(const std::string& marker) { marker_ = marker; }
  long markerWrites() const { return markerWrites_; }
  long long bytesWritten() const { return bytesWritten_; }
  // The SQLITE_OPEN_* kinds of the files opened, ORed together.
  int openedKinds() const { return openedKinds_; }

  void setHook(Hook hook) { hook_ = std::move(hook); }

  // Reads reach the layer below in pieces cut at multiples of `bytes` (0: whole).
  void splitReads(int bytes) { readPiece_ = bytes; }

  // For the layer's file methods.
  int check(Operation operation, const char* file, sqlite3_int64 offset, int amount);
  void noteWrite(const void* data, int amount);
  void noteOpen(int flags) { openedKinds_ |= flags; }
  int readPiece() const { return readPiece_; }

 private:
  sqlite3_vfs vfs_{};
  sqlite3_vfs* base_ = nullptr;
  std::string name_;
  std::string marker_;
  std::string carry_;  // the end of the previous write, for a marker cut between writes
  long markerWrites_ = 0;
  long long bytesWritten_ = 0;
  int openedKinds_ = 0;
  int readPiece_ = 0;
  Hook hook_;
};

}  // namespace testsupport
