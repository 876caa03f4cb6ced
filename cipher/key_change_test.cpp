// Key changes as the bytes on disk show them: the file afterwards is wholly under the new
// key (or plain), a failure or a crash at any point leaves it as it was under the old key,
// and keys reach attached files the ways the engine's SQL allows.
#include "cipher/key_change.h"

#include "cipher/key_attachment.h"
#include "cipher/page_cipher.h"
#include "platform/platform.h"
#include "tests/support/crash_child.h"
#include "tests/support/reference_keystream.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_connection.h"
#include "tests/support/test_vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using testsupport::ReadFileBytes;
using testsupport::TempDir;
using testsupport::TestConnection;
using testsupport::XorWithReferenceKeystream;

constexpr char kOldKey[] = "Old key text";
constexpr int kOldKeyLength = 12;
constexpr char kNewKey[] = "PelkaDrum";  // the reference keystream's key text
constexpr int kNewKeyLength = 9;

constexpr char kRows[] =
    "CREATE TABLE WebSites (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000)"
    " INSERT INTO WebSites (url) SELECT 'http://host' || i || '.example.com/' || hex(randomblob(20))"
    " FROM n;";
constexpr char kRowDigest[] =
    "SELECT count(*) || ':' || sum(length(url)) || ':' || max(url) FROM WebSites";

bool BeginsWithFormatString(const std::vector<unsigned char>& bytes) {
  return bytes.size() >= 16 && std::memcmp(bytes.data(), "SQLite format 3", 16) == 0;
}

// The names in a folder: a key change leaves nothing beside the database.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

// The shim over a test layer that lets a test see and fail each operation before it
// reaches the default VFS.
class FaultVfs {
 public:
  using Operation = testsupport::TestVfs::Operation;
  static constexpr Operation kOpen = testsupport::TestVfs::kOpen;
  static constexpr Operation kRead = testsupport::TestVfs::kRead;
  static constexpr Operation kWrite = testsupport::TestVfs::kWrite;
  static constexpr Operation kSync = testsupport::TestVfs::kSync;
  static constexpr Operation kDelete = testsupport::TestVfs::kDelete;

  explicit FaultVfs(const char* name)
      : faults_(name), shim_(cipher::makeCipherVfs((std::string(name) + "-shim").c_str(), faults_.vfs())) {}
  ~FaultVfs() { cipher::releaseCipherVfs(shim_); }
  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;

  // The shim over the layer: open connections with it.
  const char* shimName() const { return shim_->zName; }
  void setHook(testsupport::TestVfs::Hook hook) { faults_.setHook(std::move(hook)); }

 private:
  testsupport::TestVfs faults_;
  sqlite3_vfs* shim_;
};

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Which file of a key change an operation touches.
enum class Target { kDatabase, kJournal };
Target TargetOf(const std::string& file) {
  return EndsWith(file, "-journal") ? Target::kJournal : Target::kDatabase;
}

// Writes a keyed (or, with no key, plain) database of a few hundred pages and returns the
// digest of its rows.
std::string MakeDatabase(const std::string& path, const char* key, int length) {
  TestConnection db(path);
  EXPECT_EQ(SQLITE_OK, db.key(key, length));
  EXPECT_EQ(SQLITE_OK, db.exec(kRows)) << db.error();
  return db.text(kRowDigest);
}

// The digest of the rows of `path` read under `key` (none: plain), or "" when that fails.
std::string DigestUnder(const std::string& path, const char* key, int length) {
  TestConnection db(path);
  if (db.key(key, length) != SQLITE_OK || db.text("PRAGMA integrity_check") != "ok") return "";
  return db.text(kRowDigest);
}

// One progress report of a key change: done of total pages.
struct ProgressReport {
  int64_t done;
  int64_t total;
};

// Keeps each report in the vector<ProgressReport> of `context`.
void RecordProgress(void* context, int64_t done, int64_t total) {
  static_cast<std::vector<ProgressReport>*>(context)->push_back({done, total});
}

TEST(KeyChange, RewritesEveryPageUnderTheNewKey) {
  const struct {
    const char* name;
    const char* oldKey;
    int oldLength;
    const char* newKey;
    int newLength;
  } cases[] = {{"keyed to plain", kOldKey, kOldKeyLength, "", 0},
               {"keyed to plain, absent text", kOldKey, kOldKeyLength, nullptr, 0},
               {"plain to keyed", nullptr, 0, kNewKey, kNewKeyLength},
               {"keyed to keyed", kOldKey, kOldKeyLength, kNewKey, kNewKeyLength}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.file("Telmarin.dat");
    const std::string digest = MakeDatabase(path, c.oldKey, c.oldLength);
    const bool toPlain = c.newKey == nullptr || c.newLength == 0;
    {
      TestConnection db(path);
      ASSERT_EQ(SQLITE_OK, db.key(c.oldKey, c.oldLength));
      ASSERT_EQ(digest, db.text(kRowDigest)) << c.name;
      ASSERT_EQ(SQLITE_OK, cipher::changeDatabaseKey(db.db(), c.newKey, c.newLength))
          << c.name << ": " << db.error();
      EXPECT_EQ(toPlain, cipher::pageCipherOf(db.db(), 0) == nullptr) << c.name;
      // The same connection goes on reading and writing under the new key.
      EXPECT_EQ(digest, db.text(kRowDigest)) << c.name;
      ASSERT_EQ(SQLITE_OK, db.exec("INSERT INTO WebSites (url) VALUES ('http://after.example/')"));
      ASSERT_EQ(SQLITE_OK, db.exec("DELETE FROM WebSites WHERE url = 'http://after.example/'"));
    }
    EXPECT_EQ(std::vector<std::string>{"Telmarin.dat"}, FilesIn(dir.path())) << c.name;
    const std::vector<unsigned char> stored = ReadFileBytes(path);
    ASSERT_EQ(0u, stored.size() % 1024) << c.name;
    if (toPlain) {
      EXPECT_TRUE(BeginsWithFormatString(stored)) << c.name;
      TestConnection plain(path, nullptr);  // the stock engine, no shim at all
      EXPECT_EQ("ok", plain.text("PRAGMA integrity_check")) << c.name;
      EXPECT_EQ(digest, plain.text(kRowDigest)) << c.name;
    } else {
      // Decrypted by an independent keystream, the file is sound for the stock engine.
      EXPECT_FALSE(BeginsWithFormatString(stored)) << c.name;
      const std::string plainPath = dir.file("decrypted.db");
      testsupport::WriteFileBytes(plainPath, XorWithReferenceKeystream(stored, 1024));
      TestConnection plain(plainPath, nullptr);
      EXPECT_EQ("ok", plain.text("PRAGMA integrity_check")) << c.name;
      EXPECT_EQ(digest, plain.text(kRowDigest)) << c.name;
    }
    if (c.oldKey != nullptr) {
      EXPECT_EQ("", DigestUnder(path, c.oldKey, c.oldLength)) << c.name;
    }
  }
}

TEST(KeyChange, PlainToPlainWritesNothing) {
  TempDir dir;
  const std::string path = dir.file("plain.db");
  const std::string digest = MakeDatabase(path, nullptr, 0);
  const std::vector<unsigned char> before = ReadFileBytes(path);
  FaultVfs layer("norvane-fault-plain");
  int writes = 0;
  layer.setHook([&](FaultVfs::Operation operation, const std::string&, sqlite3_int64, int) {
    if (operation == FaultVfs::kWrite || operation == FaultVfs::kDelete) ++writes;
    return SQLITE_OK;
  });
  TestConnection db(path, layer.shimName());
  for (int length : {0, -1}) {
    EXPECT_EQ(SQLITE_OK, cipher::changeDatabaseKey(db.db(), "", length));
    EXPECT_EQ(SQLITE_OK, cipher::changeDatabaseKey(db.db(), nullptr, length));
  }
  EXPECT_EQ(0, writes);
  EXPECT_EQ(nullptr, cipher::pageCipherOf(db.db(), 0));
  EXPECT_TRUE(before == ReadFileBytes(path));
}

TEST(KeyChange, EmptyDatabaseChangesOnlyItsKeys) {
  TempDir dir;
  const std::string path = dir.file("empty.db");
  {
    TestConnection db(path);
    std::vector<ProgressReport> reports;
    ASSERT_EQ(SQLITE_OK, cipher::changeDatabaseKey(db.db(), kNewKey, kNewKeyLength,
                                                   RecordProgress, &reports)) << db.error();
    EXPECT_EQ(0u, reports.size()) << "no pages, no batches";
    ASSERT_NE(nullptr, cipher::pageCipherOf(db.db(), 0));
    ASSERT_EQ(SQLITE_OK, db.exec("CREATE TABLE t (x); INSERT INTO t VALUES ('first row')"));
  }
  const std::vector<unsigned char> stored = ReadFileBytes(path);
  EXPECT_FALSE(BeginsWithFormatString(stored));
  EXPECT_EQ(2u * 1024, stored.size());
  const std::string plainPath = dir.file("decrypted.db");
  testsupport::WriteFileBytes(plainPath, XorWithReferenceKeystream(stored, 1024));
  TestConnection plain(plainPath, nullptr);
  EXPECT_EQ("first row", plain.text("SELECT x FROM t"));
}

TEST(KeyChange, UnavailableProviderChangesNothing) {
  TempDir dir;
  const std::string path = dir.file("keyed.db");
  const std::string digest = MakeDatabase(path, kOldKey, kOldKeyLength);
  const std::vector<unsigned char> before = ReadFileBytes(path);
  TestConnection db(path);
  ASSERT_EQ(SQLITE_OK, db.key(kOldKey, kOldKeyLength));
  cipher::PageCipherState* state = cipher::pageCipherOf(db.db(), 0);
  const cipher::CipherKey oldKey = state->readKey;
  cipher::forgetCipherProvider();
  platform::SetCryptoServiceAvailable(false);
  EXPECT_EQ(SQLITE_ERROR, cipher::changeDatabaseKey(db.db(), kNewKey, kNewKeyLength));
  platform::SetCryptoServiceAvailable(true);
  EXPECT_EQ("Cryptographic provider not available", db.error());
  EXPECT_EQ(state, cipher::pageCipherOf(db.db(), 0));
  EXPECT_EQ(oldKey, state->readKey);
  EXPECT_EQ(oldKey, state->writeKey);
  EXPECT_EQ(digest, db.text(kRowDigest));
  EXPECT_TRUE(before == ReadFileBytes(path));
}

// A failure injected at a point of the key change: the call fails with the injected code
// and leaves the file byte for byte as it was, under the old key, with the connection
// still working under it.
TEST(KeyChange, KeyThatCannotBeMadeChangesNothing) {
  // The service refuses to make the new key (here: it goes away once the old key is
  // made), and, in turn, memory runs out at every point of the change: a key text never
  // turns the file plain, and a failure leaves it as it was under the old key.
  TempDir dir;
  const std::string path = dir.file("keyed.db");
  TestConnection maker(path);
  ASSERT_EQ(SQLITE_OK, maker.key(kOldKey, kOldKeyLength));
  ASSERT_EQ(SQLITE_OK, maker.exec("CREATE TABLE WebSites (id INTEGER PRIMARY KEY, url TEXT);"
                                  "INSERT INTO WebSites (url) VALUES ('http://a.example/'), "
                                  "('http://b.example/')"));
  const std::string digest = maker.text(kRowDigest);
  const std::vector<unsigned char> before = ReadFileBytes(path);
  {
    TestConnection db(path);
    ASSERT_EQ(SQLITE_OK, db.key(kOldKey, kOldKeyLength));
    ASSERT_EQ(digest, db.text(kRowDigest));
    platform::SetCryptoServiceAvailable(false);
    EXPECT_EQ(SQLITE_ERROR, cipher::changeDatabaseKey(db.db(), kNewKey, kNewKeyLength));
    platform::SetCryptoServiceAvailable(true);
    EXPECT_EQ("the cryptographic provider cannot make the key", db.error());
  }
  EXPECT_TRUE(before == ReadFileBytes(path)) << "refused key";
  bool changed = false;
  for (sqlite3_int64 room = 0; room < 512 * 1024 && !changed; room += 512) {
    testsupport::WriteFileBytes(path, before);
    TestConnection db(path);
    ASSERT_EQ(SQLITE_OK, db.key(kOldKey, kOldKeyLength));
    ASSERT_EQ(digest, db.text(kRowDigest));
    sqlite3_hard_heap_limit64(sqlite3_memory_used() + room);
    const int rc = cipher::changeDatabaseKey(db.db(), kNewKey, kNewKeyLength);
    sqlite3_hard_heap_limit64(0);
    changed = rc == SQLITE_OK;
    EXPECT_FALSE(BeginsWithFormatString(ReadFileBytes(path))) << "room " << room;
    if (!changed) {
      EXPECT_EQ(digest, DigestUnder(path, kOldKey, kOldKeyLength)) << "room " << room;
    }
  }
  ASSERT_TRUE(changed);
  EXPECT_EQ(digest, DigestUnder(path, kNewKey, kNewKeyLength));
}

TEST(KeyChange, FailureLeavesTheFileUnderTheOldKey) {
  const struct {
    const char* name;
    FaultVfs::Operation operation;
    Target target;
    int failAt;  // the n-th such operation fails
    sqlite3_int64 reaching;  // counting only operations that reach beyond this offset
  } cases[] = {{"page read", FaultVfs::kRead, Target::kDatabase, 1, 400 * 1024},
               {"late page read", FaultVfs::kRead, Target::kDatabase, 1, 800 * 1024},
               {"journal, early record", FaultVfs::kWrite, Target::kJournal, 2, 0},
               {"journal, late record", FaultVfs::kWrite, Target::kJournal, 1, 500 * 1032},
               {"journal sync", FaultVfs::kSync, Target::kJournal, 1, 0},
               {"cache spill, first page", FaultVfs::kWrite, Target::kDatabase, 1, 0},
               {"commit, late page", FaultVfs::kWrite, Target::kDatabase, 1, 700 * 1024},
               {"database sync at commit", FaultVfs::kSync, Target::kDatabase, 1, 0}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.file("keyed.db");
    const std::string digest = MakeDatabase(path, kOldKey, kOldKeyLength);
    const std::vector<unsigned char> before = ReadFileBytes(path);
    ASSERT_GT(before.size(), 800u * 1024);
    FaultVfs layer("norvane-fault-failure");
    {
      TestConnection db(path, layer.shimName());
      ASSERT_EQ(SQLITE_OK, db.key(kOldKey, kOldKeyLength));
      ASSERT_EQ(SQLITE_OK, db.exec("PRAGMA cache_size=20"));  // pages spill before the commit
      int seen = 0;
      layer.setHook([&](FaultVfs::Operation operation, const std::string& file,
                        sqlite3_int64 offset, int amount) {
        if (operation == c.operation && TargetOf(file) == c.target &&
            (operation == FaultVfs::kSync || offset + amount > c.reaching) && ++seen == c.failAt)
          return operation == FaultVfs::kSync ? SQLITE_IOERR_FSYNC : SQLITE_IOERR_WRITE;
        return SQLITE_OK;
      });
      const int rc = cipher::changeDatabaseKey(db.db(), kNewKey, kNewKeyLength);
      layer.setHook(nullptr);
      EXPECT_LE(c.failAt, seen) << c.name << ": the fault point was never reached";
      EXPECT_EQ(SQLITE_IOERR, rc & 0xff) << c.name;
      EXPECT_TRUE(before == ReadFileBytes(path)) << c.name << ": file changed";
      cipher::PageCipherState* state = cipher::pageCipherOf(db.db(), 0);
      ASSERT_NE(nullptr, state) << c.name;
      EXPECT_EQ(state->readKey, state->writeKey) << c.name;
      EXPECT_EQ(digest, db.text(kRowDigest)) << c.name;
    }
    EXPECT_TRUE(before == ReadFileBytes(path)) << c.name << ": file changed";
    EXPECT_EQ(digest, DigestUnder(path, kOldKey, kOldKeyLength)) << c.name;
    EXPECT_EQ("", DigestUnder(path, kNewKey, kNewKeyLength)) << c.name;
  }
}

// A file of more pages than a key change copies in one batch: the pages are written out
// batch by batch, the reading connection keeps its view of the file from one batch to
// the next, and a failure in a later batch still leaves the file as it was. Progress is
// told after each batch, in pages of the file's page count, up to the whole file when
// the change succeeds and short of it when it fails.
TEST(KeyChange, FileOfSeveralBatches) {
  TempDir dir;
  const std::string original = dir.file("original.db");
  std::string digest;
  {
    TestConnection db(original);
    ASSERT_EQ(SQLITE_OK, db.key(kOldKey, kOldKeyLength));
    ASSERT_EQ(SQLITE_OK, db.exec(
        "CREATE TABLE WebSites (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000)"
        " INSERT INTO WebSites (url) SELECT 'http://host' || i || '/' || hex(randomblob(450))"
        " FROM n;")) << db.error();
    digest = db.text(kRowDigest);
  }
  const std::vector<unsigned char> before = ReadFileBytes(original);
  ASSERT_GT(before.size(), 11u * 1024 * 1024);  // more than one batch of the change
  const struct {
    const char* name;
    FaultVfs::Operation operation;  // kOpen: nothing fails
    sqlite3_int64 reaching;         // the first such operation on the database beyond it fails
  } cases[] = {{"no failure", FaultVfs::kOpen, 0},
               {"page read in a later batch", FaultVfs::kRead, 11 * 1024 * 1024},
               {"page write in a later batch", FaultVfs::kWrite, 21 * 512 * 1024}};
  for (const auto& c : cases) {
    const std::string path = dir.file("changed.db");
    testsupport::WriteFileBytes(path, before);
    FaultVfs layer("norvane-fault-batches");
    bool failed = false;
    int rc = SQLITE_OK;
    std::vector<ProgressReport> reports;
    {
      TestConnection db(path, layer.shimName());
      ASSERT_EQ(SQLITE_OK, db.key(kOldKey, kOldKeyLength));
      const int64_t pageCount = std::stoll(db.text("PRAGMA page_count"));
      layer.setHook([&](FaultVfs::Operation operation, const std::string& file,
                        sqlite3_int64 offset, int amount) {
        if (!failed && operation == c.operation && TargetOf(file) == Target::kDatabase &&
            offset + amount > c.reaching) {
          failed = true;
          return SQLITE_IOERR_WRITE;
        }
        return SQLITE_OK;
      });
      rc = cipher::changeDatabaseKey(db.db(), kNewKey, kNewKeyLength, RecordProgress, &reports);
      layer.setHook(nullptr);
      EXPECT_EQ(digest, db.text(kRowDigest)) << c.name;
      if (c.operation == FaultVfs::kOpen) {
        EXPECT_LE(2u, reports.size()) << c.name;
      }
      for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(pageCount, reports[i].total) << c.name << ", report " << i;
        if (i > 0) {
          EXPECT_LT(reports[i - 1].done, reports[i].done) << c.name << ", report " << i;
        }
      }
      if (!reports.empty()) {
        EXPECT_EQ(c.operation == FaultVfs::kOpen, reports.back().done == pageCount) << c.name;
      }
    }
    if (c.operation == FaultVfs::kOpen) {
      ASSERT_EQ(SQLITE_OK, rc) << c.name;
      EXPECT_EQ(digest, DigestUnder(path, kNewKey, kNewKeyLength)) << c.name;
      testsupport::WriteFileBytes(dir.file("decrypted.db"),
                                  XorWithReferenceKeystream(ReadFileBytes(path), 1024));
      TestConnection plain(dir.file("decrypted.db"), nullptr);
      EXPECT_EQ("ok", plain.text("PRAGMA integrity_check")) << c.name;
    } else {
      EXPECT_TRUE(failed) << c.name << ": the fault point was never reached";
      EXPECT_EQ(SQLITE_IOERR, rc & 0xff) << c.name;
      EXPECT_TRUE(before == ReadFileBytes(path)) << c.name << ": file changed";
    }
  }
}

// A plain database whose key change fails stays plain, with no transform left installed.
TEST(KeyChange, FailureFromPlainLeavesItPlain) {
  TempDir dir;
  const std::string path = dir.file("plain.db");
  const std::string digest = MakeDatabase(path, nullptr, 0);
  const std::vector<unsigned char> before = ReadFileBytes(path);
  FaultVfs layer("norvane-fault-plain-failure");
  TestConnection db(path, layer.shimName());
  ASSERT_EQ(SQLITE_OK, db.exec("PRAGMA cache_size=20"));
  int seen = 0;
  layer.setHook([&](FaultVfs::Operation operation, const std::string& file, sqlite3_int64, int) {
    return operation == FaultVfs::kWrite && TargetOf(file) == Target::kDatabase && ++seen == 10
               ? SQLITE_IOERR_WRITE
               : SQLITE_OK;
  });
  EXPECT_NE(SQLITE_OK, cipher::changeDatabaseKey(db.db(), kNewKey, kNewKeyLength));
  layer.setHook(nullptr);
  EXPECT_EQ(nullptr, cipher::pageCipherOf(db.db(), 0));
  EXPECT_TRUE(before == ReadFileBytes(path));
  EXPECT_EQ(digest, db.text(kRowDigest));
}

// A key change gathers its page writes, but the database's bytes are all in the file
// whenever the file is synced, and when the call returns: what the engine above the
// shim wrote has reached the file below it.
TEST(KeyChange, GatheredPagesAreInTheFileAtEachSync) {
  TempDir dir;
  const std::string path = dir.file("gathered.db");
  const std::string digest = MakeDatabase(path, kOldKey, kOldKeyLength);
  testsupport::TestVfs disk("norvane-gather-disk");
  sqlite3_vfs* shim = cipher::makeCipherVfs("norvane-gather-shim", disk.vfs());
  testsupport::TestVfs engine("norvane-gather-engine", shim);
  long long above = 0;  // database bytes the engine wrote
  long long below = 0;  // database bytes that reached the file
  int syncs = 0;
  engine.setHook([&](testsupport::TestVfs::Operation operation, const std::string& file,
                     sqlite3_int64, int amount) {
    if (operation == testsupport::TestVfs::kWrite && TargetOf(file) == Target::kDatabase)
      above += amount;
    return SQLITE_OK;
  });
  disk.setHook([&](testsupport::TestVfs::Operation operation, const std::string& file,
                   sqlite3_int64, int amount) {
    if (TargetOf(file) != Target::kDatabase) return SQLITE_OK;
    if (operation == testsupport::TestVfs::kWrite) below += amount;
    if (operation == testsupport::TestVfs::kSync) {
      ++syncs;
      EXPECT_EQ(above, below) << "sync " << syncs;
    }
    return SQLITE_OK;
  });
  {
    TestConnection db(path, engine.name());
    ASSERT_EQ(SQLITE_OK, db.key(kOldKey, kOldKeyLength));
    ASSERT_EQ(SQLITE_OK, db.exec("PRAGMA cache_size=20"));
    ASSERT_EQ(SQLITE_OK, cipher::changeDatabaseKey(db.db(), kNewKey, kNewKeyLength));
    EXPECT_EQ(above, below);
    EXPECT_GT(syncs, 0);
  }
  engine.setHook(nullptr);
  disk.setHook(nullptr);
  cipher::releaseCipherVfs(shim);
  EXPECT_EQ(digest, DigestUnder(path, kNewKey, kNewKeyLength));
}

// A process killed at any point of a key change leaves, once the journal is played back,
// the file as it was under the old key, or wholly under the new key with the same rows.
TEST(KeyChange, KillAtAnyPointLeavesOneKeyOrTheOther) {
  if (!testsupport::CanKillChild()) GTEST_SKIP() << "no way to kill a child process here";
  TempDir dir;
  const std::string original = dir.file("original.db");
  const std::string digest = MakeDatabase(original, kOldKey, kOldKeyLength);
  const std::vector<unsigned char> before = ReadFileBytes(original);
  FaultVfs layer("norvane-fault-kill");

  // Counts the writes, syncs and deletions of a whole key change, to spread the kills over
  // them. The last is the journal's deletion, the commit point; one more kill comes right
  // after the call.
  int total = 0;
  {
    const std::string path = dir.file("counted.db");
    testsupport::WriteFileBytes(path, before);
    TestConnection db(path, layer.shimName());
    ASSERT_EQ(SQLITE_OK, db.key(kOldKey, kOldKeyLength));
    ASSERT_EQ(SQLITE_OK, db.exec("PRAGMA cache_size=20"));
    layer.setHook([&](FaultVfs::Operation operation, const std::string&, sqlite3_int64, int) {
      if (operation == FaultVfs::kWrite || operation == FaultVfs::kSync ||
          operation == FaultVfs::kDelete)
        ++total;
      return SQLITE_OK;
    });
    ASSERT_EQ(SQLITE_OK, cipher::changeDatabaseKey(db.db(), kNewKey, kNewKeyLength));
    layer.setHook(nullptr);
  }
  ASSERT_GT(total, 30);  // pages and journal records go out 64 KiB at a time

  for (int killAt : {1, total / 10, total / 3, total / 2, total * 2 / 3, total - 30, total - 3,
                     total - 2, total - 1, total, total + 1}) {
    const std::string path = dir.file("killed-" + std::to_string(killAt) + ".db");
    testsupport::WriteFileBytes(path, before);
    const bool killed = testsupport::RunAndKillChild([&](const std::function<void()>& killMeNow) {
      TestConnection db(path, layer.shimName());
      db.key(kOldKey, kOldKeyLength);
      db.exec("PRAGMA cache_size=20");
      int seen = 0;
      layer.setHook([&](FaultVfs::Operation operation, const std::string&, sqlite3_int64, int) {
        if ((operation == FaultVfs::kWrite || operation == FaultVfs::kSync ||
             operation == FaultVfs::kDelete) &&
            ++seen == killAt)
          killMeNow();
        return SQLITE_OK;
      });
      cipher::changeDatabaseKey(db.db(), kNewKey, kNewKeyLength);
      killMeNow();
    });
    ASSERT_TRUE(killed) << "kill at " << killAt;
    // The next connection under the old key plays a hot journal back.
    const std::string old = DigestUnder(path, kOldKey, kOldKeyLength);
    // Until the journal is gone the change is undone.
    EXPECT_EQ(killAt <= total, !old.empty()) << "kill at " << killAt;
    if (!old.empty()) {
      EXPECT_EQ(digest, old) << "kill at " << killAt;
      EXPECT_TRUE(before == ReadFileBytes(path)) << "kill at " << killAt << ": file changed";
    } else {
      EXPECT_EQ(digest, DigestUnder(path, kNewKey, kNewKeyLength)) << "kill at " << killAt;
      testsupport::WriteFileBytes(dir.file("decrypted.db"),
                                  XorWithReferenceKeystream(ReadFileBytes(path), 1024));
      TestConnection plain(dir.file("decrypted.db"), nullptr);
      EXPECT_EQ("ok", plain.text("PRAGMA integrity_check")) << "kill at " << killAt;
    }
  }
}

// With synchronous=OFF the engine never syncs, and the journal bytes that the file layer
// gathers reach the journal file only when the layer writes them: before any page of the
// database is written. A process killed right after pages were written (the first one,
// half of them, all but the last, whose journal records were the last gathered, and all
// of them just before the journal's deletion) leaves a journal that restores the file
// byte for byte.
TEST(KeyChange, KillAfterPagesWrittenWithoutSyncsIsUndone) {
  if (!testsupport::CanKillChild()) GTEST_SKIP() << "no way to kill a child process here";
  TempDir dir;
  const std::string original = dir.file("original.db");
  const std::string digest = MakeDatabase(original, kOldKey, kOldKeyLength);
  const std::vector<unsigned char> before = ReadFileBytes(original);
  FaultVfs layer("norvane-fault-nosync");
  const auto pageWrite = [](FaultVfs::Operation operation, const std::string& file) {
    return operation == FaultVfs::kWrite && TargetOf(file) == Target::kDatabase;
  };

  int pageWrites = 0;
  {
    const std::string path = dir.file("counted.db");
    testsupport::WriteFileBytes(path, before);
    TestConnection db(path, layer.shimName());
    ASSERT_EQ(SQLITE_OK, db.key(kOldKey, kOldKeyLength));
    ASSERT_EQ(SQLITE_OK, db.exec("PRAGMA synchronous=OFF"));
    int syncs = 0;
    layer.setHook([&](FaultVfs::Operation operation, const std::string& file, sqlite3_int64, int) {
      if (pageWrite(operation, file)) ++pageWrites;
      if (operation == FaultVfs::kSync) ++syncs;
      return SQLITE_OK;
    });
    ASSERT_EQ(SQLITE_OK, cipher::changeDatabaseKey(db.db(), kNewKey, kNewKeyLength));
    layer.setHook(nullptr);
    ASSERT_EQ(0, syncs);
  }
  ASSERT_GT(pageWrites, 2);

  const struct { const char* name; int pagesWritten; } points[] = {
      {"first page written", 1}, {"half the pages written", pageWrites / 2},
      {"all but the last page written", pageWrites - 1}, {"every page written", pageWrites}};
  for (const auto& point : points) {
    const std::string path = dir.file(std::to_string(point.pagesWritten) + ".db");
    testsupport::WriteFileBytes(path, before);
    const bool killed = testsupport::RunAndKillChild([&](const std::function<void()>& killMeNow) {
      TestConnection db(path, layer.shimName());
      db.key(kOldKey, kOldKeyLength);
      db.exec("PRAGMA synchronous=OFF");
      int seen = 0;
      layer.setHook([&](FaultVfs::Operation operation, const std::string& file, sqlite3_int64, int) {
        // Killed at the operation after the last page to be written: the next page's
        // write, or the journal's deletion after the last.
        if (seen == point.pagesWritten && (pageWrite(operation, file) || operation == FaultVfs::kDelete))
          killMeNow();
        if (pageWrite(operation, file)) ++seen;
        return SQLITE_OK;
      });
      cipher::changeDatabaseKey(db.db(), kNewKey, kNewKeyLength);
    });
    ASSERT_TRUE(killed) << point.name;
    ASSERT_FALSE(before == ReadFileBytes(path)) << point.name << ": no page reached the file";
    EXPECT_EQ(digest, DigestUnder(path, kOldKey, kOldKeyLength)) << point.name;
    EXPECT_TRUE(before == ReadFileBytes(path)) << point.name << ": file not restored byte for byte";
  }
}

// A journal write that the layer defers and that then fails, when a page is about to be
// written: the page is not written, the key change fails with an I/O error, and the
// file stays as it was, under the old key.
TEST(KeyChange, FailedDeferredJournalWriteStopsThePage) {
  TempDir dir;
  const std::string path = dir.file("keyed.db");
  const std::string digest = MakeDatabase(path, kOldKey, kOldKeyLength);
  const std::vector<unsigned char> before = ReadFileBytes(path);
  FaultVfs layer("norvane-fault-deferred");
  TestConnection db(path, layer.shimName());
  ASSERT_EQ(SQLITE_OK, db.key(kOldKey, kOldKeyLength));
  ASSERT_EQ(SQLITE_OK, db.exec("PRAGMA synchronous=OFF"));
  // The journal's write that the first page write sets off is the last before it.
  bool pageWrittenFirst = false;
  bool failed = false;
  sqlite3_int64 journalEnd = 0;
  layer.setHook([&](FaultVfs::Operation operation, const std::string& file, sqlite3_int64 offset,
                    int amount) {
    if (operation != FaultVfs::kWrite) return SQLITE_OK;
    if (TargetOf(file) == Target::kDatabase) {
      if (!failed) pageWrittenFirst = true;
      return SQLITE_OK;
    }
    // The playback after the failure writes the journal again, and gets through.
    if (!failed && offset + amount >= journalEnd && journalEnd > 0) {
      failed = true;
      return SQLITE_IOERR_WRITE;
    }
    return SQLITE_OK;
  });
  // A first run finds where the journal ends when the first page is written.
  {
    const std::string counted = dir.file("counted.db");
    testsupport::WriteFileBytes(counted, before);
    FaultVfs counter("norvane-fault-deferred-count");
    TestConnection probe(counted, counter.shimName());
    ASSERT_EQ(SQLITE_OK, probe.key(kOldKey, kOldKeyLength));
    ASSERT_EQ(SQLITE_OK, probe.exec("PRAGMA synchronous=OFF"));
    bool firstPage = false;
    counter.setHook([&](FaultVfs::Operation operation, const std::string& file, sqlite3_int64 offset,
                        int amount) {
      if (operation == FaultVfs::kWrite && TargetOf(file) == Target::kDatabase) firstPage = true;
      if (operation == FaultVfs::kWrite && TargetOf(file) == Target::kJournal && !firstPage)
        journalEnd = std::max(journalEnd, offset + amount);
      return SQLITE_OK;
    });
    ASSERT_EQ(SQLITE_OK, cipher::changeDatabaseKey(probe.db(), kNewKey, kNewKeyLength));
    counter.setHook(nullptr);
  }
  // Every record is in the journal file when the first page is written: a header sector,
  // then page number, image and checksum of each page.
  EXPECT_EQ(static_cast<sqlite3_int64>(512 + before.size() / 1024 * (4 + 1024 + 4)), journalEnd);
  const int rc = cipher::changeDatabaseKey(db.db(), kNewKey, kNewKeyLength);
  layer.setHook(nullptr);
  EXPECT_TRUE(failed);
  EXPECT_FALSE(pageWrittenFirst);
  EXPECT_EQ(SQLITE_IOERR, rc & 0xff);
  EXPECT_TRUE(before == ReadFileBytes(path));
  EXPECT_EQ(digest, db.text(kRowDigest));
  cipher::PageCipherState* state = cipher::pageCipherOf(db.db(), 0);
  ASSERT_NE(nullptr, state);
  EXPECT_EQ(state->readKey, state->writeKey);
  EXPECT_EQ("ok", db.text("PRAGMA integrity_check"));
}

// A database larger than 1 GiB has a lock page, which no key change may read or write.
// The file is made sparse: a small database stretched past the lock page with zero pages
// (its header's page count says so), then one more row, which lands beyond the lock page.
// The key change still moves every page: several GiB of I/O and millions of calls, 35 to
// 70 seconds here. So it runs only when NORVANE_LARGE_FILE_TESTS is set.
TEST(KeyChange, LockPageIsNeverTouched) {
  if (std::getenv("NORVANE_LARGE_FILE_TESTS") == nullptr)
    GTEST_SKIP() << "set NORVANE_LARGE_FILE_TESTS=1 to rewrite a file of more than 1 GiB";
  constexpr sqlite3_int64 kPageSize = 1024;
  constexpr sqlite3_int64 kLockOffset = 0x40000000;
  constexpr sqlite3_int64 kLockPage = kLockOffset / kPageSize + 1;
  TempDir dir;
  const std::string path = dir.file("large.db");
  {
    TestConnection db(path);
    ASSERT_EQ(SQLITE_OK, db.exec("CREATE TABLE t (x)"));
  }
  {
    // Page count at offset 28, big-endian; the change counter at 24 already equals the
    // valid-for number at 92, so the engine trusts it.
    std::vector<unsigned char> bytes = ReadFileBytes(path);
    const sqlite3_int64 pages = kLockPage + 1;
    for (int i = 0; i < 4; ++i) bytes[28 + i] = static_cast<unsigned char>(pages >> (24 - 8 * i));
    testsupport::WriteFileBytes(path, bytes);
    std::filesystem::resize_file(path, static_cast<uintmax_t>(pages * kPageSize));
  }
  {
    TestConnection db(path);
    // Long enough for overflow pages, which are added at the end; the tail is the text.
    ASSERT_EQ(SQLITE_OK, db.exec("INSERT INTO t VALUES (hex(randomblob(1500)) || 'row beyond the lock page')"));
    ASSERT_GT(std::stoll(db.text("PRAGMA page_count")), kLockPage + 1);
  }
  FaultVfs layer("norvane-fault-lock-page");
  int touched = 0;
  layer.setHook([&](FaultVfs::Operation operation, const std::string& file, sqlite3_int64 offset,
                    int amount) {
    if (operation != FaultVfs::kSync && operation != FaultVfs::kDelete &&
        TargetOf(file) != Target::kJournal && offset < kLockOffset + kPageSize &&
        offset + amount > kLockOffset)
      ++touched;
    return SQLITE_OK;
  });
  {
    TestConnection db(path, layer.shimName());
    ASSERT_EQ(SQLITE_OK, db.exec("PRAGMA synchronous=OFF"));  // durability is not what this shows
    ASSERT_EQ(SQLITE_OK, cipher::changeDatabaseKey(db.db(), kNewKey, kNewKeyLength)) << db.error();
    EXPECT_EQ("row beyond the lock page", db.text("SELECT substr(x, -24) FROM t"));
  }
  layer.setHook(nullptr);
  EXPECT_EQ(0, touched);
  // The last page, beyond the lock page, is stored under the new key: decrypted by the
  // reference keystream it holds the row.
  const sqlite3_int64 size = static_cast<sqlite3_int64>(std::filesystem::file_size(path));
  std::vector<unsigned char> tail(static_cast<size_t>(kPageSize));
  {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, file);
    std::fseek(file, static_cast<long>(size - kPageSize), SEEK_SET);
    ASSERT_EQ(tail.size(), std::fread(tail.data(), 1, tail.size(), file));
    std::fclose(file);
  }
  tail = XorWithReferenceKeystream(tail, static_cast<uint32_t>(kPageSize));
  const std::string text(tail.begin(), tail.end());
  EXPECT_NE(std::string::npos, text.find("row beyond the lock page"));
}

// Another connection's commit after the key change began, but before it holds the write
// lock, is kept: it lands after the reading connection has read page 1.
TEST(KeyChange, CommitByAnotherConnectionBeforeTheWriteLockIsKept) {
  TempDir dir;
  const std::string path = dir.file("shared.db");
  MakeDatabase(path, kOldKey, kOldKeyLength);
  FaultVfs layer("norvane-fault-race");
  TestConnection db(path, layer.shimName());
  ASSERT_EQ(SQLITE_OK, db.key(kOldKey, kOldKeyLength));
  ASSERT_EQ("12000", db.text("SELECT count(*) FROM WebSites"));
  TestConnection other(path);
  ASSERT_EQ(SQLITE_OK, other.key(kOldKey, kOldKeyLength));
  bool opened = false;
  bool written = false;
  layer.setHook([&](FaultVfs::Operation operation, const std::string& file, sqlite3_int64 offset,
                    int amount) {
    if (TargetOf(file) != Target::kDatabase) return SQLITE_OK;
    if (operation == FaultVfs::kOpen) opened = true;  // the reading connection
    if (opened && !written && operation == FaultVfs::kRead && offset == 0 && amount >= 1024) {
      written = true;
      EXPECT_EQ(SQLITE_OK, other.exec("INSERT INTO WebSites (url) SELECT url || '/late' FROM"
                                      " WebSites WHERE id <= 2000"))
          << other.error();
    }
    return SQLITE_OK;
  });
  ASSERT_EQ(SQLITE_OK, cipher::changeDatabaseKey(db.db(), kNewKey, kNewKeyLength)) << db.error();
  layer.setHook(nullptr);
  EXPECT_TRUE(written);
  EXPECT_EQ("14000", db.text("SELECT count(*) FROM WebSites"));
  EXPECT_EQ("ok", db.text("PRAGMA integrity_check"));
}

// ATTACH gives the attached file the main database's key, whatever its KEY clause says
// (the engine evaluates the clause and drops its value), unless the file's URI names a
// key of its own with key=. New attached files get 1024-byte pages.
TEST(KeyClauses, AttachedFilesGetTheMainKeyOrTheirUriKey) {
  enum class Stored { kPlain, kReferenceKey };
  const struct {
    const char* name;
    const char* mainKey;
    int mainLength;
    bool uriKey;          // the attached file is named file:...?key=PelkaDrum
    const char* clause;   // after ATTACH '<file>' AS aux
    Stored stored;
  } cases[] = {{"keyed main, no KEY", kNewKey, kNewKeyLength, false, "", Stored::kReferenceKey},
               {"keyed main, KEY ''", kNewKey, kNewKeyLength, false, " KEY ''", Stored::kReferenceKey},
               {"keyed main, KEY NULL", kNewKey, kNewKeyLength, false, " KEY NULL", Stored::kReferenceKey},
               {"keyed main, KEY text dropped", kNewKey, kNewKeyLength, false, " KEY 'other'",
                Stored::kReferenceKey},
               {"keyed main, KEY 5 attaches", kNewKey, kNewKeyLength, false, " KEY 5", Stored::kReferenceKey},
               {"plain main, no KEY", nullptr, 0, false, "", Stored::kPlain},
               {"plain main, KEY text dropped", nullptr, 0, false, " KEY 'PelkaDrum'", Stored::kPlain},
               {"plain main, URI key", nullptr, 0, true, "", Stored::kReferenceKey},
               {"other main key, URI key", kOldKey, kOldKeyLength, true, "", Stored::kReferenceKey}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string auxPath = dir.file("attached.db");
    const std::string auxName = c.uriKey ? "file:" + auxPath + "?key=PelkaDrum" : auxPath;
    {
      TestConnection db(dir.file("main.db"));
      ASSERT_EQ(SQLITE_OK, db.key(c.mainKey, c.mainLength));
      ASSERT_EQ(SQLITE_OK, db.exec("CREATE TABLE m (x)")) << c.name;
      ASSERT_EQ(SQLITE_OK, db.exec("ATTACH '" + auxName + "' AS aux" + c.clause)) << c.name << ": " << db.error();
      EXPECT_EQ("1024", db.text("PRAGMA aux.page_size")) << c.name;
      ASSERT_EQ(SQLITE_OK, db.exec("CREATE TABLE aux.t (x); INSERT INTO aux.t VALUES ('attached row')"))
          << c.name << ": " << db.error();
      EXPECT_EQ("attached row", db.text("SELECT x FROM aux.t")) << c.name;
    }
    std::vector<unsigned char> stored = ReadFileBytes(auxPath);
    EXPECT_EQ(2u * 1024, stored.size()) << c.name;
    EXPECT_EQ(c.stored == Stored::kPlain, BeginsWithFormatString(stored)) << c.name;
    if (c.stored == Stored::kReferenceKey) stored = XorWithReferenceKeystream(stored, 1024);
    const std::string plainPath = dir.file("aux-plain.db");
    testsupport::WriteFileBytes(plainPath, stored);
    TestConnection plain(plainPath, nullptr);
    EXPECT_EQ("attached row", plain.text("SELECT x FROM t")) << c.name;
  }
}

// The pragma keys the main database when the statement is prepared; running it changes
// nothing more, and it yields no row. (The engine runs a pragma statement once: run
// again, it is prepared again, and keys again.)
TEST(KeyClauses, PragmaKeyActsAtPrepareTime) {
  TempDir dir;
  TestConnection db(dir.file("main.db"));
  const struct { const char* pragma; int result; } idle[] = {
      {"PRAGMA key", SQLITE_OK}, {"PRAGMA key=''", SQLITE_OK},
      {"PRAGMA temp.key='PelkaDrum'", SQLITE_OK},  // the temp database has no file here
      {"PRAGMA nosuch.key='PelkaDrum'", SQLITE_ERROR}};
  for (const auto& c : idle) {
    EXPECT_EQ(c.result, db.exec(c.pragma)) << c.pragma;
    EXPECT_EQ(nullptr, cipher::pageCipherOf(db.db(), 0)) << c.pragma;
  }
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db.db(), "PRAGMA main.KeY = 'PelkaDrum'", -1, &statement, nullptr));
  cipher::PageCipherState* state = cipher::pageCipherOf(db.db(), 0);
  EXPECT_NE(nullptr, state);
  EXPECT_EQ(SQLITE_DONE, sqlite3_step(statement));
  EXPECT_EQ(state, cipher::pageCipherOf(db.db(), 0));
  sqlite3_finalize(statement);
  ASSERT_EQ(SQLITE_OK, db.exec("CREATE TABLE t (x); INSERT INTO t VALUES ('keyed row')"));
  const std::string plainPath = dir.file("plain.db");
  testsupport::WriteFileBytes(plainPath, XorWithReferenceKeystream(ReadFileBytes(dir.file("main.db")), 1024));
  TestConnection plain(plainPath, nullptr);
  EXPECT_EQ("keyed row", plain.text("SELECT x FROM t"));
}

}  // namespace
