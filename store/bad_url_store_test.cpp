// The store on real, encrypted data files in a temporary folder: creation of a missing
// file, the lookup as a table of cases, and files it must read without ever writing.
#include "store/bad_url_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "store/database_connection.h"
#include "store/key_text.h"
#include "tests/support/store_test_support.h"
#include "tests/support/temp_dir.h"

namespace store {
namespace {

using testsupport::AddUrls;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

class BadUrlStoreTest : public ::testing::Test {
 protected:
  // Opens the data file at `file`, looks `startPage` up and closes it again, as one
  // call of the library does.
  static int Lookup(const std::string& file, const char* startPage) {
    DatabaseConnection* store = OpenBadUrlStore(file.c_str());
    EXPECT_NE(nullptr, store);
    const int answer = FindBadUrl(store, startPage);
    CloseBadUrlStore(store);
    return answer;
  }

  testsupport::TempDir temp_;
};

TEST_F(BadUrlStoreTest, CreatesAMissingDataFileEncryptedWithTheEmptyTable) {
  const std::string file = temp_.file("Telmarin.dat");
  EXPECT_EQ(0, Lookup(file, ""));

  const std::vector<unsigned char> bytes = ReadFileBytes(file);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(0u, bytes.size() % 1024);
  EXPECT_NE(0, std::memcmp(bytes.data(), "SQLite format 3", 16));
  EXPECT_FALSE(std::filesystem::exists(file + "-journal"));

  DatabaseConnection keyed;
  keyed.open(file.c_str(), kDataFileKeyText);
  EXPECT_EQ(2, keyed.queryScalar("select count(*) from sqlite_master"));
  EXPECT_EQ(1024, keyed.queryScalar("pragma page_size"));  // known once page 1 is read
  // The engine stores the statement with its first two words in capitals.
  EXPECT_EQ(1, keyed.queryScalar(
                   "select count(*) from sqlite_master where type = 'table' and name = "
                   "'WebSites' and sql = 'CREATE TABLE [WebSites] ([id] INTEGER PRIMARY KEY "
                   "AUTOINCREMENT, [url] char(256))'"));
  EXPECT_TRUE(keyed.hasTable("sqlite_sequence"));
  EXPECT_EQ(0, keyed.queryScalar("select count(*) from WebSites"));
}

TEST_F(BadUrlStoreTest, LooksUpAnExistingFileWithoutWritingToIt) {
  const std::string file = temp_.file("Telmarin.dat");
  AddUrls(file, kDataFileKeyText, {"http://bad.example/"});
  const std::vector<unsigned char> before = ReadFileBytes(file);
  EXPECT_EQ(1, Lookup(file, "bad.example"));
  EXPECT_EQ(0, Lookup(file, "good.example"));
  EXPECT_EQ(before, ReadFileBytes(file));
}

TEST_F(BadUrlStoreTest, FindsStartPagesContainedInAStoredUrl) {
  const std::string longPage(300, 'q');
  const std::string longUrl = "http://" + longPage + ".example/";
  const struct {
    const char* name;
    std::vector<const char*> urls;  // null: a row whose url is NULL
    const char* startPage;
    int answer;
  } cases[] = {
      {"inside", {"xx-abc-yy"}, "abc", 1},
      {"at the start", {"abc-yy"}, "abc", 1},
      {"at the end", {"xx-abc"}, "abc", 1},
      {"whole url", {"abc"}, "abc", 1},
      {"url holds part of the start page only", {"ab"}, "abc", 0},
      {"start page longer than the url", {"abc"}, "xx-abc-yy", 0},
      {"second of several rows", {"one", "xx-abc-yy", "three"}, "abc", 1},
      {"ASCII capitals in the url", {"PRE-ABC-POST"}, "abc", 1},
      {"ASCII capitals in the start page", {"pre-abc-post"}, "ABC", 1},
      {"non-ASCII UTF-8 letter of other case", {"www.\xC3\x84rger.de"}, "www.\xC3\xA4rger.de", 0},
      {"non-ASCII UTF-8 letter of same case", {"www.\xC3\xA4rger.de"}, "www.\xC3\xA4rger.de", 1},
      {"ANSI letter stored as such", {"caf\xE9.fr"}, "caf\xE9", 1},
      {"ANSI letter against its ASCII base", {"cafe.fr"}, "caf\xE9", 0},
      // The engine's LIKE reads every byte beyond ASCII as UTF-8, whatever code page it
      // is in. A byte from 0xC0 up that makes no valid character with the bytes after it
      // reads as U+FFFD, so such bytes match one another.
      {"ANSI letter against another one", {"espa\xE1" "a.example"}, "espa\xF1" "a", 1},
      {"lowest and highest lone lead bytes", {"x\xC0y"}, "x\xFFy", 1},
      {"lone lead byte leaves the ASCII byte after it", {"a\xE1" "d"}, "a\xF1" "c", 0},
      {"lone lead byte against a UTF-8 letter", {"caf\xC3\xA9"}, "caf\xE9", 0},
      {"lone bytes below 0xC0 match only themselves", {"\x9Akoda"}, "\x8Akoda", 0},
      {"lone byte below 0xC0 matches itself", {"\x9Akoda"}, "\x9Akod", 1},
      {"'_' is one character", {"abc"}, "a_c", 1},
      {"'_' is a whole UTF-8 character", {"a\xC3\xA4" "c"}, "a_c", 1},
      {"'_' is not zero characters", {"ac"}, "a_c", 0},
      {"'%' is any run", {"a--c"}, "a%c", 1},
      {"'%' is also no character", {"ac"}, "a%c", 1},
      {"empty start page, some url", {"x"}, "", 1},
      {"empty start page, no rows", {}, "", 0},
      {"empty start page, NULL url only", {nullptr}, "", 0},
      {"NULL url never matches", {nullptr}, "abc", 0},
      {"NULL url beside a match", {nullptr, "abc"}, "abc", 1},
      {"no start page", {"abc"}, nullptr, 0},
      {"quote matches a quote", {"http://it's.example/"}, "it's", 1},
      {"quote is not skipped", {"its"}, "it's", 0},
      {"lone quote", {"abc"}, "'", 0},
      {"start page longer than any fixed buffer", {longUrl.c_str()}, longPage.c_str(), 1},
      {"injection: always-true condition", {"abc"}, "zzz' or '1'='1", 0},
      {"injection: comment", {"abc"}, "zzz%' or 1=1 --", 0},
      {"injection: union", {"abc"}, "zzz' union select 1, 'x' --", 0},
      {"injection: second statement", {"abc"}, "zzz'; delete from WebSites; --", 0},
      {"injection text stored literally", {"a'; drop table WebSites; --"},
       "'; drop table WebSites; --", 1}};
  int row = 0;
  for (const auto& c : cases) {
    const std::string file = temp_.file("case" + std::to_string(row++) + ".dat");
    AddUrls(file, kDataFileKeyText, c.urls);
    EXPECT_EQ(c.answer, Lookup(file, c.startPage)) << c.name;
    // No start page may change the file.
    EXPECT_EQ(static_cast<int>(c.urls.size()), [&] {
      DatabaseConnection keyed;
      keyed.open(file.c_str(), kDataFileKeyText);
      return keyed.queryScalar("select count(*) from WebSites");
    }()) << c.name;
  }
}

// A data file that opens under the key but holds no table WebSites gets the empty table,
// encrypted, from the next lookup, as a missing one does; what it held stays.
TEST_F(BadUrlStoreTest, KeyedDataFileWithoutTheTableGetsIt) {
  const struct {
    const char* name;
    const char* sql;  // run on the keyed file before the lookup; null: an empty file
    int otherTables;
  } cases[] = {
      {"another table only", "create table Notes (x); insert into Notes values ('kept')", 1},
      {"an empty file", nullptr, 0}};
  for (const auto& c : cases) {
    const std::string file = temp_.file(std::string(c.name) + ".dat");
    if (c.sql != nullptr) {
      DatabaseConnection keyed;
      keyed.open(file.c_str(), kDataFileKeyText);
      keyed.execute(c.sql);
    } else {
      WriteFileBytes(file, {});
    }
    EXPECT_EQ(0, Lookup(file, "abc")) << c.name;

    const std::vector<unsigned char> bytes = ReadFileBytes(file);
    ASSERT_GE(bytes.size(), 1024u) << c.name;
    EXPECT_NE(0, std::memcmp(bytes.data(), "SQLite format 3", 16)) << c.name;
    DatabaseConnection keyed;
    keyed.open(file.c_str(), kDataFileKeyText);
    EXPECT_EQ(1, keyed.queryScalar(
                     "select count(*) from sqlite_master where type = 'table' and name = "
                     "'WebSites' and sql = 'CREATE TABLE [WebSites] ([id] INTEGER PRIMARY KEY "
                     "AUTOINCREMENT, [url] char(256))'"))
        << c.name;
    EXPECT_EQ(0, keyed.queryScalar("select count(*) from WebSites")) << c.name;
    EXPECT_EQ(c.otherTables,
              keyed.queryScalar("select count(*) from sqlite_master where type = 'table' and "
                                "name not in ('WebSites', 'sqlite_sequence')"))
        << c.name;
    if (c.otherTables > 0) {
      EXPECT_EQ(1, keyed.queryScalar("select count(*) from Notes where x = 'kept'")) << c.name;
    }
  }
}

TEST_F(BadUrlStoreTest, ConvertsTheAnsiPathForTheEngine) {
  if (platform::AnsiCodePage() != 1252) GTEST_SKIP() << "the path below is code page 1252";
  EXPECT_EQ(0, Lookup(temp_.file("caf\xE9.dat"), "abc"));
  EXPECT_TRUE(temp_.holds("caf\xC3\xA9.dat"));
}

TEST_F(BadUrlStoreTest, NoStoreAnswersZero) {
  EXPECT_EQ(0, FindBadUrl(nullptr, "abc"));
  CloseBadUrlStore(nullptr);
}

TEST_F(BadUrlStoreTest, UnreadableDataFilesAnswerZeroAndStayUnchanged) {
  const std::string noDatabase = temp_.file("text.dat");
  std::string text;
  for (int i = 0; i < 200; ++i) text += "abc is listed here, but this is no database\n";
  WriteFileBytes(noDatabase, std::vector<unsigned char>(text.begin(), text.end()));

  const std::string otherKey = temp_.file("other-key.dat");
  AddUrls(otherKey, "another key", {"xx-abc-yy"});

  const std::string plain = temp_.file("plain.dat");
  {
    DatabaseConnection made;
    made.open(plain.c_str(), nullptr);
    made.execute("pragma page_size = 1024");
    made.execute(kCreateTableSql);
  }
  AddUrls(plain, nullptr, {"xx-abc-yy"});

  for (const std::string& file : {noDatabase, otherKey, plain}) {
    const std::vector<unsigned char> before = ReadFileBytes(file);
    EXPECT_EQ(0, Lookup(file, "abc")) << file;
    EXPECT_EQ(before, ReadFileBytes(file)) << file;
    EXPECT_FALSE(std::filesystem::exists(file + "-journal")) << file;
  }
}

TEST_F(BadUrlStoreTest, WithoutKeyNothingIsReadOrWritten) {
  const std::string listed = temp_.file("Telmarin.dat");
  AddUrls(listed, kDataFileKeyText, {"xx-abc-yy"});
  const std::vector<unsigned char> before = ReadFileBytes(listed);
  const std::string missing = temp_.file("missing.dat");
  {
    testsupport::NoCryptoService unavailable;
    EXPECT_EQ(0, Lookup(listed, "abc"));
    EXPECT_EQ(0, Lookup(missing, ""));
  }
  EXPECT_EQ(before, ReadFileBytes(listed));
  // The engine may leave an empty file behind, but never a plain table.
  EXPECT_TRUE(ReadFileBytes(missing).empty());
}

TEST_F(BadUrlStoreTest, DataFileThatCannotBeCreatedAnswersZero) {
  EXPECT_EQ(0, Lookup(temp_.file("missing-folder/Telmarin.dat"), ""));
  EXPECT_FALSE(std::filesystem::exists(temp_.file("missing-folder")));
}

// The probe runs one lookup in a process of its own; see store_lookup_probe.cpp.
std::string ProbeCommand(const std::string& runAs, const char* mode, const std::string& file,
                         const char* startPage) {
  return runAs + "'" STORE_LOOKUP_PROBE "' " + mode + " '" + file + "' '" + startPage + "'";
}

TEST_F(BadUrlStoreTest, ReadOnlyDataFileHoldingTheTableIsLookedUp) {
  const std::string file = temp_.file("Telmarin.dat");
  AddUrls(file, kDataFileKeyText, {"xx-abc-yy"});
  const std::vector<unsigned char> before = ReadFileBytes(file);
  namespace fs = std::filesystem;
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(temp_.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);

  if (!std::ofstream(file, std::ios::binary | std::ios::app).is_open()) {
    EXPECT_EQ(1, Lookup(file, "abc"));
    EXPECT_EQ(0, Lookup(file, "xyz"));
  } else {
    // Permission bits do not stop a privileged user (tests run as root in CI). The
    // lookup then runs in a process of an unprivileged user, who the probe shows
    // cannot write the file.
    if (platform::PathSeparator() != '/')
      GTEST_SKIP() << "privileged user, and no unprivileged one to run the lookup as";
    const std::string runAs = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    ASSERT_EQ(0, std::system(ProbeCommand(runAs, "--cannot-write", file, "").c_str()))
        << "the unprivileged user can write the data file";
    EXPECT_EQ(0, std::system(ProbeCommand(runAs, "--finds", file, "abc").c_str()));
    EXPECT_EQ(0, std::system(ProbeCommand(runAs, "--misses", file, "xyz").c_str()));
  }
  EXPECT_EQ(before, ReadFileBytes(file));
  EXPECT_FALSE(fs::exists(file + "-journal"));
}

}  // namespace
}  // namespace store
