// One open database file of the engine, with the few operations the bad-URL store
// needs. Every failure is thrown as DatabaseError; the connection never catches.
#pragma once

#include "store/result_cursor.h"

struct sqlite3;
struct sqlite3_stmt;

namespace store {

class DatabaseConnection {
 public:
  // How long the engine retries a database file that another connection has locked.
  static constexpr int kDefaultBusyWaitMs = 60000;

  // Not open; the busy wait is kDefaultBusyWaitMs.
  DatabaseConnection() noexcept;

  DatabaseConnection(const DatabaseConnection&) = delete;
  DatabaseConnection& operator=(const DatabaseConnection&) = delete;

  // Closes the handle, if any.
  virtual ~DatabaseConnection();

  // Opens (creating when missing) the database file at `path`, UTF-8, through the
  // page-encryption layer, keys it with `keyText` unless that is null, and applies the
  // busy wait. Call it once, on a fresh connection. When it throws, the connection may
  // still hold a handle (one that only reports the failure, or one open without a
  // key); later operations then fail in the engine, and close() releases it.
  void open(const char* path, const char* keyText);

  // Closes the handle, ignoring the engine's result; a second close does nothing.
  void close() noexcept;

  // Whether the database has a table of exactly this name (letter case counts).
  bool hasTable(const char* tableName);

  // Runs every statement of `sql`; returns the rows changed by the last one.
  int execute(const char* sql);

  // Compiles the first statement of `sql`; the rest of the text is ignored. The caller
  // owns the statement and finalizes it. On failure the error carries the engine's
  // code and no explanation.
  sqlite3_stmt* prepareStatement(const char* sql);

  // Compiles the first statement of `sql` and steps it once; the cursor owns the
  // statement and shows the row that step reached, if any.
  ResultCursor query(const char* sql);

  // As query(sql), with `text` bound to the statement's first parameter (?1), so that
  // outside text never becomes SQL. A null `text` binds SQL NULL.
  ResultCursor query(const char* sql, const char* text);

  // The first field of the first row of `sql` as an integer, read as atoi reads text;
  // 0 for an SQL NULL. Throws when the statement gives no row or no field.
  int queryScalar(const char* sql);

  // Stores the busy wait and applies it to the open handle; 0 or less turns the
  // retrying off.
  void setBusyWait(int milliseconds);

  // Throws DatabaseError when the connection is not open.
  void requireOpen() const;

 private:
  ResultCursor stepOnce(sqlite3_stmt* statement);
  static int scalarOf(const ResultCursor& cursor);

  sqlite3* handle_;
  int busyWaitMs_;
};

}  // namespace store
