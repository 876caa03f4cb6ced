// Puts the page-encryption VFS beneath SQLite's own test harness (testfixture), so that
// the engine's TCL test suite runs over it. Linked into testfixture only, never into the
// library. The mode comes from NORVANE_SUITE_MODE, which child processes inherit:
//   stock       nothing is changed: the stock engine, the baseline of every other mode
//   plain       the shim is the default VFS; nothing is keyed
//   keyed-call  as plain, and every new connection's main database is keyed through
//               setDatabaseKey, from an automatic extension
//   keyed-open  as plain, and each database the harness opens carries its key in its
//               name (key=), so the key is there as the file is opened through the shim,
//               also beneath the crash simulator and the test VFS, which sit above it
// The harness's own "sqlite3" command is wrapped (suite_glue.tcl) so that test files
// that ask for no codec open their files plain in every mode.
#include "cipher/key_attachment.h"
#include "cipher/keying.h"

#include <sqlite3.h>
#include <tcl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

enum class Mode { kStock, kPlain, kKeyedCall, kKeyedOpen };

Mode suiteMode() {
  const char* mode = std::getenv("NORVANE_SUITE_MODE");
  if (mode == nullptr) return Mode::kStock;
  if (std::strcmp(mode, "plain") == 0) return Mode::kPlain;
  if (std::strcmp(mode, "keyed-call") == 0) return Mode::kKeyedCall;
  if (std::strcmp(mode, "keyed-open") == 0) return Mode::kKeyedOpen;
  return Mode::kStock;
}

// The key text that the automatic extension gives the next connections (keyed-call);
// empty: they stay plain. The wrapped "sqlite3" command sets it before each open, and
// connections that test code opens from C get the last one set.
std::mutex keyLock;
std::string connectionKey;

// Whether the main database of `db` was opened through the shim: SQLITE_OK with *shim
// set, or the failure of the lookup itself (the harness injects faults into file
// controls too), which must fail the open rather than leave the connection plain.
int throughShim(sqlite3* db, bool* shim) {
  cipher::DatabaseFile* f = nullptr;
  const int rc = sqlite3_file_control(db, "main", cipher::kDatabaseFileControl, &f);
  *shim = rc == SQLITE_OK && f != nullptr;
  return rc == SQLITE_OK || rc == SQLITE_NOTFOUND || rc == SQLITE_ERROR ? SQLITE_OK : rc;
}

int keyNewConnection(sqlite3* db, char** message, const sqlite3_api_routines*) {
  std::string key;
  {
    std::lock_guard<std::mutex> hold(keyLock);
    key = connectionKey;
  }
  if (key.empty()) return SQLITE_OK;
  bool shim = false;
  const int found = throughShim(db, &shim);
  if (found != SQLITE_OK) {
    const bool noMemory = found == SQLITE_IOERR_NOMEM || found == SQLITE_NOMEM;
    if (message != nullptr) *message = sqlite3_mprintf("%s", noMemory ? "out of memory" : sqlite3_errstr(found));
    return noMemory ? SQLITE_NOMEM : found;
  }
  if (!shim) return SQLITE_OK;
  const int rc = cipher::setDatabaseKey(db, key.data(), static_cast<int>(key.size()));
  if (rc != SQLITE_OK && message != nullptr) *message = sqlite3_mprintf("%s", sqlite3_errmsg(db));
  return rc;
}

// norvane_suite_key KEY: the key text of the next connections ("" for none).
int keyCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "KEY");
    return TCL_ERROR;
  }
  std::lock_guard<std::mutex> hold(keyLock);
  connectionKey = Tcl_GetString(objv[1]);
  return TCL_OK;
}

const char* modeName(Mode mode) {
  switch (mode) {
    case Mode::kStock: return "stock";
    case Mode::kPlain: return "plain";
    case Mode::kKeyedCall: return "keyed-call";
    case Mode::kKeyedOpen: return "keyed-open";
  }
  return "stock";
}

}  // namespace

// Run at the end of every sqlite3_initialize (SQLITE_EXTRA_INIT), so also after each
// sqlite3_shutdown the tests do, which puts the unix VFS back as the default and drops
// the automatic extensions.
extern "C" int norvane_suite_extra_init(const char*) {
  const Mode mode = suiteMode();
  if (mode == Mode::kStock) return SQLITE_OK;
  const char* name = cipher::cipherVfsName();
  sqlite3_vfs* shim = name != nullptr ? sqlite3_vfs_find(name) : nullptr;
  if (shim == nullptr) return SQLITE_ERROR;
  int rc = sqlite3_vfs_register(shim, 1);
  if (rc == SQLITE_OK && mode == Mode::kKeyedCall)
    rc = sqlite3_auto_extension(reinterpret_cast<void (*)()>(keyNewConnection));
  return rc;
}

extern "C" const char* sqlite3TestInit(Tcl_Interp* interp);

// testfixture's start (TCLSH_INIT_PROC): the harness's commands, then the glue's.
extern "C" const char* norvane_suite_tcl_init(Tcl_Interp* interp) {
  const char* script = sqlite3TestInit(interp);
  const Mode mode = suiteMode();
  Tcl_SetVar(interp, "norvane_suite_mode", modeName(mode), TCL_GLOBAL_ONLY);
  if (mode == Mode::kStock) return script;
  Tcl_CreateObjCommand(interp, "norvane_suite_key", keyCommand, nullptr, nullptr);
  // The runner may stage the glue's script beside a copy of the harness.
  const char* glue = std::getenv("NORVANE_SUITE_GLUE_TCL");
  if (Tcl_EvalFile(interp, glue != nullptr ? glue : NORVANE_SUITE_GLUE_TCL) != TCL_OK) {
    std::fprintf(stderr, "suite glue: %s\n", Tcl_GetStringResult(interp));
    std::exit(1);
  }
  // A script named on the command line runs through the glue's main, which watches
  // crash children; without one, the harness's interactive loop.
  const char* arguments = Tcl_GetVar(interp, "argv", TCL_GLOBAL_ONLY);
  if (script == nullptr && arguments != nullptr && arguments[0] != '\0') return "norvane_suite_main";
  return script;
}
