// The statement: compiled once, bound and stepped as often as needed, finalized by
// its one owner.
#include "store/statement.h"

#include <sqlite3.h>

#include "store/database_connection.h"
#include "store/database_error.h"

namespace store {

// The connection's handle is kept so that later binds and steps can read its error text.
Statement::Statement(DatabaseConnection& connection, const char* sql)
    : handle_(connection.handle()), statement_(connection.prepareStatement(sql)) {}

Statement::~Statement() { sqlite3_finalize(statement_); }

void Statement::bind(int index, const char* text) {
  // SQLITE_TRANSIENT makes the engine take its own copy, so the caller's text may go as soon as
  // the call returns. A length of -1 reads up to the terminating zero.
  check(sqlite3_bind_text(statement_, index, text, -1, SQLITE_TRANSIENT));
}

void Statement::bind(int index, const std::string& text) {
  // The explicit length keeps any zero bytes inside the string.
  check(sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT));
}

void Statement::bind(int index, const Statement& row, int column) {
  // This binds the value of `column` in the current row of `row`.
  check(sqlite3_bind_value(statement_, index, sqlite3_column_value(row.statement_, column)));
}

// The result of the reset is not checked.
void Statement::reset() noexcept { sqlite3_reset(statement_); }

// A row gives true and completion gives false. Any other result is thrown with the connection's
// current error text.
bool Statement::step() {
  const int result = sqlite3_step(statement_);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  throw DatabaseError(result, sqlite3_errmsg(handle_), false);
}

bool Statement::isNull(int column) const noexcept {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

// The byte count is used rather than the terminating zero, so embedded zeros are kept. NULL gives
// an empty string, so isNull is needed to tell NULL apart from empty text.
std::string Statement::text(int column) const {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  return bytes == nullptr
             ? std::string()
             : std::string(bytes, static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
}

// The view points into the engine's memory. It stays valid only until the next step, reset or
// finalize of this statement, or until another conversion of the same column.
std::string_view Statement::textView(int column) const noexcept {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  return bytes == nullptr
             ? std::string_view()
             : std::string_view(bytes, static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
}

// NULL reads as 0.
int64_t Statement::integer(int column) const noexcept {
  return sqlite3_column_int64(statement_, column);
}

// Non-OK results are thrown with the text of the handle this statement was compiled on.
void Statement::check(int result) const {
  if (result != SQLITE_OK) throw DatabaseError(result, sqlite3_errmsg(handle_), false);
}

}  // namespace store
