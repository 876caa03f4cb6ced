// The Windows build's tests load no second copy of the library.
#include "tests/support/shared_library.h"

namespace testsupport {

void* LoadLibraryCopy(const std::string&) { return nullptr; }
void* LibraryFunction(void*, const char*) { return nullptr; }
void UnloadLibrary(void*) {}
bool LibraryStillLoaded(const std::string&) { return false; }

}  // namespace testsupport
