// A compiled statement that runs as often as needed and is read row by row, with its
// parameters bound, never spliced into the SQL text. It finalizes its statement when
// it goes away; every failure is thrown as DatabaseError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace store {

class DatabaseConnection;

class Statement {
 public:
  // Compiles the first statement of `sql` on `connection`, which must stay open while
  // the statement lives. Throws DatabaseError when the connection is not open, or with
  // the engine's code (and no explanation) when the text does not compile.
  Statement(DatabaseConnection& connection, const char* sql);

  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Finalizes the statement; what finalizing reports repeats the last step's failure,
  // which step() has thrown already.
  virtual ~Statement();

  // Binds `text` (null: SQL NULL) to parameter `index` (1 for ?1); the statement keeps
  // its own copy. Bind between runs: after construction or reset().
  void bind(int index, const char* text);
  void bind(int index, const std::string& text);  // every byte, zero bytes included

  // Binds field `column` of `row`'s current row, of whatever type, to parameter `index`.
  void bind(int index, const Statement& row, int column);

  // Makes the statement ready to run again from its start; the bindings stay.
  void reset() noexcept;

  // Steps once: true at a row, false when the statement is done. Throws DatabaseError
  // with the engine's code and explanation when the step fails.
  bool step();

  // Fields of the row the last step reached.
  bool isNull(int column) const noexcept;
  std::string text(int column) const;  // empty for SQL NULL
  // The same without a copy: valid until the next step, reset or read of another type.
  std::string_view textView(int column) const noexcept;
  int64_t integer(int column) const noexcept;

 private:
  void check(int result) const;

  sqlite3* handle_;  // of the connection, read for its error text
  sqlite3_stmt* statement_;
};

}  // namespace store
