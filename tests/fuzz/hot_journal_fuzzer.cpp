// A data file with a hot journal beside it, through the store's lookup. The input is a
// plain database image followed by a plain rollback journal (from its magic on); both are
// stored as a keyed file and its journal are, so that the engine plays the journal back
// through the page-encryption layer before the lookup reads the file.
//
// A journal may name a super-journal, which the engine reads and may delete: every file
// operation outside the target's folder is refused by a file layer under the encryption
// layer, so that no input reaches the rest of the machine.
#include "store/bad_url_store.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/test_vfs.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::RequireReferenceKey();
  // Registered as the default before the encryption layer is, which takes the default of
  // the moment as the layer below it.
  static testsupport::TestVfs confinement("norvane-fuzz-confinement");
  const std::string folder = fuzzsupport::Folder() + "/";
  confinement.setHook([folder](testsupport::TestVfs::Operation operation, const std::string& file,
                               sqlite3_int64, int) {
    const bool inside = file.compare(0, folder.size(), folder) == 0 &&
                        file.find("/..") == std::string::npos;
    if (inside) return SQLITE_OK;
    switch (operation) {
      case testsupport::TestVfs::kOpen: return SQLITE_CANTOPEN;
      case testsupport::TestVfs::kDelete: return SQLITE_IOERR_DELETE;
      case testsupport::TestVfs::kAccess: return SQLITE_IOERR_ACCESS;
      default: return SQLITE_OK;  // reads and writes of files opened inside
    }
  });
  sqlite3_vfs_register(confinement.vfs(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzzsupport::Folder() + "/Telmarin.dat";
  const size_t split = fuzzsupport::JournalStart(data, size);
  const std::vector<unsigned char> stored = fuzzsupport::StoredDatabase(data, split);
  fuzzsupport::WriteFile(path, stored.data(), stored.size());
  const std::vector<unsigned char> journal =
      fuzzsupport::StoredJournal(std::vector<unsigned char>(data + split, data + size));
  fuzzsupport::WriteFile(path + "-journal", journal.data(), journal.size());

  store::DatabaseConnection* connection = store::OpenBadUrlStore(path.c_str());
  store::FindBadUrl(connection, "bad.example");
  store::CloseBadUrlStore(connection);
  return 0;
}
