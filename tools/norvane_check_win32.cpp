// norvane-check.exe: a host for Norvane.dll. It loads the library, calls its export
// with a 200-byte buffer as a host application would, and prints the start page and
// the verdict. With --demo it first sets up a sample: a copy of the library in a
// temporary folder, whose first check creates the data file, which then gets one
// listed address. The demo's start pages are written to a private registry key that
// stands in for the current user's hive in this process only, so the user's own start
// page is never touched.
//
//   norvane-check [--library PATH]    check the current user's start page
//   norvane-check --demo [--library PATH]
//
// Exit status: 0 the start page is not listed (also when none could be read),
// 1 it is listed, 2 the library could not be loaded or the demo went wrong.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "tools/check_output.h"

#include <cstdio>
#include <string>

namespace {

constexpr char kMainKey[] = "Software\\Microsoft\\Internet Explorer\\Main";

using CheckFunction = int(__stdcall*)(char* buffer, unsigned size);

// A loaded copy of the library, unloaded when the object goes away.
class Library {
 public:
  explicit Library(const std::string& file) {
    handle_ = LoadLibraryA(file.c_str());
    if (handle_ == nullptr) {
      std::fprintf(stderr, "norvane-check: cannot load %s (error %lu)\n", file.c_str(), GetLastError());
      return;
    }
    check_ = reinterpret_cast<CheckFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(handle_, "NorvaneHasBadUrl")));
    if (check_ == nullptr) std::fprintf(stderr, "norvane-check: %s has no NorvaneHasBadUrl\n", file.c_str());
  }
  ~Library() {
    if (handle_ != nullptr) FreeLibrary(handle_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool loaded() const { return check_ != nullptr; }

  int check(char* buffer, unsigned size) const { return check_(buffer, size); }

  // One check, printed; returns the export's answer.
  int checkAndPrint() const {
    char buffer[tools::kCheckBufferSize];
    return tools::PrintCheck(buffer, check_(buffer, tools::kCheckBufferSize));
  }

 private:
  HMODULE handle_ = nullptr;
  CheckFunction check_ = nullptr;
};

std::string DefaultLibrary() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "Norvane.dll";
  const std::string self(path, n);
  return self.substr(0, self.rfind('\\') + 1) + "Norvane.dll";
}

// A private key that stands in for HKEY_CURRENT_USER in this process while it lives.
class PrivateUserHive {
 public:
  PrivateUserHive() {
    path_ = "Software\\Norvane\\Demo " + std::to_string(GetCurrentProcessId());
    if (RegCreateKeyExA(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &root_, nullptr) != ERROR_SUCCESS)
      return;
    active_ = RegOverridePredefKey(HKEY_CURRENT_USER, root_) == ERROR_SUCCESS;
  }
  ~PrivateUserHive() {
    if (active_) RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    if (root_ != nullptr) {
      RegCloseKey(root_);
      RegDeleteTreeA(HKEY_CURRENT_USER, path_.c_str());
      RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Norvane");  // only when nothing else is left in it
    }
  }
  PrivateUserHive(const PrivateUserHive&) = delete;
  PrivateUserHive& operator=(const PrivateUserHive&) = delete;

  bool active() const { return active_; }

  bool setStartPage(const char* page) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kMainKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
      return false;
    const bool ok = RegSetValueExA(key, "Start Page", 0, REG_SZ, reinterpret_cast<const BYTE*>(page),
                                   static_cast<DWORD>(std::string(page).size() + 1)) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
  }

 private:
  std::string path_;
  HKEY root_ = nullptr;
  bool active_ = false;
};

// The steps of the demo, in the sample folder; true when every answer was as expected.
bool DemoSteps(const std::string& folder, const std::string& library) {
  const std::string copy = folder + "Norvane.dll";
  if (!CopyFileA(library.c_str(), copy.c_str(), TRUE)) {
    std::fprintf(stderr, "norvane-check: cannot copy %s (error %lu)\n", library.c_str(), GetLastError());
    return false;
  }
  PrivateUserHive hive;
  const char* listedPage = "http://malware.example/landing";
  const char* cleanPage = "http://www.example.org/";
  if (!hive.active() || !hive.setStartPage(listedPage)) {
    std::fprintf(stderr, "norvane-check: cannot set up the sample start page\n");
    return false;
  }
  bool ok = false;
  {
    const Library loaded(copy);
    if (!loaded.loaded()) return false;
    std::printf("Sample folder %s (removed afterwards)\n", folder.c_str());
    char buffer[tools::kCheckBufferSize];
    loaded.check(buffer, tools::kCheckBufferSize);  // the first check creates the data file, empty
    const std::string dataFile = folder + "Telmarin.dat";
    if (GetFileAttributesA(dataFile.c_str()) == INVALID_FILE_ATTRIBUTES) {
      std::fprintf(stderr, "norvane-check: the library made no data file\n");
      return false;
    }
    std::printf("The first check created %s; listing \"%s?ref=demo\"\n\n", dataFile.c_str(), listedPage);
    if (!tools::ListDemoAddress(dataFile.c_str(), "http://malware.example/landing?ref=demo")) return false;

    const bool listed = loaded.checkAndPrint() == 1;
    hive.setStartPage(cleanPage);
    std::printf("\n");
    const bool clean = loaded.checkAndPrint() == 0;
    ok = listed && clean;
  }
  return ok;
}

int RunDemo(const std::string& library) {
  char temp[MAX_PATH];
  if (GetTempPathA(MAX_PATH, temp) == 0) {
    std::fprintf(stderr, "norvane-check: no temporary folder\n");
    return tools::kCheckError;
  }
  const std::string folder =
      std::string(temp) + "norvane-demo-" + std::to_string(GetCurrentProcessId()) + "\\";
  if (!CreateDirectoryA(folder.c_str(), nullptr)) {
    std::fprintf(stderr, "norvane-check: cannot make %s\n", folder.c_str());
    return tools::kCheckError;
  }
  const bool ok = DemoSteps(folder, library);
  for (const char* name : {"Telmarin.dat", "Telmarin.dat-journal", "Norvane.dll"})
    DeleteFileA((folder + name).c_str());
  RemoveDirectoryA(folder.c_str());
  return tools::DemoStatus(ok);
}

}  // namespace

int main(int argc, char** argv) {
  tools::CheckOptions options;
  options.library = DefaultLibrary();
  const int status = tools::ReadCheckCommandLine(argc, argv, "Norvane.dll", options);
  if (status >= 0) return status;
  const std::string& library = options.library;
  if (options.demo) {
    char full[MAX_PATH];
    const DWORD n = GetFullPathNameA(library.c_str(), MAX_PATH, full, nullptr);
    return RunDemo(n != 0 && n < MAX_PATH ? std::string(full, n) : library);
  }
  const Library loaded(library);
  if (!loaded.loaded()) return tools::kCheckError;
  return loaded.checkAndPrint() == 1 ? tools::kCheckListed : tools::kCheckClean;
}
