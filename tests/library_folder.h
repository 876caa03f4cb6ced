// End-to-end fixture: a temp folder holding a copy of the built library, the hive of
// the current user's registry (user.reg, found through WINEPREFIX) and, once a check
// has run, the data file. The copy is loaded with dlopen, so every folder gets its own
// instance of the library, as a host that loads it from there would.
#pragma once

#include <filesystem>
#include <cstdint>
#include <string>
#include <vector>

namespace norvane_test {

using CheckFunction = int (*)(char* buffer, uint32_t size);

class LibraryFolder {
 public:
  // Copies the library into `folder` (created when missing) and points the registry at
  // a hive there whose start page line is `startPageLine` (none when empty).
  LibraryFolder(const std::filesystem::path& folder, const std::string& startPageLine);
  ~LibraryFolder();
  LibraryFolder(const LibraryFolder&) = delete;
  LibraryFolder& operator=(const LibraryFolder&) = delete;

  // Makes this folder's hive the current user's registry (WINEPREFIX).
  void useHive() const;
  void writeHive(const std::string& startPageLine) const;

  // Loads the copy (once) and calls its export.
  int check(char* buffer, uint32_t size);
  // Loads the copy by `name` as given to the loader (a path relative to the current
  // folder, say) instead of by its absolute path; later checks call that instance.
  void loadAs(const std::string& name);
  CheckFunction function();
  void unload();

  std::filesystem::path dataFile() const { return folder_ / "Telmarin.dat"; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  void* handle_ = nullptr;
  CheckFunction function_ = nullptr;
};

// The helpers below open data files with the store's keyed open and throw its
// DatabaseError on any failure.

// Rows added to a data file that the library has made, with the data file's key.
void AddRows(const std::filesystem::path& dataFile, const std::vector<std::string>& urls);

// A data file with table WebSites and `urls`, encrypted under another key text.
void MakeDataFileWithKey(const std::filesystem::path& dataFile, const std::string& keyText,
                         const std::vector<std::string>& urls);

// The CREATE statement of table `name` as the engine keeps it, read with the key.
std::string TableStatement(const std::filesystem::path& dataFile, const std::string& name);

// The page size of the data file, read with the key.
int PageSize(const std::filesystem::path& dataFile);

std::string ReadFile(const std::filesystem::path& file);

}  // namespace norvane_test
