// Data file bytes through the store's lookup: the input is a plain database image, stored
// encrypted under the reference key as "Telmarin.dat" (so that the engine's parser, not
// the key check, meets the mutations), then opened as the library opens it, given table
// WebSites when it lacks one, and searched.
#include "store/bad_url_store.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::RequireReferenceKey();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzzsupport::Folder() + "/Telmarin.dat";
  const std::vector<unsigned char> stored = fuzzsupport::StoredDatabase(data, size);
  fuzzsupport::WriteFile(path, stored.data(), stored.size());
  std::remove((path + "-journal").c_str());

  store::DatabaseConnection* connection = store::OpenBadUrlStore(path.c_str());
  store::FindBadUrl(connection, "bad.example");
  store::CloseBadUrlStore(connection);
  return 0;
}
