// norvane_shell: a loadable extension of the stock sqlite3 shell. Loading it registers
// the page-encryption VFS under the name "norvane", so that a list maintainer can open
// a data file through it and key it:
//
//   .load ./norvane_shell
//   .open file:Telmarin.dat?vfs=norvane
//   PRAGMA key='...';
//
// The VFS is not made the process default: it refuses temporary files and WAL, which
// the shell's other databases may need, and a keyed file must be opened by name anyway.
// The extension stays loaded for the life of the process, because ".open" closes the
// connection that loaded it while the registered VFS still points into this module.
#include <sqlite3ext.h>
SQLITE_EXTENSION_INIT1

#include "cipher/key_attachment.h"

namespace {

constexpr char kVfsName[] = "norvane";

}  // namespace

// The entry point that the engine derives from the file name norvane_shell.so. Returns
// SQLITE_OK_LOAD_PERMANENTLY, or SQLITE_ERROR with `errorMessage` set (engine-allocated).
// Loading it a second time finds the VFS registered and changes nothing.
extern "C" __attribute__((visibility("default"))) int sqlite3_norvaneshell_init(
    sqlite3*, char** errorMessage, const sqlite3_api_routines* api) {
  SQLITE_EXTENSION_INIT2(api);
  if (sqlite3_vfs_find(kVfsName) == nullptr) {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    // Registered for good: never released, as the module is never unloaded.
    if (base == nullptr || cipher::makeCipherVfs(kVfsName, base) == nullptr) {
      if (errorMessage != nullptr)
        *errorMessage = sqlite3_mprintf("cannot register the VFS \"%s\"", kVfsName);
      return SQLITE_ERROR;
    }
  }
  return SQLITE_OK_LOAD_PERMANENTLY;
}
