// Helpers of the store's tests: a fresh temporary folder per test, raw file bytes, and
// rows written into a keyed data file through the engine's own statements.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "cipher/page_cipher.h"
#include "platform/platform.h"
#include "store/database_connection.h"
#include "store/database_error.h"
#include "store/key_text.h"

namespace store::testing {

// Gives every test a new folder under the system's temporary directory, removed after.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
      const auto candidate = base / ("norvane-store-" + std::to_string(random()));
      if (std::filesystem::create_directory(candidate)) dir_ = candidate;
    }
    ASSERT_FALSE(dir_.empty()) << "no temporary folder";
  }

  void TearDown() override {
    if (dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(dir_, ignored);
  }

  // The folder's path joined by plain concatenation, so that a name in ANSI text stays
  // as it is (std::filesystem may read narrow names in another encoding).
  std::string path(const std::string& name) const {
    return dir_.string() + static_cast<char>(std::filesystem::path::preferred_separator) + name;
  }

  // Whether the folder holds an entry whose name, in UTF-8, is `utf8Name`.
  bool holds(const std::string& utf8Name) const {
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      if (entry.path().filename().u8string() == utf8Name) return true;
    return false;
  }

  std::filesystem::path dir_;
};

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Appends urls (null for an SQL NULL) to table WebSites of the data file at `path`,
// opened with `keyText` (null for a plain file), creating the table when it is missing.
inline void AddUrls(const std::string& path, const char* keyText,
                    const std::vector<const char*>& urls) {
  DatabaseConnection connection;
  connection.open(path.c_str(), keyText);
  connection.execute(
      "create table if not exists [WebSites] "
      "([id] INTEGER PRIMARY KEY AUTOINCREMENT, [url] char(256))");
  for (const char* url : urls) {
    sqlite3_stmt* insert = connection.prepareStatement("insert into WebSites(url) values (?1)");
    sqlite3_bind_text(insert, 1, url, -1, SQLITE_TRANSIENT);
    const int stepped = sqlite3_step(insert);
    sqlite3_finalize(insert);
    ASSERT_EQ(SQLITE_DONE, stepped) << "insert of " << (url != nullptr ? url : "NULL");
  }
}

// While it lives, the platform's cryptographic service is unavailable to key derivations,
// as on a machine without it.
class NoCryptoService {
 public:
  NoCryptoService() {
    cipher::forgetCipherProvider();
    platform::SetCryptoServiceAvailable(false);
  }
  ~NoCryptoService() { platform::SetCryptoServiceAvailable(true); }
  NoCryptoService(const NoCryptoService&) = delete;
  NoCryptoService& operator=(const NoCryptoService&) = delete;
};

// The message of the DatabaseError that `action` throws, or "(nothing thrown)".
template <typename Action>
std::string ThrownMessage(Action action, int* code = nullptr) {
  try {
    action();
  } catch (const DatabaseError& error) {
    if (code != nullptr) *code = error.code();
    return error.message() != nullptr ? error.message() : "(null message)";
  }
  return "(nothing thrown)";
}

}  // namespace store::testing
