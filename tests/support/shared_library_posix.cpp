/*
 * Thin wrappers over dlopen, dlsym and dlclose. RTLD_LOCAL keeps each copy's symbols out of the
 * global lookup.
 */
#include "tests/support/shared_library.h"

#include <dlfcn.h>

namespace testsupport {

void* LoadLibraryCopy(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

void* LibraryFunction(void* library, const char* name) { return dlsym(library, name); }

void UnloadLibrary(void* library) { dlclose(library); }

bool LibraryStillLoaded(const std::string& path) {
  // RTLD_NOLOAD yields a handle only for a library already mapped and takes a reference, which the
  // dlclose below gives back.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return false;
  dlclose(library);
  return true;
}

}  // namespace testsupport
