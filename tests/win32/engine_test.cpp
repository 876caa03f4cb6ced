// The Windows build's SQL engine against the native build's: the same version and the
// same compile options, so that both read and write the data file alike. The native
// list is produced on the build machine by the native library itself.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

namespace {

// Options that name the build's own compiler or thread library, not the engine's
// behaviour.
bool DiffersByPlatform(const std::string& option) {
  return option.rfind("COMPILER=", 0) == 0 || option.rfind("MUTEX_", 0) == 0;
}

std::set<std::string> OwnOptions() {
  std::set<std::string> options;
  sqlite3* db = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "PRAGMA compile_options", -1, &stmt, nullptr));
  while (sqlite3_step(stmt) == SQLITE_ROW)
    options.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  options.insert(std::string("VERSION=") + sqlite3_libversion());
  return options;
}

TEST(Win32Engine, MatchesTheNativeEngine) {
  const char* path = std::getenv("NORVANE_NATIVE_ENGINE_OPTIONS");
  ASSERT_NE(nullptr, path) << "the native engine's option list is not given";
  std::ifstream file(path);
  ASSERT_TRUE(file.is_open()) << path;
  std::set<std::string> native;
  for (std::string line; std::getline(file, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) native.insert(line);
  }
  ASSERT_TRUE(native.count("VERSION=" + std::string(sqlite3_libversion())))
      << "the native engine is another version";

  const std::set<std::string> own = OwnOptions();
  for (const auto& option : native) {
    if (DiffersByPlatform(option)) continue;
    EXPECT_EQ(1u, own.count(option)) << "missing here: " << option;
  }
  for (const auto& option : own) {
    if (DiffersByPlatform(option)) continue;
    EXPECT_EQ(1u, native.count(option)) << "only here: " << option;
  }
  EXPECT_EQ(1u, own.count("MUTEX_W32"));
}

TEST(Win32Engine, IsThreadSafeAndTakesFileUris) {
  EXPECT_EQ(1, sqlite3_threadsafe());
  sqlite3* db = nullptr;
  // A file that does not exist, opened read-only: the URI is understood, nothing is made.
  EXPECT_EQ(SQLITE_CANTOPEN,
            sqlite3_open("file:///Z:/nonexistent-norvane-dir/none.db?mode=ro", &db));
  sqlite3_close(db);
}

}  // namespace
