// Where the bad-address data file lies: "Telmarin.dat" in the directory of the loaded
// library file itself, which is neither the host's directory nor the working directory.
#pragma once

#include "platform/platform.h"

#include <cstddef>

namespace entry {

constexpr size_t kPathCapacity = 260;  // bytes, terminator included (MAX_PATH)
constexpr char kDataFileName[] = "Telmarin.dat";

// This library's module, recorded once when the library is loaded, before any check
// can run; read by BuildDataFilePath. Never cleared.
extern platform::ModuleHandle moduleInstance;

// Writes the zero-terminated ANSI path of the data file beside the library into `area`.
// False, with `area` holding empty text, when the library's file name cannot be had
// or the path would not fit in kPathCapacity bytes. Never touches bytes beyond `area`.
bool BuildDataFilePath(char (&area)[kPathCapacity]) noexcept;

}  // namespace entry
