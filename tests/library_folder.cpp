// The end-to-end fixture: library copies in temp folders, hives, keyed data files.
#include "tests/library_folder.h"

#include "cipher/key_attachment.h"
#include "store/bad_url_store.h"
#include "store/key_text.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace norvane_test {

namespace fs = std::filesystem;

LibraryFolder::LibraryFolder(const fs::path& folder, const std::string& startPageLine)
    : folder_(folder) {
  fs::create_directories(folder_);
  fs::copy_file(NORVANE_LIBRARY, folder_ / "libnorvane.so", fs::copy_options::overwrite_existing);
  writeHive(startPageLine);
  useHive();
}

LibraryFolder::~LibraryFolder() { unload(); }

void LibraryFolder::useHive() const { setenv("WINEPREFIX", folder_.c_str(), 1); }

void LibraryFolder::writeHive(const std::string& startPageLine) const {
  std::ofstream hive(folder_ / "user.reg", std::ios::binary);
  hive << "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n"
          "#arch=win32\n\n"
          "[Software\\\\Microsoft\\\\Internet Explorer\\\\Main] 1700000000\n"
          "#time=1d9a0b0c0d0e0f0\n"
          "\"Search Page\"=\"http://www.example.com/search\"\n";
  if (!startPageLine.empty()) hive << startPageLine << "\n";
}

CheckFunction LibraryFolder::function() {
  if (function_ == nullptr) {
    handle_ = dlopen((folder_ / "libnorvane.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    function_ = reinterpret_cast<CheckFunction>(dlsym(handle_, "NorvaneHasBadUrl"));
    if (function_ == nullptr) throw std::runtime_error("no export");
  }
  return function_;
}

int LibraryFolder::check(char* buffer, uint32_t size) { return function()(buffer, size); }

void LibraryFolder::unload() {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
  function_ = nullptr;
}

namespace {

sqlite3* OpenKeyed(const fs::path& dataFile, const std::string& keyText, int flags) {
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(dataFile.c_str(), &db, flags, cipher::cipherVfsName());
  EXPECT_EQ(SQLITE_OK, opened) << sqlite3_errmsg(db);
  EXPECT_EQ(SQLITE_OK, cipher::setDatabaseKey(db, keyText.data(), static_cast<int>(keyText.size())));
  return db;
}

void Insert(sqlite3* db, const std::vector<std::string>& urls) {
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "insert into WebSites (url) values (?1)", -1, &insert, nullptr))
      << sqlite3_errmsg(db);
  for (const std::string& url : urls) {
    sqlite3_bind_text(insert, 1, url.data(), static_cast<int>(url.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(SQLITE_DONE, sqlite3_step(insert)) << sqlite3_errmsg(db);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
}

}  // namespace

void AddRows(const fs::path& dataFile, const std::vector<std::string>& urls) {
  sqlite3* db = OpenKeyed(dataFile, store::kDataFileKeyText, SQLITE_OPEN_READWRITE);
  sqlite3_busy_timeout(db, 60000);
  Insert(db, urls);
  sqlite3_close(db);
}

void MakeDataFileWithKey(const fs::path& dataFile, const std::string& keyText,
                         const std::vector<std::string>& urls) {
  sqlite3* db = OpenKeyed(dataFile, keyText, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, store::kCreateTableSql, nullptr, nullptr, nullptr))
      << sqlite3_errmsg(db);
  Insert(db, urls);
  sqlite3_close(db);
}

std::string TableStatement(const fs::path& dataFile, const std::string& name) {
  sqlite3* db = OpenKeyed(dataFile, store::kDataFileKeyText, SQLITE_OPEN_READONLY);
  sqlite3_stmt* select = nullptr;
  std::string statement;
  if (sqlite3_prepare_v2(db, "select sql from sqlite_master where name = ?1", -1, &select, nullptr) ==
      SQLITE_OK) {
    sqlite3_bind_text(select, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(select) == SQLITE_ROW)
      statement = reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  return statement;
}

int PageSize(const fs::path& dataFile) {
  sqlite3* db = OpenKeyed(dataFile, store::kDataFileKeyText, SQLITE_OPEN_READONLY);
  sqlite3_stmt* pragma = nullptr;
  int size = 0;
  // The page size is known once page 1 has been read.
  sqlite3_exec(db, "select count(*) from sqlite_master", nullptr, nullptr, nullptr);
  if (sqlite3_prepare_v2(db, "pragma page_size", -1, &pragma, nullptr) == SQLITE_OK &&
      sqlite3_step(pragma) == SQLITE_ROW)
    size = sqlite3_column_int(pragma, 0);
  sqlite3_finalize(pragma);
  sqlite3_close(db);
  return size;
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace norvane_test
