// Helpers of the tests above the store: rows written into a data file through the
// store's own statements, a machine without the cryptographic service, and the
// message of a thrown DatabaseError.
#pragma once

#include <string>
#include <vector>

#include "store/database_error.h"

namespace testsupport {

// Appends urls (null for an SQL NULL) to table WebSites of the data file at `path`,
// opened with `keyText` (null for a plain file), creating the table as the library does
// when it is missing. Throws DatabaseError when a row cannot be written.
void AddUrls(const std::string& path, const char* keyText, const std::vector<const char*>& urls);

// While it lives, the platform's cryptographic service is unavailable to key derivations,
// as on a machine without it.
class NoCryptoService {
 public:
  NoCryptoService();
  ~NoCryptoService();
  NoCryptoService(const NoCryptoService&) = delete;
  NoCryptoService& operator=(const NoCryptoService&) = delete;
};

// The message of the DatabaseError that `action` throws, or "(nothing thrown)".
template <typename Action>
std::string ThrownMessage(Action action, int* code = nullptr) {
  try {
    action();
  } catch (const store::DatabaseError& error) {
    if (code != nullptr) *code = error.code();
    return error.message() != nullptr ? error.message() : "(null message)";
  }
  return "(nothing thrown)";
}

}  // namespace testsupport
