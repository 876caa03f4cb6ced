// The one error type of the database object layer. It carries the engine's result
// code (or LAYER_ERROR for a failure the layer found itself) and a message formatted
// with the engine's allocator, so that it can be released with the engine's free.
#pragma once

namespace store {

// Result code of failures that the object layer detects by its own checks.
constexpr int LAYER_ERROR = 1000;

class DatabaseError {
 public:
  // Formats "<code name>[<code>]: <message>" (an empty message part for a null
  // message). With `freeMessage` set the error takes over `message`, which must come
  // from the engine's allocator, and frees it before returning; without it `message`
  // is left to its owner. Never throws; the formatted text is null when the engine
  // has no memory for it.
  DatabaseError(int code, const char* message, bool freeMessage) noexcept;

  // Every copy owns a text of its own.
  DatabaseError(const DatabaseError& other) noexcept;
  DatabaseError& operator=(const DatabaseError&) = delete;

  virtual ~DatabaseError();

  // The name of a result code: "SQLITE_OK" to "SQLITE_RANGE" for 0 to 25, "SQLITE_ROW",
  // "SQLITE_DONE", "LAYER_ERROR", and "UNKNOWN_ERROR" for every other value. A constant
  // text, never null.
  static const char* errorCodeName(int code) noexcept;

  int code() const noexcept { return code_; }

  // The formatted text, owned by this error and valid while it lives; null only when
  // the engine could not allocate it.
  const char* message() const noexcept { return message_; }

 private:
  int code_;
  char* message_;
};

}  // namespace store
