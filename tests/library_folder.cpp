// The end-to-end fixture: library copies in temp folders, hives, keyed data files.
#include "tests/library_folder.h"

#include "store/bad_url_store.h"
#include "store/database_connection.h"
#include "store/key_text.h"
#include "store/statement.h"
#include "tests/support/store_test_support.h"

#include <dlfcn.h>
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
  // overwrite_existing lets a folder reused from an earlier fixture take the current build instead
  // of failing on the existing file.
  fs::copy_file(NORVANE_LIBRARY, folder_ / "libnorvane.so", fs::copy_options::overwrite_existing);
  // The hive is written before WINEPREFIX points at the folder, so the registry never sees the
  // folder without its user.reg.
  writeHive(startPageLine);
  useHive();
}

// Only the loaded copy is released. The folder and its files stay on disk.
LibraryFolder::~LibraryFolder() { unload(); }

// Overwrites WINEPREFIX for the whole process: whichever fixture called this last owns the
// registry.
void LibraryFolder::useHive() const { setenv("WINEPREFIX", folder_.c_str(), 1); }

void LibraryFolder::writeHive(const std::string& startPageLine) const {
  // The stream truncates, so each call replaces the whole hive rather than appending to it.
  std::ofstream hive(folder_ / "user.reg", std::ios::binary);
  hive << "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n"
          "#arch=win32\n\n"
          "[Software\\\\Microsoft\\\\Internet Explorer\\\\Main] 1700000000\n"
          "#time=1d9a0b0c0d0e0f0\n"
          "\"Search Page\"=\"http://www.example.com/search\"\n";
  // The line goes inside the Main key's section, after Search Page. It is written as given,
  // unescaped, so malformed lines reach the parser too.
  if (!startPageLine.empty()) hive << startPageLine << "\n";
}

CheckFunction LibraryFolder::function() {
  // Loads lazily by absolute path on first use. After unload, the next call loads afresh.
  if (function_ == nullptr) loadAs((folder_ / "libnorvane.so").string());
  return function_;
}

void LibraryFolder::loadAs(const std::string& name) {
  // A previous instance is closed first, so later checks call only the one loaded here.
  unload();
  // RTLD_NOW resolves every symbol at load, so an unresolved import fails here rather than during
  // a check.
  handle_ = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error(dlerror());
  function_ = reinterpret_cast<CheckFunction>(dlsym(handle_, "NorvaneHasBadUrl"));
  // handle_ stays set here, so the destructor's unload still closes it.
  if (function_ == nullptr) throw std::runtime_error("no export");
}

int LibraryFolder::check(char* buffer, uint32_t size) { return function()(buffer, size); }

void LibraryFolder::unload() {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
  function_ = nullptr;
}

void AddRows(const fs::path& dataFile, const std::vector<std::string>& urls) {
  // The statement is declared after the connection, so it is destroyed first.
  store::DatabaseConnection connection;
  connection.open(dataFile.c_str(), store::kDataFileKeyText, store::OpenMode::kReadWrite);
  store::Statement insert(connection, store::kInsertUrlSql);
  for (const std::string& url : urls) {
    // Reset before each bind, so the previous row's step leaves no state behind.
    insert.reset();
    insert.bind(1, url);
    insert.step();
  }
}

void MakeDataFileWithKey(const fs::path& dataFile, const std::string& keyText,
                         const std::vector<std::string>& urls) {
  std::vector<const char*> rows;
  // The pointers borrow from urls and are valid only for the call below.
  for (const std::string& url : urls) rows.push_back(url.c_str());
  testsupport::AddUrls(dataFile.string(), keyText.c_str(), rows);
}

std::string TableStatement(const fs::path& dataFile, const std::string& name) {
  store::DatabaseConnection connection;
  connection.open(dataFile.c_str(), store::kDataFileKeyText, store::OpenMode::kReadOnly);
  store::Statement select(connection, "select sql from sqlite_master where name = ?1");
  select.bind(1, name);
  // Empty when no object of that name exists.
  return select.step() ? select.text(0) : std::string();
}

int PageSize(const fs::path& dataFile) {
  store::DatabaseConnection connection;
  connection.open(dataFile.c_str(), store::kDataFileKeyText, store::OpenMode::kReadOnly);
  // The page size is known once page 1 has been read.
  connection.execute("select count(*) from sqlite_master");
  return connection.queryScalar("pragma page_size");
}

std::string ReadFile(const fs::path& file) {
  // A missing or unreadable file gives an empty string, since no bytes reach the stream.
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace norvane_test
