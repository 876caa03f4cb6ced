/* A host application of the library, as small as one can be: it loads the library at
 * run time, finds the export by name, calls it with a 200-byte buffer and prints the
 * start page and the answer.
 *
 *   host [LIBRARY]    LIBRARY: Norvane.dll (libnorvane.so) beside the program by default
 *
 * Exit status: 0 not listed (also when no start page could be read), 1 listed, 2 the
 * library could not be loaded. */
#include "norvane.h"

#include <stdio.h>

#ifdef _WIN32
#include <windows.h>
#define LIBRARY_NAME "Norvane.dll" /* found first in the program's own folder */
#else
#include <dlfcn.h>
#include <string.h>
#define LIBRARY_NAME "./libnorvane.so"
#endif

static NorvaneHasBadUrlFn FindCheck(const char* library) {
  NorvaneHasBadUrlFn check = NULL;
#ifdef _WIN32
  HMODULE module = LoadLibraryA(library);
  if (module != NULL) check = (NorvaneHasBadUrlFn)GetProcAddress(module, "NorvaneHasBadUrl");
#else
  void* module = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (module != NULL) {
    void* symbol = dlsym(module, "NorvaneHasBadUrl");
    memcpy(&check, &symbol, sizeof check); /* ISO C has no cast from data to function */
  }
#endif
  return check; /* the library stays loaded until the program ends */
}

int main(int argc, char** argv) {
  const char* library = argc > 1 ? argv[1] : LIBRARY_NAME;
  NorvaneHasBadUrlFn check = FindCheck(library);
  char page[200]; /* holds any start page the library reads, with its terminator */
  int listed;
  if (check == NULL) {
    fprintf(stderr, "host: cannot load NorvaneHasBadUrl from %s\n", library);
    return 2;
  }
  listed = check(page, sizeof page);
  printf("start page: %s\n", page[0] != '\0' ? page : "(none)");
  printf("%s\n", listed ? "listed" : "not listed");
  return listed ? 1 : 0;
}
