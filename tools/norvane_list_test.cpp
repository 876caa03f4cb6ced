// norvane-list driven as its command line runs it, on real data files in a temp folder;
// the store's own lookup and the engine opened directly are the oracles.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "entry/start_page_reader.h"
#include "platform/platform.h"
#include "store/bad_url_store.h"
#include "store/database_connection.h"
#include "store/database_error.h"
#include "store/key_text.h"
#include "store/statement.h"
#include "tests/support/crash_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/terminal_child.h"
#include "tools/address_digest.h"
#include "tools/list_tool.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFileBytes;

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

class NorvaneList : public ::testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& arguments, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    const tools::ListToolStreams io{in, out, err, [this](const char* name) -> const char* {
                                      const auto found = environment_.find(name);
                                      return found == environment_.end() ? nullptr
                                                                         : found->second.c_str();
                                    }};
    const int status = tools::RunListTool(arguments, io);
    return {status, out.str(), err.str()};
  }

  void writeText(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  // Runs SQL on a data file opened with the store's keyed open, not through the tool.
  void executeKeyed(const std::string& path, const std::string& key, const char* sql) {
    store::DatabaseConnection connection;
    EXPECT_NO_THROW({
      connection.open(path.c_str(), key.c_str(), store::OpenMode::kReadWrite);
      connection.execute(sql);
    }) << sql;
  }

  // The library's answer for `startPage` on the data file at `path`: lower-cased and
  // looked up as one call of the library does.
  static int LibraryAnswer(const std::string& path, const std::string& startPage) {
    entry::CountedString page;
    page.assign(startPage.c_str());
    page.makeLower();
    store::DatabaseConnection* library = store::OpenBadUrlStore(path.c_str());
    const int answer = store::FindBadUrl(library, page.chars());
    store::CloseBadUrlStore(library);
    return answer;
  }

  // Makes the list `data`, and at `crashed` what a crash leaves behind in the middle of
  // a write to it that has spilled into the file: copies of the file and its journal as
  // they stood. The write itself is rolled back; *before holds the list's bytes.
  void makeInterruptedWrite(const std::string& data, const std::string& crashed,
                            std::vector<unsigned char>* before) {
    ASSERT_EQ(0, run({"create", data}).status);
    std::string feed;
    for (int i = 0; i < 2000; ++i) feed += "address-" + std::to_string(i) + ".example\n";
    ASSERT_EQ(0, run({"import", data}, feed).status);
    *before = ReadFileBytes(data);
    store::DatabaseConnection db;
    ASSERT_NO_THROW({
      db.open(data.c_str(), store::kDataFileKeyText, store::OpenMode::kReadWrite);
      db.execute("pragma cache_size=2; begin;"
                 "update WebSites set url = url || '-now-a-much-longer-address'");
    });
    ASSERT_NE(*before, ReadFileBytes(data)) << "the write did not reach the file";
    testsupport::WriteFileBytes(crashed, ReadFileBytes(data));
    testsupport::WriteFileBytes(crashed + "-journal", ReadFileBytes(data + "-journal"));
    db.execute("rollback");
  }

  // Takes the write permission of `files` away; everyone may still read every file of
  // the folder. Later runs of runAsReader are refused writes to them.
  void takeWritePermissionAway(const std::vector<std::string>& files) {
    namespace fs = std::filesystem;
    const fs::perms readable = fs::perms::group_read | fs::perms::others_read;
    fs::permissions(dir_.path(), readable | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      fs::permissions(entry.path(), readable, fs::perm_options::add);
    for (const std::string& file : files)
      fs::permissions(file, fs::perms::owner_read | readable);
    refusedHere_ = !std::ofstream(files.front(), std::ios::binary | std::ios::app).is_open();
  }

  // Runs the tool as a user who cannot write the files of takeWritePermissionAway: this
  // process when the permission bits stop it; otherwise (a privileged user: the tests
  // run as root in CI) the tool's program in a process of an unprivileged user. False
  // when there is no such user to run as.
  bool runAsReader(const std::vector<std::string>& arguments, RunResult* result) {
    if (refusedHere_) {
      *result = run(arguments);
      return true;
    }
    if (platform::PathSeparator() != '/') return false;
    auto quoted = [](const std::string& text) {
      std::string out = "'";
      for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return out + "'";
    };
    const std::string out = dir_.file("reader.out");
    const std::string err = dir_.file("reader.err");
    const std::string status = dir_.file("reader.status");
    std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups " +
                          quoted(NORVANE_LIST_PROGRAM);
    for (const std::string& argument : arguments) command += " " + quoted(argument);
    command += " >" + quoted(out) + " 2>" + quoted(err) + "; echo $? >" + quoted(status);
    if (std::system(command.c_str()) != 0) return false;
    const std::vector<unsigned char> code = ReadFileBytes(status);
    const std::vector<unsigned char> printed = ReadFileBytes(out);
    const std::vector<unsigned char> errors = ReadFileBytes(err);
    result->status = std::atoi(std::string(code.begin(), code.end()).c_str());
    result->out.assign(printed.begin(), printed.end());
    result->err.assign(errors.begin(), errors.end());
    return true;
  }

  testsupport::TempDir dir_;
  std::map<std::string, std::string> environment_;
  bool refusedHere_ = false;
};

TEST_F(NorvaneList, CreateImportRemoveExportRoundTrip) {
  const std::string data = dir_.file("Telmarin.dat");
  ASSERT_EQ(0, run({"create", data}).status);
  EXPECT_EQ(std::string(), run({"export", data}).out);

  // A Windows text file: a byte-order mark, CRLF line ends, blanks, comments, repeats.
  writeText(dir_.file("list.txt"),
            "\xEF\xBB\xBF# bad addresses\r\n"
            "evil.example/start\r\n"
            "\r\n"
            "   \t\r\n"
            "  spaced.example  \r\n"
            "evil.example/start\r\n"
            "#not-an-address\r\n"
            "last.example");
  RunResult imported = run({"import", data, dir_.file("list.txt")});
  ASSERT_EQ(0, imported.status) << imported.err;
  EXPECT_EQ(data + ": 3 imported, 1 already listed or repeated\n", imported.out);

  // From standard input, into the same transaction rules: the listed one is skipped.
  imported = run({"import", data, "-"}, "from-stdin.example\nlast.example\n");
  ASSERT_EQ(0, imported.status) << imported.err;
  EXPECT_EQ(data + ": 1 imported, 1 already listed or repeated\n", imported.out);

  EXPECT_EQ("1\tevil.example/start\n2\tspaced.example\n3\tlast.example\n4\tfrom-stdin.example\n",
            run({"list", data}).out);

  const RunResult removed = run({"remove", data, "spaced.example", "never.example"});
  ASSERT_EQ(0, removed.status);
  EXPECT_EQ(data + ": 1 row removed\n", removed.out);
  EXPECT_NE(std::string::npos, removed.err.find("not listed: never.example"));

  const RunResult added = run({"add", data, "new.example", "last.example"});
  EXPECT_EQ(data + ": 1 added, 1 already listed\n", added.out);
  // The row number is never handed out again, as the library's table promises.
  EXPECT_EQ("1\tevil.example/start\n3\tlast.example\n4\tfrom-stdin.example\n5\tnew.example\n",
            run({"list", data}).out);

  const RunResult exported = run({"export", data});
  ASSERT_EQ(0, exported.status);
  writeText(dir_.file("again.txt"), exported.out);
  const std::string copy = dir_.file("copy.dat");
  ASSERT_EQ(0, run({"create", copy}).status);
  ASSERT_EQ(0, run({"import", copy, dir_.file("again.txt")}).status);
  EXPECT_EQ(exported.out, run({"export", copy}).out);

  // Stored encrypted in 1024-byte pages, and whole: no journal left beside it.
  const std::vector<unsigned char> bytes = ReadFileBytes(data);
  ASSERT_GE(bytes.size(), 1024u);
  EXPECT_EQ(0u, bytes.size() % 1024);
  EXPECT_NE(0, std::memcmp(bytes.data(), "SQLite format 3", 16));
  EXPECT_FALSE(FileExists(data + "-journal"));
  const RunResult verified = run({"verify", data});
  EXPECT_EQ(0, verified.status) << verified.err;
  EXPECT_EQ(0u, verified.out.find(data + ": ok, 4 addresses (4 distinct), "));
}

TEST_F(NorvaneList, CheckAnswersAsTheLibraryStore) {
  const std::string data = dir_.file("Telmarin.dat");
  ASSERT_EQ(0, run({"create", data}).status);
  ASSERT_EQ(0, run({"add", data, "xx-abc-yy", "PRE-DEF-POST", "a--c", "caf\xC3\xA9.example",
                    "quote'here.example", std::string(199, 'z')})
                   .status);

  const struct {
    std::string page;
    int listed;
  } cases[] = {
      {"abc", 1},
      {"ABC", 1},
      {"xx-abc-yy", 1},
      {"xx-abc-yy-", 0},
      {"def", 1},
      {"a_c", 1},
      {"a%c", 1},
      {"ab_", 1},
      {"CAF\xC3\xA9", 1},
      {"caf\xC3\x89", 0},
      {"quote'here", 1},
      {"quote'", 1},
      {"x' or '1'='1", 0},
      {"'; drop table WebSites; --", 0},
      {"zzzz", 1},
      {std::string(199, 'z'), 1},
      {std::string(199, 'Z'), 1},
  };
  for (const auto& c : cases) {
    const RunResult checked = run({"check", data, c.page});
    EXPECT_EQ(c.listed, checked.status) << "page " << c.page << ": " << checked.err;
    EXPECT_EQ(c.listed == 1, checked.out.rfind("listed: row ", 0) == 0) << "page " << c.page;
    EXPECT_EQ(c.listed, LibraryAnswer(data, c.page)) << "page " << c.page;
  }
  const RunResult verified = run({"verify", data});
  EXPECT_EQ(0, verified.status);
  EXPECT_NE(std::string::npos, verified.err.find("note: 1 rows hold bytes beyond ASCII"));

  // Pages the library never looks up: an empty one, and one longer than it reads.
  for (const std::string& page : {std::string(), std::string(200, 'z')}) {
    const RunResult checked = run({"check", data, page});
    EXPECT_EQ(0, checked.status) << page.size() << " bytes";
    EXPECT_NE(std::string::npos, checked.err.find("never looks up")) << page.size() << " bytes";
  }
  EXPECT_EQ(1, run({"check", data, std::string(199, 'z')}).status);
}

TEST_F(NorvaneList, CheckLowerCasesTheStartPageByTheAnsiCodePageAsTheLibraryDoes) {
  if (platform::AnsiCodePage() != 1252) GTEST_SKIP() << "the bytes below are code page 1252";
  const std::string data = dir_.file("Telmarin.dat");
  ASSERT_EQ(0, run({"create", data}).status);
  ASSERT_EQ(0, run({"add", data, "http://\x9akoda.example/landing"}).status);  // small s caron
  const struct {
    const char* page;
    int listed;
  } cases[] = {
      {"http://\x8akoda.example/", 1},     // capital S caron, lowered to the small one
      {"HTTP://\x8aKODA.EXAMPLE/LAND", 1},
      {"http://\x9akoda.example/", 1},
      {"http://skoda.example/", 0},        // no letter stands for another
      {"http://\xc0koda.example/", 0},     // capital A grave lowers to 0xE0, not 0x9A
  };
  for (const auto& c : cases) {
    const RunResult checked = run({"check", data, c.page});
    EXPECT_EQ(c.listed, checked.status) << "page " << c.page << ": " << checked.err;
    EXPECT_EQ(c.listed, LibraryAnswer(data, c.page)) << "page " << c.page;
  }
}

TEST_F(NorvaneList, AddressesThatLookLikeSqlAreStoredAndMatchedLiterally) {
  const std::string data = dir_.file("Telmarin.dat");
  ASSERT_EQ(0, run({"create", data}).status);
  const std::vector<std::string> urls = {
      "x'); drop table WebSites; --",          "it's.example", "a%b.example", "a_b.example",
      "\"quoted\" [bracketed] ?1 :name @p $v", "-dash.example"};
  std::vector<std::string> add = {"add", data, "--"};
  add.insert(add.end(), urls.begin(), urls.end());
  ASSERT_EQ(0, run(add).status);

  std::string expected;
  for (const std::string& url : urls) expected += url + "\n";
  EXPECT_EQ(expected, run({"export", data}).out);
  EXPECT_EQ(0, run({"verify", data}).status) << "the table survived";
  EXPECT_EQ(1, run({"check", data, "x'); drop table websites; --"}).status);

  // Removal compares whole addresses: neither wildcard reaches another row.
  ASSERT_EQ(0, run({"add", data, "aXb.example"}).status);
  EXPECT_EQ(data + ": 0 rows removed\n", run({"remove", data, "a%"}).out);
  EXPECT_EQ(data + ": 1 row removed\n", run({"remove", data, "a%b.example"}).out);
  EXPECT_EQ(data + ": 1 row removed\n", run({"remove", data, "a_b.example"}).out);
  EXPECT_EQ(1, run({"check", data, "aXb"}).status) << "aXb.example stays";
}

TEST_F(NorvaneList, WrongKeyOrNoListFailsWithoutTouchingTheFile) {
  const std::string data = dir_.file("Telmarin.dat");
  ASSERT_EQ(0, run({"create", data}).status);
  ASSERT_EQ(0, run({"add", data, "xx-abc-yy"}).status);
  writeText(dir_.file("wrong.key"), "not the key\n");
  const std::vector<unsigned char> before = ReadFileBytes(data);

  for (const char* command : {"verify", "list", "export", "add", "remove", "import", "check"}) {
    std::vector<std::string> arguments = {"--key-file", dir_.file("wrong.key"), command, data};
    if (std::strcmp(command, "add") == 0 || std::strcmp(command, "remove") == 0 ||
        std::strcmp(command, "check") == 0)
      arguments.push_back("xx-abc-yy");
    const RunResult result = run(arguments, "another.example\n");
    EXPECT_EQ(tools::kExitDataFile, result.status) << command;
    EXPECT_NE(std::string::npos, result.err.find("the key does not fit")) << command;
    EXPECT_EQ(std::string::npos, (result.out + result.err).find("not the key")) << command;
    EXPECT_EQ(std::string::npos, (result.out + result.err).find(store::kDataFileKeyText))
        << command;
  }
  EXPECT_EQ(before, ReadFileBytes(data));
  EXPECT_FALSE(FileExists(data + "-journal"));

  // A plain SQLite database, a text file, an empty file, a missing file.
  const std::string plain = dir_.file("plain.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(plain.c_str(), &db));
    sqlite3_exec(db, store::kCreateTableSql, nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  writeText(dir_.file("text.dat"), std::string(3000, 'x'));
  writeText(dir_.file("empty.dat"), "");
  const struct {
    std::string file;
    const char* message;
  } cases[] = {{plain, "plain SQLite database"},
               {dir_.file("text.dat"), "the key does not fit"},
               {dir_.file("empty.dat"), "no table WebSites"},
               {dir_.file("missing.dat"), "no such file"}};
  for (const auto& c : cases) {
    const std::vector<unsigned char> bytes = ReadFileBytes(c.file);
    const RunResult result = run({"verify", c.file});
    EXPECT_EQ(tools::kExitDataFile, result.status) << c.file;
    EXPECT_NE(std::string::npos, result.err.find(c.message)) << c.file << ": " << result.err;
    EXPECT_EQ(bytes, ReadFileBytes(c.file)) << c.file;
  }
  EXPECT_FALSE(FileExists(dir_.file("missing.dat")));
  EXPECT_EQ(tools::kExitDataFile, run({"list", dir_.file("missing.dat")}).status);
  EXPECT_FALSE(FileExists(dir_.file("missing.dat")));

  // create never overwrites.
  EXPECT_EQ(tools::kExitDataFile, run({"create", data}).status);
  EXPECT_EQ(before, ReadFileBytes(data));
}

TEST_F(NorvaneList, VerifyHoldsTheFileToTheLibrarysTable) {
  const std::string key = store::kDataFileKeyText;
  const struct {
    const char* name;
    const char* sql;
    const char* problem;
  } cases[] = {
      {"extra.dat", "create table Other (x); ", "unexpected table Other"},
      {"index.dat", "create index ByUrl on WebSites (url); ", "unexpected index ByUrl"},
      {"other.dat", "drop table WebSites; create table WebSites (id integer primary key, url);",
       "table WebSites is defined otherwise"},
  };
  for (const auto& c : cases) {
    const std::string data = dir_.file(c.name);
    ASSERT_EQ(0, run({"create", data}).status);
    executeKeyed(data, key, c.sql);
    const RunResult result = run({"verify", data});
    EXPECT_EQ(tools::kExitDataFile, result.status) << c.name;
    EXPECT_NE(std::string::npos, result.err.find(c.problem)) << c.name << ": " << result.err;
  }
  // Writing into a table the tool does not know is refused; reading is not.
  const std::string other = dir_.file("other.dat");
  EXPECT_EQ(tools::kExitDataFile, run({"add", other, "a.example"}).status);
  EXPECT_EQ(0, run({"list", other}).status);
}

// Rows the tools never write, but another writer may have: repeats, NULL and empty
// addresses. Verify counts them in the one scan it makes of the rows.
TEST_F(NorvaneList, VerifyCountsRepeatsAndRowsThatNeverMatch) {
  const std::string data = dir_.file("Telmarin.dat");
  ASSERT_EQ(0, run({"create", data}).status);
  ASSERT_EQ(0, run({"add", data, "one.example", "two.example"}).status);
  executeKeyed(data, store::kDataFileKeyText,
               "insert into WebSites (url) values ('one.example'), ('one.example'),"
               " (NULL), (''), (''), ('caf\xc3\xa9.example');");
  const RunResult verified = run({"verify", data});
  EXPECT_EQ(0, verified.status) << verified.err;
  // Distinct: one, two, the empty address and the one beyond ASCII (NULL is none).
  EXPECT_EQ(0u, verified.out.find(data + ": ok, 8 addresses (4 distinct), ")) << verified.out;
  EXPECT_NE(std::string::npos, verified.err.find("note: 3 rows hold no address")) << verified.err;
  EXPECT_NE(std::string::npos, verified.err.find("note: 1 rows hold bytes beyond ASCII"))
      << verified.err;
}

TEST_F(NorvaneList, RekeyDecryptAndEncryptKeepTheRowsAndTheirIds) {
  const std::string data = dir_.file("Telmarin.dat");
  ASSERT_EQ(0, run({"create", data}).status);
  ASSERT_EQ(0, run({"add", data, "one.example", "two.example", "three.example"}).status);
  ASSERT_EQ(0, run({"remove", data, "three.example"}).status);  // id 3 stays used
  const std::string rows = "1\tone.example\n2\ttwo.example\n";

  writeText(dir_.file("new.key"), "new key\n");
  ASSERT_EQ(0, run({"--new-key-file", dir_.file("new.key"), "rekey", data}).status);
  EXPECT_EQ(tools::kExitDataFile, run({"list", data}).status) << "the old key";
  EXPECT_EQ(rows, run({"--key-file", dir_.file("new.key"), "list", data}).out);
  EXPECT_NE(0, std::memcmp(ReadFileBytes(data).data(), "SQLite format 3", 16));
  // Back under the build's key, named by leaving the new key out.
  ASSERT_EQ(0, run({"--key-file", dir_.file("new.key"), "rekey", data}).status);
  EXPECT_EQ(rows, run({"list", data}).out);
  EXPECT_FALSE(FileExists(data + "-journal"));

  // The plain copy is read by the engine with no encryption layer at all.
  const std::string plain = dir_.file("plain.db");
  ASSERT_EQ(0, run({"decrypt", data, plain}).status);
  EXPECT_EQ(0, std::memcmp(ReadFileBytes(plain).data(), "SQLite format 3", 16));
  {
    store::DatabaseConnection db;
    EXPECT_NO_THROW({
      db.open(plain.c_str(), nullptr, store::OpenMode::kReadWrite);
      store::Statement insert(db, store::kInsertUrlSql);
      insert.bind(1, "four.example");
      insert.step();
      db.execute("create table Notes (x); vacuum; pragma page_size=4096; vacuum");
    });
  }

  const std::string shipped = dir_.file("shipped.dat");
  const RunResult encrypted = run({"encrypt", plain, shipped});
  ASSERT_EQ(0, encrypted.status) << encrypted.err;
  EXPECT_NE(std::string::npos, encrypted.err.find("table Notes is not copied"));
  EXPECT_EQ(0u, encrypted.out.find(shipped + ": ok, 3 addresses (3 distinct), "));
  EXPECT_NE(std::string::npos, encrypted.out.find("pages of 1024 bytes"));
  EXPECT_NE(0, std::memcmp(ReadFileBytes(shipped).data(), "SQLite format 3", 16));
  ASSERT_EQ(0, run({"add", shipped, "five.example"}).status);
  EXPECT_EQ(rows + "4\tfour.example\n5\tfive.example\n", run({"list", shipped}).out);

  // Never onto an existing file, never from the wrong form, never to the same key.
  const std::vector<unsigned char> before = ReadFileBytes(shipped);
  EXPECT_EQ(tools::kExitDataFile, run({"decrypt", data, shipped}).status);
  EXPECT_EQ(tools::kExitDataFile, run({"encrypt", plain, shipped}).status);
  EXPECT_EQ(before, ReadFileBytes(shipped));
  const RunResult twice = run({"encrypt", data, dir_.file("twice.dat")});
  EXPECT_EQ(tools::kExitDataFile, twice.status);
  EXPECT_NE(std::string::npos, twice.err.find("no plain SQLite database")) << twice.err;
  EXPECT_FALSE(FileExists(dir_.file("twice.dat")));
  EXPECT_EQ(tools::kExitUsage, run({"rekey", data}).status);
  EXPECT_EQ(tools::kExitUsage, run({"--new-key-file", dir_.file("new.key"), "list", data}).status);
  EXPECT_EQ(rows, run({"list", data}).out);
}

TEST_F(NorvaneList, RecoverPlaysBackAnInterruptedWrite) {
  const std::string data = dir_.file("Telmarin.dat");
  const std::string crashed = dir_.file("crashed.dat");
  std::vector<unsigned char> before;
  ASSERT_NO_FATAL_FAILURE(makeInterruptedWrite(data, crashed, &before));

  const std::vector<unsigned char> interrupted = ReadFileBytes(crashed);
  const RunResult refused = run({"verify", crashed});
  EXPECT_EQ(tools::kExitDataFile, refused.status);
  EXPECT_NE(std::string::npos, refused.err.find("run recover")) << refused.err;
  EXPECT_EQ(interrupted, ReadFileBytes(crashed)) << "reading commands write nothing";

  const RunResult recovered = run({"recover", crashed});
  EXPECT_EQ(0, recovered.status) << recovered.err;
  EXPECT_EQ(crashed + ": rolled back an interrupted write\n", recovered.out);
  EXPECT_EQ(before, ReadFileBytes(crashed));
  EXPECT_FALSE(FileExists(crashed + "-journal"));
  EXPECT_EQ(crashed + ": no interrupted write to recover\n", run({"recover", crashed}).out);
}

// A user who may read a list but not write it: every writing command fails as a refused
// write, says why, and leaves the files as they were.
TEST_F(NorvaneList, WritesRefusedByPermissionsSayWhy) {
  const std::string data = dir_.file("Telmarin.dat");
  const std::string crashed = dir_.file("crashed.dat");
  std::vector<unsigned char> before;
  ASSERT_NO_FATAL_FAILURE(makeInterruptedWrite(data, crashed, &before));
  const std::vector<unsigned char> interrupted = ReadFileBytes(crashed);
  writeText(dir_.file("new.key"), "new key\n");
  takeWritePermissionAway({data, crashed});

  const std::string cannotPlayBack = ": cannot be opened for writing (no permission to write it";
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"recover", crashed}, crashed + cannotPlayBack},
      {{"add", crashed, "new.example"}, crashed + cannotPlayBack},
      {{"--new-key-file", dir_.file("new.key"), "rekey", data},
       data + ": cannot re-encrypt; the file keeps its old key "
              "(attempt to write a readonly database)"},
      {{"add", data, "new.example"}, "(attempt to write a readonly database)"},
  };
  for (const auto& c : cases) {
    RunResult result;
    if (!runAsReader(c.arguments, &result))
      GTEST_SKIP() << "privileged user, and no unprivileged one to run the tool as";
    EXPECT_EQ(tools::kExitFailure, result.status) << c.message << ": " << result.err;
    EXPECT_NE(std::string::npos, result.err.find(c.message)) << c.message << ": " << result.err;
  }
  EXPECT_EQ(before, ReadFileBytes(data));
  EXPECT_EQ(interrupted, ReadFileBytes(crashed));
  EXPECT_TRUE(FileExists(crashed + "-journal"));
  EXPECT_FALSE(FileExists(data + "-journal"));
}

TEST_F(NorvaneList, KeySourcesAndCommandLineErrors) {
  const std::string data = dir_.file("own-key.dat");
  writeText(dir_.file("key.txt"), "list key\r\n");
  environment_["LIST_KEY"] = "list key";
  environment_["EMPTY_KEY"] = "";
  ASSERT_EQ(0, run({"--key-file", dir_.file("key.txt"), "create", data}).status);
  ASSERT_EQ(0, run({"add", data, "--key-env=LIST_KEY", "one.example"}).status);
  EXPECT_EQ("one.example\n", run({"--key-env", "LIST_KEY", "export", data}).out);
  EXPECT_EQ(tools::kExitDataFile, run({"export", data}).status) << "the build's key";

  const struct {
    std::vector<std::string> arguments;
    const char* message;
  } usage[] = {
      {{}, "no command"},
      {{"frobnicate", data}, "unknown command"},
      {{"list"}, "wrong number of arguments"},
      {{"check", data}, "wrong number of arguments"},
      {{"create", data, "extra"}, "wrong number of arguments"},
      {{"--verbose", "list", data}, "unknown option --verbose"},
      {{"--kye-file=list key", "list", data}, "unknown option --kye-file\n"},
      {{"--key-fil", "list key", "list", data}, "unknown option --key-fil\n"},
      {{"list", data, "--new-key-fil=list key"}, "unknown option --new-key-fil\n"},
      {{"--key-file", "a", "--key-file=b", "list", data}, "--key-file is given twice"},
      {{"--from", dir_.file("none.txt"), "list", data}, "for add, remove and import only"},
      {{"--from", "-", "add", data, "one.example"}, "not both"},
      {{"add", data}, "no addresses"},
      {{"--key=list key", "list", data}, "process list"},
      {{"--key", "list key", "list", data}, "process list"},
      {{"--key-file", dir_.file("key.txt"), "--key-env", "LIST_KEY", "list", data}, "not both"},
      {{"--key-env", "NO_SUCH_KEY", "list", data}, "NO_SUCH_KEY is not set"},
      {{"--key-env", "EMPTY_KEY", "list", data}, "EMPTY_KEY is empty"},
      {{"--key-file", dir_.file("none.txt"), "list", data}, "cannot be read"},
      {{"list", data, "--key-file"}, "needs a value"},
      {{"add", data, ""}, "an empty address"},
      {{"add", data, "two\nlines"}, "line break"},
  };
  for (const auto& c : usage) {
    const RunResult result = run(c.arguments);
    EXPECT_EQ(tools::kExitUsage, result.status) << c.message;
    EXPECT_NE(std::string::npos, result.err.find(c.message)) << c.message << ": " << result.err;
    EXPECT_EQ(std::string::npos, result.err.find("list key")) << c.message;
  }
  EXPECT_EQ("one.example\n", run({"--key-env", "LIST_KEY", "export", data}).out);
  EXPECT_EQ(0, run({"--help"}).status);
  EXPECT_NE(std::string::npos, run({"--help"}).out.find("Exit status"));
}

TEST_F(NorvaneList, HelpOfEachCommandAndTheVersion) {
  const struct {
    std::vector<std::string> arguments;
    const char* shows;
  } cases[] = {
      {{"--help"}, "Exit status"},
      {{"-h"}, "import"},
      {{"add", "--help"}, "Usage: norvane-list add"},
      {{"rekey", "-h"}, "--new-key-file"},
      {{"check", "some.dat", "--help"}, "Usage: norvane-list check"},
      {{"--version"}, "norvane-list 1."},
  };
  for (const auto& c : cases) {
    const RunResult result = run(c.arguments);
    EXPECT_EQ(0, result.status) << c.shows;
    EXPECT_NE(std::string::npos, result.out.find(c.shows)) << c.shows << ": " << result.out;
    EXPECT_EQ(std::string(), result.err) << c.shows;
  }
}

// add, remove and import read a text of addresses in one syntax; add and remove look
// every address up in one pass over the list, however many they are given.
TEST_F(NorvaneList, AddAndRemoveTakeManyAddressesFromTheLineOrAText) {
  const std::string data = dir_.file("Telmarin.dat");
  ASSERT_EQ(0, run({"create", data}).status);
  std::string feed;
  for (int i = 0; i < 3000; ++i) feed += "site-" + std::to_string(i) + ".example\n";
  ASSERT_EQ(0, run({"import", data, "--from", "-"}, feed).status);

  // Every other address, a repeat, one never listed, a comment and a blank line.
  std::string doomed = "# to go\n\n";
  for (int i = 0; i < 3000; i += 2) doomed += "  site-" + std::to_string(i) + ".example\r\n";
  doomed += "site-0.example\nnever.example\n";
  writeText(dir_.file("doomed.txt"), doomed);
  const RunResult removed = run({"remove", data, "--from", dir_.file("doomed.txt")});
  ASSERT_EQ(0, removed.status) << removed.err;
  EXPECT_EQ(data + ": 1500 rows removed\n", removed.out);
  EXPECT_EQ("norvane-list: not listed: never.example\n", removed.err);
  const RunResult verified = run({"verify", data});
  EXPECT_EQ(0u, verified.out.find(data + ": ok, 1500 addresses (1500 distinct)")) << verified.out;
  EXPECT_EQ(1, run({"check", data, "site-1.example"}).status);
  EXPECT_EQ(0, run({"check", data, "site-2.example"}).status);

  // Back again from standard input: the listed ones are skipped, repeats once.
  const RunResult added = run({"add", data, "--from", "-"}, doomed + "site-1.example\n");
  ASSERT_EQ(0, added.status) << added.err;
  EXPECT_EQ(data + ": 1501 added, 2 already listed\n", added.out);
  EXPECT_EQ(1, run({"check", data, "never.example"}).status);

  // From the line, after --: addresses that look like options.
  EXPECT_EQ(data + ": 2 added, 0 already listed\n",
            run({"add", data, "--", "-a.example", "--b.example"}).out);
  EXPECT_EQ(data + ": 2 rows removed\n",
            run({"remove", data, "--", "--b.example", "-a.example"}).out);

  // A bad line anywhere in the text leaves the list as it was.
  const std::vector<unsigned char> before = ReadFileBytes(data);
  const std::string zeroByte("ok.example\nbad\0zero\n", 20);
  const RunResult refused = run({"add", data, "--from", "-"}, zeroByte);
  EXPECT_EQ(tools::kExitUsage, refused.status);
  EXPECT_NE(std::string::npos, refused.err.find("standard input, line 2")) << refused.err;
  const RunResult importRefused = run({"import", data}, zeroByte);
  EXPECT_EQ(tools::kExitUsage, importRefused.status) << importRefused.err;
  EXPECT_EQ(before, ReadFileBytes(data));
  EXPECT_EQ(tools::kExitFailure, run({"remove", data, "--from", dir_.file("none.txt")}).status);
}

}  // namespace

namespace {

// What a reader of a list sees in one read transaction: its rows, and how many of them
// belong to the old list and to the new one.
struct Seen {
  int64_t rows = -1, old = -1, fresh = -1;
  bool operator==(const Seen& o) const { return rows == o.rows && old == o.old && fresh == o.fresh; }
};

Seen ReadList(const std::string& path) {
  Seen seen;
  store::DatabaseConnection db;
  db.open(path.c_str(), store::kDataFileKeyText, store::OpenMode::kReadOnly);
  store::Statement counts(db, "select count(*), total(url like 'old-%'), total(url like 'new-%') "
                              "from WebSites");
  if (counts.step()) {
    seen.rows = counts.integer(0);
    seen.old = counts.integer(1);
    seen.fresh = counts.integer(2);
  }
  return seen;
}

std::string Feed(const char* prefix, int count) {
  std::string feed;
  for (int i = 0; i < count; ++i)
    feed += std::string(prefix) + std::to_string(i) + ".example/some/longer/path/to/fill/pages\n";
  return feed;
}

}  // namespace

// Hosts keep reading the live list while deploy replaces it: every read sees the whole
// old list or the whole new one, and the library's answer follows.
TEST_F(NorvaneList, DeployReplacesALiveListThatReadersRead) {
  const std::string live = dir_.file("Telmarin.dat");
  const std::string fresh = dir_.file("new.dat");
  ASSERT_EQ(0, run({"create", live}).status);
  ASSERT_EQ(0, run({"import", live}, Feed("old-", 2000)).status);
  ASSERT_EQ(0, run({"create", fresh}).status);
  ASSERT_EQ(0, run({"import", fresh}, Feed("new-", 30000)).status);
  const Seen oldList{2000, 2000, 0};
  const Seen newList{30000, 0, 30000};

  std::atomic<bool> deployed{false};
  std::atomic<int> reads{0};
  std::vector<std::string> mixed;
  std::mutex mixedLock;
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      // Reads go on until the deploy is over, and once more after it.
      for (bool last = false; !last;) {
        last = deployed.load();
        Seen seen;
        try {
          seen = ReadList(live);
        } catch (const store::DatabaseError& error) {
          std::lock_guard<std::mutex> hold(mixedLock);
          mixed.push_back(std::string("read failed: ") + (error.message() ? error.message() : ""));
          return;
        }
        if (!(seen == oldList) && !(seen == newList)) {
          std::lock_guard<std::mutex> hold(mixedLock);
          mixed.push_back(std::to_string(seen.rows) + " rows, " + std::to_string(seen.old) +
                          " old, " + std::to_string(seen.fresh) + " new");
        }
        ++reads;
      }
    });
  const RunResult deploy = run({"deploy", fresh, live});
  deployed = true;
  for (std::thread& reader : readers) reader.join();
  ASSERT_EQ(0, deploy.status) << deploy.err;
  EXPECT_EQ(live + ": deployed " + fresh + ", 30000 addresses\n", deploy.out);
  EXPECT_TRUE(mixed.empty()) << mixed.front();
  EXPECT_GE(reads.load(), 3);
  EXPECT_TRUE(ReadList(live) == newList);
  EXPECT_EQ(1, LibraryAnswer(live, "new-29999.example"));
  EXPECT_EQ(0, LibraryAnswer(live, "old-1.example"));
  EXPECT_FALSE(FileExists(live + "-journal"));
  EXPECT_EQ(0, run({"verify", live}).status);
}

TEST_F(NorvaneList, DeployRefusesWhatWouldNotServe) {
  const std::string live = dir_.file("Telmarin.dat");
  ASSERT_EQ(0, run({"create", live}).status);
  ASSERT_EQ(0, run({"add", live, "old-1.example"}).status);
  const std::string extra = dir_.file("extra.dat");
  ASSERT_EQ(0, run({"create", extra}).status);
  executeKeyed(extra, store::kDataFileKeyText, "create table Other (x)");
  writeText(dir_.file("other.key"), "other key\n");
  const std::string otherKey = dir_.file("other-key.dat");
  ASSERT_EQ(0, run({"--key-file", dir_.file("other.key"), "create", otherKey}).status);
  const std::string plain = dir_.file("plain.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(plain.c_str(), &db));
    sqlite3_exec(db, store::kCreateTableSql, nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  const std::vector<unsigned char> before = ReadFileBytes(live);
  const struct {
    std::vector<std::string> arguments;
    int status;
    const char* message;
  } cases[] = {
      {{"deploy", extra, live}, tools::kExitDataFile, "unexpected table Other"},
      {{"deploy", otherKey, live}, tools::kExitDataFile, "the key does not fit"},
      {{"deploy", plain, live}, tools::kExitDataFile, "plain SQLite database"},
      {{"deploy", dir_.file("none.dat"), live}, tools::kExitDataFile, "no such file"},
      {{"deploy", live}, tools::kExitUsage, "wrong number of arguments"},
  };
  for (const auto& c : cases) {
    const RunResult result = run(c.arguments);
    EXPECT_EQ(c.status, result.status) << c.message << ": " << result.err;
    EXPECT_NE(std::string::npos, result.err.find(c.message)) << c.message << ": " << result.err;
    EXPECT_EQ(before, ReadFileBytes(live)) << c.message;
  }
  // Into a file that is no list: refused, and the file stays.
  const std::vector<unsigned char> plainBytes = ReadFileBytes(plain);
  EXPECT_EQ(tools::kExitDataFile, run({"deploy", live, plain}).status);
  EXPECT_EQ(plainBytes, ReadFileBytes(plain));
  EXPECT_FALSE(FileExists(dir_.file("none.dat")));
}

// A deploy killed on its way: the next writer plays the journal back, and the live
// list is the old one or the new one, whole.
TEST_F(NorvaneList, DeployKilledOnItsWayLeavesTheOldListOrTheNew) {
  if (!testsupport::CanKillChild()) GTEST_SKIP() << "no child processes to kill here";
  const std::string fresh = dir_.file("new.dat");
  ASSERT_EQ(0, run({"create", fresh}).status);
  ASSERT_EQ(0, run({"import", fresh}, Feed("new-", 40000)).status);
  const std::string original = dir_.file("original.dat");
  ASSERT_EQ(0, run({"create", original}).status);
  ASSERT_EQ(0, run({"import", original}, Feed("old-", 3000)).status);
  const std::vector<unsigned char> oldBytes = ReadFileBytes(original);
  const Seen oldList{3000, 3000, 0};
  const Seen newList{40000, 0, 40000};

  // Where the kill comes: a watcher in the dying process looks at the files while the
  // deploy runs and kills it when the condition first holds.
  const struct {
    const char* point;
    std::function<bool(const std::string& live)> reached;
  } points[] = {
      {"at the start", [](const std::string&) { return true; }},
      {"once the journal exists",
       [](const std::string& live) { return FileExists(live + "-journal"); }},
      {"once the live file grows",
       [&](const std::string& live) {
         return std::filesystem::file_size(live) > oldBytes.size();
       }},
  };
  int killedMidway = 0;
  for (const auto& p : points) {
    const std::string live = dir_.file("live.dat");
    std::filesystem::remove(live + "-journal");
    testsupport::WriteFileBytes(live, oldBytes);
    const bool killed = testsupport::RunAndKillChild([&](const std::function<void()>& killMeNow) {
      std::atomic<bool> done{false};
      std::thread watcher([&] {
        while (!done.load())
          if (p.reached(live)) killMeNow();
      });
      run({"deploy", fresh, live});
      done = true;
      watcher.join();
    });
    if (killed && std::string(p.point) != "at the start") ++killedMidway;
    // Reading commands refuse a file whose journal must be played back; recover does it.
    const RunResult recovered = run({"recover", live});
    ASSERT_EQ(0, recovered.status) << p.point << ": " << recovered.err;
    const Seen seen = ReadList(live);
    EXPECT_TRUE(seen == oldList || seen == newList)
        << p.point << ": " << seen.rows << " rows, " << seen.old << " old";
    if (seen == oldList) {
      EXPECT_EQ(oldBytes, ReadFileBytes(live)) << p.point;
    }
    EXPECT_EQ(0, run({"verify", live}).status) << p.point;
  }
  EXPECT_GT(killedMidway, 0) << "no kill came while the deploy was writing";
}

// Long commands draw their progress on standard error when it is a terminal, and only
// then; --quiet keeps it off, and nothing of it reaches standard output.
TEST_F(NorvaneList, ProgressShowsOnATerminalOnly) {
  const std::string data = dir_.file("Telmarin.dat");
  const std::string fresh = dir_.file("new.dat");
  ASSERT_EQ(0, run({"create", data}).status);
  ASSERT_EQ(0, run({"create", fresh}).status);
  writeText(dir_.file("feed.txt"), Feed("new-", 20000));
  writeText(dir_.file("empty.txt"), "");
  const std::string newKey = dir_.file("new.key");
  writeText(newKey, "the next key text");
  std::string out;
  std::string terminal;
  if (testsupport::RunOnTerminal(NORVANE_LIST_PROGRAM, {"import", fresh}, dir_.file("feed.txt"),
                                 &out, &terminal) == -1)
    GTEST_SKIP() << "no pseudo-terminal here";

  const struct {
    std::vector<std::string> arguments;
    const char* shows;  // null: nothing drawn
  } cases[] = {
      {{"import", data, dir_.file("feed.txt")}, "\rimport: "},
      {{"--quiet", "import", fresh, dir_.file("feed.txt")}, nullptr},
      {{"decrypt", fresh, dir_.file("plain.db")}, " pages ("},
      {{"deploy", fresh, data}, "\rdeploy: "},
      {{"deploy", fresh, data, "-q"}, nullptr},
      {{"verify", data}, "\rverify: "},
      {{"verify", fresh, "--quiet"}, nullptr},
      // The key change's last report, of all its pages, is drawn at once.
      {{"rekey", data, "--new-key-file", newKey}, " pages (100%)"},
      {{"rekey", fresh, "--new-key-file", newKey, "-q"}, nullptr},
  };
  for (const auto& c : cases) {
    const int status =
        testsupport::RunOnTerminal(NORVANE_LIST_PROGRAM, c.arguments, dir_.file("empty.txt"),
                                   &out, &terminal);
    const std::string name = c.arguments[0] + " " + c.arguments[1];
    EXPECT_EQ(0, status) << name << ": " << terminal;
    if (c.shows != nullptr) {
      EXPECT_NE(std::string::npos, terminal.find(c.shows)) << name << ": " << terminal;
      // Wiped at the end: the line is cleared and nothing follows but messages.
      EXPECT_NE(std::string::npos, terminal.find("\r\033[K")) << name;
    } else {
      EXPECT_EQ(std::string::npos, terminal.find('\r')) << name << ": " << terminal;
    }
    EXPECT_EQ(std::string::npos, out.find('\r')) << name;
  }
  // Standard error not a terminal: nothing drawn (the process-driven runs above and in
  // every other test give the tool a plain stream).
  const std::vector<std::string> plainRuns[] = {
      {"verify", data, "--key-file", newKey},
      {"rekey", data, "--key-file", newKey},  // back to the build's key
      {"import", data, dir_.file("feed.txt")}};
  for (const auto& arguments : plainRuns) {
    const RunResult plainStream = run(arguments);
    EXPECT_EQ(0, plainStream.status) << arguments[0] << ": " << plainStream.err;
    EXPECT_EQ(std::string::npos, plainStream.err.find('\r')) << arguments[0];
  }
}

// The import's set of digests, through many growths of its tables: every address goes in
// once, and every repeat, however long after, is known as one.
TEST(AddressDigestSet, KnowsEveryRepeatThroughItsGrowth) {
  tools::AddressDigestSet seen;
  constexpr int kCount = 300000;
  const auto address = [](int i) { return "http://host" + std::to_string(i) + ".example/"; };
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(seen.insert(address(i))) << i;
  for (int i = 0; i < kCount; i += 7) ASSERT_FALSE(seen.insert(address(i))) << i;
  EXPECT_FALSE(seen.insert(address(kCount - 1)));
  EXPECT_TRUE(seen.insert(address(kCount)));
  EXPECT_TRUE(seen.insert(""));
  EXPECT_FALSE(seen.insert(""));
  EXPECT_EQ(static_cast<size_t>(kCount) + 2, seen.size());
  // Room made ahead, before and after digests are in, keeps them all.
  tools::AddressDigestSet reserved;
  reserved.reserve(1000);
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(reserved.insert(address(i))) << i;
  reserved.reserve(50000);
  for (int i = 0; i < 5000; ++i) ASSERT_FALSE(reserved.insert(address(i))) << i;
  EXPECT_EQ(5000u, reserved.size());
}

