// One open database file of the engine, with the few operations the bad-URL store
// needs. Every failure is thrown as DatabaseError; the connection never catches.
#pragma once

#include "store/result_cursor.h"

struct sqlite3;
struct sqlite3_stmt;

namespace store {

// What an open may do to the file: the library reads and writes, creating a missing
// file; the list tools read only, or write a file that must exist already.
enum class OpenMode { kReadOnly, kReadWrite, kReadWriteCreate };

class DatabaseConnection {
 public:
  // How long the engine retries a database file that another connection has locked:
  // the library's wait. The list tools wait less (their people are waiting).
  static constexpr int kDefaultBusyWaitMs = 60000;

  // Not open.
  DatabaseConnection() noexcept;

  DatabaseConnection(const DatabaseConnection&) = delete;
  DatabaseConnection& operator=(const DatabaseConnection&) = delete;

  // Closes the handle, if any.
  virtual ~DatabaseConnection();

  // Opens the database file at `path`, UTF-8, as `mode` allows, through the
  // page-encryption layer keyed with `keyText` (zero-terminated); a null `keyText`
  // opens a plain SQLite file through the engine's own file layer instead. Then waits
  // up to `busyWaitMs` for locks (0 or less: not at all). Call it once, on a fresh
  // connection. When it throws, the connection may still hold a handle (one that only
  // reports the failure, or one open without a key); later operations then fail in the
  // engine, and close() releases it.
  void open(const char* path, const char* keyText, OpenMode mode = OpenMode::kReadWriteCreate,
            int busyWaitMs = kDefaultBusyWaitMs);

  // Closes the handle, ignoring the engine's result; a second close does nothing.
  void close() noexcept;

  // Whether the database has a table of exactly this name (letter case counts).
  bool hasTable(const char* tableName);

  // Runs every statement of `sql`; returns the rows changed by the last one.
  int execute(const char* sql);

  // Compiles the first statement of `sql` and steps it once; the cursor owns the
  // statement and shows the row that step reached, if any.
  ResultCursor query(const char* sql);

  // As query(sql), with `text` bound to the statement's first parameter (?1), so that
  // outside text never becomes SQL. A null `text` binds SQL NULL.
  ResultCursor query(const char* sql, const char* text);

  // The first field of the first row of `sql` as an integer, read as atoi reads text;
  // 0 for an SQL NULL. Throws when the statement gives no row or no field.
  int queryScalar(const char* sql);

  // Applies another busy wait to the open handle; 0 or less turns the retrying off.
  void setBusyWait(int milliseconds);

  // Throws DatabaseError when the connection is not open.
  void requireOpen() const;

  // The engine's handle, for the engine's own operations on the whole file (a key
  // change, a backup, the rows a statement changed, the text of the last failure);
  // null when not open. Valid until close(). Statements go through Statement.
  sqlite3* handle() const noexcept { return handle_; }

 private:
  friend class Statement;

  // Compiles the first statement of `sql`; the rest of the text is ignored. The caller
  // hands it to its owner (a cursor or a Statement) at once. On failure the error
  // carries the engine's code and no explanation.
  sqlite3_stmt* prepareStatement(const char* sql);

  ResultCursor stepOnce(sqlite3_stmt* statement);
  static int scalarOf(const ResultCursor& cursor);

  sqlite3* handle_;
};

}  // namespace store
