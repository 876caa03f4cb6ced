// The library's public surface: the one export, NorvaneHasBadUrl, and the hook that
// records this library's module when it is loaded (DllMain on Windows, a load-time
// constructor elsewhere). Every check is complete in itself: it reads the start page,
// opens the data file beside the library, looks the page up and releases everything.
#include "norvane.h"

#include "entry/data_file_path.h"
#include "entry/start_page_reader.h"
#include "platform/platform.h"
#include "store/bad_url_store.h"

#include <cstring>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // the C++ library of mingw-w64 defines it already
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace {

constexpr char kStartPageKey[] = "SOFTWARE\\Microsoft\\Internet Explorer\\Main";
constexpr char kStartPageValue[] = "Start Page";

int CheckStartPage(char* buffer, unsigned int size) {
  entry::CountedString startPage;  // released after the key is closed
  entry::RegistryKey key(platform::CurrentUserKey());
  if (!key.open(kStartPageKey)) return 0;  // the root of the hive holds no start page
  key.queryValue(kStartPageValue, startPage);
  if (startPage.isEmpty()) return 0;

  // A page that does not fit is not cut: a shortened address would pass for the real one.
  const size_t length = std::strlen(startPage.chars());
  if (buffer != nullptr && length < size) std::memcpy(buffer, startPage.chars(), length + 1);

  startPage.makeLower();
  if (startPage.isEmpty()) return 0;  // an empty pattern would match every address

  char path[entry::kPathCapacity];
  if (!entry::BuildDataFilePath(path)) return 0;
  store::DatabaseConnection* store = store::OpenBadUrlStore(path);
  if (store == nullptr) return 0;
  int answer = 0;
  if (char* lowered = startPage.writableBuffer()) answer = store::FindBadUrl(store, lowered);
  store::CloseBadUrlStore(store);
  return answer;
}

}  // namespace

// Declared in norvane.h, whose declaration hosts compile against: a definition that
// differed from it in its types, calling convention or linkage would not compile.
// The start page is written in the letter case the registry holds; a buffer too small
// for it changes nothing in the lookup or its answer.
int NORVANE_CALL NorvaneHasBadUrl(char* buffer, unsigned int size) noexcept {
  if (buffer != nullptr) std::memset(buffer, 0, size);
  try {
    return CheckStartPage(buffer, size);
  } catch (...) {
    return 0;  // nothing may reach the host, which may not even be C++
  }
}

#ifdef _WIN32
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) entry::moduleInstance = instance;
  return TRUE;
}
#else
namespace {
// Runs when the library is loaded, as DllMain does at process attach.
__attribute__((constructor)) void RecordModule() {
  entry::moduleInstance = platform::ModuleContaining(reinterpret_cast<const void*>(&RecordModule));
}
}  // namespace
#endif
