// The statement against the engine on a database in memory: rows one by one, bindings
// that survive a reset, failures with their codes, and exactly one finalize
// (sqlite3_next_stmt lists the statements not yet finalized).
#include "store/statement.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "store/database_connection.h"
#include "store/database_error.h"
#include "tests/support/store_test_support.h"

namespace store {
namespace {

using testsupport::ThrownMessage;

// Each test gets a fresh database in memory whose table t has a unique column x, so inserting the
// same value twice fails.
class StatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connection_.open(":memory:", nullptr);
    connection_.execute("create table t(id integer primary key, x unique)");
  }
  // Walks the engine's list of unfinalized statements from null back to null; the count of 0 at
  // 112 relies on the fixture's execute calls leaving none behind.
  int liveStatements() const {
    int count = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(connection_.handle(), nullptr); s;
         s = sqlite3_next_stmt(connection_.handle(), s))
      ++count;
    return count;
  }
  DatabaseConnection connection_;
};

TEST_F(StatementTest, RunsAgainWithNewBindingsAndReadsEveryRow) {
  {
    Statement insert(connection_, "insert into t(x) values (?1)");
    const std::string withZero("a\0b", 3);
    for (const std::string& value : {std::string("it's"), withZero, std::string("100%")}) {
      // Each run resets first, because binding is allowed only after construction or reset.
      insert.reset();
      insert.bind(1, value);
      EXPECT_FALSE(insert.step());
    }
    insert.reset();
    insert.bind(1, static_cast<const char*>(nullptr));
    EXPECT_FALSE(insert.step());
    // Only insert is live here; leaving the block destroys it, and the 0 below shows it was
    // finalized exactly once.
    EXPECT_EQ(1, liveStatements());
  }
  EXPECT_EQ(0, liveStatements());

  Statement rows(connection_, "select id, x from t order by id");
  std::string seen;
  while (rows.step())
    seen += std::to_string(rows.integer(0)) + (rows.isNull(1) ? "=NULL" : "=" + rows.text(1)) + ";";
  // The length 27 is given because the literal holds a zero byte: "1=it's;" is 7, "2=a\0b;" 6,
  // "3=100%;" 7 and "4=NULL;" 7.
  EXPECT_EQ(std::string("1=it's;2=a\0b;3=100%;4=NULL;", 27), seen);
  rows.reset();
  EXPECT_TRUE(rows.step()) << "reset runs the statement from its start";
  EXPECT_EQ(1, rows.integer(0));
}

TEST_F(StatementTest, BindsAFieldOfAnotherStatementsRowWithItsType) {
  connection_.execute("create table u(v)");
  // One value of each storage type, read back with typeof, shows that bind copies the field's type
  // and not only its text.
  Statement values(connection_, "select 7, 'seven', x'0700', null");
  ASSERT_TRUE(values.step());
  Statement copy(connection_, "insert into u(v) values (?1)");
  for (int column = 0; column < 4; ++column) {
    copy.reset();
    copy.bind(1, values, column);
    copy.step();
  }
  Statement types(connection_, "select group_concat(typeof(v), ',') from u");
  ASSERT_TRUE(types.step());
  EXPECT_EQ("integer,text,blob,null", types.text(0));
}

TEST_F(StatementTest, ThrowsEachFailureWithItsCode) {
  connection_.execute("insert into t(x) values ('1')");
  int code = 0;
  EXPECT_EQ("SQLITE_ERROR[1]: ",
            ThrownMessage([&] { Statement bad(connection_, "selec 1"); }, &code));
  EXPECT_EQ(SQLITE_ERROR, code);

  Statement duplicate(connection_, "insert into t(x) values (?1)");
  duplicate.bind(1, "1");
  EXPECT_EQ("SQLITE_CONSTRAINT[19]: UNIQUE constraint failed: t.x",
            ThrownMessage([&] { duplicate.step(); }, &code));
  EXPECT_EQ(SQLITE_CONSTRAINT, code);
  // The statement has one parameter, so index 2 is out of range; reset comes first because the
  // last step failed.
  EXPECT_EQ("SQLITE_RANGE[25]: column index out of range",
            ThrownMessage([&] { duplicate.reset(); duplicate.bind(2, "x"); }, &code));

  DatabaseConnection closed;
  EXPECT_EQ("LAYER_ERROR[1000]: Database not open",
            ThrownMessage([&] { Statement none(closed, "select 1"); }));
  // duplicate is the one statement still alive, so neither failed construction left a statement
  // behind.
  EXPECT_EQ(1, liveStatements());  // the failed compile left nothing behind
}

}  // namespace
}  // namespace store
