// The object layer's error: a result code and a message in the engine's memory.
#include "store/database_error.h"

#include <sqlite3.h>

namespace store {

// The message is passed as an argument to a fixed "%s[%d]: %s" format, so any percent signs in it
// are copied literally. If that allocation fails, message_ is null, but a taken message is still
// freed.
DatabaseError::DatabaseError(int code, const char* message, bool freeMessage) noexcept
    : code_(code),
      message_(sqlite3_mprintf("%s[%d]: %s", errorCodeName(code), code,
                               message != nullptr ? message : "")) {
  // The given text has been copied into ours above, so it can go now.
  if (freeMessage && message != nullptr) sqlite3_free(const_cast<char*>(message));
}

// The copy allocates its own text so that each error frees only what it owns. A null text stays
// null rather than allocating.
DatabaseError::DatabaseError(const DatabaseError& other) noexcept
    : code_(other.code_),
      message_(other.message_ != nullptr ? sqlite3_mprintf("%s", other.message_) : nullptr) {}

// Freed with the engine's allocator because the text came from sqlite3_mprintf.
DatabaseError::~DatabaseError() {
  if (message_ != nullptr) {
    sqlite3_free(message_);
    message_ = nullptr;
  }
}

// Codes from 0 through the last table entry are looked up by index, in the engine's own order of
// primary codes. Every other value goes through the switch.
const char* DatabaseError::errorCodeName(int code) noexcept {
  static const char* const kEngineNames[] = {
      "SQLITE_OK",       "SQLITE_ERROR",    "SQLITE_INTERNAL", "SQLITE_PERM",
      "SQLITE_ABORT",    "SQLITE_BUSY",     "SQLITE_LOCKED",   "SQLITE_NOMEM",
      "SQLITE_READONLY", "SQLITE_INTERRUPT", "SQLITE_IOERR",   "SQLITE_CORRUPT",
      "SQLITE_NOTFOUND", "SQLITE_FULL",     "SQLITE_CANTOPEN", "SQLITE_PROTOCOL",
      "SQLITE_EMPTY",    "SQLITE_SCHEMA",   "SQLITE_TOOBIG",   "SQLITE_CONSTRAINT",
      "SQLITE_MISMATCH", "SQLITE_MISUSE",   "SQLITE_NOLFS",    "SQLITE_AUTH",
      "SQLITE_FORMAT",   "SQLITE_RANGE"};
  // The count is taken from the array itself, so adding a name at the end extends the indexed
  // range.
  constexpr int kEngineNameCount = static_cast<int>(sizeof kEngineNames / sizeof kEngineNames[0]);
  if (code >= 0 && code < kEngineNameCount) return kEngineNames[code];
  switch (code) {
    case SQLITE_ROW: return "SQLITE_ROW";
    case SQLITE_DONE: return "SQLITE_DONE";
    case LAYER_ERROR: return "LAYER_ERROR";
    default: return "UNKNOWN_ERROR";
  }
}

}  // namespace store
