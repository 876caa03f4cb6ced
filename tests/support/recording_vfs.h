// A file layer that records what reaches the disk: it passes everything to the default
// VFS and watches every byte written to every file, temp files included (which the engine
// unlinks right after opening, so scanning a folder afterwards would prove nothing).
#pragma once

#include <sqlite3.h>

#include <string>

namespace testsupport {

class RecordingVfs {
 public:
  // Registers the layer under `name` (not as the default) and watches writes for `marker`.
  RecordingVfs(const std::string& name, const std::string& marker);
  ~RecordingVfs();
  RecordingVfs(const RecordingVfs&) = delete;
  RecordingVfs& operator=(const RecordingVfs&) = delete;

  sqlite3_vfs* vfs() { return &vfs_; }
  sqlite3_vfs* base() { return base_; }  // the default VFS underneath
  // Writes whose bytes contained the marker, and all bytes written, since registration.
  long markerWrites() const { return markerWrites_; }
  long long bytesWritten() const { return bytesWritten_; }
  // The SQLITE_OPEN_* kinds of the files opened, ORed together.
  int openedKinds() const { return openedKinds_; }

  // Called by the layer's file methods.
  void noteWrite(const void* data, int amount);
  void noteOpen(int flags) { openedKinds_ |= flags; }

 private:
  sqlite3_vfs vfs_{};
  sqlite3_vfs* base_ = nullptr;
  std::string name_;
  std::string marker_;
  std::string carry_;  // the end of the previous write, for a marker cut between writes
  long markerWrites_ = 0;
  long long bytesWritten_ = 0;
  int openedKinds_ = 0;
};

}  // namespace testsupport
