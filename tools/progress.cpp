/*
 * Keeps the progress line: the constructor draws it at once, set and advance redraw through draw,
 * which skips redraws within 200 ms unless forced, and finish or the destructor wipes it.
 */
#include "tools/progress.h"

#include <cstdio>
#include <ostream>
#include <string>

namespace tools {

namespace {

constexpr std::chrono::milliseconds kRedrawEvery(200);

// Wipes from the cursor to the end of the line (ANSI; Windows 10's console and Wine's
// understand it too).
constexpr char kWipeLine[] = "\033[K";

}  // namespace

Progress::Progress(const ListToolStreams& io, bool shown, const char* command,
                   const char* unit, int64_t total)
    : io_(io), shown_(shown), command_(command), unit_(unit), total_(total),
      start_(std::chrono::steady_clock::now()) {
  if (shown_) draw(true);
}

Progress::~Progress() { finish(); }

void Progress::set(int64_t done, int64_t total) {
  // A new total, and the end, are drawn at once.
  const bool news = total != total_ || (total > 0 && done >= total && done_ < total);
  done_ = done;
  total_ = total;
  if (shown_) draw(news);
}

void Progress::draw(bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && drawn_ && now - lastDrawn_ < kRedrawEvery) return;
  lastDrawn_ = now;
  drawn_ = true;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  std::string line = std::string(command_) + ": " + std::to_string(done_);
  if (total_ > 0) line += " of " + std::to_string(total_);
  line += std::string(" ") + unit_;
  char part[64];
  if (total_ > 0) {
    // Caps the share at 100%, so 150 of 100 shows 100%.
    const int64_t shown = done_ < total_ ? done_ : total_;
    std::snprintf(part, sizeof part, " (%d%%)", static_cast<int>(shown * 100 / total_));
    line += part;
  }
  // Skipped before 0.1 s or while nothing is done, where the rate is unreliable or zero.
  if (seconds >= 0.1 && done_ > 0) {
    const double rate = static_cast<double>(done_) / seconds;
    std::snprintf(part, sizeof part, ", %.0f/s", rate);
    line += part;
    if (total_ > 0 && done_ < total_) {
      std::snprintf(part, sizeof part, ", %.0f s left",
                    static_cast<double>(total_ - done_) / rate + 0.5);
      line += part;
    }
  }
  io_.err << '\r' << line << kWipeLine << std::flush;
}

void Progress::finish() {
  // Clearing shown_ keeps later set or advance calls from redrawing.
  if (!drawn_) return;
  io_.err << '\r' << kWipeLine << std::flush;
  drawn_ = false;
  shown_ = false;
}

}  // namespace tools
