// A loadable module that carries its own copy of the page-encryption layer, so that a test
// can load two copies of it into one process.
#include "cipher/key_attachment.h"
#include "tests/support/test_connection.h"

#include <sqlite3.h>

extern "C" {

// The name of this copy's VFS.
const char* NorvaneCopyVfsName() { return cipher::cipherVfsName(); }

// Opens `path` through this copy's VFS with the test connection's key, adds a row to table t
// (made when missing) and returns the number of rows; -1 on any failure.
int NorvaneCopyAddRow(const char* path) {
  sqlite3* db = nullptr;
  int rows = -1;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      cipher::cipherVfsName()) == SQLITE_OK &&
      cipher::setDatabaseKey(db, testsupport::kKeyText, testsupport::kKeyLength) == SQLITE_OK &&
      sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS t (x); INSERT INTO t VALUES (1)", nullptr,
                   nullptr, nullptr) == SQLITE_OK) {
    sqlite3_stmt* count = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &count, nullptr) == SQLITE_OK &&
        sqlite3_step(count) == SQLITE_ROW)
      rows = sqlite3_column_int(count, 0);
    sqlite3_finalize(count);
  }
  sqlite3_close(db);
  return rows;
}

}  // extern "C"
