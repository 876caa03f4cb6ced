/* Prints the compile options of the native build's SQLite library, one a line, for the
   Windows build's test that compares them with its own engine's. Built and run on the
   build machine when the Windows build is configured. */
#include <sqlite3.h>
#include <stdio.h>

int main(void) {
  sqlite3* db = NULL;
  sqlite3_stmt* stmt = NULL;
  int rc = sqlite3_open(":memory:", &db);
  if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, "PRAGMA compile_options", -1, &stmt, NULL);
  while (rc == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
    printf("%s\n", (const char*)sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  printf("VERSION=%s\n", sqlite3_libversion());
  return rc == SQLITE_OK ? 0 : 1;
}
