// A host linked against Norvane.dll's import library instead of loading it by hand,
// through the declaration that hosts include.
// Starting at all proves that the loader bound the import; the bound address must be
// the export that GetProcAddress finds by name and by ordinal 1. The export is not
// called, so no data file is made beside the build's DLL.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "norvane.h"

#include <cstdio>

int main() {
  HMODULE library = GetModuleHandleA("Norvane.dll");
  const auto bound = reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&NorvaneHasBadUrl));
  if (library == nullptr || bound != GetProcAddress(library, "NorvaneHasBadUrl") ||
      bound != GetProcAddress(library, MAKEINTRESOURCEA(1))) {
    std::printf("the import is not bound to the export\n");
    return 1;
  }
  std::printf("bound to Norvane.dll's export\n");
  return 0;
}
