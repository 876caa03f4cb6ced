// norvane-check: a host for the Linux library. It loads the library, calls its export
// with a 200-byte buffer as a host application would, and prints the start page and
// the verdict. With --demo it first sets up a sample in a temporary folder: a copy of
// the library, a registry hive with a start page, and a data file that the library
// creates at its first check and that then gets one listed address.
//
//   norvane-check [--library PATH]    check the current user's start page
//   norvane-check --demo [--library PATH]
//
// Exit status: 0 the start page is not listed (also when none could be read),
// 1 it is listed, 2 the library could not be loaded or the demo went wrong.
#include "tools/check_output.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

using CheckFunction = int (*)(char* buffer, uint32_t size);

// A loaded copy of the library, unloaded when the object goes away.
class Library {
 public:
  explicit Library(const fs::path& file) {
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      std::fprintf(stderr, "norvane-check: cannot load %s: %s\n", file.c_str(), dlerror());
      return;
    }
    check_ = reinterpret_cast<CheckFunction>(dlsym(handle_, "NorvaneHasBadUrl"));
    if (check_ == nullptr)
      std::fprintf(stderr, "norvane-check: %s has no NorvaneHasBadUrl\n", file.c_str());
  }
  ~Library() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool loaded() const { return check_ != nullptr; }
  CheckFunction function() const { return check_; }

  // One check, printed; returns the export's answer.
  int checkAndPrint() const {
    char buffer[tools::kCheckBufferSize];
    return tools::PrintCheck(buffer, check_(buffer, tools::kCheckBufferSize));
  }

 private:
  void* handle_ = nullptr;
  CheckFunction check_ = nullptr;
};

// The library beside the program, as in the build; in the package's layout, where the
// program is in bin/ and the library in lib/, the one in ../lib.
fs::path DefaultLibrary() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  const fs::path folder = error ? fs::path(".") : self.parent_path();
  const fs::path beside = folder / "libnorvane.so";
  const fs::path packaged = folder.parent_path() / "lib" / "libnorvane.so";
  if (!fs::exists(beside, error) && folder.filename() == "bin" && fs::exists(packaged, error))
    return packaged;
  return beside;
}

void WriteHive(const fs::path& folder, const char* startPage) {
  std::ofstream hive(folder / "user.reg", std::ios::binary);
  hive << "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n"
          "#arch=win32\n\n"
          "[Software\\\\Microsoft\\\\Internet Explorer\\\\Main] 1700000000\n"
          "\"Start Page\"=\"" << startPage << "\"\n";
}

// The steps of the demo, in the sample folder; true when every answer was as expected.
bool DemoSteps(const fs::path& folder, const fs::path& library) {
  std::error_code error;
  fs::copy_file(library, folder / "libnorvane.so", error);
  if (error) {
    std::fprintf(stderr, "norvane-check: cannot copy %s: %s\n", library.c_str(), error.message().c_str());
    return false;
  }
  const char* listedPage = "http://malware.example/landing";
  const char* cleanPage = "http://www.example.org/";
  WriteHive(folder, listedPage);
  setenv("WINEPREFIX", folder.c_str(), 1);  // this process's registry is the sample hive
  const Library copy(folder / "libnorvane.so");
  if (!copy.loaded()) return false;

  std::printf("Sample folder %s (removed afterwards)\n", folder.c_str());
  char buffer[tools::kCheckBufferSize];
  copy.function()(buffer, tools::kCheckBufferSize);  // the first check creates the data file, empty
  const fs::path dataFile = folder / "Telmarin.dat";
  if (!fs::exists(dataFile)) {
    std::fprintf(stderr, "norvane-check: the library made no data file\n");
    return false;
  }
  std::printf("The first check created %s; listing \"%s?ref=demo\"\n\n", dataFile.c_str(), listedPage);
  if (!tools::ListDemoAddress(dataFile.c_str(), "http://malware.example/landing?ref=demo")) return false;

  const bool listed = copy.checkAndPrint() == 1;
  WriteHive(folder, cleanPage);
  std::printf("\n");
  const bool clean = copy.checkAndPrint() == 0;
  return listed && clean;
}

int RunDemo(const fs::path& library) {
  char pattern[] = "/tmp/norvane-demo-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("norvane-check: temporary folder");
    return tools::kCheckError;
  }
  const bool ok = DemoSteps(pattern, library);
  std::error_code ignored;
  fs::remove_all(pattern, ignored);
  return tools::DemoStatus(ok);
}

}  // namespace

int main(int argc, char** argv) {
  tools::CheckOptions options;
  options.library = DefaultLibrary().string();
  const int status = tools::ReadCheckCommandLine(argc, argv, "libnorvane.so", options);
  if (status >= 0) return status;
  if (options.demo) return RunDemo(fs::absolute(options.library));
  const Library loaded(options.library);
  if (!loaded.loaded()) return tools::kCheckError;
  return loaded.checkAndPrint() == 1 ? tools::kCheckListed : tools::kCheckClean;
}
