// A host that keeps asking Norvane.dll while norvane-list deploy replaces the list beside
// it, in another process. Its start page is listed in the new list only: the answers must
// go from 0 to 1 once and never back, and every call must answer. The start page lives in
// a private key standing in for the user's hive in this process only.
//
//   win32_deploy_reader DLL START_PAGE READY_FILE STOP_FILE
// Prints the number of calls that answered 0 and 1; exit 0 when the answers were in order
// and the last one was 1.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

using CheckFunction = int(__stdcall*)(char* buffer, unsigned size);

bool Exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string hivePath = "Software\\Norvane\\Deploy reader " + std::to_string(GetCurrentProcessId());
  HKEY root = nullptr;
  HKEY main = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, hivePath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &root, nullptr) != ERROR_SUCCESS ||
      RegOverridePredefKey(HKEY_CURRENT_USER, root) != ERROR_SUCCESS ||
      RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Internet Explorer\\Main", 0, nullptr,
                      0, KEY_ALL_ACCESS, nullptr, &main, nullptr) != ERROR_SUCCESS ||
      RegSetValueExA(main, "Start Page", 0, REG_SZ, reinterpret_cast<const BYTE*>(argv[2]),
                     static_cast<DWORD>(std::string(argv[2]).size() + 1)) != ERROR_SUCCESS) {
    std::printf("cannot set the start page\n");
    return 2;
  }
  RegCloseKey(main);
  HMODULE library = LoadLibraryA(argv[1]);
  const auto check = library == nullptr ? nullptr
                                        : reinterpret_cast<CheckFunction>(reinterpret_cast<void (*)()>(
                                              GetProcAddress(library, "NorvaneHasBadUrl")));
  if (check == nullptr) {
    std::printf("cannot load %s\n", argv[1]);
    return 2;
  }
  long answers[2] = {0, 0};
  bool inOrder = true;
  int last = -1;
  char buffer[200];
  for (bool ready = false, stopping = false, done = false; !done;) {
    done = stopping;  // one more call after the stop file appears
    const int answer = check(buffer, sizeof buffer);
    if (answer != 0 && answer != 1) inOrder = false;
    if (last == 1 && answer == 0) inOrder = false;
    last = answer;
    ++answers[answer == 1 ? 1 : 0];
    if (!ready) {
      HANDLE file = CreateFileA(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
      ready = true;
    }
    stopping = stopping || Exists(argv[4]);
  }
  FreeLibrary(library);
  RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  RegCloseKey(root);
  RegDeleteTreeA(HKEY_CURRENT_USER, hivePath.c_str());
  std::printf("%ld calls answered 0, %ld answered 1%s\n", answers[0], answers[1],
              inOrder ? "" : "; out of order");
  return inOrder && last == 1 ? 0 : 1;
}
