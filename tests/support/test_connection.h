// A connection for the cipher's tests: opened through the page-encryption VFS unless told
// otherwise, closed by the destructor, with small helpers for statements and single
// answers. It sits below the store, so its key is the reference key text, whose
// keystream and golden file the tests check stored bytes against.
#pragma once

#include "cipher/key_attachment.h"
#include "tests/support/reference_keystream.h"

#include <sqlite3.h>

#include <string>

namespace testsupport {

constexpr const char* kKeyText = kReferenceKeyText;
constexpr int kKeyLength = kReferenceKeyLength;

class TestConnection {
 public:
  explicit TestConnection(const std::string& path, const char* vfs = cipher::cipherVfsName()) {
    openResult_ = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
  }
  ~TestConnection() { sqlite3_close(db_); }
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  sqlite3* db() const { return db_; }
  int openResult() const { return openResult_; }
  int key(const char* text = kKeyText, int length = kKeyLength) {
    return cipher::setDatabaseKey(db_, text, length);
  }
  int exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }
  // The first column of the first row of `sql` as text; "" when there is none.
  std::string text(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr)
      out = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    return out;
  }
  std::string error() const { return sqlite3_errmsg(db_); }

 private:
  sqlite3* db_ = nullptr;
  int openResult_ = SQLITE_ERROR;
};

}  // namespace testsupport
