// Loads a shared library for tests that need two copies of the library in one process.
#pragma once

#include <string>

namespace testsupport {

// Loads the library at `path` as a separate copy; null when it cannot (or this platform's
// tests do not load libraries).
void* LoadLibraryCopy(const std::string& path);
// The address of the exported function `name`, or null.
void* LibraryFunction(void* library, const char* name);
// Unloads a library from LoadLibraryCopy. The loader may keep it mapped all the same
// (glibc does for a library that defines GNU unique symbols).
void UnloadLibrary(void* library);
// Whether the library at `path` is still mapped into the process.
bool LibraryStillLoaded(const std::string& path);

}  // namespace testsupport
