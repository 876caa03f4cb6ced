// Reads one key out of a registry hive in the text format that Wine keeps on disk
// ($WINEPREFIX/user.reg for the current user). A pure parser over the file's text:
// the caller reads the file, so every open sees the hive as it is now.
//
// The format, as Wine writes it:
//   WINE REGISTRY Version 2
//   ;; comments
//   #arch=win32                                  (lines starting with '#' are ignored)
//   [Software\\Microsoft\\Internet Explorer\\Main] 1700000000
//   @="default value"
//   "Start Page"="http://example.com/"          REG_SZ
//   "Path"=str(2):"%SystemRoot%\\x"             REG_EXPAND_SZ (any str(N), N in hex)
//   "Count"=dword:0000002a                       REG_DWORD
//   "Blob"=hex:01,02,\                           REG_BINARY; hex(N): for type N, whose
//     03,04                                      byte lists continue after a backslash
// Key and value names and strings use the escapes \\ \" \[ \] \a \b \e \f \n \r \t \v,
// octal \0 to \377, and \x with one to four hex digits (a UTF-16 unit). Bytes outside
// ASCII are read as UTF-8. Text comes back as UTF-16LE bytes with its terminator, as
// the registry stores it. Malformed lines are skipped, never fatal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct HiveValue {
  std::u16string name;  // empty for the default value "@"
  uint32_t type;        // kRegSz, kRegExpandSz, kRegDword, kRegBinary, ...
  std::string data;     // the stored bytes; strings as UTF-16LE with their terminator
};

// Collects the values of key `path` (units of UTF-16, components separated by '\\',
// below the hive's root; compared without regard to case) from `hiveText`. Returns
// false when the hive holds neither the key nor any key below it. An empty path is the
// root, which always exists. May throw std::bad_alloc.
bool ReadHiveKey(std::string_view hiveText, std::u16string_view path,
                 std::vector<HiveValue>& values);

// Whether two key or value names are equal without regard to case.
bool SameRegistryName(std::u16string_view a, std::u16string_view b);

}  // namespace platform
