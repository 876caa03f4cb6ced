// The hive parser on arbitrary hive text: the start page's key, the root (every key and
// value of the hive), and the name comparison on the value names it finds.
#include "platform/wine_hive.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view hive(reinterpret_cast<const char*>(data), size);
  std::vector<platform::HiveValue> values;
  platform::ReadHiveKey(hive, u"Software\\Microsoft\\Internet Explorer\\Main", values);
  for (const platform::HiveValue& value : values)
    platform::SameRegistryName(value.name, u"Start Page");
  values.clear();
  platform::ReadHiveKey(hive, u"", values);
  return 0;
}
