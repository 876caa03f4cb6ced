// The data file's path, built from the library's own module file name.
// The directory ends at the last separator character of the name, found by walking
// the characters forwards: in a double-byte code page the trail byte of a character
// may have the separator's value, and a backwards scan over bytes would cut there.
#include "entry/data_file_path.h"

#include <cstring>

namespace entry {

platform::ModuleHandle moduleInstance = nullptr;

bool BuildDataFilePath(char (&area)[kPathCapacity]) noexcept {
  const uint32_t length =
      platform::ModuleFileName(moduleInstance, area, static_cast<uint32_t>(kPathCapacity));
  if (length == 0 || length >= kPathCapacity) {  // no name, or one cut short
    area[0] = '\0';
    return false;
  }
  const char separator = platform::PathSeparator();
  size_t directoryLength = length;  // with no separator the whole name is kept
  for (size_t i = 0; i < length; ++i) {
    if (area[i] == separator) {
      directoryLength = i + 1;
    } else if (static_cast<unsigned char>(area[i]) >= 0x80 &&
               platform::IsLeadByte(static_cast<unsigned char>(area[i])) && i + 1 < length) {
      ++i;
    }
  }
  if (directoryLength + sizeof kDataFileName > kPathCapacity) {
    area[0] = '\0';
    return false;
  }
  std::memcpy(area + directoryLength, kDataFileName, sizeof kDataFileName);
  return true;
}

}  // namespace entry
