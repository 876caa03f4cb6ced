// The error's texts, code names and ownership of its message, checked with the engine's
// memory counter (the sanitizer build also catches a double free).
#include "store/database_error.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <climits>
#include <string>

namespace store {
namespace {

// The cases sit on each side of every named range: 0 and 25, 100 and 101, 1000, and values just
// past them. Negatives, the int limits and a value above the table all give UNKNOWN_ERROR.
TEST(DatabaseError, NamesCodesAtEveryRangeEdge) {
  const struct { int code; const char* name; } cases[] = {
      {0, "SQLITE_OK"},        {1, "SQLITE_ERROR"},      {5, "SQLITE_BUSY"},
      {17, "SQLITE_SCHEMA"},   {18, "SQLITE_TOOBIG"},    {25, "SQLITE_RANGE"},
      {26, "UNKNOWN_ERROR"},   {99, "UNKNOWN_ERROR"},    {100, "SQLITE_ROW"},
      {101, "SQLITE_DONE"},    {102, "UNKNOWN_ERROR"},   {999, "UNKNOWN_ERROR"},
      {1000, "LAYER_ERROR"},   {1001, "UNKNOWN_ERROR"},  {-1, "UNKNOWN_ERROR"},
      {266, "UNKNOWN_ERROR"},  {INT_MIN, "UNKNOWN_ERROR"}, {INT_MAX, "UNKNOWN_ERROR"}};
  for (const auto& c : cases)
    EXPECT_STREQ(c.name, DatabaseError::errorCodeName(c.code)) << "code " << c.code;
}

// The last case shows that % directives in a message reach the text unchanged. A null message
// gives an empty part even when it is marked as taken.
TEST(DatabaseError, FormatsNameCodeAndMessage) {
  const struct { int code; const char* message; bool take; const char* text; } cases[] = {
      {1000, "Invalid scalar query", false, "LAYER_ERROR[1000]: Invalid scalar query"},
      {1000, "Database not open", false, "LAYER_ERROR[1000]: Database not open"},
      {18, "string or blob too big", false, "SQLITE_TOOBIG[18]: string or blob too big"},
      {26, "file is not a database", false, "UNKNOWN_ERROR[26]: file is not a database"},
      {-1, "odd", false, "UNKNOWN_ERROR[-1]: odd"},
      {1, nullptr, true, "SQLITE_ERROR[1]: "},
      {101, nullptr, false, "SQLITE_DONE[101]: "},
      {1, "100% sure %s %d", false, "SQLITE_ERROR[1]: 100% sure %s %d"}};
  for (const auto& c : cases) {
    DatabaseError error(c.code, c.message, c.take);
    EXPECT_EQ(c.code, error.code());
    EXPECT_STREQ(c.text, error.message()) << "code " << c.code;
  }
}

// Engine memory is recorded before each test and compared after it, so a text an error fails to
// free, or frees twice, shows here.
class DatabaseErrorMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SQLITE_OK, sqlite3_initialize());
    // A negative argument only reads the current soft limit, so it can be restored later.
    softLimit_ = sqlite3_soft_heap_limit64(-1);
    base_ = sqlite3_memory_used();
  }
  void TearDown() override {
    // A hard limit of 0 removes the limit set by the no-memory test.
    sqlite3_hard_heap_limit64(0);
    sqlite3_soft_heap_limit64(softLimit_);  // lowering the hard limit lowered this one too
    EXPECT_EQ(base_, sqlite3_memory_used()) << "engine memory left behind";
  }
  sqlite3_int64 base_ = 0;
  sqlite3_int64 softLimit_ = 0;
};

// Once construction ends, the memory counter must account only for the error's own text.
TEST_F(DatabaseErrorMemory, TakenMessageIsFreedByTheConstructor) {
  char* given = sqlite3_mprintf("%s", "near \"selec\": syntax error");
  {
    DatabaseError error(1, given, true);
    EXPECT_STREQ("SQLITE_ERROR[1]: near \"selec\": syntax error", error.message());
    // Only the error's own text is left: the given one is already gone.
    EXPECT_EQ(base_ + sqlite3_msize(const_cast<char*>(error.message())), sqlite3_memory_used());
  }
}

// An error built without taking the message leaves it readable after the error is gone, so the
// test frees it itself.
TEST_F(DatabaseErrorMemory, MessageNotTakenStaysWithItsOwner) {
  char* given = sqlite3_mprintf("%s", "kept by the engine");
  { DatabaseError error(5, given, false); }
  EXPECT_STREQ("kept by the engine", given);
  sqlite3_free(given);
}

// Deleting the original before reading the copy shows that the two do not share a text.
TEST_F(DatabaseErrorMemory, EachCopyOwnsItsText) {
  auto* original = new DatabaseError(1000, "Database not open", false);
  DatabaseError copy(*original);
  EXPECT_NE(original->message(), copy.message());
  delete original;
  EXPECT_EQ(1000, copy.code());
  EXPECT_STREQ("LAYER_ERROR[1000]: Database not open", copy.message());
}

// However many times the throw copies the error, each copy frees its own text. The teardown check
// confirms that nothing is left behind.
TEST_F(DatabaseErrorMemory, ThrownAndCaughtLeavesNothingBehind) {
  try {
    throw DatabaseError(19, sqlite3_mprintf("%s", "UNIQUE constraint failed"), true);
  } catch (const DatabaseError& error) {
    EXPECT_STREQ("SQLITE_CONSTRAINT[19]: UNIQUE constraint failed", error.message());
  }
}

// A hard limit one byte above current use makes formatting fail. The teardown check still requires
// the given text to be freed, and the copy of a null text stays null.
TEST_F(DatabaseErrorMemory, NoMemoryLeavesNullMessageThatCopiesAsNull) {
  char* given = sqlite3_mprintf("%s", "freed even when formatting fails");
  sqlite3_hard_heap_limit64(sqlite3_memory_used() + 1);
  DatabaseError error(7, given, true);
  sqlite3_hard_heap_limit64(0);
  EXPECT_EQ(7, error.code());
  EXPECT_EQ(nullptr, error.message());
  DatabaseError copy(error);
  EXPECT_EQ(nullptr, copy.message());
}

}  // namespace
}  // namespace store
