// The encrypted file format as the bytes on disk show it: a keyed file decrypted by an
// independent keystream is a valid SQLite file, wrong keys fail at the first statement,
// and the shim's refusals leave files intact.
#include "cipher/key_attachment.h"

#include "cipher/page_cipher.h"
#include "platform/platform.h"
#include "tests/support/reference_keystream.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using testsupport::ReadFileBytes;
using testsupport::TempDir;
using testsupport::XorWithReferenceKeystream;

constexpr char kKeyText[] = "PelkaDrum";
constexpr int kKeyLength = 9;

// A connection to `path` through the shim (or `vfs`), closed by the destructor.
class Connection {
 public:
  explicit Connection(const std::string& path, const char* vfs = cipher::cipherVfsName()) {
    openResult_ = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
  }
  ~Connection() { sqlite3_close(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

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

bool BeginsWithFormatString(const std::vector<unsigned char>& bytes) {
  return bytes.size() >= 16 && std::memcmp(bytes.data(), "SQLite format 3", 16) == 0;
}

constexpr char kRows[] =
    "CREATE TABLE WebSites (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT);"
    "INSERT INTO WebSites (url) VALUES ('http://bad.example.com/'), ('http://other.example.org/');"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
    " INSERT INTO WebSites (url) SELECT 'http://host' || i || '.example.com/' FROM n;";

constexpr char kRowDigest[] = "SELECT count(*) || ':' || sum(length(url)) || ':' || max(url) FROM WebSites";

TEST(KeyAttachment, KeyedFileIsThePlainFileXorTheKeystream) {
  TempDir dir;
  const std::string path = dir.file("Telmarin.dat");
  std::string expected;
  {
    Connection db(path);
    ASSERT_EQ(SQLITE_OK, db.openResult());
    ASSERT_EQ(SQLITE_OK, db.key());
    ASSERT_EQ(SQLITE_OK, db.exec(kRows)) << db.error();
    expected = db.text(kRowDigest);
  }
  const std::vector<unsigned char> stored = ReadFileBytes(path);
  ASSERT_EQ(0u, stored.size() % 1024);
  ASSERT_GT(stored.size(), 4u * 1024);
  EXPECT_FALSE(BeginsWithFormatString(stored));

  // Decrypted by an independent keystream, it is a sound file that the stock engine reads.
  const std::string plainPath = dir.file("plain.db");
  testsupport::WriteFileBytes(plainPath, XorWithReferenceKeystream(stored, 1024));
  Connection plain(plainPath, nullptr);
  EXPECT_EQ("ok", plain.text("PRAGMA integrity_check"));
  EXPECT_EQ("1024", plain.text("PRAGMA page_size"));
  EXPECT_EQ(expected, plain.text(kRowDigest));

  // And the shim reads it back with the key.
  Connection again(path);
  ASSERT_EQ(SQLITE_OK, again.key());
  EXPECT_EQ(expected, again.text(kRowDigest));
}

TEST(KeyAttachment, WrongOrMissingKeyFailsAtTheFirstStatement) {
  TempDir dir;
  const std::string path = dir.file("keyed.db");
  {
    Connection db(path);
    ASSERT_EQ(SQLITE_OK, db.key());
    ASSERT_EQ(SQLITE_OK, db.exec(kRows));
  }
  const struct { const char* name; const char* key; int length; } cases[] = {
      {"wrong key", "PelkaDrum!", 10},
      {"terminator counted", "PelkaDrum", 10},
      {"no key", nullptr, 0}};
  for (const auto& c : cases) {
    Connection db(path);
    ASSERT_EQ(SQLITE_OK, db.openResult()) << c.name;
    ASSERT_EQ(SQLITE_OK, db.key(c.key, c.length)) << c.name;
    EXPECT_EQ(SQLITE_NOTADB, db.exec("SELECT count(*) FROM WebSites")) << c.name;
    EXPECT_EQ("file is not a database", db.error()) << c.name;
  }
  // A plain file opened with a key fails the same way.
  const std::string plainPath = dir.file("plain.db");
  {
    Connection plain(plainPath, nullptr);
    ASSERT_EQ(SQLITE_OK, plain.exec(kRows));
  }
  Connection keyed(plainPath);
  ASSERT_EQ(SQLITE_OK, keyed.key());
  EXPECT_EQ(SQLITE_NOTADB, keyed.exec("SELECT count(*) FROM WebSites"));
}

TEST(KeyAttachment, TwoConnectionsStoreEqualPages) {
  TempDir dir;
  for (const char* name : {"a.db", "b.db"}) {
    Connection db(dir.file(name));
    ASSERT_EQ(SQLITE_OK, db.key());
    ASSERT_EQ(SQLITE_OK, db.exec(kRows));
  }
  const auto a = ReadFileBytes(dir.file("a.db"));
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, ReadFileBytes(dir.file("b.db")));
}

TEST(KeyAttachment, KeyingNeedsTheShim) {
  TempDir dir;
  Connection db(dir.file("plain.db"), nullptr);
  EXPECT_EQ(SQLITE_OK, db.key(nullptr, 0));  // no key asks nothing of the file layer
  EXPECT_EQ(SQLITE_ERROR, db.key());
  EXPECT_EQ("database not opened through the page-encryption VFS", db.error());
  EXPECT_EQ(nullptr, cipher::pageCipherOf(db.db(), 0));
}

TEST(KeyAttachment, UnavailableProviderInstallsNothingAndRecovers) {
  TempDir dir;
  Connection db(dir.file("new.db"));
  cipher::forgetCipherProvider();
  platform::SetCryptoServiceAvailable(false);
  EXPECT_EQ(SQLITE_ERROR, db.key());
  platform::SetCryptoServiceAvailable(true);
  EXPECT_EQ(SQLITE_ERROR, sqlite3_errcode(db.db()));
  EXPECT_EQ("Cryptographic provider not available", db.error());
  EXPECT_EQ(nullptr, cipher::pageCipherOf(db.db(), 0));
  ASSERT_EQ(SQLITE_OK, db.key());
  EXPECT_NE(nullptr, cipher::pageCipherOf(db.db(), 0));
}

}  // namespace
