// The connection on real database files in a temporary folder: its error table, the
// open through the encryption layer, and statements that race a schema change.
#include "store/database_connection.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cipher/key_attachment.h"
#include "store/database_error.h"
#include "store/statement.h"
#include "tests/support/store_test_support.h"
#include "tests/support/temp_dir.h"

namespace store {
namespace {

using testsupport::ReadFileBytes;
using testsupport::ThrownMessage;

class DatabaseConnectionTest : public ::testing::Test {
 protected:
  testsupport::TempDir temp_;
};

// Every entry point of a connection that was never opened, including constructing a Statement on
// it, must throw the layer's own error with code LAYER_ERROR, never an engine code.
TEST_F(DatabaseConnectionTest, ConnectionNotOpenRefusesEveryStatement) {
  DatabaseConnection connection;
  // Each action is paired with a name so that a failing expectation reports which entry point it
  // came from.
  const struct { const char* name; std::function<void()> action; } cases[] = {
      {"execute", [&] { connection.execute("create table t(x)"); }},
      {"Statement", [&] { Statement statement(connection, "select 1"); }},
      {"query", [&] { connection.query("select 1"); }},
      {"query with text", [&] { connection.query("select ?1", "x"); }},
      {"queryScalar", [&] { connection.queryScalar("select 1"); }},
      {"hasTable", [&] { connection.hasTable("WebSites"); }}};
  for (const auto& c : cases) {
    int code = 0;
    // ThrownMessage runs the action and returns the text of what it threw, writing the error's
    // code through the pointer.
    EXPECT_EQ("LAYER_ERROR[1000]: Database not open", ThrownMessage(c.action, &code)) << c.name;
    EXPECT_EQ(LAYER_ERROR, code) << c.name;
  }
  // Closing a connection that was never opened, even twice, must finish without throwing, or the
  // test would fail here.
  connection.close();
  connection.close();
}

// Each failure path on an open connection is checked for both the code it reports and its exact
// text, so a change in how errors are built shows up here.
TEST_F(DatabaseConnectionTest, ReportsEachFailureWithItsCodeAndText) {
  DatabaseConnection connection;
  // A null key opens the file without the encryption layer.
  connection.open(temp_.file("errors.db").c_str(), nullptr);
  connection.execute("create table t(x)");
  // The table covers failures at several stages: compile, step, the layer's own checks on a scalar
  // result, and binding. The integer overflow case compiles but fails on the step, because abs of
  // the smallest 64-bit integer has no positive counterpart. A create statement returns no fields,
  // so queryScalar refuses it just as it refuses a query that returns no row. Binding text to a
  // statement with no parameter fails with SQLITE_RANGE.
  const struct { const char* name; std::function<void()> action; int code; const char* text; }
      cases[] = {
          // A compile failure carries the code alone, not the engine's explanation.
          {"syntax error", [&] { connection.query("selec 1"); }, 1, "SQLITE_ERROR[1]: "},
          {"missing table", [&] { connection.queryScalar("select count(*) from nowhere"); }, 1,
           "SQLITE_ERROR[1]: "},
          {"existing table", [&] { connection.execute("create table t(x)"); }, 1,
           "SQLITE_ERROR[1]: table t already exists"},
          {"step fails", [&] { connection.query("select abs(-9223372036854775807 - 1)"); }, 1,
           "SQLITE_ERROR[1]: integer overflow"},
          {"no row", [&] { connection.queryScalar("select 1 where 0"); }, LAYER_ERROR,
           "LAYER_ERROR[1000]: Invalid scalar query"},
          {"no field", [&] { connection.queryScalar("create table if not exists t(x)"); },
           LAYER_ERROR, "LAYER_ERROR[1000]: Invalid scalar query"},
          {"no parameter to bind", [&] { connection.query("select 1", "x"); }, SQLITE_RANGE,
           "SQLITE_RANGE[25]: column index out of range"}};
  for (const auto& c : cases) {
    int code = 0;
    EXPECT_EQ(c.text, ThrownMessage(c.action, &code)) << c.name;
    EXPECT_EQ(c.code, code) << c.name;
  }
}

// Engine memory is measured between two identical rounds of failures, so any error text or
// statement that a failure leaves unfreed shows up as growth.
TEST_F(DatabaseConnectionTest, FailedStatementsLeaveNoEngineMemoryBehind) {
  DatabaseConnection connection;
  connection.open(temp_.file("memory.db").c_str(), nullptr);
  connection.execute("create table t(x)");
  auto failAll = [&] {
    ThrownMessage([&] { connection.execute("create table t(x)"); });  // engine-allocated text
    ThrownMessage([&] { connection.query("selec 1"); });
    ThrownMessage([&] { connection.query("select abs(-9223372036854775807 - 1)"); });
    ThrownMessage([&] { connection.queryScalar("select 1 where 0"); });
  };
  failAll();  // the engine's caches settle on the first round
  const sqlite3_int64 before = sqlite3_memory_used();
  failAll();
  EXPECT_EQ(before, sqlite3_memory_used());
}

// The expected results treat the returned count as rows changed: three inserted after the create,
// then two deleted (x = 2 and x = 3).
TEST_F(DatabaseConnectionTest, ExecuteRunsEveryStatementOfItsText) {
  DatabaseConnection connection;
  connection.open(temp_.file("two.db").c_str(), nullptr);
  EXPECT_EQ(3, connection.execute("create table t(x); insert into t values (1), (2), (3);"));
  EXPECT_EQ(3, connection.queryScalar("select count(*) from t"));
  EXPECT_EQ(2, connection.execute("delete from t where x > 1"));
}

// Each case pins one rule. Leading spaces are skipped and reading stops at the first non-digit ('
// 12abc' gives 12). Text without digits and NULL both give 0. 3.9 stops at the point, giving 3.
// Only the first of several fields is read.
TEST_F(DatabaseConnectionTest, QueryScalarReadsTheFirstFieldAsAtoiDoes) {
  DatabaseConnection connection;
  connection.open(temp_.file("scalar.db").c_str(), nullptr);
  const struct { const char* sql; int value; } cases[] = {
      {"select 42", 42},       {"select -7", -7},        {"select '  12abc'", 12},
      {"select 'abc'", 0},     {"select null", 0},       {"select 3.9", 3},
      {"select 5, 6", 5}};
  for (const auto& c : cases) EXPECT_EQ(c.value, connection.queryScalar(c.sql)) << c.sql;
}

// The name must match exactly, including case. Views do not count. The name is treated as data, so
// the quoted text in the last case matches nothing.
TEST_F(DatabaseConnectionTest, HasTableMatchesTheExactNameOfATable) {
  DatabaseConnection connection;
  connection.open(temp_.file("tables.db").c_str(), nullptr);
  EXPECT_FALSE(connection.hasTable("WebSites"));
  // The brackets quote the name in SQL, so the stored table name is plain WebSites.
  connection.execute("create table [WebSites] (url); create view Seen as select 1;");
  EXPECT_TRUE(connection.hasTable("WebSites"));
  EXPECT_FALSE(connection.hasTable("websites"));
  EXPECT_FALSE(connection.hasTable("Seen"));
  EXPECT_FALSE(connection.hasTable("x' or name='WebSites"));
}

// A query that reaches no row still returns a cursor that holds its statement, so the field count
// is readable. The quote in the bound text survives because the text is bound as a parameter, not
// spliced into the SQL.
TEST_F(DatabaseConnectionTest, QueryWithoutRowHoldsItsStatement) {
  DatabaseConnection connection;
  connection.open(temp_.file("empty.db").c_str(), nullptr);
  connection.execute("create table t(x, y)");
  ResultCursor none = connection.query("select * from t");
  EXPECT_TRUE(none.atEnd());
  EXPECT_EQ(2, none.fieldCount());
  ResultCursor bound = connection.query("select ?1 || '!'", "it's");
  EXPECT_STREQ("it's!", bound.fieldText(0));
}

TEST_F(DatabaseConnectionTest, OpenAppliesTheBusyWait) {
  DatabaseConnection connection;
  connection.open(temp_.file("busy.db").c_str(), nullptr);
  EXPECT_EQ(60000, connection.queryScalar("pragma busy_timeout"));
  connection.setBusyWait(250);
  EXPECT_EQ(250, connection.queryScalar("pragma busy_timeout"));

  DatabaseConnection tool;
  tool.open(temp_.file("busy.db").c_str(), "key", OpenMode::kReadWrite, 10000);
  EXPECT_EQ(10000, tool.queryScalar("pragma busy_timeout"));
}

// Each mode is checked for whether the open succeeds, whether a write is then allowed, and whether
// a file exists afterwards.
TEST_F(DatabaseConnectionTest, OpenModesDecideWhatMayHappenToTheFile) {
  const std::string existing = temp_.file("existing.db");
  {
    // The inner scope closes the maker, so the existing file already holds table t before any case
    // runs.
    DatabaseConnection maker;
    maker.open(existing.c_str(), "key");
    maker.execute("create table t(x)");
  }
  const struct {
    const char* name;
    std::string file;
    OpenMode mode;
    int openCode;   // SQLITE_OK when the open succeeds
    int writeCode;  // of an insert on the opened file
  } cases[] = {
      {"read-only, existing", existing, OpenMode::kReadOnly, SQLITE_OK, SQLITE_READONLY},
      {"read-write, existing", existing, OpenMode::kReadWrite, SQLITE_OK, SQLITE_OK},
      {"read-only, missing", temp_.file("missing-ro.db"), OpenMode::kReadOnly, SQLITE_CANTOPEN, 0},
      {"read-write, missing", temp_.file("missing-rw.db"), OpenMode::kReadWrite, SQLITE_CANTOPEN, 0},
      {"create, missing", temp_.file("made.db"), OpenMode::kReadWriteCreate, SQLITE_OK, SQLITE_OK}};
  for (const auto& c : cases) {
    // Whether the file existed is recorded before the open, so a file made by the open itself can
    // be told apart.
    const bool existed = std::filesystem::exists(c.file);
    DatabaseConnection connection;
    int code = SQLITE_OK;
    ThrownMessage([&] { connection.open(c.file.c_str(), "key", c.mode); }, &code);
    EXPECT_EQ(c.openCode, code) << c.name;
    // A refused open must leave no file behind. Such cases skip the write, so their writeCode is
    // never read.
    if (code != SQLITE_OK) {
      EXPECT_FALSE(std::filesystem::exists(c.file)) << c.name;
      continue;
    }
    code = SQLITE_OK;
    ThrownMessage(
        [&] { connection.execute("create table if not exists t(x); insert into t values (1)"); },
        &code);
    EXPECT_EQ(c.writeCode, code) << c.name;
    // The file exists afterwards if it was there before, or if the open made it and the write
    // succeeded.
    EXPECT_EQ(existed || code == SQLITE_OK, std::filesystem::exists(c.file)) << c.name;
  }
}

// A keyed open must route the main database through the cipher layer. An unkeyed open must use the
// engine's default layer.
TEST_F(DatabaseConnectionTest, OnlyAKeyedOpenGoesThroughThePageEncryptionLayer) {
  const struct { const char* keyText; const char* vfs; bool plainOnDisk; } cases[] = {
      {"key", cipher::cipherVfsName(), false},
      {nullptr, sqlite3_vfs_find(nullptr)->zName, true}};
  // The counter gives each case its own file name.
  int row = 0;
  for (const auto& c : cases) {
    const std::string file = temp_.file("layer" + std::to_string(row++) + ".db");
    {
      DatabaseConnection connection;
      connection.open(file.c_str(), c.keyText);
      connection.execute("create table t(x)");
      sqlite3_vfs* vfs = nullptr;
      // SQLITE_FCNTL_VFS_POINTER reports the file layer that the main database of this handle
      // actually uses.
      ASSERT_EQ(SQLITE_OK, sqlite3_file_control(connection.handle(), "main",
                                                SQLITE_FCNTL_VFS_POINTER, &vfs));
      EXPECT_STREQ(c.vfs, vfs->zName) << file;
    }
    // A plain engine file starts with the 16 bytes "SQLite format 3" plus its terminating zero. An
    // encrypted file must not start with them.
    EXPECT_EQ(c.plainOnDisk, std::memcmp(ReadFileBytes(file).data(), "SQLite format 3", 16) == 0)
        << file;
  }
}

// A missing folder makes the open fail with SQLITE_CANTOPEN. The connection keeps the failed
// handle, and a second close after that must still be harmless.
TEST_F(DatabaseConnectionTest, FailedOpenKeepsAHandleThatOnlyReportsTheFailure) {
  DatabaseConnection connection;
  int code = 0;
  EXPECT_EQ("SQLITE_CANTOPEN[14]: unable to open database file",
            ThrownMessage([&] { connection.open(temp_.file("no/such/folder/x.db").c_str(), nullptr); },
                          &code));
  EXPECT_EQ(SQLITE_CANTOPEN, code);
  // The handle is kept, so the failure now comes from the engine, not from the layer.
  ThrownMessage([&] { connection.hasTable("WebSites"); }, &code);
  EXPECT_NE(LAYER_ERROR, code);
  connection.close();
  connection.close();
}

// While the NoCryptoService object is in scope, attaching a key fails. The open then throws, but
// leaves a usable handle with no key behind.
TEST_F(DatabaseConnectionTest, FailedKeyAttachmentLeavesTheHandleOpenWithoutKey) {
  DatabaseConnection connection;
  {
    testsupport::NoCryptoService unavailable;
    int code = 0;
    EXPECT_EQ("SQLITE_ERROR[1]: Cryptographic provider not available",
              ThrownMessage([&] { connection.open(temp_.file("unkeyed.db").c_str(), "key"); }, &code));
    EXPECT_EQ(SQLITE_ERROR, code);
  }
  // A busy wait of 0 shows that the open did not reach the step that sets it.
  EXPECT_EQ(0, connection.queryScalar("pragma busy_timeout"));  // open stopped before it
  EXPECT_EQ(7, connection.queryScalar("select 7"));
}

// Data written under a key must be unreadable on disk, and readable again only with that same key.
TEST_F(DatabaseConnectionTest, KeyedFileIsReadableOnlyWithItsKey) {
  const std::string file = temp_.file("keyed.db");
  {
    DatabaseConnection connection;
    connection.open(file.c_str(), "first key");
    connection.execute("create table t(x); insert into t values ('secret row');");
  }
  const std::vector<unsigned char> bytes = ReadFileBytes(file);
  // At least 16 bytes must be present before the header comparison reads them.
  ASSERT_LE(16u, bytes.size());
  EXPECT_NE(0, std::memcmp(bytes.data(), "SQLite format 3", 16));
  const std::string secret = "secret row";
  // The row's text must not appear anywhere in the raw file bytes.
  EXPECT_EQ(bytes.end(), std::search(bytes.begin(), bytes.end(), secret.begin(), secret.end()));
  {
    DatabaseConnection connection;
    connection.open(file.c_str(), "first key");
    EXPECT_EQ(1, connection.queryScalar("select count(*) from t where x = 'secret row'"));
  }
  // A different key and no key at all are both rejected by the first statement, with
  // SQLITE_NOTADB.
  const char* otherKeys[] = {"second key", nullptr};
  for (const char* key : otherKeys) {
    DatabaseConnection connection;
    connection.open(file.c_str(), key);  // a wrong key is noticed by the first statement
    int code = 0;
    ThrownMessage([&] { connection.queryScalar("select count(*) from t"); }, &code);
    EXPECT_EQ(SQLITE_NOTADB, code) << (key != nullptr ? key : "no key");
  }
}

TEST_F(DatabaseConnectionTest, StatementCompiledBeforeASchemaChangeStillRuns) {
  // Another connection (another process, in the field) creates a table between the
  // compile and the step; the step must recompile instead of failing.
  const std::string file = temp_.file("race.db");
  DatabaseConnection reader;
  reader.open(file.c_str(), nullptr);
  EXPECT_FALSE(reader.hasTable("WebSites"));
  // A count always yields exactly one row, so its value shows whether the step saw the table made
  // after the compile.
  Statement statement(reader, "select count(*) from sqlite_master where name = 'WebSites'");
  {
    DatabaseConnection creator;
    creator.open(file.c_str(), nullptr);
    creator.execute("create table [WebSites] (url)");
  }
  EXPECT_TRUE(statement.step());
  // A count of 1 shows that the step ran against the new schema.
  EXPECT_EQ(1, statement.integer(0));
}

}  // namespace
}  // namespace store
