// The result cursor: one stepped statement, finalized by exactly one owner.
#include "store/result_cursor.h"

#include <sqlite3.h>

#include "store/database_error.h"

namespace store {

ResultCursor::ResultCursor() noexcept
    : handle_(nullptr), statement_(nullptr), atEnd_(true), fieldCount_(0), ownsStatement_(false) {}

ResultCursor::ResultCursor(sqlite3* handle, sqlite3_stmt* statement, bool atEnd,
                           bool ownsStatement) noexcept
    : handle_(handle),
      statement_(statement),
      atEnd_(atEnd),
      fieldCount_(sqlite3_column_count(statement)),
      ownsStatement_(ownsStatement) {}

ResultCursor::ResultCursor(ResultCursor&& other) noexcept
    : handle_(other.handle_),
      statement_(other.statement_),
      atEnd_(other.atEnd_),
      fieldCount_(other.fieldCount_),
      ownsStatement_(other.ownsStatement_) {
  other.statement_ = nullptr;
}

ResultCursor& ResultCursor::operator=(ResultCursor&& other) noexcept {
  if (this == &other) return *this;
  try {
    finish();
  } catch (...) {
    // The old statement is gone whatever finalizing said; the new one is what counts.
  }
  handle_ = other.handle_;
  statement_ = other.statement_;
  atEnd_ = other.atEnd_;
  fieldCount_ = other.fieldCount_;
  ownsStatement_ = other.ownsStatement_;
  other.statement_ = nullptr;
  return *this;
}

ResultCursor::~ResultCursor() {
  try {
    finish();
  } catch (...) {
    // finish() throws only DatabaseError, but nothing may leave a destructor.
  }
}

int ResultCursor::fieldCount() const {
  requireStatement();
  return fieldCount_;
}

const char* ResultCursor::fieldText(int index) const {
  requireStatement();
  if (index < 0 || index > fieldCount_ - 1)
    throw DatabaseError(LAYER_ERROR, "Invalid field index requested", false);
  return reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
}

bool ResultCursor::atEnd() const {
  requireStatement();
  return atEnd_;
}

void ResultCursor::finish() {
  if (statement_ == nullptr || !ownsStatement_) return;
  const int result = sqlite3_finalize(statement_);
  statement_ = nullptr;  // finalize releases the statement even when it reports a failure
  if (result != SQLITE_OK) throw DatabaseError(result, sqlite3_errmsg(handle_), false);
}

void ResultCursor::requireStatement() const {
  if (statement_ == nullptr) throw DatabaseError(LAYER_ERROR, "Null Virtual Machine pointer", false);
}

}  // namespace store
