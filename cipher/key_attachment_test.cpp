// The encrypted file format as the bytes on disk show it: a keyed file decrypted by an
// independent keystream is a valid SQLite file, wrong keys fail at the first statement,
// and the shim's refusals leave files intact.
#include "cipher/key_attachment.h"

#include "cipher/key_change.h"
#include "cipher/keying.h"
#include "cipher/page_cipher.h"
#include "platform/platform.h"
#include "tests/support/reference_keystream.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_connection.h"
#include "tests/support/test_vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using testsupport::ReadFileBytes;
using testsupport::TempDir;
using testsupport::XorWithReferenceKeystream;

using Connection = testsupport::TestConnection;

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

// Files of pages other than the engine's default are read right from the first probe of
// page 1 on, whether their pages are smaller or larger than the keystream a key starts with.
TEST(KeyAttachment, KeyedFilesOfEveryPageSizeReadBack) {
  for (const int pageSize : {512, 1024, 4096, 8192, 65536}) {
    TempDir dir;
    const std::string path = dir.file("Telmarin.dat");
    std::string expected;
    {
      Connection plain(path, nullptr);
      ASSERT_EQ(SQLITE_OK, plain.exec("PRAGMA page_size=" + std::to_string(pageSize)));
      ASSERT_EQ(SQLITE_OK, plain.exec(kRows)) << plain.error();
      expected = plain.text(kRowDigest);
    }
    {
      Connection db(path);
      ASSERT_EQ(SQLITE_OK, cipher::changeDatabaseKey(db.db(), testsupport::kKeyText,
                                                     testsupport::kKeyLength))
          << "page size " << pageSize << ": " << db.error();
    }
    Connection db(path);
    ASSERT_EQ(SQLITE_OK, db.key());
    EXPECT_EQ("ok", db.text("PRAGMA integrity_check")) << "page size " << pageSize;
    // Asked after the first read: before it the engine knows only its default page size.
    EXPECT_EQ(std::to_string(pageSize), db.text("PRAGMA page_size")) << "page size " << pageSize;
    EXPECT_EQ(expected, db.text(kRowDigest)) << "page size " << pageSize;
    const std::vector<unsigned char> stored = ReadFileBytes(path);
    EXPECT_FALSE(BeginsWithFormatString(stored)) << "page size " << pageSize;
    const std::string decrypted = dir.file("decrypted.db");
    testsupport::WriteFileBytes(decrypted, XorWithReferenceKeystream(stored, pageSize));
    Connection check(decrypted, nullptr);
    EXPECT_EQ(expected, check.text(kRowDigest)) << "page size " << pageSize;
  }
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

namespace {

TEST(KeyAttachment, PageSizeOfAKeyedFileCannotChange) {
  TempDir dir;
  const std::string path = dir.file("keyed.db");
  const std::string sourcePath = dir.file("source.db");
  {
    Connection db(path);
    ASSERT_EQ(SQLITE_OK, db.key());
    ASSERT_EQ(SQLITE_OK, db.exec(kRows));
    Connection source(sourcePath, nullptr);
    ASSERT_EQ(SQLITE_OK, source.exec(std::string("PRAGMA page_size=4096;") + kRows));
  }
  const std::vector<unsigned char> before = ReadFileBytes(path);
  const struct { const char* name; int pageSize; bool backup; } cases[] = {
      {"VACUUM to 4096", 4096, false},
      {"VACUUM to 512", 512, false},
      {"backup from 4096-byte pages", 0, true}};
  for (const auto& c : cases) {
    {
      Connection db(path);
      ASSERT_EQ(SQLITE_OK, db.key());
      if (c.backup) {
        Connection source(sourcePath, nullptr);
        sqlite3_backup* backup = sqlite3_backup_init(db.db(), "main", source.db(), "main");
        ASSERT_NE(nullptr, backup) << c.name;
        EXPECT_NE(SQLITE_DONE, sqlite3_backup_step(backup, -1)) << c.name;
        sqlite3_backup_finish(backup);
      } else {
        ASSERT_EQ(SQLITE_OK, db.exec("PRAGMA page_size=" + std::to_string(c.pageSize)));
        EXPECT_NE(SQLITE_OK, db.exec("VACUUM")) << c.name;
      }
      EXPECT_EQ("1024", db.text("PRAGMA page_size")) << c.name;
    }
    EXPECT_TRUE(before == ReadFileBytes(path)) << c.name << ": file changed";
    Connection db(path);
    ASSERT_EQ(SQLITE_OK, db.key());
    EXPECT_EQ("ok", db.text("PRAGMA integrity_check")) << c.name;
  }
}

TEST(KeyAttachment, KeyedConnectionsKeepTemporaryDataOffDisk) {
  TempDir dir;
  Connection db(dir.file("keyed.db"));
  ASSERT_EQ(SQLITE_OK, db.key());
  EXPECT_EQ("2", db.text("PRAGMA temp_store"));
  const struct { const char* pragma; const char* message; } vetoed[] = {
      {"PRAGMA journal_mode=WAL", "journal_mode=WAL is not available for an encrypted database"},
      {"PRAGMA main.journal_mode = wal", "journal_mode=WAL is not available for an encrypted database"},
      {"PRAGMA temp_store=FILE", "an encrypted database keeps its temporary storage in memory"},
      {"PRAGMA temp_store=0", "an encrypted database keeps its temporary storage in memory"}};
  for (const auto& v : vetoed) {
    EXPECT_EQ(SQLITE_ERROR, db.exec(v.pragma)) << v.pragma;
    EXPECT_EQ(v.message, db.error()) << v.pragma;
  }
  EXPECT_EQ("delete", db.text("PRAGMA journal_mode"));
  EXPECT_EQ(SQLITE_OK, db.exec("PRAGMA temp_store=MEMORY"));
  EXPECT_EQ(SQLITE_OK, db.exec("CREATE TEMP TABLE scratch (x); INSERT INTO scratch VALUES (1)"));

  // Without temp store in memory the shim refuses the temp file: an I/O error, under
  // which the engine rolls back, never SQLITE_CANTOPEN.
  Connection plain(dir.file("plain.db"));
  ASSERT_EQ(SQLITE_OK, plain.exec("CREATE TEMP TABLE scratch (x); PRAGMA temp.cache_size=2"));
  EXPECT_EQ(SQLITE_IOERR, plain.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1"
                                     " FROM n WHERE i < 200) INSERT INTO scratch"
                                     " SELECT randomblob(1000) FROM n"));
}

TEST(KeyAttachment, AttachedDatabaseReadsWithTheMainKey) {
  TempDir dir;
  const std::string auxPath = dir.file("attached.db");
  {
    Connection db(dir.file("main.db"));
    ASSERT_EQ(SQLITE_OK, db.key());
    ASSERT_EQ(SQLITE_OK, db.exec("ATTACH '" + auxPath + "' AS aux"));
    ASSERT_NE(nullptr, cipher::pageCipherOf(db.db(), 2));
    ASSERT_EQ(SQLITE_OK, cipher::attachPageCipher(db.db(), 2, nullptr, 0));  // new file: 1024
    ASSERT_EQ(SQLITE_OK, db.exec("CREATE TABLE aux.t (x); INSERT INTO aux.t VALUES ('attached row')"));
  }
  const std::vector<unsigned char> stored = ReadFileBytes(auxPath);
  EXPECT_FALSE(BeginsWithFormatString(stored));
  const std::string plainPath = dir.file("attached-plain.db");
  testsupport::WriteFileBytes(plainPath, XorWithReferenceKeystream(stored, 1024));
  Connection plain(plainPath, nullptr);
  EXPECT_EQ("attached row", plain.text("SELECT x FROM t"));

  // A plain main database gives an attached one nothing.
  Connection unkeyed(dir.file("other.db"));
  ASSERT_EQ(SQLITE_OK, unkeyed.exec("ATTACH '" + dir.file("attached-2.db") + "' AS aux"));
  EXPECT_EQ(nullptr, cipher::pageCipherOf(unkeyed.db(), 2));
  EXPECT_EQ(SQLITE_OK, cipher::attachPageCipher(unkeyed.db(), 2, nullptr, 0));
  EXPECT_EQ(nullptr, cipher::pageCipherOf(unkeyed.db(), 2));
}

}  // namespace

namespace {

// A layer above the shim that fails the lookup of a database's file record (the file
// control that keying uses) as often as told, as the engine's test build does when it
// injects an allocation failure into a file control.
struct LookupFaults {
  testsupport::TestVfs vfs{"norvane-lookup-faults", sqlite3_vfs_find(cipher::cipherVfsName())};
  int failures = 0;
  LookupFaults() {
    vfs.setHook([this](testsupport::TestVfs::Operation operation, const std::string&,
                       sqlite3_int64, int op) {
      if (operation != testsupport::TestVfs::kFileControl || op != cipher::kDatabaseFileControl ||
          failures == 0)
        return SQLITE_OK;
      --failures;
      return SQLITE_IOERR_NOMEM;
    });
  }
  const char* name() const { return vfs.name(); }
};

TEST(KeyAttachment, AttachedFileIsNeverStoredPlainWhenKeyingFails) {
  // An attached file takes the main key, or the key of its name; when that cannot be
  // made (the service refuses it, or memory runs out at any point), the ATTACH or the
  // write fails, and the row never reaches the file plain.
  const auto storesPlain = [](const std::string& file) {
    const std::vector<unsigned char> bytes = ReadFileBytes(file);
    return std::string(bytes.begin(), bytes.end()).find("PLAIN-MARKER") != std::string::npos;
  };
  constexpr char kWrite[] = "CREATE TABLE aux.t(x); INSERT INTO aux.t VALUES ('PLAIN-MARKER')";
  {
    TempDir dir;
    Connection db(dir.file("main.db"));
    ASSERT_EQ(SQLITE_OK, db.key());
    ASSERT_EQ(SQLITE_OK, db.exec("CREATE TABLE t(x)"));
    platform::SetCryptoServiceAvailable(false);
    const int attached = db.exec("ATTACH 'file:" + dir.file("attached.db") + "?key=Other' AS aux");
    const int written = attached == SQLITE_OK ? db.exec(kWrite) : attached;
    platform::SetCryptoServiceAvailable(true);
    EXPECT_NE(SQLITE_OK, written);
    EXPECT_FALSE(storesPlain(dir.file("attached.db"))) << "key= refused";
  }
  bool stored = false;
  for (sqlite3_int64 room = 0; room < 256 * 1024 && !stored; room += 256) {
    TempDir dir;
    Connection db(dir.file("main.db"));
    ASSERT_EQ(SQLITE_OK, db.key());
    ASSERT_EQ(SQLITE_OK, db.exec("CREATE TABLE t(x)"));
    sqlite3_hard_heap_limit64(sqlite3_memory_used() + room);
    const bool attached = db.exec("ATTACH '" + dir.file("attached.db") + "' AS aux") == SQLITE_OK;
    stored = attached && db.exec(kWrite) == SQLITE_OK;
    sqlite3_hard_heap_limit64(0);
    EXPECT_FALSE(storesPlain(dir.file("attached.db"))) << "room " << room;
  }
  EXPECT_TRUE(stored);
  {
    // Whether main is keyed is asked of main's file, through any layer above the shim;
    // a layer may fail that (the engine's own test build does, under injected faults).
    TempDir dir;
    LookupFaults faults;
    Connection db(dir.file("main.db"), faults.name());
    ASSERT_EQ(SQLITE_OK, db.key());
    ASSERT_EQ(SQLITE_OK, db.exec("CREATE TABLE t(x)"));
    faults.failures = 1;
    const int attached = db.exec("ATTACH '" + dir.file("attached.db") + "' AS aux");
    const int written = attached == SQLITE_OK ? db.exec(kWrite) : attached;
    EXPECT_EQ(0, faults.failures);
    EXPECT_NE(SQLITE_OK, written);
    EXPECT_FALSE(storesPlain(dir.file("attached.db"))) << "main not looked up";
    db.exec("DETACH aux");
    ASSERT_EQ(SQLITE_OK, db.exec("ATTACH '" + dir.file("attached.db") + "' AS aux")) << db.error();
    ASSERT_EQ(SQLITE_OK, db.exec(kWrite)) << db.error();
    EXPECT_FALSE(storesPlain(dir.file("attached.db"))) << "attached again";
  }
}

TEST(KeyAttachment, FailedLookupOfAFileIsAnErrorNotAPlainFile) {
  // Keying finds a database's file through a file control, which a layer above the shim
  // may fail: that failure is reported as it is, never read as "no shim here" or "main is
  // plain", and the same call succeeds once the lookups do.
  const struct { const char* name; int (*call)(sqlite3*); } cases[] = {
      {"key main", [](sqlite3* db) {
         return cipher::setDatabaseKey(db, testsupport::kKeyText, testsupport::kKeyLength);
       }},
      {"key the attached file", [](sqlite3* db) { return cipher::attachPageCipher(db, 2, "Other", 5); }},
      {"give the attached file main's key",
       [](sqlite3* db) { return cipher::attachPageCipher(db, 2, nullptr, 0); }},
      {"change main's key", [](sqlite3* db) { return cipher::changeDatabaseKey(db, "NewKey", 6); }}};
  for (const auto& c : cases) {
    TempDir dir;
    LookupFaults faults;
    Connection db(dir.file("main.db"), faults.name());
    ASSERT_EQ(SQLITE_OK, db.key());
    ASSERT_EQ(SQLITE_OK, db.exec("ATTACH '" + dir.file("attached.db") + "' AS aux")) << db.error();
    faults.failures = 1;
    EXPECT_EQ(SQLITE_NOMEM, c.call(db.db())) << c.name;
    EXPECT_EQ(0, faults.failures) << c.name;
    EXPECT_EQ("out of memory", db.error()) << c.name;
    EXPECT_EQ(SQLITE_OK, c.call(db.db())) << c.name << ": " << db.error();
  }
}

TEST(KeyAttachment, PragmaKeyKeysTheMainDatabase) {
  TempDir dir;
  const struct { const char* name; const char* pragma; } cases[] = {
      {"a.db", "PRAGMA key='PelkaDrum'"},
      {"b.db", "pragma KEY = \"PelkaDrum\""},
      {"c.db", "PRAGMA aux.Key='PelkaDrum'"}};  // keys main all the same
  for (const auto& c : cases) {
    {
      Connection db(dir.file(c.name));
      ASSERT_EQ(SQLITE_OK, db.exec("ATTACH '" + dir.file(std::string("attached-") + c.name) + "' AS aux"));
      ASSERT_EQ(SQLITE_OK, db.exec("PRAGMA key")) << c.pragma;  // no value: nothing
      EXPECT_EQ(nullptr, cipher::pageCipherOf(db.db(), 0)) << c.pragma;
      ASSERT_EQ(SQLITE_OK, db.exec(c.pragma)) << c.pragma << ": " << db.error();
      EXPECT_NE(nullptr, cipher::pageCipherOf(db.db(), 0)) << c.pragma;
      EXPECT_EQ(nullptr, cipher::pageCipherOf(db.db(), 2)) << c.pragma;
      ASSERT_EQ(SQLITE_OK, db.exec(kRows)) << c.pragma << ": " << db.error();
    }
    const std::vector<unsigned char> stored = ReadFileBytes(dir.file(c.name));
    EXPECT_FALSE(BeginsWithFormatString(stored)) << c.pragma;
    Connection db(dir.file(c.name));
    ASSERT_EQ(SQLITE_OK, db.key());
    EXPECT_EQ("ok", db.text("PRAGMA integrity_check")) << c.pragma;
  }
}

}  // namespace
