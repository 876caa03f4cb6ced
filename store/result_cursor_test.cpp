// The cursor against statements compiled by the engine itself on an in-memory database.
// sqlite3_next_stmt lists the statements not yet finalized: the oracle for ownership.
#include "store/result_cursor.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <utility>

#include "store/database_error.h"
#include "tests/support/store_test_support.h"

namespace store {
namespace {

using testsupport::ThrownMessage;

// The column x is unique and already holds 1, so inserting 1 again fails on the step.
class ResultCursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db_));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db_, "create table t(x unique); insert into t values(1);",
                                      nullptr, nullptr, nullptr));
  }
  // Statements still alive, such as ones a cursor did not own, are finalized first. sqlite3_close
  // refuses a handle that still has statements.
  void TearDown() override {
    while (sqlite3_stmt* left = sqlite3_next_stmt(db_, nullptr)) sqlite3_finalize(left);
    sqlite3_close(db_);
  }

  // Compiles and steps `sql` once, as the connection's query does.
  ResultCursor stepped(const char* sql, bool owns = true) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr)) << sql;
    const int result = sqlite3_step(statement);
    // Any result other than a row counts as at end, including a step that failed.
    return ResultCursor(db_, statement, result != SQLITE_ROW, owns);
  }

  // sqlite3_next_stmt walks the handle's statements that are not yet finalized, so the count shows
  // which cursor has let go of its statement.
  int liveStatements() const {
    int count = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s; s = sqlite3_next_stmt(db_, s)) ++count;
    return count;
  }

  sqlite3* db_ = nullptr;
};

TEST_F(ResultCursorTest, CursorWithoutStatementRefusesEveryQuestion) {
  ResultCursor cursor;
  const char* expected = "LAYER_ERROR[1000]: Null Virtual Machine pointer";
  int code = 0;
  EXPECT_EQ(expected, ThrownMessage([&] { cursor.atEnd(); }, &code));
  EXPECT_EQ(LAYER_ERROR, code);
  EXPECT_EQ(expected, ThrownMessage([&] { cursor.fieldCount(); }));
  EXPECT_EQ(expected, ThrownMessage([&] { cursor.fieldText(0); }));
  // Finishing a cursor that holds nothing does nothing.
  EXPECT_EQ("(nothing thrown)", ThrownMessage([&] { cursor.finish(); }));
}

// A NULL field reads as a null pointer. Indexes outside 0 to fieldCount - 1 are refused.
TEST_F(ResultCursorTest, ReadsFieldsOfTheReachedRowWithinTheirIndexRange) {
  ResultCursor row = stepped("select 'one', 2, null");
  EXPECT_FALSE(row.atEnd());
  ASSERT_EQ(3, row.fieldCount());
  EXPECT_STREQ("one", row.fieldText(0));
  EXPECT_STREQ("2", row.fieldText(1));
  EXPECT_EQ(nullptr, row.fieldText(2));
  const char* refused = "LAYER_ERROR[1000]: Invalid field index requested";
  EXPECT_EQ(refused, ThrownMessage([&] { row.fieldText(-1); }));
  EXPECT_EQ(refused, ThrownMessage([&] { row.fieldText(3); }));

  // A create statement has no result fields, so even index 0 is out of range.
  ResultCursor noFields = stepped("create table u(y)");
  EXPECT_EQ(0, noFields.fieldCount());
  EXPECT_EQ(refused, ThrownMessage([&] { noFields.fieldText(0); }));
}

// The statement stays live although the step found no row.
TEST_F(ResultCursorTest, CursorWithoutRowStillHoldsItsStatement) {
  ResultCursor none = stepped("select x, x from t where x = 2");
  EXPECT_TRUE(none.atEnd());
  EXPECT_EQ(2, none.fieldCount());
  EXPECT_EQ(1, liveStatements());
}

// A move assignment finalizes the target's old statement at once. The emptied source then
// finalizes nothing when it goes out of scope.
TEST_F(ResultCursorTest, AssignmentMovesTheStatementSoItIsFinalizedOnce) {
  {
    ResultCursor target = stepped("select 'old'");
    {
      ResultCursor source = stepped("select 'new'");
      ASSERT_EQ(2, liveStatements());
      target = std::move(source);
      // The target's own statement went first; the source now holds none.
      EXPECT_EQ(1, liveStatements());
      EXPECT_EQ("LAYER_ERROR[1000]: Null Virtual Machine pointer",
                ThrownMessage([&] { source.atEnd(); }));
    }
    EXPECT_EQ(1, liveStatements());
    EXPECT_STREQ("new", target.fieldText(0));
  }
  EXPECT_EQ(0, liveStatements());

  // Moving an empty cursor in finalizes the target's statement and leaves the target holding none.
  ResultCursor moved(stepped("select 1"));
  ResultCursor empty;
  moved = std::move(empty);
  EXPECT_EQ(0, liveStatements());
}

// A borrowed statement survives both finish and destruction. The test finalizes it itself.
TEST_F(ResultCursorTest, StatementNotOwnedIsNeverFinalized) {
  sqlite3_stmt* statement = nullptr;
  {
    ResultCursor borrowed = stepped("select 1", false);
    borrowed.finish();
    EXPECT_FALSE(borrowed.atEnd());  // still held
    statement = sqlite3_next_stmt(db_, nullptr);
  }
  ASSERT_NE(nullptr, statement);
  EXPECT_EQ(SQLITE_OK, sqlite3_finalize(statement));
  EXPECT_EQ(0, liveStatements());
}

TEST_F(ResultCursorTest, FailedFinalizeIsThrownOnceAndSwallowedOnDestruction) {
  // The step of a duplicate insert fails; its finalize then reports the failure.
  {
    ResultCursor failed = stepped("insert into t values(1)");
    int code = 0;
    EXPECT_EQ("SQLITE_CONSTRAINT[19]: UNIQUE constraint failed: t.x",
              ThrownMessage([&] { failed.finish(); }, &code));
    EXPECT_EQ(SQLITE_CONSTRAINT, code);
    EXPECT_EQ(0, liveStatements());
    // The first finish let go of the statement even though it failed, so a second finish finds
    // nothing to do.
    EXPECT_EQ("(nothing thrown)", ThrownMessage([&] { failed.finish(); }));
  }
  // The destructor drops the failure of finalizing.
  EXPECT_NO_THROW({ ResultCursor failed = stepped("insert into t values(1)"); });
  EXPECT_EQ(0, liveStatements());

  // The assignment drops the old statement's finalize failure and keeps the new statement, so one
  // statement remains live.
  ResultCursor target = stepped("insert into t values(1)");
  EXPECT_NO_THROW(target = stepped("select 2"));
  EXPECT_STREQ("2", target.fieldText(0));
  EXPECT_EQ(1, liveStatements());
}

}  // namespace
}  // namespace store
