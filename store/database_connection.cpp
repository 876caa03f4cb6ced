// The database connection: open through the page-encryption layer, statements, cursors.
#include "store/database_connection.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>

#include "cipher/key_attachment.h"
#include "store/database_error.h"

namespace store {

namespace {

constexpr char kTableCountSql[] =
    "select count(*) from sqlite_master where type='table' and name=?1";

}  // namespace

DatabaseConnection::DatabaseConnection() noexcept
    : handle_(nullptr) {}

DatabaseConnection::~DatabaseConnection() { close(); }

void DatabaseConnection::open(const char* path, const char* keyText, OpenMode mode,
                              int busyWaitMs) {
  // A connection belongs to the one object that opened it, which is never used by two
  // threads at once: the engine need not lock the connection on every call.
  const int flags = SQLITE_OPEN_NOMUTEX |
                    (mode == OpenMode::kReadOnly    ? SQLITE_OPEN_READONLY
                     : mode == OpenMode::kReadWrite ? SQLITE_OPEN_READWRITE
                                                    : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // The engine writes its handle straight into handle_, also when the open fails, so
  // that close() releases it. The encryption layer is named here, never made the
  // process default: the host may use the same engine for files of its own.
  int result = sqlite3_open_v2(path, &handle_, flags,
                               keyText != nullptr ? cipher::cipherVfsName() : nullptr);
  if (result != SQLITE_OK) throw DatabaseError(result, sqlite3_errmsg(handle_), false);
  if (keyText != nullptr) {
    result = cipher::setDatabaseKey(handle_, keyText, static_cast<int>(std::strlen(keyText)));
    if (result != SQLITE_OK) throw DatabaseError(result, sqlite3_errmsg(handle_), false);
  }
  setBusyWait(busyWaitMs);
}

void DatabaseConnection::close() noexcept {
  if (handle_ != nullptr) {
    sqlite3_close(handle_);
    handle_ = nullptr;
  }
}

bool DatabaseConnection::hasTable(const char* tableName) {
  return scalarOf(query(kTableCountSql, tableName)) > 0;
}

int DatabaseConnection::execute(const char* sql) {
  requireOpen();
  char* errorText = nullptr;
  const int result = sqlite3_exec(handle_, sql, nullptr, nullptr, &errorText);
  if (result != SQLITE_OK) throw DatabaseError(result, errorText, true);
  return sqlite3_changes(handle_);
}

sqlite3_stmt* DatabaseConnection::prepareStatement(const char* sql) {
  requireOpen();
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  // The _v2 form recompiles a statement whose schema changed under it (another
  // connection creating the table) instead of failing the step.
  const int result = sqlite3_prepare_v2(handle_, sql, -1, &statement, &tail);
  if (result != SQLITE_OK) throw DatabaseError(result, nullptr, true);
  return statement;
}

ResultCursor DatabaseConnection::query(const char* sql) {
  requireOpen();
  return stepOnce(prepareStatement(sql));
}

ResultCursor DatabaseConnection::query(const char* sql, const char* text) {
  requireOpen();
  sqlite3_stmt* statement = prepareStatement(sql);
  const int result = sqlite3_bind_text(statement, 1, text, -1, SQLITE_TRANSIENT);
  if (result != SQLITE_OK) {
    DatabaseError error(result, sqlite3_errmsg(handle_), false);  // before the text can change
    sqlite3_finalize(statement);
    throw error;
  }
  return stepOnce(statement);
}

int DatabaseConnection::queryScalar(const char* sql) { return scalarOf(query(sql)); }

void DatabaseConnection::setBusyWait(int milliseconds) {
  if (handle_ != nullptr) sqlite3_busy_timeout(handle_, milliseconds);
}

void DatabaseConnection::requireOpen() const {
  if (handle_ == nullptr) throw DatabaseError(LAYER_ERROR, "Database not open", false);
}

ResultCursor DatabaseConnection::stepOnce(sqlite3_stmt* statement) {
  switch (sqlite3_step(statement)) {
    case SQLITE_DONE: return ResultCursor(handle_, statement, true, true);
    case SQLITE_ROW: return ResultCursor(handle_, statement, false, true);
    default: {
      // The finalize reports the step's failure; the engine keeps its explanation.
      const int result = sqlite3_finalize(statement);
      throw DatabaseError(result, sqlite3_errmsg(handle_), false);
    }
  }
}

int DatabaseConnection::scalarOf(const ResultCursor& cursor) {
  if (cursor.atEnd() || cursor.fieldCount() < 1)
    throw DatabaseError(LAYER_ERROR, "Invalid scalar query", false);
  const char* text = cursor.fieldText(0);
  return text != nullptr ? std::atoi(text) : 0;
}

}  // namespace store
