// A test program: runs one lookup of the store in a process of its own, so that a test
// can run it as another user. Exits 0 when the outcome is the one asked for:
//   store_lookup_probe --finds FILE START_PAGE     the lookup answers 1
//   store_lookup_probe --misses FILE START_PAGE    the lookup answers 0
//   store_lookup_probe --cannot-write FILE         FILE cannot be opened for writing
#include <cstring>
#include <fstream>

#include "store/bad_url_store.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* mode = argv[1];
  const char* file = argv[2];
  if (std::strcmp(mode, "--cannot-write") == 0)
    return std::ofstream(file, std::ios::binary | std::ios::app).is_open() ? 1 : 0;
  if (argc < 4) return 2;
  store::DatabaseConnection* store = store::OpenBadUrlStore(file);
  if (store == nullptr) return 3;
  const int answer = store::FindBadUrl(store, argv[3]);
  store::CloseBadUrlStore(store);
  if (std::strcmp(mode, "--finds") == 0) return answer == 1 ? 0 : 1;
  if (std::strcmp(mode, "--misses") == 0) return answer == 0 ? 0 : 1;
  return 2;
}
