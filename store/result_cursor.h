// A compiled statement after its single step, read field by field. Exactly one cursor
// finalizes a statement: ownership moves with the cursor, never copies.
#pragma once

struct sqlite3;
struct sqlite3_stmt;

namespace store {

class ResultCursor {
 public:
  // Holds no statement; every question about it throws.
  ResultCursor() noexcept;

  // Takes `statement`, compiled on `handle` and stepped once (`atEnd` when that step
  // reached no row). With `ownsStatement` the cursor finalizes it; otherwise it leaves
  // it to its owner.
  ResultCursor(sqlite3* handle, sqlite3_stmt* statement, bool atEnd, bool ownsStatement) noexcept;

  // Takes over the other cursor's statement; the other then holds none.
  ResultCursor(ResultCursor&& other) noexcept;

  // Finishes this cursor's own statement (dropping any failure of that), then takes
  // over the other's; the other then holds none.
  ResultCursor& operator=(ResultCursor&& other) noexcept;

  ResultCursor(const ResultCursor&) = delete;
  ResultCursor& operator=(const ResultCursor&) = delete;

  // Finishes the statement; a failure there is dropped.
  virtual ~ResultCursor();

  // The number of result fields. Throws DatabaseError when no statement is held.
  int fieldCount() const;

  // The text of field `index` of the reached row, owned by the engine and valid until
  // the statement is finalized; null for an SQL NULL and on a cursor at end. Throws
  // DatabaseError when no statement is held or the index is out of range.
  const char* fieldText(int index) const;

  // Whether the step reached no row. Throws DatabaseError when no statement is held.
  bool atEnd() const;

  // Finalizes an owned statement and lets go of it, also when finalizing fails, which
  // is then thrown as DatabaseError. A statement that is not owned stays held.
  void finish();

  // Throws DatabaseError when no statement is held.
  void requireStatement() const;

 private:
  sqlite3* handle_;  // of the connection that compiled the statement; read for its error text
  sqlite3_stmt* statement_;
  bool atEnd_;
  int fieldCount_;
  bool ownsStatement_;
};

}  // namespace store
