// The hive parser on arbitrary hive text: the start page's key, the root (every key and
// value of the hive), and the name comparison on the value names it finds. Then the same
// text as the current user's registry, through the platform's registry calls, which turn
// whatever the values hold (strings of any length, odd ones included, binary data typed
// as strings) into the ANSI code page: the start page and the default value are read
// with no buffer, with the size the first read asked for, and with one byte less, in the
// code page that the input's length chooses (so that every code page meets the values).
#include "platform/platform.h"
#include "platform/wine_hive.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

void ReadValue(platform::RegistryHandle key, const char* name) {
  uint32_t type = 0;
  uint32_t needed = 0;
  const long probe = platform::QueryRegistryValue(key, name, &type, nullptr, &needed);
  if (probe != platform::kSuccess && probe != platform::kMoreData) return;
  // Exactly the size asked for, so that a write beyond it is caught.
  for (const uint32_t capacity : {needed, needed > 0 ? needed - 1 : 0u}) {
    std::unique_ptr<unsigned char[]> data(new unsigned char[capacity]);
    uint32_t size = capacity;
    const long result = platform::QueryRegistryValue(key, name, &type, data.get(), &size);
    if (capacity == needed && result != platform::kSuccess)
      Fail("a value did not fit in the size its first read asked for");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("WINEPREFIX", fuzzsupport::Folder().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view hive(reinterpret_cast<const char*>(data), size);
  std::vector<platform::HiveValue> values;
  platform::ReadHiveKey(hive, u"Software\\Microsoft\\Internet Explorer\\Main", values);
  for (const platform::HiveValue& value : values)
    platform::SameRegistryName(value.name, u"Start Page");
  values.clear();
  platform::ReadHiveKey(hive, u"", values);

  fuzzsupport::SelectCodePage(static_cast<unsigned char>(size));
  static const std::string path = fuzzsupport::Folder() + "/user.reg";
  fuzzsupport::WriteFile(path, data, size);
  platform::RegistryHandle key = nullptr;
  if (platform::OpenRegistryKey(platform::CurrentUserKey(),
                                "Software\\Microsoft\\Internet Explorer\\Main", &key) ==
      platform::kSuccess) {
    ReadValue(key, "Start Page");
    ReadValue(key, "");
    platform::CloseRegistryKey(key);
  }
  return 0;
}
