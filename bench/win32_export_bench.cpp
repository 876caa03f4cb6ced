// One call of Norvane.dll's export as a Windows host makes it: a copy of the library in
// a temporary folder beside its data file, the start page in the current user's
// registry (put back afterwards), the export called by name. Prints the median time of
// one call for each list size, to set beside the same call of the Linux library
// (bench/export_wine_vs_linux.sh runs both and prints the ratio). The start page is
// listed nowhere, so every lookup reads the whole table.
//   win32_export_bench [repetitions] [rows ...]    default: 41 0 100000
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "bench/bench_support.h"
#include "store/database_connection.h"
#include "store/key_text.h"

#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

const char bench::kProgramName[] = "win32_export_bench";

namespace {

using bench::Check;

constexpr char kMainKey[] = "Software\\Microsoft\\Internet Explorer\\Main";
constexpr char kStartPage[] = "https://www.winehq.org";  // as in the Linux benchmark's hive

using CheckFunction = int(__stdcall*)(char* buffer, unsigned size);

// Fills table WebSites of the data file, opened as the library opens it (ANSI path).
void Fill(const std::string& dataFile, long rows) {
  store::DatabaseConnection connection;
  connection.open(dataFile.c_str(), store::kDataFileKeyText);
  connection.execute("begin");
  bench::InsertUrls(connection, rows);
  connection.execute("commit");
}

// Reads, sets and finally restores the current user's start page.
class TemporaryStartPage {
 public:
  TemporaryStartPage() {
    Check(RegCreateKeyExA(HKEY_CURRENT_USER, kMainKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                          &key_, nullptr) == ERROR_SUCCESS, "opening the start page's key");
    DWORD size = sizeof saved_;
    present_ = RegQueryValueExA(key_, "Start Page", nullptr, &type_, saved_, &size) == ERROR_SUCCESS;
    savedSize_ = size;
    Check(RegSetValueExA(key_, "Start Page", 0, REG_SZ, reinterpret_cast<const BYTE*>(kStartPage),
                         sizeof kStartPage) == ERROR_SUCCESS, "setting the start page");
  }
  ~TemporaryStartPage() {
    if (present_)
      RegSetValueExA(key_, "Start Page", 0, type_, saved_, savedSize_);
    else
      RegDeleteValueA(key_, "Start Page");
    RegCloseKey(key_);
  }

 private:
  HKEY key_ = nullptr;
  bool present_ = false;
  DWORD type_ = REG_SZ;
  BYTE saved_[1024] = {};
  DWORD savedSize_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const auto [repetitions, sizes] = bench::ParseArguments(argc, argv, 41, {0, 100000});

  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string source(path, n);
  source = source.substr(0, source.rfind('\\') + 1) + "Norvane.dll";
  char temp[MAX_PATH];
  Check(GetTempPathA(MAX_PATH, temp) != 0, "temporary folder");
  const std::string folder =
      std::string(temp) + "norvane-export-bench-" + std::to_string(GetCurrentProcessId()) + "\\";
  Check(CreateDirectoryA(folder.c_str(), nullptr) != FALSE, "temporary folder");
  const std::string library = folder + "Norvane.dll";
  const std::string dataFile = folder + "Telmarin.dat";
  Check(CopyFileA(source.c_str(), library.c_str(), TRUE) != FALSE, "copying Norvane.dll");

  {
    TemporaryStartPage startPage;
    HMODULE module = LoadLibraryA(library.c_str());
    Check(module != nullptr, "loading the library");
    const auto check = reinterpret_cast<CheckFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "NorvaneHasBadUrl")));
    Check(check != nullptr, "finding the export");

    std::printf("one call of Norvane.dll's export; medians of %d calls, in milliseconds\n",
                repetitions);
    std::printf("%9s %12s\n", "rows", "library");
    for (long rows : sizes) {
      DeleteFileA(dataFile.c_str());
      char buffer[200];
      Check(check(buffer, sizeof buffer) == 0, "first call");  // creates the data file
      Check(std::string(buffer) == kStartPage, "start page read");
      Fill(dataFile, rows);
      int answers = check(buffer, sizeof buffer);
      std::vector<double> ms;
      for (int i = 0; i < repetitions; ++i)
        ms.push_back(bench::Milliseconds([&] { answers += check(buffer, sizeof buffer); }));
      Check(answers == 0, "lookup of an unlisted start page");
      std::printf("%9ld %12.4f\n", rows, bench::Median(ms));
      std::fflush(stdout);
    }
    FreeLibrary(module);
  }
  DeleteFileA(dataFile.c_str());
  DeleteFileA(library.c_str());
  RemoveDirectoryA(folder.c_str());
  return 0;
}
