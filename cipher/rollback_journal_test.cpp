// Rollback journals of keyed files: a crash in the middle of a transaction is undone byte
// for byte whichever key (if any) is attached at playback, and a journal written by
// another writer of the format replays.
#include "cipher/key_attachment.h"

#include "tests/support/crash_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_connection.h"
#include "tests/support/test_vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using testsupport::ReadFileBytes;
using testsupport::TempDir;
using testsupport::TestConnection;
using testsupport::WriteFileBytes;

constexpr char kFill[] =
    "CREATE TABLE WebSites (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000)"
    " INSERT INTO WebSites (url) SELECT 'http://host' || i || '.example.com/' FROM n;";
constexpr char kDigest[] = "SELECT count(*) || ':' || sum(length(url)) FROM WebSites";

void MakeKeyedFile(const std::string& path) {
  TestConnection db(path);
  ASSERT_EQ(SQLITE_OK, db.key());
  ASSERT_EQ(SQLITE_OK, db.exec(kFill)) << db.error();
}

TEST(RollbackJournal, CrashMidTransactionIsUndoneByteForByte) {
  if (!testsupport::CanKillChild()) GTEST_SKIP() << "no child processes to kill here";
  TempDir dir;
  const std::string path = dir.file("Telmarin.dat");
  MakeKeyedFile(path);
  const std::vector<unsigned char> before = ReadFileBytes(path);
  std::string digest;
  {
    TestConnection db(path);
    ASSERT_EQ(SQLITE_OK, db.key());
    digest = db.text(kDigest);
  }

  // A transaction too large for its cache spills changed pages into the file; the
  // process dies before it commits.
  const bool killed = testsupport::RunAndKillChild([&](const std::function<void()>& killMeNow) {
    TestConnection db(path);
    if (db.key() != SQLITE_OK || db.exec("PRAGMA cache_size=8") != SQLITE_OK ||
        db.exec("BEGIN") != SQLITE_OK ||
        db.exec("UPDATE WebSites SET url = url || '/changed/' || id") != SQLITE_OK ||
        db.exec("INSERT INTO WebSites (url) SELECT url FROM WebSites WHERE id < 2000") != SQLITE_OK)
      return;
    killMeNow();
  });
  ASSERT_TRUE(killed);
  const std::string journal = path + "-journal";
  const std::vector<unsigned char> crashed = ReadFileBytes(path);
  const std::vector<unsigned char> crashedJournal = ReadFileBytes(journal);
  ASSERT_NE(before, crashed) << "the transaction never reached the file";
  ASSERT_FALSE(crashedJournal.empty());

  const struct { const char* name; const char* key; int length; int firstStatement; } cases[] = {
      {"right key", testsupport::kKeyText, testsupport::kKeyLength, SQLITE_OK},
      {"no key", nullptr, 0, SQLITE_NOTADB},
      {"wrong key", "Drum", 4, SQLITE_NOTADB}};
  for (const auto& c : cases) {
    WriteFileBytes(path, crashed);
    WriteFileBytes(journal, crashedJournal);
    {
      TestConnection db(path);
      ASSERT_EQ(SQLITE_OK, db.key(c.key, c.length)) << c.name;
      EXPECT_EQ(c.firstStatement, db.exec(kDigest)) << c.name << ": " << db.error();
    }
    EXPECT_TRUE(before == ReadFileBytes(path)) << c.name << ": file not restored byte for byte";
  }
  TestConnection db(path);
  ASSERT_EQ(SQLITE_OK, db.key());
  EXPECT_EQ(digest, db.text(kDigest));
  EXPECT_EQ("ok", db.text("PRAGMA integrity_check"));
}

void PutBig32(std::vector<unsigned char>& out, size_t at, uint32_t value) {
  out[at] = static_cast<unsigned char>(value >> 24);
  out[at + 1] = static_cast<unsigned char>(value >> 16);
  out[at + 2] = static_cast<unsigned char>(value >> 8);
  out[at + 3] = static_cast<unsigned char>(value);
}

constexpr uint32_t kPageSize = 1024;

// A hot journal as the engine lays it out for the keyed file `before`: a header of one
// sector (magic, record count, checksum nonce, initial page count, sector size, page
// size), then records of page number, the page as stored, and a checksum over the stored
// bytes. Records for every page but the first two, in descending order. Written beside
// `path`, whose pages from 3 on are then overwritten, and the file grown.
void LeaveHotJournal(const std::string& path, const std::vector<unsigned char>& before) {
  constexpr uint32_t kSector = 512;
  constexpr uint32_t kNonce = 0x9e3779b9;
  const auto pages = static_cast<uint32_t>(before.size() / kPageSize);
  ASSERT_GT(pages, 20u);
  std::vector<unsigned char> journal(kSector, 0);
  const unsigned char magic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  std::copy(magic, magic + 8, journal.begin());
  PutBig32(journal, 8, pages - 2);
  PutBig32(journal, 12, kNonce);
  PutBig32(journal, 16, pages);
  PutBig32(journal, 20, kSector);
  PutBig32(journal, 24, kPageSize);
  for (uint32_t page = pages; page > 2; --page) {
    const size_t at = journal.size();
    journal.resize(at + 4 + kPageSize + 4);
    PutBig32(journal, at, page);
    const unsigned char* image = before.data() + size_t{page - 1} * kPageSize;
    std::copy(image, image + kPageSize, journal.begin() + static_cast<long>(at) + 4);
    uint32_t checksum = kNonce;
    for (int i = kPageSize - 200; i > 0; i -= 200) checksum += image[i];
    PutBig32(journal, at + 4 + kPageSize, checksum);
  }
  WriteFileBytes(path + "-journal", journal);

  std::vector<unsigned char> damaged = before;
  for (size_t i = 2 * kPageSize; i < damaged.size(); ++i) damaged[i] = static_cast<unsigned char>(i * 7);
  damaged.resize(damaged.size() + 3 * kPageSize, 0x5a);
  WriteFileBytes(path, damaged);
}

TEST(RollbackJournal, HandWrittenJournalReplays) {
  TempDir dir;
  const std::string path = dir.file("Telmarin.dat");
  MakeKeyedFile(path);
  const std::vector<unsigned char> before = ReadFileBytes(path);
  LeaveHotJournal(path, before);
  {
    TestConnection db(path);
    ASSERT_EQ(SQLITE_OK, db.key());
    EXPECT_EQ("ok", db.text("PRAGMA integrity_check"));
  }
  EXPECT_TRUE(before == ReadFileBytes(path));
}

TEST(RollbackJournal, JournalReadInPiecesByALayerAboveIsPlayedBack) {
  TempDir dir;
  const std::string path = dir.file("Telmarin.dat");
  MakeKeyedFile(path);
  const std::vector<unsigned char> before = ReadFileBytes(path);
  LeaveHotJournal(path, before);

  // A layer stacked above the shim, as a crash simulator is, reads in 512-byte pieces:
  // each record's image reaches the shim in three reads. The key comes with the name,
  // as the layer hides the shim's file from keying calls.
  testsupport::TestVfs pieces("norvane-pieces", sqlite3_vfs_find(cipher::cipherVfsName()));
  pieces.splitReads(512);
  sqlite3* db = nullptr;
  const std::string uri = "file:" + path + "?key=" + testsupport::kKeyText;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI,
                                       pieces.name()));
  sqlite3_stmt* check = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(check)) << sqlite3_errmsg(db);
  EXPECT_STREQ("ok", reinterpret_cast<const char*>(sqlite3_column_text(check, 0)));
  sqlite3_finalize(check);
  sqlite3_close(db);
  EXPECT_TRUE(before == ReadFileBytes(path)) << "file not restored byte for byte";
}

TEST(RollbackJournal, FullDiskFailsTheWriteAndLeavesNoJournal) {
  // The engine over the default VFS is the oracle: under a disk that fills up while the
  // journal grows, a keyed file through the shim must end as the stock engine ends.
  const struct { const char* name; bool keyed; } cases[] = {{"stock engine", false},
                                                            {"keyed, through the shim", true}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.file("Telmarin.dat");
    testsupport::TestVfs disk(std::string("norvane-full-disk-") + (c.keyed ? "keyed" : "plain"));
    sqlite3_vfs* shim = c.keyed ? cipher::makeCipherVfs("norvane-full-disk-shim", disk.vfs()) : nullptr;
    const char* vfs = c.keyed ? shim->zName : disk.name();
    {
      TestConnection db(path, vfs);
      if (c.keyed) {
        ASSERT_EQ(SQLITE_OK, db.key());
      }
      ASSERT_EQ(SQLITE_OK, db.exec(kFill)) << db.error();
    }
    const std::vector<unsigned char> before = ReadFileBytes(path);
    disk.setHook([](testsupport::TestVfs::Operation operation, const std::string& file,
                    sqlite3_int64 offset, int amount) {
      const bool journal = file.size() > 8 && file.compare(file.size() - 8, 8, "-journal") == 0;
      return operation == testsupport::TestVfs::kWrite && journal && offset + amount > 16 * 1024
                 ? SQLITE_FULL : SQLITE_OK;
    });
    {
      TestConnection db(path, vfs);
      if (c.keyed) {
        ASSERT_EQ(SQLITE_OK, db.key());
      }
      EXPECT_EQ(SQLITE_FULL, db.exec("UPDATE WebSites SET url = url || '/changed'")) << c.name;
      EXPECT_FALSE(testsupport::FileExists(path + "-journal")) << c.name;
      disk.setHook(nullptr);
      EXPECT_EQ("ok", db.text("PRAGMA integrity_check")) << c.name;
    }
    EXPECT_TRUE(before == ReadFileBytes(path)) << c.name;
    cipher::releaseCipherVfs(shim);
  }
}

TEST(RollbackJournal, JournalBytesAreInTheFileWhenTheirWriteReturns) {
  // The engine and other handles see a journal through the file system (whether it
  // exists, how long it is), so whatever the engine has written to a journal must be in
  // the file by then: here, the checks a commit over two keyed files makes of its
  // super-journal's name.
  TempDir dir;
  testsupport::TestVfs disk("norvane-journal-disk");
  sqlite3_vfs* shim = cipher::makeCipherVfs("norvane-journal-shim", disk.vfs());
  testsupport::TestVfs engine("norvane-journal-engine", shim);
  const auto isJournal = [](const std::string& file) {
    return file.size() > 8 && file.compare(file.size() - 8, 8, "-journal") == 0;
  };
  std::map<std::string, sqlite3_int64> written;  // by the engine, the end of each journal
  engine.setHook([&](testsupport::TestVfs::Operation operation, const std::string& file,
                     sqlite3_int64 offset, int amount) {
    if (operation == testsupport::TestVfs::kWrite && isJournal(file) && offset + amount > written[file])
      written[file] = offset + amount;
    return SQLITE_OK;
  });
  int checks = 0;
  disk.setHook([&](testsupport::TestVfs::Operation operation, const std::string&, sqlite3_int64, int) {
    if (operation == testsupport::TestVfs::kAccess || operation == testsupport::TestVfs::kSync) {
      for (const auto& [journal, end] : written) {
        std::error_code error;
        const auto size = std::filesystem::file_size(journal, error);
        if (error) continue;  // deleted once its transaction is over
        ++checks;
        EXPECT_GE(static_cast<sqlite3_int64>(size), end) << journal;
      }
    }
    return SQLITE_OK;
  });
  {
    TestConnection db(dir.file("main.db"), engine.name());
    ASSERT_EQ(SQLITE_OK, db.key());
    ASSERT_EQ(SQLITE_OK, db.exec("CREATE TABLE t(x)")) << db.error();
    ASSERT_EQ(SQLITE_OK, db.exec("ATTACH '" + dir.file("attached.db") + "' AS aux")) << db.error();
    ASSERT_EQ(SQLITE_OK, db.exec("CREATE TABLE aux.t(x)")) << db.error();
    ASSERT_EQ(SQLITE_OK, db.exec("BEGIN; INSERT INTO t VALUES (1); INSERT INTO aux.t VALUES (2);"
                                 "COMMIT")) << db.error();
  }
  EXPECT_GT(checks, 0);
  engine.setHook(nullptr);
  disk.setHook(nullptr);
  cipher::releaseCipherVfs(shim);
}

TEST(RollbackJournal, TwoFileCommitFailingInTheSecondFileIsUndoneInBoth) {
  // A commit over two files names its super-journal in each file's journal. When the
  // second file's commit fails after the first file was written, the first file's
  // playback deletes the super-journal only if no other journal still names it, which
  // the engine reads from the journal's bytes as stored; the second file's playback runs
  // only while the super-journal exists. That record is marked by the number of the lock
  // page, which lies wherever the process put the engine's lock bytes (SQLite's own test
  // harness puts them at 64 KiB). Here the second file is new, so its journal holds no
  // page before the record.
  const int engineLockBytes = sqlite3_test_control(SQLITE_TESTCTRL_PENDING_BYTE, 0u);
  const struct { const char* name; unsigned lockBytes; const char* failingSync; } cases[] = {
      {"lock bytes at 1 GiB, journal sync fails", 0x40000000u, "attached.db-journal"},
      {"lock bytes at 1 GiB, file sync fails", 0x40000000u, "attached.db"},
      {"lock bytes at 64 KiB, journal sync fails", 0x10000u, "attached.db-journal"},
      {"lock bytes at 64 KiB, file sync fails", 0x10000u, "attached.db"}};
  for (const auto& c : cases) {
    sqlite3_test_control(SQLITE_TESTCTRL_PENDING_BYTE, c.lockBytes);
    TempDir dir;
    const std::string mainPath = dir.file("main.db");
    const std::string auxPath = dir.file("attached.db");
    testsupport::TestVfs disk("norvane-two-file-disk");
    sqlite3_vfs* shim = cipher::makeCipherVfs("norvane-two-file-shim", disk.vfs());
    std::vector<unsigned char> mainBefore;
    std::vector<unsigned char> auxBefore;
    {
      TestConnection db(mainPath, shim->zName);
      ASSERT_EQ(SQLITE_OK, db.key());
      ASSERT_EQ(SQLITE_OK, db.exec("CREATE TABLE t(x); INSERT INTO t VALUES ('main before')"));
      ASSERT_EQ(SQLITE_OK, db.exec("ATTACH '" + auxPath + "' AS aux")) << db.error();
      mainBefore = ReadFileBytes(mainPath);
      auxBefore = ReadFileBytes(auxPath);
      const auto endsWith = [](const std::string& file, const std::string& tail) {
        return file.size() >= tail.size() && file.compare(file.size() - tail.size(), tail.size(), tail) == 0;
      };
      bool failed = false;
      bool mainWritten = false;  // before the failure
      disk.setHook([&](testsupport::TestVfs::Operation operation, const std::string& file,
                       sqlite3_int64, int) {
        if (operation == testsupport::TestVfs::kWrite && endsWith(file, "main.db") && !failed)
          mainWritten = true;
        if (operation != testsupport::TestVfs::kSync || !endsWith(file, c.failingSync) || failed)
          return SQLITE_OK;
        failed = true;
        return SQLITE_IOERR_FSYNC;
      });
      EXPECT_NE(SQLITE_OK, db.exec("BEGIN; INSERT INTO t VALUES ('main after');"
                                   "CREATE TABLE aux.t(x); INSERT INTO aux.t VALUES (randomblob(20000));"
                                   "COMMIT")) << c.name;
      disk.setHook(nullptr);
      EXPECT_TRUE(failed) << c.name;
      EXPECT_TRUE(mainWritten) << c.name << ": the main file was not written before the failure";
      db.exec("ROLLBACK");
      EXPECT_EQ("ok", db.text("PRAGMA main.integrity_check")) << c.name;
      EXPECT_EQ("ok", db.text("PRAGMA aux.integrity_check")) << c.name << ": " << db.error();
      EXPECT_EQ("main before", db.text("SELECT group_concat(x) FROM main.t")) << c.name;
      EXPECT_EQ("0", db.text("SELECT count(*) FROM aux.sqlite_master")) << c.name;
    }
    EXPECT_TRUE(mainBefore == ReadFileBytes(mainPath)) << c.name;
    EXPECT_TRUE(auxBefore == ReadFileBytes(auxPath)) << c.name;
    cipher::releaseCipherVfs(shim);
  }
  sqlite3_test_control(SQLITE_TESTCTRL_PENDING_BYTE, static_cast<unsigned>(engineLockBytes));
}

// A hot journal names its super-journal, which the engine deletes after the playback:
// a journal planted beside a database must not get any other file of the user deleted.
// The layer deletes only files named as the engine names its journals.
TEST(RollbackJournal, OnlyFilesNamedAsJournalsAreDeleted) {
  TempDir dir;
  sqlite3_vfs* shim = cipher::makeCipherVfs("norvane-delete-shim", sqlite3_vfs_find(nullptr));
  const struct { const char* name; bool deleted; } cases[] = {
      {"Telmarin.dat-journal", true},
      {"Telmarin.dat-mj0A1B2C93F", true},  // a super-journal, as the engine names it
      {"Telmarin.dat-wal", true},
      {"thesis.docx", false},
      {"Telmarin.dat", false},
      {"Telmarin.dat-mj0a1b2c93f", false},
      {"Telmarin.dat-mj93F", false},
      {"Telmarin.dat-journal.bak", false}};
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    WriteFileBytes(path, {1, 2, 3});
    const int rc = shim->xDelete(shim, path.c_str(), 0);
    EXPECT_EQ(c.deleted ? SQLITE_OK : SQLITE_IOERR_DELETE, rc) << c.name;
    EXPECT_EQ(!c.deleted, std::filesystem::exists(path)) << c.name;
  }
  cipher::releaseCipherVfs(shim);
}

}  // namespace
