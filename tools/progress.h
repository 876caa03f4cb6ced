// The progress line of a long command, drawn on the error stream when that is a
// terminal and --quiet is not given: the count done and the rate, and, when the total
// is known, the share done and the time left. It redraws itself in place at most five
// times a second and is wiped when the command ends, so that only the command's own
// messages stay on the terminal.
#pragma once

#include <chrono>
#include <cstdint>

#include "tools/list_tool.h"

namespace tools {

class Progress {
 public:
  // `command` and `unit` name what is counted ("import", "addresses"); a `total` of 0
  // is unknown. Draws nothing at all unless `shown`.
  Progress(const ListToolStreams& io, bool shown, const char* command, const char* unit,
           int64_t total);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress();

  // One more done.
  void advance() {
    ++done_;
    if (shown_ && (done_ & 255) == 1) draw(false);
  }

  // So many done of `total` (0: unknown).
  void set(int64_t done, int64_t total);

  // Wipes the line; the destructor does too.
  void finish();

 private:
  void draw(bool force);

  const ListToolStreams& io_;
  bool shown_;
  bool drawn_ = false;
  const char* command_;
  const char* unit_;
  int64_t total_;
  int64_t done_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDrawn_;
};

}  // namespace tools
